// Both recorded TUM stretches through the sparse tracker with its own per-frame steps and the
// RGB-D input: the first frame starts the map from its depths and becomes the first keyframe and
// the reference of the local map, the map is kept from frame to frame and the following frames
// are tracked against it until too few of its landmarks stay in view; from then on frames are
// Lost. The first tracked run is scored against the ground truth after rigid alignment.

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
    size_t trackedRun = 0; // frames tracked with a pose from the first on, before the first loss
    std::vector<Eigen::Vector3d> estimated, truth;
};

void runStretch(const kvtest::TumStretch& stretch, RoadRun& run)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    bv::slam::FrameId firstKeyframe;
    bool lost = false;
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
            EXPECT_EQ(world.referenceKeyframeId, live.frameId());
            const Pose3d identity = Pose3d::identity();
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(live.worldFromBody().m[k], identity.m[k], 1e-9) << k;
            firstKeyframe = live.frameId();
        } else {
            // No frame finds an uninitialised predecessor, so the World is not reset.
            EXPECT_TRUE(world.map.findFrameShared(firstKeyframe)) << i;
            EXPECT_EQ(live.frameId().w0, firstKeyframe.w0) << i;
        }
        // A frame is Tracking with a pose, or Lost without one: never Tracking without a pose.
        EXPECT_EQ(live.trackingStatus, pose.hasNaN() ? 3 : 2) << i;
        EXPECT_EQ(tracker.lostFlag(), pose.hasNaN()) << i;
        lost = lost || pose.hasNaN();
        Pose3f truth;
        if (!lost && stretch.groundTruthPose(stretch.frame(i).colourTime, truth)) {
            ++run.trackedRun;
            run.estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
            run.truth.emplace_back(truth.m[9], truth.m[10], truth.m[11]);
        }
    }
}

TEST(TumDefaultRoad, BothStretchesStartTheMapAndTrackTheirFirstSecond)
{
    struct Case {
        std::string directory;
        size_t minTracked; // frames of the first tracked run
        double maxAte;     // metres, over that run
    };
    int stretches = 0;
    for (const Case& c : {Case{kvtest::TumStretch::slowStretchPath(), 20, 0.02},
                          Case{kvtest::TumStretch::fastStretchPath(), 50, 0.08}}) {
        kvtest::TumStretch stretch;
        if (!stretch.open(c.directory) || !stretch.hasGroundTruth())
            continue;
        ++stretches;
        SCOPED_TRACE(c.directory);
        RoadRun run;
        runStretch(stretch, run);
        EXPECT_EQ(run.frames, stretch.size());
        ASSERT_GE(run.trackedRun, c.minTracked);
        const double ate = scenemath::absoluteTrajectoryError(run.estimated, run.truth);
        RecordProperty(c.directory + " tracked", int(run.trackedRun));
        RecordProperty(c.directory + " ATE mm", int(std::lround(ate * 1000)));
        EXPECT_LT(ate, c.maxAte);
    }
    if (stretches == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

} // namespace tum_default_road_test
