// The engine in every mode, as an outside program on the installed library sees it
// (engine_modes/): each recorded TUM stretch, recorded by the test support's tools as it is or
// changed the way a user's session goes wrong, is played through KV::PontraEngine from the first
// set's true pose, and every set's answer is scored here against the ground truth.
//
// The cases, mode by mode (1, 2, 3, 4 and 7 take RGB-D frames):
//   plain         the stretch as recorded;
//   fast start 2x / 3x
//                 the stretch from its fastest turn on, every second or third set (a turn two or
//                 three times as fast, from the first frame);
//   2 s withheld  no set for 2 s after the camera has turned;
//   5 black       five sets after the turn black, with no depth;
//   lost          the private API's enterLostState before the set after the turn.
// Each run is scored as an independent ATE scores it: the motion capture's poses interpolated at
// the instant each pose describes (for the sparse tracker of modes 1 to 4 the time of the set's
// colour image, for mode 7 the set's own time) less the clock offset between camera and motion
// capture (searched once a stretch on the plain run, within ±50 ms), the estimated poses rigidly
// aligned onto the truth's.
// Whatever the case: a frame not tracked has an all-NaN pose and no last pose follows it, black
// frames are not tracked, enterLostState is seen at once (status not good, no last pose), no
// frame called tracked or good is grossly wrong (15 cm or 10 degrees: stale, frozen or lost), and
// once a loss ends the engine poses the stretch again within 1 s (in the loss cases the modes of
// the tracking back end, 2, 3 and 7, wait within each frame call for their relocaliser, so that
// this counts frames whatever the machine's load). How many frames called tracked
// or good, and how many called good, lie beyond 5 cm or 3 degrees (the trackers' own accuracy on
// these fast turns) is printed in the table of each mode with the frames posed, tracked and good,
// and bounded for the frames called good in modes 1 to 4 (kSparseGoodOff),
// the ATE, the worst error of a frame called tracked or good, the recovery and the time of a
// frame call.
// The modes that take no RGB-D frames say so once. Skipped without the shared data or OpenGL.

#include "ClientPrograms.h"
#include "EngineModesAnswers.h"
#include "ReferenceTrajectoryMetrics.h"
#include "SharedRecordings.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kNoOpenGL = 5;
constexpr int kNotInitialised = 6;
constexpr double kGoodTranslation = 0.05; // metres
constexpr double kGoodRotation = 3.0;     // degrees
// Beyond these a pose called tracked is not a tracker's error any more but a stale, frozen or lost
// one: a wrong status.
constexpr double kGrossTranslation = 0.15; // metres
constexpr double kGrossRotation = 10.0;    // degrees
constexpr double kRecoverySeconds = 1.0;
// The most frames a run of modes 1 to 4 may call good beyond 5 cm or 3 degrees, a stretch: none on
// the faster one; on the slower one 0 to 5 measured, the tracker's own drift (see
// expectRecovered).
constexpr size_t kSparseGoodOffSlow = 5;
constexpr size_t kSparseGoodOffFast = 0;

double degrees(double radians) { return radians * 180.0 / M_PI; }

double rotationDegrees(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return degrees(Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle());
}

// The frames file of the recording writer: a header, then per frame its time, depth and colour.
struct FramesFile {
    int32_t width = 0, height = 0;
    float intrinsics[4] = {};
    std::vector<double> times;
    std::vector<std::vector<uint16_t>> depth;
    std::vector<std::vector<uint8_t>> colour;

    bool read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(&width), 4) || !in.read(reinterpret_cast<char*>(&height), 4) ||
            !in.read(reinterpret_cast<char*>(intrinsics), sizeof(intrinsics)))
            return false;
        const size_t pixels = size_t(width) * size_t(height);
        for (;;) {
            double time = 0;
            if (!in.read(reinterpret_cast<char*>(&time), 8))
                break;
            std::vector<uint16_t> d(pixels);
            std::vector<uint8_t> c(pixels * 3);
            if (!in.read(reinterpret_cast<char*>(d.data()), std::streamsize(pixels * 2)) ||
                !in.read(reinterpret_cast<char*>(c.data()), std::streamsize(pixels * 3)))
                return false;
            times.push_back(time);
            depth.push_back(std::move(d));
            colour.push_back(std::move(c));
        }
        return !times.empty();
    }

    // The frames of `kept` in order, those of `black` with zero depth and colour.
    bool write(const std::string& path, const std::vector<size_t>& kept, const std::vector<size_t>& black) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(&width), 4);
        out.write(reinterpret_cast<const char*>(&height), 4);
        out.write(reinterpret_cast<const char*>(intrinsics), sizeof(intrinsics));
        const std::vector<uint16_t> noDepth(depth.front().size(), 0);
        const std::vector<uint8_t> noColour(colour.front().size(), 0);
        for (size_t i : kept) {
            const bool dark = std::find(black.begin(), black.end(), i) != black.end();
            const std::vector<uint16_t>& d = dark ? noDepth : depth[i];
            const std::vector<uint8_t>& c = dark ? noColour : colour[i];
            out.write(reinterpret_cast<const char*>(&times[i]), 8);
            out.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size() * 2));
            out.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
        }
        return bool(out);
    }
};

