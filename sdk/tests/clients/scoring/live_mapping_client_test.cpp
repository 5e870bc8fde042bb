// The outside live-mapping client (live_mapping/, built on the installed library alone) on the
// recorded TUM stretches, recorded by the test support's tools with the Kinect's accelerometer
// log: the engine's live modes map the slower stretch visual-only with the accelerometer alone
// (no gyroscope), export the scene, and a new engine in the RGB-D mode started from that folder
// without a start pose localises the faster stretch, which directly follows it, in the stored
// map. Without any inertial input the live modes make no keyframe and the export says so. The
// trajectories are scored here by the reference metrics. Skipped without the shared data or
// OpenGL.

#include "ClientPrograms.h"
#include "EngineModesAnswers.h"
#include "ReferenceTrajectoryMetrics.h"
#include "SharedRecordings.h"

#include <KV/Mesh.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kNoOpenGL = 5;
// The engine refused or failed the export.
constexpr int kExportRefused = 7;
constexpr double kDegrees = 180.0 / M_PI;
// The exported trajectory's error with loops closed as found (metres): the one figure of these
// runs that still moves (30 to 43 mm on the two stretches), above the 4 cm of the others.
constexpr double kExportedAteClosingAsFound = 0.05;

std::map<std::string, double> readResult(const std::string& path)
{
    std::map<std::string, double> values;
    std::ifstream in(path);
    std::string key;
    for (double value; in >> key >> value;)
        values[key] = value;
    return values;
}

std::string stretchFolder(const std::string& name)
{
    return std::string(MARAVEL_SHARED_DATA) + (name == "slow" ? "/tum_fr1_rpy" : "/tum_fr1_rpy_fast") +
           "/rgbd_dataset_freiburg1_rpy";
}

// A stretch recorded as a BVR file with its accelerometer log (or none), and its ground truth.
struct Recording {
    std::string path;
    std::vector<clienttest::StampedPose> truth;
};

// False when the stretch cannot be recorded: absent when the shared data lacks it, otherwise
// after a failure was reported. The recording is shared with the other cases that play it.
bool record(const std::string& stretch, bool withAccelerometer, Recording& out, bool& absent)
{
    std::vector<std::string> options;
    if (withAccelerometer)
        options = {"--accelerometer", stretchFolder(stretch) + "/accelerometer.txt"};
    const clienttest::SharedRecording* recorded = clienttest::recordedStretch(stretch, options, absent);
    if (!recorded)
        return false;
    out.path = recorded->path;
    out.truth = recorded->truth;
    return true;
}

// Both stretches back to back as one recording (the faster directly follows the slower), with
// both accelerometer logs, and both ground truths (shared as record's).
bool recordBoth(Recording& out, bool& absent)
{
    absent = false;
    const clienttest::SharedRecording* recorded = clienttest::sharedRecording(
        "both stretches with their accelerometer logs", [&absent](clienttest::SharedRecording& made) {
            std::string frames[2], truths[2];
            std::vector<clienttest::StampedPose> truth;
            for (int i = 0; i < 2; ++i) {
                const std::string stretch = i == 0 ? "slow" : "fast";
                frames[i] = clienttest::scratchPath("both_" + stretch + ".frames");
                truths[i] = clienttest::scratchPath("both_" + stretch + ".truth");
                const int written = clienttest::runProgram({KV_TUM_FRAMES_WRITER, stretch, frames[i], truths[i]});
                absent = written == clienttest::kNoStretch;
                if (written != 0) {
                    EXPECT_TRUE(absent) << "the frames writer fails on the " << stretch << " stretch";
                    for (int j = 0; j <= i; ++j) {
                        std::remove(frames[j].c_str());
                        std::remove(truths[j].c_str());
                    }
                    return false;
                }
                const std::vector<clienttest::StampedPose> part = clienttest::readTumTrajectory(truths[i]);
                std::remove(truths[i].c_str());
                truth.insert(truth.end(), part.begin(), part.end());
            }
            // A frames file opens with the two sides and the four intrinsics (24 bytes); the second
            // stretch's frames follow the first's under the first's opening.
            constexpr size_t kOpening = 24;
            const std::string first = clienttest::readText(frames[0]), second = clienttest::readText(frames[1]);
            EXPECT_EQ(first.substr(0, kOpening), second.substr(0, kOpening)) << "the stretches share a camera";
            const std::string joined = clienttest::scratchPath("both.frames");
            std::ofstream(joined, std::ios::binary) << first << second.substr(kOpening);
            const std::string accelerometer = clienttest::scratchPath("both_accelerometer.txt");
            std::ofstream(accelerometer) << clienttest::readText(stretchFolder("slow") + "/accelerometer.txt")
                                         << clienttest::readText(stretchFolder("fast") + "/accelerometer.txt");
            const int recorded = clienttest::runProgram(
                {KV_RGBD_RECORDING_WRITER, joined, made.path, "--accelerometer", accelerometer});
            for (const std::string& path : {frames[0], frames[1], joined, accelerometer})
                std::remove(path.c_str());
            made.truth = truth;
            EXPECT_EQ(recorded, 0);
            return recorded == 0 && !made.truth.empty();
        });
    if (!recorded)
        return false;
    out.path = recorded->path;
    out.truth = recorded->truth;
    return true;
}

struct ClientRun {
    int exitCode = -1;
    std::string log;
    std::map<std::string, double> result;
    std::vector<clienttest::StampedPose> trajectory;
};

ClientRun runClient(const std::string& recording, const std::string& output, std::vector<std::string> extra)
{
    mkdir(output.c_str(), 0755);
    std::vector<std::string> words = {KV_LIVE_MAPPING_CLIENT, recording, output};
    words.insert(words.end(), extra.begin(), extra.end());
    const std::string errors = output + ".errors";
    ClientRun run;
    run.exitCode = clienttest::runProgram(words, errors);
    run.log = clienttest::readText(errors);
    std::remove(errors.c_str());
    run.result = readResult(output + "/result.txt");
    run.trajectory = clienttest::readTumTrajectory(output + "/trajectory.txt");
    return run;
}

