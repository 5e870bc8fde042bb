// A program that maps the recorded TUM stretches through the shared library and its public
// headers only: each stretch recorded by the test support's RGB-D recording writer, played by a
// capture session, every synchronized set tracked by a dense tracker and fused at the tracked
// pose by a dense mapper on the same scene, the mesh finalised. The absolute trajectory error
// after rigid alignment, beside the reference figures of the same frames: Open3D's frame-to-frame
// RGB-D odometry (../shared/tools/open3d_reference.py tum DIR: about 25 cm on the slower stretch
// and 3.0 cm on the faster one) and the library's dense depth tracker frame to frame (6.1 and
// 1.2 cm). Skipped when the shared data or OpenGL are absent.

#include "TumApiRecordings.h"

#include <KV/CaptureSession.h>
#include <KV/DenseMapper.h>
#include <KV/DenseTracker.h>
#include <KV/OpenGLContext.h>
#include <KV/Scene.h>

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

using kvapitest::TruthPose;

struct StretchRun {
    size_t sets = 0;
    size_t tracked = 0;
    double ate = 0;      // metres
    double stillAte = 0; // metres, of a camera taken to stand still
    double msPerFrame = 0;
    bool meshed = false;
};

// Tracks every synchronized set of a playback as it arrives, on the session's thread (the
// frames' payloads go back to the session's pools once the call returns), and fuses it at the
// tracked pose.
class MappingDelegate : public kvapitest::PlaybackDelegate
{
public:
    MappingDelegate(KV::DenseTracker& tracker, KV::DenseMapper& mapper, const std::map<long long, TruthPose>& truth)
        : m_tracker(tracker), m_mapper(mapper), m_truth(truth)
    {
    }

    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        if (sample.type != KV::CaptureSessionSample::Type::SynchronizedFrames)
            return;
        ++sets;
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        const bool ok = m_tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(sample.depthFrame,
                                                                                    sample.visibleFrame, error);
        if (!error.empty())
            errors.push_back(error);
        KV::Matrix4 pose;
        if (ok) {
            pose = m_tracker.lastFrameCameraPose();
            m_mapper.integrateDepthFrame(sample.depthFrame, pose);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Times to the millisecond: the recording keeps them to the microsecond.
        const auto found = m_truth.find(kvapitest::truthKey(sample.depthFrame.timestamp()));
        if (!ok || pose.hasNan() || found == m_truth.end())
            return;
        estimated.emplace_back(pose.m[12], pose.m[13], pose.m[14]);
        reference.push_back(found->second.position);
    }

    // Written on the session's thread, read after the end.
    size_t sets = 0;
    double seconds = 0;
    std::vector<std::string> errors;
    std::vector<Eigen::Vector3d> estimated, reference;

private:
    KV::DenseTracker& m_tracker;
    KV::DenseMapper& m_mapper;
    const std::map<long long, TruthPose>& m_truth;
};

StretchRun mapStretch(const std::string& recording, const std::map<long long, TruthPose>& truth,
                      KV::OpenGLContext* context)
{
    auto scene = std::make_shared<KV::Scene>(context);
    KV::DenseMapperOptions mapperOptions;
    mapperOptions.mapperType = 0;
    mapperOptions.voxelSizeInMeters = 0.01f;
    mapperOptions.volumeBoundsInVoxels = {0, 0, 0};
    EXPECT_TRUE(mapperOptions.isValid());
    KV::DenseMapper mapper(scene, mapperOptions);
    KV::DenseTrackerOptions trackerOptions;
    trackerOptions.trackerType = 0;
    KV::DenseTracker tracker(scene, trackerOptions);

    MappingDelegate delegate(tracker, mapper, truth);
    StretchRun out;
    if (!kvapitest::playRecording(recording, delegate)) {
        ADD_FAILURE() << "the recording does not play";
        return out;
    }
    for (const std::string& error : delegate.errors)
        ADD_FAILURE() << error;
    mapper.finalizeTriangleMesh();
    out.meshed = scene->hasSceneMesh();
    out.sets = delegate.sets;
    out.tracked = delegate.estimated.size();
    if (!delegate.estimated.empty()) {
        out.ate = scenemath::absoluteTrajectoryError(delegate.estimated, delegate.reference);
        const std::vector<Eigen::Vector3d> still(delegate.estimated.size(), Eigen::Vector3d::Zero());
        out.stillAte = scenemath::absoluteTrajectoryError(still, delegate.reference);
    }
    out.msPerFrame = out.sets ? 1000.0 * delegate.seconds / double(out.sets) : 0.0;
    return out;
}

TEST(KelvoraDenseMappingApiTest, TracksAndMapsTheRecordedStretches)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        const char* name;
        double open3dAte; // metres, the reference figures above
        double trackerAte;
        // The model the tracker follows is the mapper's, published from the mapper's own thread:
        // the bounds leave room for a model that arrives a frame or two later on a busy machine.
        double bound;
        // Whether the trajectory must beat a camera taken to stand still: on the slower stretch
        // the camera centre moves only about 5 cm, within the frame term's drift.
        bool beatsStandingStill;
    } cases[] = {
        {"slow", 0.25, 0.061, 0.15, false},
        {"fast", 0.030, 0.012, 0.03, true},
    };
    int played = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvapitest::TumRecording recording;
        const kvapitest::TumRecording::Result result = kvapitest::recordStretch(
            KV_TUM_FRAMES_WRITER, KV_RGBD_RECORDING_WRITER, c.name, "kelvora_api_tum", recording);
        if (result == kvapitest::TumRecording::Absent)
            continue;
        ASSERT_EQ(result, kvapitest::TumRecording::Recorded);
        const std::map<long long, TruthPose>& truth = recording.truth;
        ++played;

        const StretchRun r = mapStretch(recording.path, truth, context.get());
        std::printf("%s stretch through the public mapping API: %zu sets, %zu tracked, ATE %.1f cm "
                    "(Open3D RGB-D odometry %.1f cm, dense depth tracker frame to frame %.1f cm, a camera "
                    "taken to stand still %.1f cm), %.1f ms a frame on the session's thread\n",
                    c.name, r.sets, r.tracked, r.ate * 100, c.open3dAte * 100, c.trackerAte * 100,
                    r.stillAte * 100, r.msPerFrame);
        EXPECT_EQ(r.sets, truth.size());
        EXPECT_GT(r.tracked, r.sets * 9 / 10);
        EXPECT_LT(r.ate, c.bound);
        if (c.beatsStandingStill) {
            EXPECT_LT(r.ate, r.stillAte);
        }
        EXPECT_TRUE(r.meshed);
    }
    if (played == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

} // namespace
