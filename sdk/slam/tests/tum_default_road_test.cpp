// Both recorded TUM stretches through the sparse tracker with its own per-frame steps and the
// RGB-D input: the first frame starts the map from its depths and becomes the first keyframe,
// the map is kept from frame to frame and every later frame runs the tracking stages against it.
// The frames that come out with a pose are scored against the ground truth after rigid
// alignment.

#include "tum_tracker_input.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tum_default_road_test {

struct RoadRun {
    size_t frames = 0;
    size_t posed = 0;           // frames with a finite pose
    size_t trackingStages = 0;  // later frames that reached the tracking stages
    std::vector<Eigen::Vector3d> estimated, truth;
};

void runStretch(const kvtest::TumStretch& stretch, RoadRun& run)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    bv::slam::FrameId firstKeyframe;
    for (size_t i = 0; i < stretch.size(); ++i) {
        tumtracker::TrackerInput input;
        ASSERT_TRUE(tumtracker::loadTrackerInput(stretch, i, input)) << i;
        Pose3f pose;
        ASSERT_TRUE(tracker.trackFrames(input.depth.get(), input.colour, pose)) << i;
        ++run.frames;
        EXPECT_TRUE(std::isfinite(tracker.lastProcessingMs())) << i;
        const bv::slam::World& world = *tracker.world();
        ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame) << i;
        const bv::slam::Frame& live = *world.liveFrameSlot->frame;
        if (i == 0) {
            // The map starts at the first frame: a keyframe with landmarks from its depths, at
            // the first camera.
            ASSERT_EQ(world.map.frameCount(), 1u);
            EXPECT_GT(world.map.pointFeatureCount(), 500u);
            EXPECT_EQ(live.trackingStatus, 2);
            const Pose3d identity = Pose3d::identity();
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(live.worldFromBody().m[k], identity.m[k], 1e-9) << k;
            firstKeyframe = live.frameId();
        } else {
            // No frame finds an uninitialised predecessor, so the World is not reset.
            EXPECT_TRUE(world.map.findFrameShared(firstKeyframe)) << i;
            EXPECT_EQ(live.frameId().w0, firstKeyframe.w0) << i;
            run.trackingStages += live.trackingStatus != 0 ? 1 : 0;
        }
        Pose3f truth;
        if (!pose.hasNaN() && stretch.groundTruthPose(stretch.frame(i).colourTime, truth)) {
            ++run.posed;
            run.estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
            run.truth.emplace_back(truth.m[9], truth.m[10], truth.m[11]);
        }
    }
}

TEST(TumDefaultRoad, BothStretchesStartTheMapAndKeepIt)
{
    int stretches = 0;
    for (const std::string& directory :
         {kvtest::TumStretch::slowStretchPath(), kvtest::TumStretch::fastStretchPath()}) {
        kvtest::TumStretch stretch;
        if (!stretch.open(directory))
            continue;
        ++stretches;
        RoadRun run;
        runStretch(stretch, run);
        EXPECT_EQ(run.frames, stretch.size());
        EXPECT_EQ(run.trackingStages + 1, stretch.size());
        EXPECT_GE(run.posed, 1u); // the first keyframe
        RecordProperty(directory + " posed frames", int(run.posed));
        if (run.posed >= 10) {
            const double ate = scenemath::absoluteTrajectoryError(run.estimated, run.truth);
            RecordProperty(directory + " ATE mm", int(ate * 1000));
            EXPECT_LT(ate, 0.25);
        }
    }
    if (stretches == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

} // namespace tum_default_road_test