std::string tail(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }

std::vector<std::string> startArguments(const clienttest::StampedPose& first)
{
    const Eigen::Quaterniond q(first.pose.rotation());
    const Eigen::Vector3d t = first.pose.translation();
    std::vector<std::string> words = {"--start"};
    for (double v : {t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w()})
        words.push_back(std::to_string(v));
    return words;
}

// The vertices of a mesh file read through the library, every `step`-th one.
std::vector<Eigen::Vector3d> meshVertices(const std::string& path, size_t step)
{
    KV::Mesh mesh;
    std::vector<Eigen::Vector3d> points;
    if (!mesh.readFromFile(path) || mesh.numberOfMeshes() == 0)
        return points;
    const float* v = mesh.meshVertices(0);
    const size_t count = size_t(mesh.numberOfMeshVertices(0));
    for (size_t i = 0; v && i < count; i += std::max<size_t>(step, 1))
        points.emplace_back(v[3 * i], v[3 * i + 1], v[3 * i + 2]);
    return points;
}

// Point-to-point ICP of `from` onto `to` from `start`: pairs nearer than the gate, which shrinks
// from 10 to 2 cm; rms gets the final pairs' RMS distance (NaN with fewer than 100 pairs).
Eigen::Isometry3d icp(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to,
                      Eigen::Isometry3d start, double& rms)
{
    Eigen::Isometry3d current = start;
    rms = NAN;
    for (int iteration = 0; iteration < 30; ++iteration) {
        const double gate = std::max(0.02, 0.10 - 0.01 * iteration);
        Eigen::Matrix3Xd source(3, from.size()), target(3, from.size());
        Eigen::Index pairs = 0;
        double squares = 0;
        for (const Eigen::Vector3d& p : from) {
            const Eigen::Vector3d moved = current * p;
            double best = gate * gate;
            const Eigen::Vector3d* nearest = nullptr;
            for (const Eigen::Vector3d& q : to) {
                const double d = (q - moved).squaredNorm();
                if (d < best) {
                    best = d;
                    nearest = &q;
                }
            }
            if (!nearest)
                continue;
            source.col(pairs) = p;
            target.col(pairs) = *nearest;
            squares += best;
            ++pairs;
        }
        if (pairs < 100)
            return current;
        rms = std::sqrt(squares / double(pairs));
        Eigen::Isometry3d step;
        step.matrix() = Eigen::umeyama(source.leftCols(pairs), target.leftCols(pairs), false);
        current = step;
    }
    return current;
}

// The scene export's world-from-depth trajectory ("time,m00,...,m33" a line, the 4x4 matrix row
// by row) in the stored map's frame: the file's frame is that one turned half a turn about x.
std::vector<clienttest::StampedPose> readExportedTrajectory(const std::string& path)
{
    std::vector<clienttest::StampedPose> poses;
    std::ifstream in(path);
    Eigen::Isometry3d flip = Eigen::Isometry3d::Identity();
    flip.linear() = Eigen::Vector3d(1, -1, -1).asDiagonal();
    for (std::string line; std::getline(in, line);) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream words(line);
        double time = NAN;
        Eigen::Matrix4d m;
        bool whole = bool(words >> time);
        for (int i = 0; i < 16 && whole; ++i)
            whole = bool(words >> m(i / 4, i % 4));
        if (!whole || !m.allFinite())
            continue;
        Eigen::Isometry3d pose;
        pose.matrix() = m;
        poses.push_back({time, flip * pose});
    }
    return poses;
}

// The mean of estimated · reference⁻¹ over the pairs (rotation by the normalised sum of the
// quaternions, then the translation that fits the positions): the frame of the estimates seen
// from the reference's, from whole poses, as a camera that mostly turns in place moves too little
// for a fit of positions alone.
Eigen::Isometry3d meanFrameChange(const clienttest::AssociatedPoses& poses)
{
    Eigen::Vector4d sum = Eigen::Vector4d::Zero();
    for (size_t i = 0; i < poses.times.size(); ++i) {
        Eigen::Quaterniond q((poses.estimated[i].rotation() * poses.reference[i].rotation().transpose()));
        if (sum.dot(q.coeffs()) < 0)
            q.coeffs() = -q.coeffs();
        sum += q.coeffs();
    }
    Eigen::Isometry3d change = Eigen::Isometry3d::Identity();
    if (poses.times.empty())
        return change;
    change.linear() = Eigen::Quaterniond(sum.normalized()).toRotationMatrix();
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < poses.times.size(); ++i)
        offset += poses.estimated[i].translation() - change.linear() * poses.reference[i].translation();
    change.translation() = offset / double(poses.times.size());
    return change;
}

struct LiveModeCase {
    const char* name;
    int mode;
};

class LiveMappingClient : public ::testing::TestWithParam<LiveModeCase>
{
};

