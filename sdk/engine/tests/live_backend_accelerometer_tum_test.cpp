// The live back end on both recorded TUM stretches back to back (the fast one directly follows the
// slow one, 328 frames), played from BVR recordings, with the Kinect's accelerometer readings as
// its only inertial input (in the device's axes, as a device delivers them) and a depth tracker
// without a gravity estimate of its own: keyframes carry the accelerometer's gravity, the pools
// and the relocaliser fill, and the loop closer runs against the same run with loop closing off.
// Skipped when the shared data or OpenGL are absent.

#include "LiveTumRun.h"
#include "PlayedStretchFeed.h"

#include "engine/live/LiveEngineBackend.h"

#include "frames/session/CaptureSessionSample.h"
#include "frames/session/ImuEventValues.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "slam/tests/tum_capture_playback.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {
namespace liveaccelerometertum {

struct RunOutcome {
    tumpreset::RunFigures figures;
    // The trajectory the export writes: each pose the back end kept, through its keyframe's
    // world pose after the final pass.
    tumpreset::RunFigures corrected;
    size_t keyframes = 0, reprocessing = 0, trainingImages = 0, submaps = 0, loopEdges = 0;
    double worstGravityDegrees = 0; // keyframe gravity against the truth's
};

// Both stretches through one back end, each frame after the readings up to its time.
RunOutcome runBoth(const kvtest::TumStretch& slow, const kvtest::TumStretch& fast, bv::MeshRendererVboGLES2& renderer,
                   bool loopClosing)
{
    std::unique_ptr<bv::LiveEngineBackend> backEnd = livetumrun::createBackEnd(&renderer);
    bv::LiveBackendState& s = *backEnd->state;
    s.options.loopCloser.loopCloserMode = 0; // every result taken, whatever the machine's load
    s.options.loopCloser.keyframeTestDisabled = false;
    s.options.loopCloser.keyframeAngleDegrees = 10.0f;
    s.options.loopCloser.loopClosureDisabled = !loopClosing;
    tumpreset::RunRecord run;
    bool first = true;
    RunOutcome outcome;
    for (const kvtest::TumStretch* stretch : {&slow, &fast}) {
        const enginetest::PlayedFrames played = enginetest::playRegistered(
            *stretch, tumplayback::scratchPath(std::string("live_accelerometer_") + (stretch == &slow ? "slow" : "fast") +
                                               ".bvr"));
        EXPECT_EQ(played.depth.size(), stretch->size());
        size_t next = 0;
        for (size_t i = 0; i < played.depth.size(); ++i)
            run.frames.push_back(enginetest::feedPlayedSet(*backEnd, *stretch, played, i, next, first));
    }
    LoopCloser& closer = *s.loopCloser;
    closer.waitForTasks(2);
    outcome.figures = tumplayback::reportPlayedRun(std::string("both stretches, loop closing ") +
                                                       (loopClosing ? "on" : "off"),
                                                   run);
    std::vector<bv::KeyframeRecord> records, reprocessing;
    s.mainKeyframePool->pool.snapshot(records);
    s.reprocessingPool->pool.snapshot(reprocessing);
    outcome.keyframes = records.size();
    outcome.reprocessing = reprocessing.size();
    outcome.trainingImages = closer.keyframeIndex() ? closer.keyframeIndex()->keyframeCount() : 0;
    if (const PoseGraph* graph = closer.poseGraph()) {
        outcome.submaps = graph->keyframes().size();
        for (const PoseGraph::Edge& edge : graph->edges())
            outcome.loopEdges += edge.type == PoseGraph::kLoopClosureEdge ? 1 : 0;
    }
    // The truth's gravity in the camera: the world's down (the benchmark's world has z up) seen
    // from the true camera at the keyframe's time.
    for (const bv::KeyframeRecord& k : records) {
        Pose3f truth;
        const kvtest::TumStretch& stretch = k.timestamp <= slow.frame(slow.size() - 1).depthTime + 0.05 ? slow : fast;
        if (!stretch.groundTruthPose(k.timestamp, truth))
            continue;
        const Eigen::Vector3d down = tumpreset::isometryOf(truth).rotation().transpose() * Eigen::Vector3d(0, 0, -1);
        const Eigen::Vector3d g(k.gravity[0], k.gravity[1], k.gravity[2]);
        const double degrees = std::acos(std::clamp(g.normalized().dot(down), -1.0, 1.0)) * 180.0 / M_PI;
        outcome.worstGravityDegrees = std::max(outcome.worstGravityDegrees, degrees);
    }
    backEnd->stopMapping();
    tumpreset::RunRecord corrected;
    if (const PoseGraph* graph = closer.poseGraph())
        for (const ReprocessedPose& p : s.poses) {
            const bool ofSlow = p.time <= slow.frame(slow.size() - 1).depthTime + 0.05;
            Pose3f truth;
            if (p.keyframeIndex < 0 || !(ofSlow ? slow : fast).groundTruthPose(p.colorTime, truth))
                continue;
            tumpreset::FrameRecord record;
            record.time = p.colorTime;
            record.truth = tumpreset::isometryOf(truth);
            record.hasTruth = true;
            const Pose3f world = graph->keyframes().at(size_t(p.keyframeIndex))->pose * p.pose.poseForSensor(0);
            record.posed = !world.hasNaN();
            if (record.posed)
                record.estimated = tumpreset::isometryOf(world);
            corrected.frames.push_back(record);
        }
    outcome.corrected = tumplayback::reportPlayedRun(std::string("both stretches, the export's trajectory, loop "
                                                                 "closing ") +
                                                         (loopClosing ? "on" : "off"),
                                                     corrected);
    return outcome;
}

class LiveBackendAccelerometerTum : public enginetest::LiveTumStretchesTest
{
};

// Measured here (loop closing on / off): 27.8 / 27.2 mm ATE, 25 / 23 keyframes, 66 / 0 loop
// edges, keyframe gravity within 8.9 / 9.6 degrees of the truth's. The frames' own poses are not
// corrected after the fact (the depth tracker keeps no map of its own to correct); the loops
// correct the keyframes, and with them the export's trajectory: 24.4 against 27.1 mm.
TEST_P(LiveBackendAccelerometerTum, BothStretchesMakeKeyframesWithTheAccelerometersGravity)
{
    const bool loopClosing = GetParam();

    const RunOutcome o = runBoth(slow, fast, renderer, loopClosing);
    std::printf("both stretches, loop closing %s: %zu posed, ATE %.1f mm; the export's trajectory %zu poses, ATE "
                "%.1f mm; %zu submaps, %zu loop edges, %zu keyframe-pool and %zu reprocessing-pool keyframes, %zu "
                "relocaliser training images; keyframe gravity at most %.1f deg from the truth's\n",
                loopClosing ? "on" : "off", o.figures.posed, o.figures.ateMetres * 1000, o.corrected.posed,
                o.corrected.ateMetres * 1000, o.submaps, o.loopEdges, o.keyframes, o.reprocessing, o.trainingImages,
                o.worstGravityDegrees);
    EXPECT_GE(o.figures.posed + 1, slow.size() + fast.size());
    EXPECT_GE(o.corrected.posed + 2, slow.size() + fast.size()) << "the export's trajectory has every posed frame";
    EXPECT_LT(o.corrected.ateMetres, 0.04);
    EXPECT_GE(o.keyframes, 5u) << "keyframes from the accelerometer's gravity";
    EXPECT_GE(o.reprocessing, 5u);
    EXPECT_GE(o.trainingImages, 1u);
    // The Kinect's accelerometer against the motion-capture frame, and the window's lag in turns
    // of up to about 100 degrees a second.
    EXPECT_LT(o.worstGravityDegrees, 12.0);
    EXPECT_LT(o.figures.ateMetres, 0.04);
    if (loopClosing) {
        EXPECT_GT(o.loopEdges, 0u) << "the revisit is closed";
    } else {
        EXPECT_EQ(o.loopEdges, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(LoopClosing, LiveBackendAccelerometerTum, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "on" : "off"); });

} // namespace liveaccelerometertum
} // namespace