using clienttest::Answer;
using clienttest::countOf;
using clienttest::LostRead;
using clienttest::readAnswers;

// A stretch recorded once a process: its frames, ground truth and the turns the cases start at.
struct Stretch {
    std::string name;
    FramesFile frames;
    std::vector<clienttest::StampedPose> truth; // one a frame
    std::string truthCsv;
    // The time of each frame's colour image. A set is stamped with its depth image's time, but
    // the two streams are not synchronised: the colour image of a set is 20 ms before to 16 ms
    // after its depth image, and the difference flips from one side to the other within a
    // stretch, so no clock offset brings both onto the truth. In a turn of 80 degrees a second
    // 16 ms is 1.3 degrees.
    std::vector<double> colourTimes;

    // The motion capture's own samples (100 a second) when the shared data holds them; the
    // poses at the frames' times otherwise.
    std::vector<clienttest::StampedPose> captured;

    bool load(const std::string& which)
    {
        name = which;
        const std::string directory = std::string(MARAVEL_SHARED_DATA) +
                                      (which == "slow" ? "/tum_fr1_rpy" : "/tum_fr1_rpy_fast") +
                                      "/rgbd_dataset_freiburg1_rpy";
        std::vector<double> associatedDepthTimes;
        {
            // The frame pairs in the order the frames writer takes them: colour time, colour
            // file, depth time, depth file.
            std::ifstream in(directory + "/associations.txt");
            for (std::string line; std::getline(in, line);) {
                if (line.empty() || line[0] == '#')
                    continue;
                std::istringstream fields(line);
                double colourTime = 0, depthTime = 0;
                std::string colourFile, depthFile;
                if (fields >> colourTime >> colourFile >> depthTime >> depthFile) {
                    colourTimes.push_back(colourTime);
                    associatedDepthTimes.push_back(depthTime);
                }
            }
        }
        {
            std::ifstream in(directory + "/groundtruth.txt");
            for (std::string line; std::getline(in, line);) {
                if (line.empty() || line[0] == '#')
                    continue;
                std::istringstream fields(line);
                double t, x, y, z, qx, qy, qz, qw;
                if (!(fields >> t >> x >> y >> z >> qx >> qy >> qz >> qw))
                    continue;
                clienttest::StampedPose p{t, Eigen::Isometry3d::Identity()};
                p.pose.linear() = Eigen::Quaterniond(qw, qx, qy, qz).normalized().toRotationMatrix();
                p.pose.translation() = Eigen::Vector3d(x, y, z);
                captured.push_back(p);
            }
        }
        const std::string framesPath = clienttest::scratchPath("table_" + which + ".frames");
        const std::string truthPath = clienttest::scratchPath("table_" + which + ".truth");
        // In the colour camera's own calibration, undistorted: taken for the nominal camera, the
        // distorted images leave every tracker's poses some 4 to 7 cm off, turning with the camera.
        const int written =
            clienttest::runProgram({KV_TUM_FRAMES_WRITER, which, framesPath, truthPath, "--undistorted"});
        const bool read = written == 0 && frames.read(framesPath);
        truth = clienttest::readTumTrajectory(truthPath);
        std::remove(framesPath.c_str());
        std::remove(truthPath.c_str());
        if (!read || truth.size() != frames.times.size() || colourTimes.size() != frames.times.size())
            return false;
        for (size_t i = 0; i < frames.times.size(); ++i)
            if (std::abs(associatedDepthTimes[i] - frames.times[i]) > 1e-6)
                return false; // the pairs are not the frames written
        truthCsv = clienttest::scratchPath("table_" + which + ".truth.csv");
        clienttest::writeTruthCsv(truth, truthCsv);
        if (captured.size() < truth.size())
            captured = truth;
        return true;
    }

    // The start of the fastest turn within the first half: the most rotation over 5 frames.
    size_t fastestTurn() const
    {
        size_t best = 0;
        double most = -1;
        for (size_t i = 0; i + 5 < truth.size() / 2 + 5 && i + 5 < truth.size(); ++i) {
            const double angle = rotationDegrees(truth[i].pose, truth[i + 5].pose);
            if (angle > most) {
                most = angle;
                best = i;
            }
        }
        return best;
    }

