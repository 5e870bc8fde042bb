// A program on the installed library that maps a recording with the mixed-reality engine: a
// capture session plays it without dropping, every synchronized set goes to the engine and every
// accelerometer (and gyroscope) event of the recording with it; at the end of the recording the
// engine may stop mapping and export its scene into a folder. Started on such a folder, the
// engine loads the scene and tracks the recording in it, with or without a start pose.
//
//   live_mapping_client <recording.bvr> <output folder> <mode> [--inertial] [--no-imu]
//                       [--export <scene folder>] [--scene <scene folder>]
//                       [--start tx ty tz qx qy qz qw] [--dense-map <ply>] [--options <json>]
//
//   mode        the engine mode (1 and 4 map live, 7 tracks RGB-D frames)
//   --inertial  inertial input on (the default runs visual-only, IMU events still given)
//   --no-imu    the recording's IMU events are not given to the engine
//   --export    stops mapping at the end and exports the scene into the folder (created)
//   --scene     the folder of an exported scene the engine starts from
//   --start     the first set's camera-to-world pose (metres, quaternion x, y, z, w)
//   --dense-map writes the engine's dense map at the end (after the export) as a PLY file
//   --options   dynamic options handed to the engine after it initialised, before the first set;
//               tracking is then restarted so that a live mode builds its back end with them
//
// Says on the standard error when the recording has been played, before any export.
// Writes into the output folder "trajectory.txt" (one line "time tx ty tz qx qy qz qw" per set
// the engine posed: its world-from-depth pose) and "result.txt" (lines "sets N", "posed N",
// "ready N" (sets at which the engine reported itself ready), "accelerometer N", "gyroscope N",
// "seconds S" (time spent in the frame calls), "exportSeconds S"). Exits 0 once the recording
// was played to its end, 2 on wrong arguments, 3 when the recording cannot be played, 4 when the
// output cannot be written, 5 when this machine has no OpenGL, 6 when the engine does not
// initialise or refuses the options and 7 when the engine refuses or fails the export (the
// trajectory and result.txt are written all the same).

#include <KV/CaptureSession.h>
#include <KV/Mesh.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

void writePose(std::ofstream& out, double time, const KV::Matrix4& pose)
{
    const KV::Vector4 q = pose.rotationAsQuaternion();
    const double norm = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
    out << std::fixed << time << ' ' << pose.m[12] << ' ' << pose.m[13] << ' ' << pose.m[14] << ' ' << q.x / norm
        << ' ' << q.y / norm << ' ' << q.z / norm << ' ' << q.w / norm << '\n';
}

// The camera-to-world matrix of a position and a unit quaternion (x, y, z, w).
KV::Matrix4 poseMatrix(const double v[7])
{
    const double n = std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6]);
    const double x = v[3] / n, y = v[4] / n, z = v[5] / n, w = v[6] / n;
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    KV::Matrix4 m = KV::Matrix4::identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m.m[c * 4 + row] = float(r[row][c]);
    for (int i = 0; i < 3; ++i)
        m.m[12 + i] = float(v[i]);
    return m;
}

// Hands every set and IMU event to the engine on the session's thread, as they arrive.
class EngineDelegate : public KV::CaptureSessionDelegate
{
public:
    EngineDelegate(KV::PontraEngine& engine, bool giveImu, const KV::Matrix4* start, const std::string& folder)
        : m_engine(engine), m_giveImu(giveImu), m_trajectory(folder + "/trajectory.txt")
    {
        if (start) {
            m_start = *start;
            m_hasStart = true;
        }
        m_trajectory.precision(9);
    }

    bool writable() const { return bool(m_trajectory); }

    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        using Type = KV::CaptureSessionSample::Type;
        if (sample.type == Type::AccelerometerEvent) {
            if (m_giveImu) {
                m_engine.provideAccelData(sample.accelerometerEvent);
                ++accelerometer;
            }
            return;
        }
        if (sample.type == Type::GyroscopeEvent) {
            if (m_giveImu) {
                m_engine.provideGyroData(sample.gyroscopeEvent);
                ++gyroscope;
            }
            return;
        }
        if (sample.type != Type::SynchronizedFrames)
            return;
        ++sets;
        const double time = sample.depthFrame.timestamp();
        const auto start = std::chrono::steady_clock::now();
        if (m_hasStart) {
            m_hasStart = false;
            m_engine.setInitialPose(m_start);
        }
        KV::Matrix4 framePose;
        m_engine.provideRgbdFrame(sample.depthFrame, sample.visibleFrame, framePose);
        const KV::Matrix4 pose = m_engine.lastWorldFromDepthFrame();
        if (m_engine.lastTrackerStatus().isReady)
            ++ready;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (pose.hasNan())
            return;
        ++posed;
        writePose(m_trajectory, time, pose);
    }

    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        const bool failed = event == KV::CaptureSessionEventError;
        if (event != KV::CaptureSessionEventEndOfFile && !failed)
            return;
        if (failed)
            std::fprintf(stderr, "the capture session reports: %s\n", KV::CaptureSessionSample::toString(event));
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

    // Written on the session's thread, read once it has stopped.
    size_t sets = 0, posed = 0, ready = 0, accelerometer = 0, gyroscope = 0;
    double seconds = 0;