// Mapping: every set posed, the keyframe and relocaliser files written. Reopening: the first ten
// sets of the next stretch within 5 cm and 5 degrees of the truth in the scene's frame.
TEST_P(LiveMappingClient, MapsWithTheAccelerometerAndANewEngineLocalisesInTheExportedScene)
{
    const LiveModeCase& c = GetParam();
    Recording slow, fast;
    bool absent = false;
    if (!record("slow", true, slow, absent) || !record("fast", true, fast, absent)) {
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        return;
    }
    const std::string mapping = clienttest::scratchPath(std::string(c.name) + "_mapping");
    const std::string scene = clienttest::scratchPath(std::string(c.name) + "_scene");
    const std::string denseMapPath = clienttest::scratchPath(std::string(c.name) + "_dense.ply");
    std::vector<std::string> arguments = {std::to_string(c.mode), "--export", scene, "--dense-map", denseMapPath};
    for (const std::string& w : startArguments(slow.truth.front()))
        arguments.push_back(w);
    const ClientRun mapped = runClient(slow.path, mapping, arguments);
    if (mapped.exitCode == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(mapped.exitCode, 0) << tail(mapped.log);
    const double sets = mapped.result.count("sets") ? mapped.result.at("sets") : 0;
    EXPECT_EQ(sets, double(slow.truth.size()));
    EXPECT_GE(mapped.result.at("ready") + 1, sets) << "ready from the first sets on";
    EXPECT_GT(mapped.result.at("accelerometer"), 4000) << "the recording's accelerometer log reached the engine";
    EXPECT_EQ(mapped.result.at("gyroscope"), 0);
    EXPECT_EQ(mapped.log.find("No gravity for the frame"), std::string::npos) << tail(mapped.log);
    const clienttest::AssociatedPoses mappedPoses = clienttest::associate(mapped.trajectory, slow.truth, 5e-4);
    EXPECT_GE(mappedPoses.times.size() + 1, slow.truth.size());
    const double ate = clienttest::absoluteTrajectoryError(mappedPoses);
    EXPECT_LT(ate, 0.03);

    for (const char* name : {"mesh.ply", "keyframes.bvr", "relocalizer_training_keyframes.bvr", "relocalizer.dat"}) {
        std::error_code error;
        EXPECT_GT(fs::file_size(fs::path(scene) / name, error), 0u) << name << " " << tail(mapped.log);
    }
    std::error_code sizeError;
    const uintmax_t keyframeBytes = fs::file_size(fs::path(scene) / "keyframes.bvr", sizeError);

    // The export's trajectory: a line for every posed set, the tracked trajectory in the stored
    // map's frame (the run started at the true pose, so that frame is the truth's moved rigidly).
    const std::vector<clienttest::StampedPose> exported =
        readExportedTrajectory(scene + "/ReprocessedMesh.worldFromDepth.csv");
    const clienttest::AssociatedPoses exportedPoses = clienttest::associate(exported, slow.truth, 0.02);
    EXPECT_GE(exportedPoses.times.size() + 1, mappedPoses.times.size()) << "a line for every posed set";
    const double exportedAte = clienttest::absoluteTrajectoryError(exportedPoses);
    EXPECT_LT(exportedAte, 0.03);
    const Eigen::Isometry3d sceneFromTruth = meanFrameChange(exportedPoses);
    // The colour frames come from the recording's visible camera, registered to its depth camera:
    // the colour file poses that camera, a line for every posed set too.
    const std::vector<clienttest::StampedPose> exportedColour =
        readExportedTrajectory(scene + "/ReprocessedMesh.worldFromColor.csv");
    const clienttest::AssociatedPoses colourPoses = clienttest::associate(exportedColour, slow.truth, 0.02);
    EXPECT_GE(colourPoses.times.size() + 1, mappedPoses.times.size()) << "a colour line for every posed set";
    EXPECT_LT(clienttest::absoluteTrajectoryError(colourPoses), 0.03);

    const std::string reopened = clienttest::scratchPath(std::string(c.name) + "_reopened");
    const ClientRun tracked = runClient(fast.path, reopened, {"7", "--scene", scene});
    ASSERT_EQ(tracked.exitCode, 0) << tail(tracked.log);
    const clienttest::AssociatedPoses trackedPoses = clienttest::associate(tracked.trajectory, fast.truth, 5e-4);
    ASSERT_FALSE(trackedPoses.times.empty()) << tail(tracked.log);

    // The scene's frame from the truth's, found from the geometry alone: the mapping run's dense
    // map (in the truth's frame, as the run started at the true pose) fitted onto the stored mesh,
    // from the pose the first reopened set implies.
    const std::vector<Eigen::Vector3d> denseMap = meshVertices(denseMapPath, 7);
    const std::vector<Eigen::Vector3d> stored = meshVertices(scene + "/mesh.ply", 2);
    ASSERT_GT(denseMap.size(), 500u);
    ASSERT_GT(stored.size(), 500u);
    const Eigen::Isometry3d implied = trackedPoses.estimated.front() * trackedPoses.reference.front().inverse();
    double fitRms = NAN;
    const Eigen::Isometry3d fromTruth = icp(denseMap, stored, implied, fitRms);
    EXPECT_LT(fitRms, 0.015) << "the dense map fits the stored mesh";
    // The first ten sets against the truth in the scene's frame, as each of the two fits gives it.
    double worstMetres = 0, worstDegrees = 0, worstByTrajectoryMetres = 0, worstByTrajectoryDegrees = 0;
    size_t firstTen = 0;
    for (size_t i = 0; i < trackedPoses.times.size() && trackedPoses.times[i] <= fast.truth[9].time + 1e-4; ++i) {
        const Eigen::Isometry3d error = (fromTruth * trackedPoses.reference[i]).inverse() * trackedPoses.estimated[i];
        worstMetres = std::max(worstMetres, error.translation().norm());
        worstDegrees = std::max(worstDegrees, Eigen::AngleAxisd(error.rotation()).angle() * kDegrees);
        const Eigen::Isometry3d byTrajectory =
            (sceneFromTruth * trackedPoses.reference[i]).inverse() * trackedPoses.estimated[i];
        worstByTrajectoryMetres = std::max(worstByTrajectoryMetres, byTrajectory.translation().norm());
        worstByTrajectoryDegrees =
            std::max(worstByTrajectoryDegrees, Eigen::AngleAxisd(byTrajectory.rotation()).angle() * kDegrees);
        ++firstTen;
    }
    const double reopenedAte = clienttest::absoluteTrajectoryError(trackedPoses);
    std::printf("%s through the installed library, slow stretch with its accelerometer: %.0f sets, %zu posed, "
                "ATE %.2f cm, %.1f ms a set; keyframes.bvr %ju bytes. Mode 7 from the folder without a start pose on "
                "the fast stretch: %zu of its first 10 sets posed, worst %.2f cm / %.2f deg from the truth in the "
                "scene's frame (dense map on the stored mesh: %.2f mm RMS); %zu posed, ATE %.2f cm. Exported "
                "trajectory: %zu lines, ATE %.2f cm (colour camera: %zu lines, ATE %.2f cm); the first 10 sets "
                "against the truth in the frame it gives: worst %.2f cm / %.2f deg\n",
                c.name, sets, mappedPoses.times.size(), ate * 100,
                sets ? 1000.0 * mapped.result.at("seconds") / sets : 0, keyframeBytes, firstTen, worstMetres * 100,
                worstDegrees, fitRms * 1000, trackedPoses.times.size(), reopenedAte * 100, exported.size(),
                exportedAte * 100, exportedColour.size(), clienttest::absoluteTrajectoryError(colourPoses) * 100,
                worstByTrajectoryMetres * 100, worstByTrajectoryDegrees);
    EXPECT_EQ(firstTen, 10u) << tail(tracked.log);
    EXPECT_LE(worstMetres, 0.05);
    EXPECT_LE(worstDegrees, 5.0);
    EXPECT_LE(worstByTrajectoryMetres, 0.05);
    EXPECT_LE(worstByTrajectoryDegrees, 5.0);
    fs::remove_all(mapping);
    fs::remove_all(scene);
    fs::remove_all(reopened);
    fs::remove(denseMapPath);
}

INSTANTIATE_TEST_SUITE_P(Modes, LiveMappingClient,
                         ::testing::Values(LiveModeCase{"modeOne", 1}, LiveModeCase{"modeFour", 4}),
                         [](const ::testing::TestParamInfo<LiveModeCase>& info) { return std::string(info.param.name); });

// The loop closer's lines in a client's log ("Loop closer: N loops closed, M loop edges among K
// keyframes"), split at the client's line that says the recording has been played: the loops
// closed while the sets came, and those the export's final pass closed.
struct LoopLog {
    size_t liveClosings = 0, finalClosings = 0;
    size_t liveLoopEdges = 0, loopEdges = 0; // the pose graph's loop edges after the last closing of each
};

LoopLog readLoopLog(const std::string& log)
{
    LoopLog found;
    bool played = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("the recording has been played") != std::string::npos)
            played = true;
        size_t closed = 0, edges = 0, keyframes = 0;
        const size_t at = line.find("Loop closer: ");
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, "Loop closer: %zu loops closed, %zu loop edges among %zu keyframes", &closed,
                        &edges, &keyframes) != 3)
            continue;
        (played ? found.finalClosings : found.liveClosings) += 1;
        found.loopEdges = edges;
        if (!played)
            found.liveLoopEdges = edges;
    }
    return found;
}