    // The frame by which the camera has turned 20 degrees from the start, within the first 4
    // seconds (the frame of most rotation there when it never does), and the angle.
    size_t turn(double& angle) const
    {
        size_t at = 0;
        angle = 0;
        for (size_t i = 1; i < truth.size() && truth[i].time - truth[0].time < 4.0; ++i) {
            const double a = rotationDegrees(truth[0].pose, truth[i].pose);
            if (a > angle) {
                angle = a;
                at = i;
            }
            if (a >= 20.0)
                return i;
        }
        return at;
    }
};

// The ground truth at `time` (slerp between the frames around it); false outside it.
bool truthAt(const std::vector<clienttest::StampedPose>& truth, double time, Eigen::Isometry3d& pose)
{
    const auto after = std::lower_bound(truth.begin(), truth.end(), time,
                                        [](const clienttest::StampedPose& r, double t) { return r.time < t; });
    if (after == truth.end() || after == truth.begin()) {
        if (after != truth.end() && std::abs(after->time - time) < 5e-4) {
            pose = after->pose;
            return true;
        }
        return false;
    }
    const clienttest::StampedPose& a = *(after - 1);
    const clienttest::StampedPose& b = *after;
    const double f = (time - a.time) / (b.time - a.time);
    pose = Eigen::Isometry3d::Identity();
    pose.linear() = Eigen::Quaterniond(a.pose.linear()).slerp(f, Eigen::Quaterniond(b.pose.linear())).toRotationMatrix();
    pose.translation() = (1 - f) * a.pose.translation() + f * b.pose.translation();
    return true;
}

struct CaseResult {
    std::string name;
    size_t frames = 0, posed = 0, tracked = 0, good = 0;
    double worstGoodCm = 0, worstGoodDeg = 0; // among frames tracked or reported good
    size_t offGood = 0;                       // tracked or good beyond 5 cm or 3 degrees
    size_t offGoodOnly = 0;                   // reported good beyond 5 cm or 3 degrees
    size_t grossGood = 0;                     // tracked or good beyond 15 cm or 10 degrees
    size_t notTrackedWithPose = 0;
    size_t blackTracked = 0;
    // Loss cases: from the end of the loss to the first frame tracked within 5 cm and 3 degrees.
    double recoverySeconds = NAN;
    // Loss cases: the first frame after the loss posed again in the same map (tracked, within
    // 15 cm and 10 degrees): the sets played before it since the loss ended, the time from the
    // end of the loss, and its error.
    long posedAgainAfter = -1;
    double posedAgainSeconds = NAN;
    double posedAgainCm = NAN, posedAgainDeg = NAN;
    double ateCm = NAN;           // the ATE of the tracked frames (positions aligned, Horn)
    double meanMilliseconds = NAN; // per frame call, on whatever load the machine has
    size_t lastPosedUntracked = 0; // lastWorldFromDepthFrame posed after a frame not tracked
    bool lossCase = false;
};

class EngineModes : public ::testing::TestWithParam<int>
{
protected:
    static void SetUpTestSuite()
    {
        s_stretches = new std::vector<Stretch>();
        for (const char* which : {"slow", "fast"}) {
            Stretch s;
            if (s.load(which))
                s_stretches->push_back(std::move(s));
        }
    }
    static void TearDownTestSuite()
    {
        for (const Stretch& s : *s_stretches)
            std::remove(s.truthCsv.c_str());
        delete s_stretches;
        s_stretches = nullptr;
    }

    void TearDown() override
    {
        // What a case that ended early left running.
        for (PlannedRun& planned : m_planned)
            if (planned.child > 0) {
                kill(planned.child, SIGKILL);
                clienttest::waitForProgram(planned.child);
                std::remove(planned.output.c_str());
                std::remove(planned.errors.c_str());
            }
        m_planned.clear();
        m_started = m_running = 0;
    }

    // A run of the client on the frames `kept` of a stretch (those in `black` darkened) in
    // `mode`. `lossEnd` is the first frame after the loss (none: -1); `lostAt` the set before
    // which the engine is told to be lost. The runs of a case are independent of each other:
    // they are planned first and played up to kRunsAtOnce at a time, each scored once it ends, in
    // the order planned.
    struct PlannedRun {
        const Stretch* stretch = nullptr;
        std::string name;
        int mode = 0;
        std::vector<size_t> kept, black;
        long lossEnd = -1, lostAt = -1;
        std::string output, errors;
        pid_t child = -1; // while it plays
        bool ended = false;
        int exitCode = -1;
    };
    static constexpr size_t kRunsAtOnce = 3;

