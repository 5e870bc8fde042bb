// A program on the installed library that tracks and maps a recording: a capture session plays
// it without dropping frames, a dense tracker follows the camera through every synchronized set
// and a dense mapper on the same scene fuses each tracked set at its pose; at the end of the
// recording the mapper's mesh is finalised.
//
//   dense_mapping_client <recording.bvr> <output folder>
//
// Writes into the output folder "sets.txt" (the depth time of every set delivered, in order),
// "trajectory.txt" (one line "time tx ty tz qx qy qz qw" per tracked set: the camera-to-world
// pose, metres) and "result.txt" (lines "sets N", "tracked N", "meshed 0|1", "seconds S": the
// time spent tracking and fusing). Exits 0 once the recording was played to its end, 2 on wrong
// arguments, 3 when the recording cannot be played, 4 when the output cannot be written and 5 when
// this machine has no OpenGL for the scene.

#include <KV/CaptureSession.h>
#include <KV/DenseMapper.h>
#include <KV/DenseTracker.h>
#include <KV/OpenGLContext.h>
#include <KV/Scene.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Tracks each synchronized set on the session's thread, as it arrives (the frames' pixels go
// back to the session once the call returns), and fuses it at the tracked pose.
class MappingDelegate : public KV::CaptureSessionDelegate
{
public:
    MappingDelegate(KV::DenseTracker& tracker, KV::DenseMapper& mapper, const std::string& folder)
        : m_tracker(tracker), m_mapper(mapper), m_sets(folder + "/sets.txt"),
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
        const KV::Vector4 q = pose.rotationAsQuaternion();
        const double norm = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
        m_trajectory << std::fixed << time << ' ' << pose.m[12] << ' ' << pose.m[13] << ' ' << pose.m[14] << ' '
                     << q.x / norm << ' ' << q.y / norm << ' ' << q.z / norm << ' ' << q.w / norm << '\n';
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
    std::ofstream m_sets, m_trajectory;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <recording.bvr> <output folder>\n", argv[0]);
        return 2;
    }
    const std::string recording = argv[1], folder = argv[2];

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

    MappingDelegate delegate(tracker, mapper, folder);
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
    mapper.finalizeTriangleMesh();

    std::ofstream result(folder + "/result.txt");
    result << "sets " << delegate.sets << "\ntracked " << delegate.tracked << "\nmeshed "
           << (scene->hasSceneMesh() ? 1 : 0) << "\nseconds " << delegate.seconds << '\n';
    std::printf("%zu sets, %zu tracked, %.1f ms a set\n", delegate.sets, delegate.tracked,
                delegate.sets ? 1000.0 * delegate.seconds / double(delegate.sets) : 0.0);
    return result ? 0 : 4;
}