// The mean distance between the positions two runs report for the same sets.
double meanPositionChange(const std::vector<clienttest::StampedPose>& a, const std::vector<clienttest::StampedPose>& b)
{
    const clienttest::AssociatedPoses pairs = clienttest::associate(a, b, 5e-4);
    double sum = 0;
    for (size_t i = 0; i < pairs.times.size(); ++i)
        sum += (pairs.estimated[i].translation() - pairs.reference[i].translation()).norm();
    return pairs.times.empty() ? NAN : sum / double(pairs.times.size());
}

// How the live loop closer is set for a run.
struct LoopSetting {
    const char* name;
    const char* options; // added to the back end's overlay
    bool closing;        // loop closer on
    bool closingAsFound; // the loops it verifies are closed while the sets come
};

// A live mode and its tracker set: the mode's own (its depth tracker alone), or one chosen as a
// user chooses it (dynamic options, then a restart of tracking).
struct LiveSetCase {
    const char* name;
    int mode;
    const char* overlay; // added to the back end's overlay
    bool closes;         // the loop closer closes loops in this set-up
};

class LiveMappingClientLoops : public ::testing::TestWithParam<LiveSetCase>
{
};

// A live mode on both stretches back to back with their accelerometer logs: without the loop
// closer, with it as the engine sets it up (the loops it verifies wait for the final pass of the
// export, and a second run with them held reports and exports the very same trajectories), and
// with its loops closed as they are found ("autoLoopClosing": true). Every set
// posed and within 4 cm ATE of the truth each time, the exported trajectory of the final pass
// too. The loop closer takes every result here ("text667": "text90"), and the engine writes each
// background result back at a fixed frame, so a run's reported poses do not depend on the
// machine's speed: held loops leave them exactly those of the run without the loop closer (the
// final pass closes the loops), and so does mode 4, which maps into one loop-closer submap (its
// loop closer's keyframe test is off) and closes no loop, neither as found nor at the final
// pass. Loops closed as found reach the trackers, and the reported poses move with them; with
// the keyframe test on again ("keyframeTestDisabled": false) mode 4 closes loops as mode 1 does.
// Printed per mode and setting: the loop closer's lines while the sets came and at the final
// pass, and the loop edges.
//
// Measured, the mode's own set: reported 28.8 mm without the loop closer and with its loops held
// (the very poses of the run without it; 49 loop edges closed at once by the final pass), 28.6
// mm with its loops closed as found (14 to 17 closings while the sets came; the reported
// positions 12.8 mm from those without the loop closer on average); exported 28.8, 30.9 and 30.9
// mm. The depth-and-sparse set: reported 27.1, 27.1 (36 loop edges at the final pass) and 33.1 mm
// (9 to 12 closings while the sets came; the reported positions 17.0 mm from those without the
// loop closer on average); exported 39.6, 32.8 and 43.4 mm. Its final pass hands the keyframes
// the sparse tracker's own trajectory. Loops closed as found are the one figure here that still
// moves from run to run: the loop closer's poses come out a few micrometres apart between runs,
// and over the stretches that is enough for a loop to be verified a keyframe earlier or later.
TEST_P(LiveMappingClientLoops, TracksBothStretchesWithoutTheLoopCloserWithItsLoopsHeldAndClosedAsFound)
{
    const LiveSetCase& set = GetParam();
    Recording both;
    bool absent = false;
    if (!recordBoth(both, absent)) {
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        return;
    }
    const LoopSetting settings[] = {
        {"without the loop closer", "\"loopClosureDisabled\": true", false, false},
        {"loops held to the final pass", "\"loopClosureDisabled\": false", true, false},
        {"loops closed as found", "\"loopClosureDisabled\": false, \"autoLoopClosing\": true", true, true},
    };
    std::vector<clienttest::StampedPose> withoutLoops;
    for (const LoopSetting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const std::string output = clienttest::scratchPath(std::string(set.name) + (setting.closing ? "_on" : "_off") +
                                                           (setting.closingAsFound ? "_found" : ""));
        const std::string scene = output + "_scene";
        // The loop closer takes every result, whatever the machine's load ("text667": "text90"),
        // and makes a keyframe every 10 degrees.
        const std::string options = std::string("{\"text1464\": {") + setting.options +
                                    ", \"text667\": \"text90\", \"keyframeAngleDegrees\": 10" + set.overlay + "}}";
        std::vector<std::string> arguments = {std::to_string(set.mode), "--options", options, "--export", scene};
        for (const std::string& w : startArguments(both.truth.front()))
            arguments.push_back(w);
        const ClientRun run = runClient(both.path, output, arguments);
        if (run.exitCode == kNoOpenGL)
            GTEST_SKIP() << "no OpenGL on this machine";
        ASSERT_EQ(run.exitCode, 0) << tail(run.log);
        EXPECT_EQ(run.result.at("sets"), double(both.truth.size()));
        const clienttest::AssociatedPoses poses = clienttest::associate(run.trajectory, both.truth, 0.02);
        const double ate = clienttest::absoluteTrajectoryError(poses);
        EXPECT_GE(poses.times.size() + 1, both.truth.size()) << "every set posed";
        EXPECT_LT(ate, 0.04);
        // The final pass's trajectory, on the pose graph with every loop closed.
        const std::vector<clienttest::StampedPose> exported =
            readExportedTrajectory(scene + "/ReprocessedMesh.worldFromDepth.csv");
        const double exportedAte =
            clienttest::absoluteTrajectoryError(clienttest::associate(exported, both.truth, 0.02));
        EXPECT_GE(exported.size() + 1, poses.times.size()) << "a line for every posed set";
        EXPECT_LT(exportedAte, setting.closingAsFound ? kExportedAteClosingAsFound : 0.04);

        const LoopLog loops = readLoopLog(run.log);
        const double change = setting.closing ? meanPositionChange(run.trajectory, withoutLoops) : 0.0;
        if (!setting.closing) {
            EXPECT_EQ(loops.liveClosings + loops.finalClosings, 0u) << tail(run.log);
            withoutLoops = run.trajectory;
        } else if (!set.closes) {
            EXPECT_EQ(loops.liveClosings, 0u) << tail(run.log);
            EXPECT_EQ(loops.loopEdges, 0u) << "nothing to close " << tail(run.log);
            EXPECT_EQ(run.trajectory.size(), withoutLoops.size());
            EXPECT_EQ(change, 0.0) << "with nothing closed the reported poses are those without the loop closer";
        } else if (!setting.closingAsFound) {
            EXPECT_EQ(loops.liveClosings, 0u) << "verified loops wait for the final pass";
            EXPECT_GT(loops.loopEdges, 0u) << "the final pass closes the revisits found " << tail(run.log);
            EXPECT_EQ(run.trajectory.size(), withoutLoops.size());
            EXPECT_EQ(change, 0.0) << "held loops leave the reported poses those without the loop closer";
            // The same run again, beside whatever else the machine runs, reports and exports
            // exactly the same trajectory: the final pass's too.
            const std::string again = output + "_again";
            std::vector<std::string> againArguments = arguments;
            const auto folder = std::find(againArguments.begin(), againArguments.end(), scene);
            ASSERT_NE(folder, againArguments.end());
            *folder = again + "_scene";
            const ClientRun repeated = runClient(both.path, again, againArguments);
            ASSERT_EQ(repeated.exitCode, 0) << tail(repeated.log);
            EXPECT_EQ(clienttest::readText(again + "/trajectory.txt"), clienttest::readText(output + "/trajectory.txt"))
                << "the reported trajectory repeats";
            EXPECT_EQ(clienttest::readText(again + "_scene/ReprocessedMesh.worldFromDepth.csv"),
                      clienttest::readText(scene + "/ReprocessedMesh.worldFromDepth.csv"))
                << "the exported trajectory repeats";
            fs::remove_all(again);
            fs::remove_all(again + "_scene");
        } else {
            EXPECT_GT(loops.liveLoopEdges, 0u) << tail(run.log);
            EXPECT_GT(change, 0.002) << "the loops closed as found move the reported poses";
        }
        std::printf("%s (mode %d) on both stretches (%zu sets), %s: ATE %.1f mm (%zu posed), exported "
                    "trajectory %.1f mm (%zu lines); %zu closings while the sets came (%zu loop edges), %zu at the "
                    "final pass (%zu loop edges in all); reported positions %.1f mm from those without the loop "
                    "closer on average\n",
                    set.name, set.mode, both.truth.size(), setting.name, ate * 1000, poses.times.size(), exportedAte * 1000,
                    exported.size(), loops.liveClosings, loops.liveLoopEdges, loops.finalClosings, loops.loopEdges,
                    change * 1000);
        fs::remove_all(output);
        fs::remove_all(scene);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, LiveMappingClientLoops,
                         ::testing::Values(LiveSetCase{"modesOwnSet", 1, "", true},
                                           LiveSetCase{"depthAndSparseSet", 1,
                                                       ", \"trackerBooster\": {\"trackerSetPreset\": \"text647\"}",
                                                       true},
                                           LiveSetCase{"modeFour", 4, "", false},
                                           LiveSetCase{"modeFourKeyframeTestOn", 4,
                                                       ", \"keyframeTestDisabled\": false", true}),
                         [](const ::testing::TestParamInfo<LiveSetCase>& info) { return std::string(info.param.name); });

// Without any inertial input no frame has gravity: the engine says once that it makes no
// keyframe, and the export, which a later engine could not start from, names the relocaliser
// files it could not write and leaves no scene (neither in the folder nor as a staged copy); the
// client, told the export failed, says so and exits with its own code for it.
TEST(LiveMappingClientWithoutImu, SaysWhyThereAreNoKeyframesAndTheExportNamesWhatIsMissing)
{
    Recording slow;
    bool absent = false;
    if (!record("slow", false, slow, absent)) {
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        return;
    }
    const std::string output = clienttest::scratchPath("noimu_mapping");
    const std::string scene = clienttest::scratchPath("noimu_scene");
    std::vector<std::string> arguments = {"4", "--no-imu", "--export", scene};
    for (const std::string& w : startArguments(slow.truth.front()))
        arguments.push_back(w);
    const ClientRun mapped = runClient(slow.path, output, arguments);
    if (mapped.exitCode == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(mapped.exitCode, kExportRefused) << tail(mapped.log);
    EXPECT_NE(mapped.log.find("the engine did not export the scene into " + scene), std::string::npos)
        << tail(mapped.log);
    EXPECT_EQ(clienttest::countOf(mapped.log, "No gravity for the frame"), 1u) << tail(mapped.log);
    // It says what is lost, the pools' keyframes, not loop closing: the loop closer's own pose
    // graph makes its keyframes without gravity.
    EXPECT_EQ(clienttest::countOf(mapped.log, "the pools stay empty"), 1u) << tail(mapped.log);
    EXPECT_EQ(clienttest::countOf(mapped.log, "still closes loops"), 1u) << tail(mapped.log);
    EXPECT_EQ(clienttest::countOf(mapped.log, "no loop closing"), 0u) << tail(mapped.log);
    EXPECT_NE(mapped.log.find("relocalizer_training_keyframes.bvr and relocalizer.dat"), std::string::npos)
        << tail(mapped.log);
    // The client makes the folder before the export; the export puts nothing in it.
    EXPECT_TRUE(!fs::exists(scene) || fs::is_empty(scene)) << "a scene no engine could start from is not put in place";
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(scene).parent_path()))
        EXPECT_NE(entry.path().filename().string().rfind(fs::path(scene).filename().string() + ".partial-", 0), 0u)
            << "left behind: " << entry.path();
    // Tracking itself does not need the keyframes.
    const clienttest::AssociatedPoses poses = clienttest::associate(mapped.trajectory, slow.truth, 5e-4);
    EXPECT_GE(poses.times.size() + 1, slow.truth.size());
    const double ate = clienttest::absoluteTrajectoryError(poses);
    std::printf("mode 4 through the installed library without inertial input: %zu posed, ATE %.2f cm, no keyframes\n",
                poses.times.size(), ate * 100);
    EXPECT_LT(ate, 0.03);
    fs::remove_all(output);
    fs::remove_all(scene);
}