    size_t plan(const Stretch& s, const std::string& name, int mode, const std::vector<size_t>& kept,
                const std::vector<size_t>& black, long lossEnd, long lostAt = -1)
    {
        PlannedRun planned;
        planned.stretch = &s;
        planned.name = name;
        planned.mode = mode;
        planned.kept = kept;
        planned.black = black;
        planned.lossEnd = lossEnd;
        planned.lostAt = lostAt;
        const std::string tag = "table_" + s.name + "_" + std::to_string(mode) + "_" + std::to_string(m_runs++);
        planned.output = clienttest::scratchPath(tag + ".answers");
        planned.errors = clienttest::scratchPath(tag + ".errors");
        m_planned.push_back(std::move(planned));
        return m_planned.size() - 1;
    }

    // The recording of the frames `kept` (those in `black` darkened), made once a program: the
    // modes play the same cases of a stretch.
    static std::string recordingOf(const Stretch& s, const std::vector<size_t>& kept, const std::vector<size_t>& black)
    {
        std::string key = "table " + s.name + " kept";
        for (size_t i : kept)
            key += " " + std::to_string(i);
        key += " black";
        for (size_t i : black)
            key += " " + std::to_string(i);
        const clienttest::SharedRecording* recorded =
            clienttest::sharedRecording(key, [&](clienttest::SharedRecording& made) {
                const std::string framesPath = clienttest::scratchPath("table_" + s.name + ".kept.frames");
                const bool written = s.frames.write(framesPath, kept, black);
                EXPECT_TRUE(written);
                const int recorded =
                    written ? clienttest::runProgram({KV_RGBD_RECORDING_WRITER, framesPath, made.path}) : -1;
                std::remove(framesPath.c_str());
                EXPECT_EQ(recorded, 0) << "recording " << s.name << " " << kept.size() << " sets";
                return written && recorded == 0;
            });
        return recorded ? recorded->path : clienttest::scratchPath("unrecorded.bvr");
    }

    void start(PlannedRun& planned)
    {
        // In a loss case the modes of the tracking back end wait, within each frame call, for
        // their relocaliser's work on the frame: the recovery is counted in frames, whatever the
        // machine's load.
        const bool waitForRelocaliser =
            planned.lossEnd >= 0 && (planned.mode == 2 || planned.mode == 3 || planned.mode == 7);
        std::vector<std::string> command = {KV_ENGINE_MODES_CLIENT,
                                            recordingOf(*planned.stretch, planned.kept, planned.black),
                                            std::to_string(planned.mode), planned.output, planned.stretch->truthCsv};
        if (planned.lostAt >= 0) {
            command.push_back("--lost-at");
            command.push_back(std::to_string(planned.lostAt));
        }
        if (waitForRelocaliser)
            command.push_back("--wait-for-relocaliser");
        planned.child = clienttest::startProgram(command, planned.errors);
        ++m_running;
    }

    void startPlanned(size_t through)
    {
        while (m_started < m_planned.size() && (m_running < kRunsAtOnce || m_started <= through))
            start(m_planned[m_started++]);
    }

