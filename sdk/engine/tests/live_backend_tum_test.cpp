// The live back end on the recorded TUM stretches, each recorded into a BVR file and played back
// by KV::CaptureSession without dropping: built by its factory with one dense depth tracker, it
// tracks every frame, its loop closer fuses keyframe submaps, the pools fill and frames far apart
// train the relocaliser from the global model. The tracked trajectory is scored by the evaluator.
// Skipped when the shared data or OpenGL are absent.

#include "LiveTumRun.h"
#include "PlayedStretch.h"

#include "engine/live/LiveEngineBackend.h"

#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "slam/tests/tum_capture_playback.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
namespace livetum {

using livetumrun::gravitySample;

struct StretchCase {
    const char* name;
    bool fast;
    double open3dOdometryAteMetres; // Open3D's frame-to-frame RGB-D odometry, the shared reference script
    double maxAteMetres;
};

class LiveBackendTum : public ::testing::TestWithParam<StretchCase>
{
};

TEST_P(LiveBackendTum, DepthTrackerMapsTheStretchAndFillsThePools)
{
    const StretchCase& c = GetParam();
    kvtest::TumStretch stretch;
    if (!stretch.open(c.fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath()) ||
        !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    kvgltest::OffscreenGL gl{16, 16};
    bv::MeshRendererVboGLES2 renderer;
    if (!gl.ready() || !renderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    const enginetest::PlayedFrames played =
        enginetest::playRegistered(stretch, tumplayback::scratchPath(std::string("live_backend_") + c.name + ".bvr"));
    ASSERT_EQ(played.depth.size(), stretch.size());

    std::unique_ptr<bv::LiveEngineBackend> backEnd = livetumrun::createBackEnd(&renderer);
    ASSERT_TRUE(backEnd->hasScene());
    ASSERT_EQ(backEnd->state->trackers->set->entries().size(), 1u);

    tumpreset::RunRecord run;
    bool first = true;
    for (size_t i = 0; i < played.depth.size(); ++i) {
        const std::shared_ptr<ColorFrameData>& colour = played.colour[i];
        const std::shared_ptr<DepthFrameData>& depth = played.depth[i];
        tumpreset::FrameRecord record;
        record.time = colour->metadata.timestamp;
        Pose3f truth;
        if (stretch.groundTruthPose(record.time, truth)) {
            record.truth = tumpreset::isometryOf(truth);
            record.hasTruth = true;
        }
        if (first && record.hasTruth) {
            backEnd->setInitialPose(truth);
            first = false;
        }
        // The recordings carry no inertial samples: the Kinect's accelerometer gives the trackers
        // gravity, as a device-motion sample at the frame's time.
        BVVector3<float> down;
        if (stretch.gravityDirection(record.time, down))
            backEnd->handleDeviceMotionEvent(gravitySample(record.time, down));
        TrackedPose pose;
        record.posed = backEnd->processRgbdFrame(depth, colour, pose) && !pose.pose.hasNaN();
        if (record.posed)
            record.estimated = tumpreset::isometryOf(pose.pose);
        run.frames.push_back(record);
    }
    bv::LiveBackendState& s = *backEnd->state;
    LoopCloser& closer = *s.loopCloser;
    closer.waitForTasks(2);

    const tumpreset::RunFigures f = tumplayback::reportPlayedRun(std::string(c.name) + " live back end depth", run);
    auto count = [](const std::unique_ptr<bv::LiveKeyframePool>& pool) {
        std::vector<bv::KeyframeRecord> records;
        if (pool)
            pool->pool.snapshot(records);
        return records.size();
    };
    const size_t keyframes = count(s.mainKeyframePool), reprocessing = count(s.reprocessingPool);
    const size_t submaps = closer.poseGraph() ? closer.poseGraph()->keyframes().size() : 0;
    const size_t trainingImages = closer.keyframeIndex() ? closer.keyframeIndex()->keyframeCount() : 0;
    std::printf("%s: tracked ATE %.1f mm (Open3D's RGB-D odometry %.1f mm); %d frames fused, %zu submaps, "
                "%zu keyframe-pool and %zu reprocessing-pool records, %zu relocaliser training images\n",
                c.name, f.ateMetres * 1000, c.open3dOdometryAteMetres * 1000, closer.integratedFrameCount(), submaps,
                keyframes, reprocessing, trainingImages);

    EXPECT_GE(f.posed + 1, stretch.size());
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
    EXPECT_GT(closer.integratedFrameCount(), int32_t(stretch.size() / 2));
    EXPECT_GE(submaps, 1u);
    EXPECT_GE(keyframes, 2u);
    EXPECT_GE(reprocessing, 2u);
    EXPECT_GE(trainingImages, 1u);
    EXPECT_TRUE(closer.relocalizerReady());
    // Every training image belongs to a submap of the graph.
    for (const bv::KeyframeIndex::RowKey key : closer.keyframeIndex()->rowKeys()) {
        const int32_t submap = closer.keyframeOfRelocalizerKey(key);
        EXPECT_GE(submap, 0);
        EXPECT_LT(size_t(submap), submaps);
    }
}

// Bounds: the tracked figures measured here with a quarter to spare (62.4 mm slow, 11.3 mm fast).
INSTANTIATE_TEST_SUITE_P(Stretches, LiveBackendTum,
                         ::testing::Values(StretchCase{"slow", false, 0.2515, 0.078},
                                           StretchCase{"fast", true, 0.0300, 0.014}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

} // namespace livetum
} // namespace
