// A program on the installed library that plays a recording through KV::PontraEngine in one mode
// and writes down, for every synchronized set, what the engine answered: whether the frame call
// said tracked, whether the status said tracking is good, the pose the call wrote and the pose
// lastWorldFromDepthFrame gives afterwards. The engine starts from the true pose of the first set
// when a ground truth is given.
//
//   engine_modes_client <recording.bvr> <mode> <output file> [<ground truth.csv>] [--lost-at N]
//                       [--wait-for-relocaliser] [--accelerometer] [--withhold N COUNT]
//                       [--scene <scene folder>]
//
// The ground truth holds one line a pose, "seconds,m00,m01,...,m33": the camera-to-world matrix
// row by row. --lost-at N asks the engine to enter its lost state (the private API's
// enterLostState) just before set N (counted from 0). --wait-for-relocaliser has each frame call
// wait for the relocaliser's work on that frame, so that a relocalisation comes a number of frames
// after a loss that does not depend on the machine's speed: in modes 0, 2, 3 and 7 by the tracking
// back end's option "synchronousRelocalization", in the live modes 1 and 4 by having their loop
// closer take every result ("text667": "text90"), each set through setDynamicOptions (the live
// modes then build their back end again with it, resetTracking(false)). --accelerometer gives the
// engine the recording's accelerometer events as they come (visual-only, they give it gravity).
// --withhold N COUNT gives the engine neither the sets N to N + COUNT - 1 nor the accelerometer
// events among them, as a stream that stops and comes back. --scene starts the engine from an
// exported scene folder (without a ground truth, so without a start pose: the engine places the
// camera in the scene).
//
// The output holds one line a set given: "index time tracked good" (index counted among all the
// recording's sets) and two poses of seven numbers each ("tx ty tz qx qy qz qw", camera to world;
// "nan" seven times for an all-NaN matrix), the call's pose and then lastWorldFromDepthFrame, then
// the milliseconds the frame call took and the inliers the internal-state snapshot of the call
// reports ("nan" where the mode's tracker reports none). With --lost-at a line "lost good posed"
// comes before set N: whether the status said tracking is good and whether
// lastWorldFromDepthFrame gave a pose right after enterLostState.
// Exits 0 once the recording was played to its end, 2 on wrong arguments, 3 when the recording
// cannot be played, 4 when the output cannot be written or the ground truth read, 5 when this
// machine has no OpenGL, 6 when the engine does not initialise in that mode and 7 when it refuses
// to wait for its relocaliser.

#include <KV/CaptureSession.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TruthPose {
    double time;
    KV::Matrix4 pose;
};

bool readGroundTruth(const std::string& path, std::vector<TruthPose>& poses)
{
    std::ifstream in(path);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        double values[17];
        for (double& v : values)
            if (!(fields >> v))
                return false;
        TruthPose truth{values[0], KV::Matrix4()};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                truth.pose.m[c * 4 + r] = float(values[1 + r * 4 + c]);
        poses.push_back(truth);
    }
    return !poses.empty();
}

void writePose(std::ofstream& out, const KV::Matrix4& pose)
{
    if (pose.hasNan()) {
        out << " nan nan nan nan nan nan nan";
        return;
    }
    const KV::Vector4 q = pose.rotationAsQuaternion();
    const double norm = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
    out << ' ' << pose.m[12] << ' ' << pose.m[13] << ' ' << pose.m[14] << ' ' << q.x / norm << ' ' << q.y / norm
        << ' ' << q.z / norm << ' ' << q.w / norm;
}

// The sets an engine is not given: COUNT from FIRST on (none when COUNT is 0).
struct Withheld {
    long first = -1, count = 0;
    bool holds(long set) const { return count > 0 && set >= first && set < first + count; }
};

class EngineDelegate : public KV::CaptureSessionDelegate
{
public:
    EngineDelegate(KV::PontraEngine& engine, std::vector<TruthPose> truth, const std::string& path, long lostAt,
                   bool giveAccelerometer, Withheld withheld)
        : m_engine(engine), m_truth(std::move(truth)), m_out(path), m_lostAt(lostAt),
          m_giveAccelerometer(giveAccelerometer), m_withheld(withheld)
    {
        m_out.precision(9);
    }

    bool writable() const { return bool(m_out); }

    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        if (sample.type == KV::CaptureSessionSample::Type::AccelerometerEvent) {
            // Those that come among the withheld sets are withheld with them.
            if (m_giveAccelerometer && !m_inGap)
                m_engine.provideAccelData(sample.accelerometerEvent);
            return;
        }
        if (sample.type != KV::CaptureSessionSample::Type::SynchronizedFrames)
            return;
        const long set = m_set++;
        if (m_withheld.holds(set)) {
            m_inGap = m_withheld.holds(set + 1);
            return;
        }
        const double time = sample.depthFrame.timestamp();
        if (m_index == 0 && !m_truth.empty()) {
            const auto nearest = std::min_element(m_truth.begin(), m_truth.end(), [time](const TruthPose& a,
                                                                                          const TruthPose& b) {
                return std::abs(a.time - time) < std::abs(b.time - time);
            });
            if (std::abs(nearest->time - time) < 5e-4)
                m_engine.setInitialPose(nearest->pose);
        }
        if (set == m_lostAt) {
            m_engine.privateAPI()->enterLostState();
            // What a caller reads between the call and the next frame.
            m_out << "lost " << (m_engine.lastTrackerStatus().isTrackingGood ? 1 : 0) << ' '
                  << (m_engine.lastWorldFromDepthFrame().hasNan() ? 0 : 1) << '\n';
        }
        KV::Matrix4 pose;
        const auto start = std::chrono::steady_clock::now();
        const bool tracked = m_engine.provideRgbdFrame(sample.depthFrame, sample.visibleFrame, pose);
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const bool good = m_engine.lastTrackerStatus().isTrackingGood;
        const KV::Matrix4 last = m_engine.lastWorldFromDepthFrame();
        const double inliers = m_engine.pontraEngineInternalState().record().inlierCount;
        m_out << set << ' ' << std::fixed << time << std::defaultfloat << ' ' << (tracked ? 1 : 0) << ' '
              << (good ? 1 : 0);
        writePose(m_out, pose);
        writePose(m_out, last);
        m_out << ' ' << milliseconds << ' ';
        if (std::isnan(inliers))
            m_out << "nan\n";
        else
            m_out << inliers << '\n';
        ++m_index;
    }

    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        const bool failed = event == KV::CaptureSessionEventError;
        if (event != KV::CaptureSessionEventEndOfFile && !failed)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_failed = failed;
        m_changed.notify_all();
    }

    bool waitForTheEnd()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ended; });
        return !m_failed;
    }