    // Waits until a run that plays ends (the first to end, so that the next planned one starts at
    // once), or, when its ending cannot be seen among the others, the run `index`.
    void waitForAnEnd(size_t index)
    {
        siginfo_t ended{};
        PlannedRun* planned = nullptr;
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) == 0)
            for (size_t i = 0; i < m_started && !planned; ++i)
                if (m_planned[i].child > 0 && m_planned[i].child == ended.si_pid)
                    planned = &m_planned[i];
        if (!planned)
            planned = &m_planned[index];
        planned->exitCode = clienttest::waitForProgram(planned->child);
        planned->child = -1;
        planned->ended = true;
        --m_running;
    }

    // Plays the run (and starts those planned after it) and scores each answer.
    CaseResult result(size_t index)
    {
        startPlanned(index);
        PlannedRun& planned = m_planned[index];
        while (!planned.ended) {
            waitForAnEnd(index);
            startPlanned(index);
        }
        const Stretch& s = *planned.stretch;
        const int mode = planned.mode;
        const std::vector<size_t>& kept = planned.kept;
        const std::vector<size_t>& black = planned.black;
        const long lossEnd = planned.lossEnd;
        const std::string& output = planned.output;
        const std::string& errors = planned.errors;
        const int ran = planned.exitCode;
        CaseResult r;
        r.name = s.name + " " + planned.name;
        m_log = clienttest::readText(errors);
        std::remove(errors.c_str());
        m_exit = ran;
        m_lostRead = LostRead();
        if (ran != 0) {
            std::remove(output.c_str());
            return r;
        }
        std::vector<Answer> answers = readAnswers(output, &m_lostRead);
        std::remove(output.c_str());
        r.frames = answers.size();
        EXPECT_EQ(answers.size(), kept.size()) << r.name << ": every set answered";
        r.lossCase = lossEnd >= 0;
        const size_t count = std::min(answers.size(), kept.size());
        for (size_t k = 0; k < count; ++k)
            answers[k].instant = instantOf(s, mode, kept[k], answers[k].time);
        if (std::isnan(m_clockOffset))
            m_clockOffset = clockOffsetOf(s, answers);
        // The truth at each answer's time, and the rigid alignment of the posed, tracked answers:
        // its rotation from their orientations (positions alone leave it loose on a camera that
        // mostly turns in place), its translation from their positions.
        std::vector<Eigen::Isometry3d> truths(count, Eigen::Isometry3d::Identity());
        std::vector<bool> haveTruth(count, false);
        Eigen::Matrix3d rotations = Eigen::Matrix3d::Zero();
        std::vector<size_t> aligned;
        for (size_t k = 0; k < count; ++k) {
            haveTruth[k] = truthAt(s.captured, answers[k].instant - m_clockOffset, truths[k]);
            if (haveTruth[k] && answers[k].posed && answers[k].tracked) {
                rotations += truths[k].linear() * answers[k].pose.linear().transpose();
                aligned.push_back(k);
            }
        }
        {
            clienttest::AssociatedPoses pairs;
            for (size_t k : aligned) {
                pairs.times.push_back(answers[k].time);
                pairs.estimated.push_back(answers[k].pose);
                pairs.reference.push_back(truths[k]);
            }
            r.ateCm = 100.0 * clienttest::absoluteTrajectoryError(pairs);
        }
        Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
        if (!aligned.empty()) {
            const Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotations, Eigen::ComputeFullU | Eigen::ComputeFullV);
            Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
            d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
            alignment.linear() = svd.matrixU() * d * svd.matrixV().transpose();
            Eigen::Vector3d shift = Eigen::Vector3d::Zero();
            for (size_t k : aligned)
                shift += truths[k].translation() - alignment.linear() * answers[k].pose.translation();
            alignment.translation() = shift / double(aligned.size());
        }
        double lossEndTime = NAN;
        long setsAfterLoss = 0;
        for (size_t k = 0; k < count; ++k) {
            const Answer& a = answers[k];
            const size_t frame = kept[k];
            const bool dark = std::find(black.begin(), black.end(), frame) != black.end();
            if (r.lossCase && std::isnan(lossEndTime) && long(frame) >= lossEnd)
                lossEndTime = a.time;
            r.posed += a.posed ? 1 : 0;
            r.tracked += a.tracked ? 1 : 0;
            r.good += a.good ? 1 : 0;
            if (!a.tracked && a.posed)
                ++r.notTrackedWithPose;
            if (!a.tracked && a.lastPosed)
                ++r.lastPosedUntracked;
            r.meanMilliseconds = (k == 0 ? 0.0 : r.meanMilliseconds) + a.milliseconds / double(count);
            if (dark && a.tracked)
                ++r.blackTracked;
            double cm = NAN, deg = NAN;
            if (a.posed && haveTruth[k]) {
                const Eigen::Isometry3d aligned = alignment * a.pose;
                cm = 100.0 * (aligned.translation() - truths[k].translation()).norm();
                deg = rotationDegrees(aligned, truths[k]);
            }
            const bool within = a.posed && cm <= 100.0 * kGoodTranslation && deg <= kGoodRotation;
            const bool gross = !(a.posed && cm <= 100.0 * kGrossTranslation && deg <= kGrossRotation);
            if (a.good && haveTruth[k] && !within)
                ++r.offGoodOnly;
            if ((a.tracked || a.good) && haveTruth[k]) {
                if (!within)
                    ++r.offGood;
                if (gross) {
                    ++r.grossGood;
                    if (r.grossGood <= 3)
                        ADD_FAILURE() << r.name << ", mode " << mode << ": set " << k << " (frame " << frame
                                      << ") reported" << (a.tracked ? " tracked" : "") << (a.good ? " good" : "")
                                      << ", " << cm << " cm and " << deg << " degrees off";
                }
                if (a.posed) {
                    r.worstGoodCm = std::max(r.worstGoodCm, cm);
                    r.worstGoodDeg = std::max(r.worstGoodDeg, deg);
                }
            }
            if (r.lossCase && !std::isnan(lossEndTime) && std::isnan(r.recoverySeconds) && !dark && a.tracked &&
                within)
                r.recoverySeconds = a.time - lossEndTime;
            if (r.lossCase && !std::isnan(lossEndTime) && r.posedAgainAfter < 0) {
                if (!dark && a.tracked && haveTruth[k] && !gross) {
                    r.posedAgainAfter = setsAfterLoss;
                    r.posedAgainSeconds = a.time - lossEndTime;
                    r.posedAgainCm = cm;
                    r.posedAgainDeg = deg;
                }
                ++setsAfterLoss;
            }
        }
        return r;
    }

    CaseResult run(const Stretch& s, const std::string& name, int mode, const std::vector<size_t>& kept,
                   const std::vector<size_t>& black, long lossEnd, long lostAt = -1)
    {
        return result(plan(s, name, mode, kept, black, lossEnd, lostAt));
    }

    static void print(int mode, const CaseResult& r)
    {
        char recovery[112] = "-";
        if (r.lossCase) {
            char within[16] = "never";
            if (!std::isnan(r.recoverySeconds))
                std::snprintf(within, sizeof(within), "%.2f s", r.recoverySeconds);
            if (r.posedAgainAfter < 0)
                std::snprintf(recovery, sizeof(recovery), "%s (never posed again)", within);
            else
                std::snprintf(recovery, sizeof(recovery), "%s (posed again after %ld sets, %.2f s, %.1f cm %.1f deg)",
                              within, r.posedAgainAfter, r.posedAgainSeconds, r.posedAgainCm, r.posedAgainDeg);
        }
        std::printf("| %d | %-18s | %3zu | %3zu | %3zu | %3zu | %5.2f cm | %5.2f cm %5.2f deg | %zu | %zu | %zu | %s | %.1f ms |\n",
                    mode, r.name.c_str(), r.frames, r.posed, r.tracked, r.good, r.ateCm, r.worstGoodCm,
                    r.worstGoodDeg, r.offGood, r.offGoodOnly, r.grossGood, recovery, r.meanMilliseconds);
        std::fflush(stdout);
    }

    // Once a loss has ended the engine poses the stretch again in the same map within 1 s, and
    // within 5 cm and 3 degrees where its tracker is that accurate on the stretch: mode 7's drifts
    // beyond that on most frames of the plain run, so its time to that is printed. Mode 7 reports
    // no frame good beyond 5 cm or 3 degrees; in modes 1 to 4 "good" is the sparse tracker's high
    // level, which does not bound the error (kSparseGoodOff). The frames it calls good beyond 5 cm
    // or 3 degrees are the tail of the tracker's own drift, not stale or lost poses: on the slower
    // stretch they lie in the same two runs of frames in every case, black or withheld frames
    // long before them or not, where the frames are tracked on keyframes taken 3.6 to 4.5 cm off
    // (the first right after a run of unstable frames); on the faster one, scored at the instant
    // of each set's colour image, there are none (scored at the depth image's time, the frames in
    // turns of 65 to 95 degrees a second came out 3.0 to 3.1 degrees off). Nearly four times as
    // many frames called good lie within a fifth inside the bound, and nothing the tracker knows of a
    // frame (its inliers, the time since or the motion from its keyframe, the gap to its motion model,
    // a run of high frames before it) parts the two: a bound on any of them leaves half or more of
    // those frames good, or calls a third or more of all good frames not good.
    static void expectSparseGoodBounded(int mode, const Stretch& s, const CaseResult& r)
    {
        if (mode < 1 || mode > 4)
            return;
        EXPECT_LE(r.offGoodOnly, s.name == "fast" ? kSparseGoodOffFast : kSparseGoodOffSlow)
            << r.name << ": frames reported good beyond 5 cm or 3 degrees";
    }

    static void expectRecovered(int mode, const CaseResult& r)
    {
        EXPECT_GE(r.posedAgainAfter, 0) << r.name << ": posed again after the loss";
        EXPECT_LE(r.posedAgainSeconds, kRecoverySeconds) << r.name << ": posed again within 1 s";
        if (mode != 7) {
            EXPECT_LE(r.recoverySeconds, kRecoverySeconds) << r.name << ": within 5 cm and 3 degrees again within 1 s";
        } else {
            EXPECT_EQ(r.offGoodOnly, 0u) << r.name << ": no frame reported good beyond 5 cm or 3 degrees";
        }
    }

    // The instant a mode's pose of the set `frame` (stamped `time`) describes. The sparse tracker of
    // modes 1 to 4 solves it from the features of the colour image, and so poses the colour
    // image's instant; mode 7 is scored at the set's own time.
    static double instantOf(const Stretch& s, int mode, size_t frame, double time)
    {
        if (mode >= 1 && mode <= 4 && frame < s.colourTimes.size())
            return s.colourTimes[frame];
        return time;
    }

    // The clock offset of the camera against the motion capture: the one of ±50 ms (1 ms steps:
    // in a turn of 90 degrees a second a millisecond is 0.09 degrees) that brings the answers'
    // rotations nearest the truth.
    static double clockOffsetOf(const Stretch& s, const std::vector<Answer>& answers)
    {
        double best = 0, least = INFINITY;
        for (int step = -50; step <= 50; ++step) {
            const double offset = 0.001 * step;
            double sum = 0;
            size_t n = 0;
            for (const Answer& a : answers) {
                Eigen::Isometry3d truth;
                if (!a.posed || !a.tracked || std::isnan(a.instant) || !truthAt(s.captured, a.instant - offset, truth))
                    continue;
                const double d = rotationDegrees(a.pose, truth);
                sum += d * d;
                ++n;
            }
            if (n > 0 && sum / double(n) < least) {
                least = sum / double(n);
                best = offset;
            }
        }
        return best;
    }

    static std::vector<Stretch>* s_stretches;
    double m_clockOffset = NAN; // of the stretch being played
    LostRead m_lostRead;        // of the last run
    int m_runs = 0;
    std::vector<PlannedRun> m_planned;
    size_t m_started = 0; // of m_planned, in order
    size_t m_running = 0; // started and not yet waited for
    int m_exit = 0;
    std::string m_log;
};