// A scene folder an engine does not start from as asked: the live modes map from nothing and
// ignore it, and the RGB-D tracking mode given no gravity cannot place a frame in it. Each says so
// once, in a line that names what it ignored or needs, and does nothing else differently. The
// folder is the slower stretch mapped in mode 4 with its accelerometer log from its true start
// and exported; the cases play the faster stretch, which directly follows it.
constexpr int kAbsent = -2; // the shared data lacks the stretches

// The folder the slower stretch exports to when mapped in the live mode with its accelerometer
// log from its true start, made the first time a case asks for it and removed when the program
// ends: the mapping run's exit code (kAbsent without the stretches), its log in log when it failed.
int exportedScene(int mode, std::string& folder, std::string& log)
{
    struct Made {
        std::string folder;
        ~Made()
        {
            if (!folder.empty())
                fs::remove_all(folder);
        }
    };
    static std::map<int, Made> madeByMode;
    Made& made = madeByMode[mode];
    if (made.folder.empty()) {
        Recording slow;
        bool absent = false;
        if (!record("slow", true, slow, absent))
            return absent ? kAbsent : -1;
        const std::string tag = mode == 4 ? std::string("folder") : "folder_mode" + std::to_string(mode);
        const std::string output = clienttest::scratchPath(tag + "_mapping");
        const std::string scene = clienttest::scratchPath(tag + "_scene");
        std::vector<std::string> arguments = {std::to_string(mode), "--export", scene};
        for (const std::string& w : startArguments(slow.truth.front()))
            arguments.push_back(w);
        const ClientRun mapped = runClient(slow.path, output, arguments);
        fs::remove_all(output);
        if (mapped.exitCode != 0) {
            fs::remove_all(scene);
            log = mapped.log;
            return mapped.exitCode;
        }
        made.folder = scene;
    }
    folder = made.folder;
    return 0;
}