private:
    KV::PontraEngine& m_engine;
    const std::vector<TruthPose> m_truth;
    std::ofstream m_out;
    const long m_lostAt;
    const bool m_giveAccelerometer;
    const Withheld m_withheld;
    long m_index = 0; // sets given
    long m_set = 0;   // sets played
    bool m_inGap = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    long lostAt = -1;
    bool waitForRelocaliser = false, giveAccelerometer = false;
    Withheld withheld;
    std::string sceneFolder;
    for (size_t i = 0; i < words.size();) {
        if (words[i] == "--lost-at" && i + 1 < words.size()) {
            lostAt = std::strtol(words[i + 1].c_str(), nullptr, 10);
            words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
        } else if (words[i] == "--wait-for-relocaliser") {
            waitForRelocaliser = true;
            words.erase(words.begin() + long(i));
        } else if (words[i] == "--accelerometer") {
            giveAccelerometer = true;
            words.erase(words.begin() + long(i));
        } else if (words[i] == "--scene" && i + 1 < words.size()) {
            sceneFolder = words[i + 1];
            words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
        } else if (words[i] == "--withhold" && i + 2 < words.size()) {
            withheld.first = std::strtol(words[i + 1].c_str(), nullptr, 10);
            withheld.count = std::strtol(words[i + 2].c_str(), nullptr, 10);
            words.erase(words.begin() + long(i), words.begin() + long(i) + 3);
        } else {
            ++i;
        }
    }
    if (words.size() != 3 && words.size() != 4) {
        std::fprintf(stderr,
                     "usage: %s <recording.bvr> <mode> <output file> [<ground truth.csv>] [--lost-at N] "
                     "[--wait-for-relocaliser] [--accelerometer] [--withhold N COUNT] [--scene <folder>]\n",
                     argv[0]);
        return 2;
    }
    const std::string recording = words[0], output = words[2];
    const int mode = std::atoi(words[1].c_str());
    std::vector<TruthPose> truth;
    if (words.size() == 4 && !readGroundTruth(words[3], truth)) {
        std::fprintf(stderr, "%s: cannot read the ground truth %s\n", argv[0], words[3].c_str());
        return 4;
    }

    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context) {
        std::fprintf(stderr, "%s: no OpenGL on this machine\n", argv[0]);
        return 5;
    }
    KV::PontraEngine engine(0, 1);
    KV::PontraEngine::Options options;
    options.mode = mode;
    options.sceneFolderPath = sceneFolder.empty() ? nullptr : sceneFolder.c_str();
    // RGB-D frames alone: no IMU to filter with.
    KV::PontraEngine::PrivateOptions privateOptions;
    privateOptions.setupFlag1 = true;
    privateOptions.useVisualInertialFilter = false;
    std::fill(std::begin(privateOptions.setupVector), std::end(privateOptions.setupVector), 3.0);
    engine.initialize(options, privateOptions, context.get(), nullptr);
    if (!engine.isInitialized()) {
        std::fprintf(stderr, "%s: the engine does not initialise in mode %d\n", argv[0], mode);
        return 6;
    }
    if (waitForRelocaliser) {
        const bool live = mode == 1 || mode == 4;
        const char* overlay = live ? R"({"text1464": {"text667": "text90"}})"
                                   : R"({"text1464": {"synchronousRelocalization": true}})";
        if (!engine.privateAPI()->setDynamicOptions(overlay)) {
            std::fprintf(stderr, "%s: the engine in mode %d does not wait for its relocaliser\n", argv[0], mode);
            return 7;
        }
        if (live)
            engine.privateAPI()->resetTracking(false);
    }

    EngineDelegate delegate(engine, truth, output, lostAt, giveAccelerometer, withheld);
    if (!delegate.writable()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], output.c_str());
        return 4;
    }
    KV::CaptureSession session;
    session.setDelegate(&delegate);
    KV::CaptureSessionSettings settings;
    settings.source = 0; // a recording
    settings.bvrPlayback.path = recording.c_str();
    settings.bvrPlayback.mode = 1; // non-dropping: every set, in order
    settings.bvrPlayback.loop = false;
    settings.kelvoraCore.dropLateFrames = false;
    if (!session.startMonitoring(settings) || !session.startStreaming()) {
        std::fprintf(stderr, "%s: %s does not play\n", argv[0], recording.c_str());
        return 3;
    }
    const bool played = delegate.waitForTheEnd();
    session.stopStreaming();
    return played ? 0 : 3;
}
