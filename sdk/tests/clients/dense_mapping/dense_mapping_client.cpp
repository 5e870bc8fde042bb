// A program on the installed library that tracks and maps a recording: a capture session plays
// it without dropping frames, a dense tracker follows the camera through every synchronized set
// and a dense mapper on the same scene fuses each tracked set at its pose; at the end of the
// recording the mapper's mesh is finalised. Given the ground truth of the recording, the
// mixed-reality engine tracks the same stream in its RGB-D mode (7), started from the first set's
// true pose, and its private API evaluates what it recorded against that ground truth.
//
//   dense_mapping_client <recording.bvr> <output folder> [<ground truth.csv>]
//
// The ground truth holds one line a pose, "seconds,m00,m01,...,m33": the camera-to-world matrix
// row by row.
//
// Writes into the output folder "sets.txt" (the depth time of every set delivered, in order),
// "trajectory.txt" (one line "time tx ty tz qx qy qz qw" per tracked set: the camera-to-world
// pose, metres) and "result.txt" (lines "sets N", "tracked N", "meshed 0|1", "seconds S": the
// time spent tracking and fusing, "playedSeconds S": the time from the start of playback to the
// end of the recording). With the ground truth also "engine_trajectory.txt" (the
// engine's pose of every set it posed, as above), "engine_predictions.txt" (the engine's prediction
// at the time of each of those sets, where it gave one), the lines "engineTracked N" and "engineSeconds
// S" in "result.txt", the engine's metrics in "engine/metrics/liveTrackerMetrics.results.json" and
// its evaluator's 1 s window errors of each evaluated trajectory in
// "engine/metrics/<trajectory>/live.results.relativeErrorWindows.csv".
// The output folder is made (with its parents) when it does not exist.
// Exits 0 once the recording was played to its end, 2 on wrong arguments, 3 when the recording
// cannot be played, 4 when the output folder cannot be made or written or the ground truth read, 5 when this
// machine has no OpenGL for the scene and 6 when the engine does not initialise.

#include <KV/CaptureSession.h>
#include <KV/DenseMapper.h>
#include <KV/DenseTracker.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>
#include <KV/Scene.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The ground truth's poses: the time and the camera-to-world matrix.
struct TruthPose {
    double time;
    KV::Matrix4 pose;
};

// False when the file cannot be read, a line is not 17 numbers or there is no pose.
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

// One line "time tx ty tz qx qy qz qw" of a camera-to-world pose.
void writePose(std::ofstream& out, double time, const KV::Matrix4& pose)
{
    const KV::Vector4 q = pose.rotationAsQuaternion();
    const double norm = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
    out << std::fixed << time << ' ' << pose.m[12] << ' ' << pose.m[13] << ' ' << pose.m[14] << ' ' << q.x / norm
        << ' ' << q.y / norm << ' ' << q.z / norm << ' ' << q.w / norm << '\n';
}

// The engine's run on the stream: mode 7 from the first set's true pose, each set's depth-camera
// pose written as it is tracked and a prediction asked for at its time.
class EngineRun
{
public:
    EngineRun(KV::PontraEngine& engine, std::vector<TruthPose> truth, const std::string& folder)
        : m_engine(engine), m_truth(std::move(truth)), m_trajectory(folder + "/engine_trajectory.txt"),
          m_predictions(folder + "/engine_predictions.txt")
    {
        m_trajectory.precision(9);
        m_predictions.precision(9);
    }

    bool writable() const { return bool(m_trajectory) && bool(m_predictions); }