private:
    KV::PontraEngine& m_engine;
    const bool m_giveImu;
    KV::Matrix4 m_start;
    bool m_hasStart = false;
    std::ofstream m_trajectory;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_failed = false;
};

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s <recording.bvr> <output folder> <mode> [--inertial] [--no-imu] [--export <folder>] "
                 "[--scene <folder>] [--start tx ty tz qx qy qz qw] [--dense-map <ply>] [--options <json>]\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage(argv[0]);
    const std::string recording = argv[1], folder = argv[2];
    char* end = nullptr;
    const long mode = std::strtol(argv[3], &end, 10);
    if (!end || *end)
        return usage(argv[0]);
    bool inertial = false, giveImu = true, hasStart = false;
    std::string exportFolder, sceneFolder, denseMapPath, dynamicOptions;
    double start[7] = {};
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--inertial") {
            inertial = true;
        } else if (arg == "--no-imu") {
            giveImu = false;
        } else if (arg == "--export" && i + 1 < argc) {
            exportFolder = argv[++i];
        } else if (arg == "--options" && i + 1 < argc) {
            dynamicOptions = argv[++i];
        } else if (arg == "--dense-map" && i + 1 < argc) {
            denseMapPath = argv[++i];
        } else if (arg == "--scene" && i + 1 < argc) {
            sceneFolder = argv[++i];
        } else if (arg == "--start" && i + 7 < argc) {
            for (double& v : start) {
                v = std::strtod(argv[++i], &end);
                if (!end || *end)
                    return usage(argv[0]);
            }
            hasStart = true;
        } else {
            return usage(argv[0]);
        }
    }

    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context) {
        std::fprintf(stderr, "%s: no OpenGL on this machine\n", argv[0]);
        return 5;
    }
    KV::PontraEngine engine(0, 1);
    KV::PontraEngine::Options options;
    options.mode = int32_t(mode);
    options.sceneFolderPath = sceneFolder.empty() ? nullptr : sceneFolder.c_str();
    KV::PontraEngine::PrivateOptions privateOptions;
    privateOptions.setupFlag1 = !inertial; // visual-only
    privateOptions.useVisualInertialFilter = false;
    std::fill(std::begin(privateOptions.setupVector), std::end(privateOptions.setupVector), 3.0);
    engine.initialize(options, privateOptions, context.get(), nullptr);
    if (!engine.isInitialized()) {
        std::fprintf(stderr, "%s: the engine does not initialise\n", argv[0]);
        return 6;
    }
    if (!dynamicOptions.empty()) {
        KV::PontraEnginePrivateAPI* api = engine.privateAPI();
        if (!api || !api->setDynamicOptions(dynamicOptions.c_str())) {
            std::fprintf(stderr, "%s: the engine refuses the options %s\n", argv[0], dynamicOptions.c_str());
            return 6;
        }
        api->resetTracking(false);
    }

    const KV::Matrix4 startPose = hasStart ? poseMatrix(start) : KV::Matrix4::identity();
    EngineDelegate delegate(engine, giveImu, hasStart ? &startPose : nullptr, folder);
    if (!delegate.writable()) {
        std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], folder.c_str());
        return 4;
    }
    {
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
        if (!played)
            return 3;
    }
    // What the engine logs from here on (the export's final pass) comes after the recording.
    std::fprintf(stderr, "%s: the recording has been played (%zu sets)\n", argv[0], delegate.sets);

    double exportSeconds = 0;
    bool exported = true;
    if (!exportFolder.empty()) {
        mkdir(exportFolder.c_str(), 0755);
        const auto begin = std::chrono::steady_clock::now();
        exported = engine.stopMappingAndExportScene(exportFolder.c_str());
        exportSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!exported)
            std::fprintf(stderr, "%s: the engine did not export the scene into %s\n", argv[0], exportFolder.c_str());
    }

    if (!denseMapPath.empty() && !engine.getDenseMap().writeToFile(denseMapPath)) {
        std::fprintf(stderr, "%s: cannot write the dense map to %s\n", argv[0], denseMapPath.c_str());
        return 4;
    }

    std::ofstream result(folder + "/result.txt");
    result << "sets " << delegate.sets << "\nposed " << delegate.posed << "\nready " << delegate.ready
           << "\naccelerometer " << delegate.accelerometer << "\ngyroscope " << delegate.gyroscope << "\nseconds "
           << delegate.seconds << "\nexportSeconds " << exportSeconds << '\n';
    std::printf("mode %ld: %zu sets, %zu posed, %zu ready, %.1f ms a set\n", mode, delegate.sets, delegate.posed,
                delegate.ready, delegate.sets ? 1000.0 * delegate.seconds / double(delegate.sets) : 0.0);
    if (!result)
        return 4;
    return exported ? 0 : 7;
}