std::vector<Stretch>* EngineModes::s_stretches = nullptr;

class RgbdModes : public EngineModes
{};

TEST_P(RgbdModes, StatusIsTrueAndLossesRecoverInEveryCase)
{
    const int mode = GetParam();
    if (s_stretches->empty())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    std::printf("| mode | case | frames | posed | tracked | good | ATE | worst tracked/good error | off 5 cm/3 deg | "
                "good off 5 cm/3 deg | off 15 cm/10 deg | recovery | per frame |\n");
    // Every run of every stretch is planned first, then scored in this order.
    struct StretchRuns {
        size_t plain = 0, fastStart[2] = {0, 0};
        bool losses = false;
        size_t turn = 0;
        double angle = 0;
        size_t withheld = 0, black = 0, lost = 0;
    };
    std::vector<StretchRuns> planned;
    for (const Stretch& s : *s_stretches) {
        StretchRuns p;
        const size_t n = s.frames.times.size();
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i)
            all[i] = i;
        p.plain = plan(s, "plain", mode, all, {}, -1);
        const size_t fastest = s.fastestTurn();
        for (size_t step : {2u, 3u}) {
            std::vector<size_t> kept;
            for (size_t i = fastest; i < n; i += step)
                kept.push_back(i);
            p.fastStart[step - 2] = plan(s, "fast start " + std::to_string(step) + "x", mode, kept, {}, -1);
        }
        // The losses, after the camera has turned.
        p.losses = s.name == "slow";
        if (p.losses) {
            p.turn = s.turn(p.angle);
            const size_t turn = p.turn;
            std::vector<size_t> kept;
            size_t end = n;
            for (size_t i = 0; i < n; ++i) {
                if (i > turn && s.frames.times[i] <= s.frames.times[turn] + 2.0)
                    continue;
                if (i > turn && end == n)
                    end = i;
                kept.push_back(i);
            }
            p.withheld = plan(s, "2 s withheld", mode, kept, {}, long(end));
            std::vector<size_t> black;
            for (size_t i = turn + 1; i <= turn + 5 && i < n; ++i)
                black.push_back(i);
            p.black = plan(s, "5 black", mode, all, black, long(turn + 6));
            p.lost = plan(s, "enterLostState", mode, all, {}, long(turn + 1), long(turn + 1));
        }
        planned.push_back(p);
    }
    for (size_t k = 0; k < s_stretches->size(); ++k) {
        const Stretch& s = (*s_stretches)[k];
        const StretchRuns& p = planned[k];
        m_clockOffset = NAN; // found on the plain run
        CaseResult plain = result(p.plain);
        std::printf("| %d | (%s: clock offset %+.0f ms) |\n", mode, s.name.c_str(), 1000 * m_clockOffset);
        if (m_exit == kNoOpenGL)
            GTEST_SKIP() << "no OpenGL on this machine";
        ASSERT_EQ(m_exit, 0) << m_log.substr(m_log.size() > 2000 ? m_log.size() - 2000 : 0);
        print(mode, plain);
        expectSparseGoodBounded(mode, s, plain);
        // Mode 7 loses the slower stretch in its last, fastest turn (after a dropped frame) and
        // does not find its reference again before the end: open, printed.
        if (mode != 7)
            EXPECT_GE(plain.tracked + 2, plain.frames) << s.name << ": the plain stretch tracked throughout";
        else
            EXPECT_GE(plain.tracked * 10, plain.frames * 9) << s.name << ": the plain stretch tracked nearly throughout";
        EXPECT_EQ(plain.notTrackedWithPose, 0u) << s.name << ": a frame not tracked has no pose";
        EXPECT_EQ(plain.lastPosedUntracked, 0u) << s.name << ": no last pose after a frame not tracked";
        EXPECT_EQ(countOf(m_log, "ERROR"), 0u) << m_log.substr(0, 2000);

        for (size_t fastStart : p.fastStart) {
            const CaseResult r = result(fastStart);
            ASSERT_EQ(m_exit, 0) << m_log.substr(m_log.size() > 2000 ? m_log.size() - 2000 : 0);
            print(mode, r);
            expectSparseGoodBounded(mode, s, r);
            EXPECT_EQ(r.notTrackedWithPose, 0u) << r.name;
            // Modes 1 to 4 pose the stretch from its second frame on, however far the camera has
            // turned since the first. Mode 7 refuses frames that do not fit its reference on
            // such turns (printed).
            if (mode != 7) {
                EXPECT_GE(r.tracked + 2, r.frames) << r.name << ": tracked from a start in a fast turn";
            }
        }

        if (!p.losses)
            continue;
        std::printf("| %d | (the losses start at frame %zu, after a %.0f degree turn) |\n", mode, p.turn, p.angle);
        {
            const CaseResult r = result(p.withheld);
            ASSERT_EQ(m_exit, 0) << m_log.substr(m_log.size() > 2000 ? m_log.size() - 2000 : 0);
            print(mode, r);
            expectSparseGoodBounded(mode, s, r);
            EXPECT_EQ(r.notTrackedWithPose, 0u) << r.name;
            expectRecovered(mode, r);
        }
        {
            const CaseResult r = result(p.black);
            ASSERT_EQ(m_exit, 0) << m_log.substr(m_log.size() > 2000 ? m_log.size() - 2000 : 0);
            print(mode, r);
            expectSparseGoodBounded(mode, s, r);
            EXPECT_EQ(r.blackTracked, 0u) << r.name << ": a black frame without depth is not tracked";
            EXPECT_EQ(r.lastPosedUntracked, 0u) << r.name << ": no last pose after a frame not tracked";
            EXPECT_EQ(r.notTrackedWithPose, 0u) << r.name;
            expectRecovered(mode, r);
        }
        {
            const CaseResult r = result(p.lost);
            ASSERT_EQ(m_exit, 0) << m_log.substr(m_log.size() > 2000 ? m_log.size() - 2000 : 0);
            print(mode, r);
            expectSparseGoodBounded(mode, s, r);
            EXPECT_EQ(r.notTrackedWithPose, 0u) << r.name;
            ASSERT_TRUE(m_lostRead.seen);
            EXPECT_FALSE(m_lostRead.good) << r.name << ": lost at once, not good";
            EXPECT_FALSE(m_lostRead.posed) << r.name << ": lost at once, no last pose";
            expectRecovered(mode, r);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RgbdModes, ::testing::Values(1, 2, 3, 4, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

// Modes that take multi-camera frames track none of the RGB-D frames and say why once; modes
// without a tracker (6 and above 10) refuse to initialise, with a line saying so.
class OtherModes : public EngineModes
{};

TEST_P(OtherModes, SayOnceThatTheyTakeNoRgbdFrames)
{
    const int mode = GetParam();
    if (s_stretches->empty())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const Stretch& s = s_stretches->back(); // the shorter one
    std::vector<size_t> all(s.frames.times.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    const CaseResult r = run(s, "plain", mode, all, {}, -1);
    if (m_exit == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    if (mode == 6 || mode > 10) {
        EXPECT_EQ(m_exit, kNotInitialised);
        EXPECT_EQ(countOf(m_log, "takes no frames"), 1u) << m_log.substr(0, 2000);
        return;
    }
    ASSERT_EQ(m_exit, 0) << m_log.substr(m_log.size() > 2000 ? m_log.size() - 2000 : 0);
    print(mode, r);
    EXPECT_EQ(r.tracked, 0u);
    EXPECT_EQ(r.posed, 0u) << "no pose for a frame not tracked";
    EXPECT_EQ(countOf(m_log, "RGBD data provided to a tracker that is expecting stereo information."), 1u)
        << m_log.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Modes, OtherModes, ::testing::Values(5, 6, 8, 9, 10, 11),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

} // namespace