    void track(const KV::CaptureSessionSample& sample)
    {
        const double time = sample.depthFrame.timestamp();
        const auto start = std::chrono::steady_clock::now();
        if (m_first) {
            m_first = false;
            const auto nearest = std::min_element(m_truth.begin(), m_truth.end(), [time](const TruthPose& a,
                                                                                          const TruthPose& b) {
                return std::abs(a.time - time) < std::abs(b.time - time);
            });
            if (std::abs(nearest->time - time) < 5e-4)
                m_engine.setInitialPose(nearest->pose);
        }
        KV::Matrix4 framePose;
        m_engine.provideRgbdFrame(sample.depthFrame, sample.visibleFrame, framePose);
        const KV::Matrix4 pose = m_engine.lastWorldFromDepthFrame();
        // An application asks for the pose at the frame's time, as a renderer would; the engine
        // records its predictions for the evaluation.
        KV::TrackerPrediction predicted;
        if (!pose.hasNan())
            predicted = m_engine.predictCameraPose(KV::TrackerPoseFrameOfReferenceDepthCamera, time);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (predicted.isValid && !predicted.pose.hasNan())
            writePose(m_predictions, time, predicted.pose);
        if (pose.hasNan())
            return;
        ++tracked;
        writePose(m_trajectory, time, pose);
    }

    size_t tracked = 0;
    double seconds = 0;

private:
    KV::PontraEngine& m_engine;
    const std::vector<TruthPose> m_truth;
    std::ofstream m_trajectory, m_predictions;
    bool m_first = true;
};

// The evaluator's reference description of the ground truth: the camera's own poses (identity
// device), residuals in translation only, no clock-offset search (the solve refines the offset
// from the difference of the two trajectories' first times), and the relative errors over 1 s
// windows.
std::string groundTruthDescription(const std::string& csv)
{
    return R"({"dataset_groundTruth": {"type": "gravity_negative_y", "format": "csv", "ground_truth_path": ")" + csv +
           R"(", "timestamps_in_seconds": true, "assume_identity_body_alignment": true},
              "algoDesc_groundTruth": {"alignment_switch_3": true, "alignment_switch_4": false,
                                       "alignment_values": [1.0]}})";
}

// Tracks each synchronized set on the session's thread, as it arrives (the frames' pixels go
// back to the session once the call returns), and fuses it at the tracked pose.
class MappingDelegate : public KV::CaptureSessionDelegate
{
public:
    MappingDelegate(KV::DenseTracker& tracker, KV::DenseMapper& mapper, EngineRun* engine,
                    const std::string& folder)
        : m_tracker(tracker), m_mapper(mapper), m_engine(engine), m_sets(folder + "/sets.txt"),
          m_trajectory(folder + "/trajectory.txt")
    {
        m_sets.precision(6);
        m_trajectory.precision(9);
    }

    bool writable() const { return bool(m_sets) && bool(m_trajectory); }

    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        if (sample.type != KV::CaptureSessionSample::Type::SynchronizedFrames)
            return;
        const double time = sample.depthFrame.timestamp();
        m_sets << std::fixed << time << '\n';
        ++sets;
        if (m_engine)
            m_engine->track(sample);
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        const bool tracked = m_tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(
            sample.depthFrame, sample.visibleFrame, error);
        if (!error.empty())
            std::fprintf(stderr, "set at %.6f s: %s\n", time, error.c_str());
        const KV::Matrix4 pose = m_tracker.lastFrameCameraPose();
        if (tracked && !pose.hasNan())
            m_mapper.integrateDepthFrame(sample.depthFrame, pose);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!tracked || pose.hasNan())
            return;
        ++this->tracked;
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

    // True when the recording played to its end.
    bool waitForTheEnd()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ended; });
        return !m_failed;
    }

    // Written on the session's thread, read once it has stopped.
    size_t sets = 0;
    size_t tracked = 0;
    double seconds = 0;