// The faster stretch and the exported folder; ready is false when the case cannot go on (it has
// been skipped or has failed).
void sceneCase(Recording& fast, std::string& scene, bool& ready)
{
    ready = false;
    bool absent = false;
    if (!record("fast", true, fast, absent)) {
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        return;
    }
    std::string log;
    const int made = exportedScene(4, scene, log);
    if (made == kAbsent)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    if (made == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    EXPECT_EQ(made, 0) << "mapping and exporting the slower stretch " << tail(log);
    ready = made == 0;
}

// Modes 1 and 4 given the folder: the line once, naming the folder, and the very run they make
// without it, every set posed from the start pose given (in the truth's world, metres from the
// stored map's).
TEST(LiveMappingClientSceneFolder, LiveModesIgnoreItSayOnceAndMapAsWithoutIt)
{
    Recording fast;
    std::string scene;
    bool ready = false;
    sceneCase(fast, scene, ready);
    if (!ready)
        return;
    for (const int mode : {1, 4}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        std::vector<std::string> arguments = {std::to_string(mode)};
        for (const std::string& w : startArguments(fast.truth.front()))
            arguments.push_back(w);
        const std::string tag = "folder_live_" + std::to_string(mode);
        const ClientRun without = runClient(fast.path, clienttest::scratchPath(tag + "_without"), arguments);
        arguments.insert(arguments.end(), {"--scene", scene});
        const ClientRun with = runClient(fast.path, clienttest::scratchPath(tag + "_with"), arguments);
        fs::remove_all(clienttest::scratchPath(tag + "_without"));
        fs::remove_all(clienttest::scratchPath(tag + "_with"));
        ASSERT_EQ(without.exitCode, 0) << tail(without.log);
        ASSERT_EQ(with.exitCode, 0) << tail(with.log);
        EXPECT_EQ(clienttest::countOf(with.log, "ignores the scene folder " + scene), 1u) << tail(with.log);
        EXPECT_NE(with.log.find("initialise in mode 0, 2, 3 or 7"), std::string::npos) << tail(with.log);
        EXPECT_EQ(clienttest::countOf(without.log, "ignores the scene folder"), 0u) << tail(without.log);
        EXPECT_EQ(clienttest::countOf(with.log, "ERROR"), clienttest::countOf(without.log, "ERROR")) << tail(with.log);
        EXPECT_EQ(with.result.at("sets"), double(fast.truth.size()));
        EXPECT_EQ(with.result.at("posed"), without.result.at("posed"));
        EXPECT_GE(with.result.at("posed") + 1, with.result.at("sets")) << "every set posed";
        const double change = meanPositionChange(with.trajectory, without.trajectory);
        ASSERT_FALSE(with.trajectory.empty());
        const double fromStart =
            (with.trajectory.front().pose.translation() - fast.truth.front().pose.translation()).norm();
        std::printf("mode %d given the folder it ignores: %.0f of %zu sets posed (%.0f without it), positions %.2f mm "
                    "from those without it on average, the first %.2f mm from the start pose\n",
                    mode, with.result.at("posed"), fast.truth.size(), without.result.at("posed"), change * 1000,
                    fromStart * 1000);
        EXPECT_EQ(change, 0.0) << "the same sets give the same poses as the run without the folder";
        EXPECT_LT(fromStart, 0.01) << "tracking starts at the start pose, not in the stored map's frame";
    }
}

// Mode 7 given the folder and no accelerometer event (visual-only, so no gravity at all): no set
// is placed in the scene, and after a second of sets the engine says once what it needs; given the
// events, the same run localises and says nothing of it.
TEST(LiveMappingClientSceneFolder, ATrackingModeWithoutGravitySaysOnceThatItCannotPlaceAFrameInIt)
{
    Recording fast;
    std::string scene;
    bool ready = false;
    sceneCase(fast, scene, ready);
    if (!ready)
        return;
    const std::string blindOutput = clienttest::scratchPath("folder_blind");
    const std::string seeingOutput = clienttest::scratchPath("folder_seeing");
    const ClientRun blind = runClient(fast.path, blindOutput, {"7", "--scene", scene, "--no-imu"});
    const ClientRun seeing = runClient(fast.path, seeingOutput, {"7", "--scene", scene});
    fs::remove_all(blindOutput);
    fs::remove_all(seeingOutput);
    ASSERT_EQ(blind.exitCode, 0) << tail(blind.log);
    ASSERT_EQ(seeing.exitCode, 0) << tail(seeing.log);
    std::printf("mode 7 in the exported scene on the fast stretch (%zu sets): %.0f posed without accelerometer "
                "events, %.0f with them\n",
                fast.truth.size(), blind.result.at("posed"), seeing.result.at("posed"));
    EXPECT_EQ(blind.result.at("sets"), double(fast.truth.size()));
    EXPECT_GT(blind.result.at("sets"), 30.0) << "more than the second of sets after which it is said";
    EXPECT_EQ(blind.result.at("accelerometer"), 0);
    EXPECT_EQ(blind.result.at("posed"), 0) << "no set placed in the scene without gravity";
    EXPECT_EQ(clienttest::countOf(blind.log, "No gravity for"), 1u) << tail(blind.log);
    EXPECT_EQ(clienttest::countOf(blind.log, "No gravity for 30 frames"), 1u) << tail(blind.log);
    EXPECT_NE(blind.log.find("provideAccelData"), std::string::npos) << tail(blind.log);
    EXPECT_NE(blind.log.find("setInitialPose"), std::string::npos) << tail(blind.log);
    EXPECT_GT(seeing.result.at("posed"), 0) << tail(seeing.log);
    EXPECT_EQ(clienttest::countOf(seeing.log, "No gravity for"), 0u) << tail(seeing.log);
}

// A scene mapped by mode 1 (the slower stretch with its accelerometer log, from its true start)
// and reopened without a start pose in each mode that starts from a folder: the engine places the
// camera with the scene's relocaliser and reports a frame tracked only once its tracker holds the
// camera there, so that none of the first frames it reports tracked lies far from where the
// mapping run put the camera. On the slower stretch played again, the first ten sets reported
// tracked lie within 5 cm and 3 degrees of the mapping run's exported poses of the same sets; on
// the faster stretch, which directly follows it and was never mapped, within 5 cm and 5 degrees
// of the truth in the scene's frame (the exported trajectory's frame change from the truth's; a
// frame tracked from a relocalised pose on a few dozen inliers came back 5.9 cm and 12.6 degrees
// off). Printed per mode: the first frame reported tracked and the worst of the ten.
constexpr size_t kFirstReopenedFrames = 10;
constexpr double kReopenedTranslation = 0.05;        // metres
constexpr double kReopenedRotationOnMapped = 3.0;   // degrees, against the mapping run's poses
constexpr double kReopenedRotationOnUnmapped = 5.0; // degrees, against the truth
// The sparse tracker's point inliers of a good frame.
constexpr double kGoodFrameInliers = 50;

class LiveMappingClientReopened : public ::testing::TestWithParam<int>
{
};

TEST_P(LiveMappingClientReopened, FirstFramesAreReportedTrackedOnlyWhereTheMappingRunPutTheCamera)
{
    const int mode = GetParam();
    Recording slow, fast;
    bool absent = false;
    if (!record("slow", true, slow, absent) || !record("fast", true, fast, absent)) {
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        return;
    }
    std::string scene, log;
    const int made = exportedScene(1, scene, log);
    if (made == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(made, 0) << "mapping and exporting the slower stretch in mode 1 " << tail(log);
    const std::vector<clienttest::StampedPose> exported =
        readExportedTrajectory(scene + "/ReprocessedMesh.worldFromDepth.csv");
    ASSERT_GE(exported.size() + 1, slow.truth.size()) << "a line for every set the mapping run posed";
    const Eigen::Isometry3d sceneFromTruth = meanFrameChange(clienttest::associate(exported, slow.truth, 0.02));
    std::vector<clienttest::StampedPose> fastInScene;
    for (const clienttest::StampedPose& truth : fast.truth)
        fastInScene.push_back({truth.time, sceneFromTruth * truth.pose});

    const struct {
        const char* name;
        const Recording& played;
        const std::vector<clienttest::StampedPose>& reference;
        double maxDegrees;
    } plays[] = {
        {"the mapped stretch against the mapping run's poses", slow, exported, kReopenedRotationOnMapped},
        {"the next stretch against the truth in the scene's frame", fast, fastInScene, kReopenedRotationOnUnmapped},
    };
    for (const auto& p : plays) {
        SCOPED_TRACE(p.name);
        const std::string output = clienttest::scratchPath("reopened_" + std::to_string(mode) + ".answers");
        const std::string errors = output + ".errors";
        const int ran = clienttest::runProgram(
            {KV_ENGINE_MODES_CLIENT, p.played.path, std::to_string(mode), output, "--accelerometer", "--scene", scene},
            errors);
        const std::string runLog = clienttest::readText(errors);
        const std::vector<clienttest::Answer> answers = clienttest::readAnswers(output);
        std::remove(output.c_str());
        std::remove(errors.c_str());
        ASSERT_EQ(ran, 0) << tail(runLog);
        ASSERT_EQ(answers.size(), p.played.truth.size()) << "every set answered";
        std::vector<clienttest::StampedPose> tracked;
        long firstIndex = -1;
        double firstInliers = NAN;
        for (const clienttest::Answer& a : answers) {
            if (!a.tracked)
                continue;
            if (firstIndex < 0) {
                firstIndex = a.index;
                firstInliers = a.inliers;
            }
            tracked.push_back({a.time, a.pose});
        }
        const clienttest::AssociatedPoses poses = clienttest::associate(tracked, p.reference, 5e-4);
        ASSERT_GE(poses.times.size(), kFirstReopenedFrames) << tail(runLog);
        double worstMetres = 0, worstDegrees = 0, firstMetres = NAN, firstDegrees = NAN;
        for (size_t i = 0; i < kFirstReopenedFrames; ++i) {
            const Eigen::Isometry3d error = poses.reference[i].inverse() * poses.estimated[i];
            const double metres = error.translation().norm();
            const double degrees = Eigen::AngleAxisd(error.rotation()).angle() * kDegrees;
            if (i == 0) {
                firstMetres = metres;
                firstDegrees = degrees;
            }
            worstMetres = std::max(worstMetres, metres);
            worstDegrees = std::max(worstDegrees, degrees);
            EXPECT_LE(metres, kReopenedTranslation) << "reported frame " << i << " at " << poses.times[i] << " s";
            EXPECT_LE(degrees, p.maxDegrees) << "reported frame " << i << " at " << poses.times[i] << " s";
        }
        std::printf("mode %d reopening the scene mode 1 exported, %s: %zu of %zu sets reported tracked, the first at "
                    "set %ld on %.0f inliers, %.2f cm / %.2f deg off; the first %zu: worst %.2f cm / %.2f deg\n",
                    mode, p.name, tracked.size(), answers.size(), firstIndex, firstInliers, firstMetres * 100,
                    firstDegrees, kFirstReopenedFrames, worstMetres * 100, worstDegrees);
        std::fflush(stdout);
        // Where the sparse tracker reports its inliers (modes 0, 2 and 3), the first frame reported
        // tracked has those of a good frame.
        if (mode != 7) {
            EXPECT_GE(firstInliers, kGoodFrameInliers) << "set " << firstIndex;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LiveMappingClientReopened, ::testing::Values(0, 2, 3, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

// With inertial input on, the live tracker needs the gyroscope's events as well as the
// accelerometer's: given the accelerometer alone, or no inertial event, no set is tracked and the
// engine says once, as an error, which sensor it waits for.
struct InertialWaitCase {
    const char* name;
    bool giveImu;
    const char* said;
};

class LiveMappingClientInertial : public ::testing::TestWithParam<InertialWaitCase>
{
};

TEST_P(LiveMappingClientInertial, RefusesEverySetAndSaysOnceWhichSensorItWaitsFor)
{
    const InertialWaitCase& c = GetParam();
    Recording slow;
    bool absent = false;
    if (!record("slow", true, slow, absent)) {
        if (absent)
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        return;
    }
    const std::string output = clienttest::scratchPath(std::string("inertial_") + c.name);
    std::vector<std::string> arguments = {"1", "--inertial"};
    if (!c.giveImu)
        arguments.push_back("--no-imu");
    const ClientRun run = runClient(slow.path, output, arguments);
    if (run.exitCode == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(run.exitCode, 0) << tail(run.log);
    EXPECT_EQ(run.result.at("sets"), double(slow.truth.size()));
    EXPECT_EQ(run.result.at("posed"), 0);
    EXPECT_EQ(run.result.at("ready"), 0);
    EXPECT_EQ(run.result.at("accelerometer") > 4000, c.giveImu);
    size_t said = 0, anyWait = 0;
    for (size_t at = run.log.find(c.said); at != std::string::npos; at = run.log.find(c.said, at + 1))
        ++said;
    for (size_t at = run.log.find("waits for"); at != std::string::npos; at = run.log.find("waits for", at + 1))
        ++anyWait;
    EXPECT_EQ(said, 1u) << tail(run.log);
    EXPECT_EQ(anyWait, 1u) << tail(run.log);
    EXPECT_NE(run.log.find("ERROR"), std::string::npos) << tail(run.log);
    fs::remove_all(output);
}

INSTANTIATE_TEST_SUITE_P(
    Input, LiveMappingClientInertial,
    ::testing::Values(InertialWaitCase{"accelerometerAlone", true, "waits for gyroscope samples"},
                      InertialWaitCase{"none", false, "waits for gyroscope and accelerometer samples"}),
    [](const ::testing::TestParamInfo<InertialWaitCase>& info) { return std::string(info.param.name); });

} // namespace