private:
    KV::DenseTracker& m_tracker;
    KV::DenseMapper& m_mapper;
    EngineRun* m_engine;
    std::ofstream m_sets, m_trajectory;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <recording.bvr> <output folder> [<ground truth.csv>]\n", argv[0]);
        return 2;
    }
    const std::string recording = argv[1], folder = argv[2];
    const std::string truthPath = argc == 4 ? argv[3] : "";
    std::vector<TruthPose> truth;
    if (!truthPath.empty() && !readGroundTruth(truthPath, truth)) {
        std::fprintf(stderr, "%s: cannot read the ground truth %s\n", argv[0], truthPath.c_str());
        return 4;
    }
    std::error_code madeError;
    std::filesystem::create_directories(folder, madeError);
    std::error_code kindError;
    if (madeError || !std::filesystem::is_directory(folder, kindError)) {
        std::fprintf(stderr, "%s: cannot make the output folder %s: %s\n", argv[0], folder.c_str(),
                     madeError ? madeError.message().c_str() : "a file of that name is in the way");
        return 4;
    }

    // The scene keeps its mesh on the GPU of a context of the library's, where the tracker renders
    // the model it follows.
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context) {
        std::fprintf(stderr, "%s: no OpenGL on this machine\n", argv[0]);
        return 5;
    }
    auto scene = std::make_shared<KV::Scene>(context.get());
    KV::DenseMapperOptions mapperOptions;
    mapperOptions.mapperType = 0;
    mapperOptions.voxelSizeInMeters = 0.01f;
    mapperOptions.volumeBoundsInVoxels = {0, 0, 0}; // grows with the scene
    KV::DenseMapper mapper(scene, mapperOptions);
    KV::DenseTrackerOptions trackerOptions;
    trackerOptions.trackerType = 0;
    KV::DenseTracker tracker(scene, trackerOptions);

    // The engine keeps its own context and starts from nothing.
    std::unique_ptr<KV::OpenGLContext> engineContext;
    std::unique_ptr<KV::PontraEngine> engine;
    std::unique_ptr<EngineRun> engineRun;
    if (!truth.empty()) {
        engineContext = KV::CreateOpenGLContext();
        if (!engineContext) {
            std::fprintf(stderr, "%s: no OpenGL on this machine\n", argv[0]);
            return 5;
        }
        engine = std::make_unique<KV::PontraEngine>(0, 1);
        KV::PontraEngine::Options options;
        options.mode = 7;
        // RGB-D frames alone: no IMU to filter with.
        KV::PontraEngine::PrivateOptions privateOptions;
        privateOptions.setupFlag1 = true;
        privateOptions.useVisualInertialFilter = false;
        std::fill(std::begin(privateOptions.setupVector), std::end(privateOptions.setupVector), 3.0);
        engine->initialize(options, privateOptions, engineContext.get(), nullptr);
        if (!engine->isInitialized()) {
            std::fprintf(stderr, "%s: the engine does not initialise\n", argv[0]);
            return 6;
        }
        engineRun = std::make_unique<EngineRun>(*engine, truth, folder);
        if (!engineRun->writable()) {
            std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], folder.c_str());
            return 4;
        }
    }

    double playedSeconds = 0;
    MappingDelegate delegate(tracker, mapper, engineRun.get(), folder);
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
        const auto start = std::chrono::steady_clock::now();
        if (!session.startMonitoring(settings) || !session.startStreaming()) {
            std::fprintf(stderr, "%s: %s does not play\n", argv[0], recording.c_str());
            return 3;
        }
        const bool played = delegate.waitForTheEnd();
        playedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        session.stopStreaming();
        if (!played)
            return 3;
    }
    mapper.finalizeTriangleMesh();

    std::ofstream result(folder + "/result.txt");
    result << "sets " << delegate.sets << "\ntracked " << delegate.tracked << "\nmeshed "
           << (scene->hasSceneMesh() ? 1 : 0) << "\nseconds " << delegate.seconds << "\nplayedSeconds "
           << playedSeconds << '\n';
    if (engineRun) {
        result << "engineTracked " << engineRun->tracked << "\nengineSeconds " << engineRun->seconds << '\n';
        engine->privateAPI()->computeAndSaveMetrics(folder + "/engine", true, "{}", groundTruthDescription(truthPath),
                                                    "");
    }
    std::printf("%zu sets, %zu tracked, %.1f ms a set\n", delegate.sets, delegate.tracked,
                delegate.sets ? 1000.0 * delegate.seconds / double(delegate.sets) : 0.0);
    return result ? 0 : 4;
}
