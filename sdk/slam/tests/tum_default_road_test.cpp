// Both recorded TUM stretches through the sparse tracker with its own per-frame steps and the
// RGB-D input, with the map maintenance on (recent-landmark culling, neighbour fusion,
// triangulation and the keyframe window optimisation; keyframe culling runs by default) and the loss
// handling that resets the World keeping its inertial state: the first frame starts the map from
// its depths, tracked frames are offered as keyframe candidates and the keyframe criterion makes
// keyframes from them, the keyframe tasks maintain the map, and a frame that loses tracking makes
// the next frame start a new map; and both stretches through the tracker's plain defaults. A frame
// that becomes a keyframe is the reference the next frames are searched around. Each run between
// map starts is scored against the ground truth after rigid alignment.

#include "tum_road_config.h"
#include "tum_tracker_input.h"

#include "slam/backend/KeyframeInsertion.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tum_default_road_test {

struct TrackedRun {
    std::vector<Eigen::Vector3d> estimated, truth;
};

struct RoadRun {
    size_t frames = 0;
    size_t tracked = 0;        // frames reported Tracking with a pose
    size_t maxKeyframes = 0;   // the most keyframes the map held at once
    int64_t insertedKeyframes = 0;
    size_t culledPointRuns = 0;  // runs of the recent-landmark culling
    size_t windowRuns = 0;       // local bundle adjustments written back
    std::vector<TrackedRun> runs; // one per map start
};

void runStretch(const kvtest::TumStretch& stretch, const bv::SparseConfig& config, RoadRun& run)
{
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    for (size_t i = 0; i < stretch.size(); ++i) {
        const Pose3d lastTracked = tracker.world()->lastTrackedPose;
        tumtracker::TrackerInput input;
        ASSERT_TRUE(tumtracker::loadTrackerInput(stretch, i, input)) << i;
        Pose3f pose;
        ASSERT_TRUE(tracker.trackFrames(input.depth.get(), input.colour, pose)) << i;
        ++run.frames;
        EXPECT_TRUE(std::isfinite(tracker.lastProcessingMs())) << i;
        const bv::slam::World& world = *tracker.world();
        ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame) << i;
        const bv::slam::Frame& live = *world.liveFrameSlot->frame;
        run.maxKeyframes = std::max(run.maxKeyframes, world.map.frameCount());
        const bool mapStart =
            world.map.frameCount() == 1 && world.map.findFrameShared(live.frameId());
        // A frame is Tracking with a pose, or Lost without one: never Tracking without a pose.
        // The frame that starts a new map after a loss is reported before it enters the map,
        // uninitialised and without a pose.
        if (!(mapStart && i > 0)) {
            EXPECT_EQ(live.trackingStatus, pose.hasNaN() ? 3 : 2) << i;
            EXPECT_EQ(tracker.lostFlag(), pose.hasNaN()) << i;
        }
        if (mapStart) {
            // A map starts at its first keyframe, with landmarks from depth: the first at the
            // identity, one restarted after a loss at the last tracked pose.
            EXPECT_GT(world.map.pointFeatureCount(), 500u) << i;
            EXPECT_EQ(world.referenceKeyframeId, live.frameId()) << i;
            const Pose3d start = run.runs.empty() ? Pose3d::identity() : lastTracked;
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(live.worldFromBody().m[k], start.m[k], 1e-9) << i << " " << k;
            run.runs.emplace_back();
        }
        ASSERT_FALSE(run.runs.empty()) << "the first frame starts the map";
        if (world.map.findFrameShared(live.frameId())) {
            // The frame became a keyframe: the next frames are searched around it.
            EXPECT_EQ(world.referenceKeyframeId, live.frameId()) << i;
        }
        if (pose.hasNaN())
            continue;
        ++run.tracked;
        Pose3f truth;
        if (stretch.groundTruthPose(stretch.frame(i).colourTime, truth)) {
            run.runs.back().estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
            run.runs.back().truth.emplace_back(truth.m[9], truth.m[10], truth.m[11]);
        }
    }
    bv::slam::World& world = *tracker.world();
    run.insertedKeyframes = int64_t(world.metrics.integerValue(bv::slam::kInsertedKeyframeCounter));
    run.culledPointRuns = world.metrics.doubleSeries(bv::slam::kRecentPointCullingTimeMetric).size();
    run.windowRuns = world.metrics.doubleSeries(bv::slam::kLocalBaWriteBackTimeFlag).size();
}

// The share of frames tracked, the ATE (metres) of each run of at least 30 frames and the most map
// starts of one stretch.
struct StretchBounds {
    std::string directory;
    double minTrackedShare;
    double maxAte;
    size_t maxMapStarts;
};

// Runs the stretch when the shared data holds it, checks the bounds and records the figures;
// false when the stretch is missing.
bool runAndScore(const StretchBounds& c, const bv::SparseConfig& config, RoadRun& run)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(c.directory) || !stretch.hasGroundTruth())
        return false;
    runStretch(stretch, config, run);
    EXPECT_EQ(run.frames, stretch.size());
    EXPECT_GE(double(run.tracked), c.minTrackedShare * double(run.frames));
    EXPECT_LE(run.runs.size(), c.maxMapStarts);
    ::testing::Test::RecordProperty(c.directory + " tracked", int(run.tracked));
    ::testing::Test::RecordProperty(c.directory + " map starts", int(run.runs.size()));
    if (config.alwaysCountKeyframes) {
        ::testing::Test::RecordProperty(c.directory + " keyframes", int(run.insertedKeyframes));
        ::testing::Test::RecordProperty(c.directory + " point culling runs",
                                        int(run.culledPointRuns));
        ::testing::Test::RecordProperty(c.directory + " window runs", int(run.windowRuns));
    }
    for (size_t r = 0; r < run.runs.size(); ++r) {
        const TrackedRun& tracked = run.runs[r];
        if (tracked.estimated.size() < 30)
            continue;
        const double ate = scenemath::absoluteTrajectoryError(tracked.estimated, tracked.truth);
        ::testing::Test::RecordProperty(c.directory + " run " + std::to_string(r) + " frames",
                                        int(tracked.estimated.size()));
        ::testing::Test::RecordProperty(c.directory + " run " + std::to_string(r) + " ATE mm",
                                        int(std::lround(ate * 1000)));
        EXPECT_LT(ate, c.maxAte) << r;
    }
    return true;
}

TEST(TumDefaultRoad, BothStretchesMakeKeyframesMaintainTheMapAndTrackTheirFrames)
{
    const bv::SparseConfig config = tumroad::maintainedRoadConfig();
    RoadRun slow;
    const StretchBounds slowBounds{kvtest::TumStretch::slowStretchPath(), 1.0, 0.06, 1};
    {
        SCOPED_TRACE(slowBounds.directory);
        if (!runAndScore(slowBounds, config, slow))
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        // The slow stretch turns through its desk scene: tracked frames become keyframes, the
        // keyframe limit culls them and the maintenance runs with them.
        EXPECT_GT(slow.maxKeyframes, 10u) << "tracked frames become keyframes";
        EXPECT_LE(slow.maxKeyframes, size_t(tumroad::kMaxKeyframes) + 1)
            << "the keyframe limit, one over it until the next culling";
        if (slow.maxKeyframes >= size_t(tumroad::kMaxKeyframes)) {
            EXPECT_GT(slow.insertedKeyframes, int64_t(slow.maxKeyframes))
                << "keyframes were culled";
        }
        EXPECT_GT(slow.culledPointRuns, 10u);
        EXPECT_GT(slow.windowRuns, 10u);
    }
    RoadRun fast;
    const StretchBounds fastBounds{kvtest::TumStretch::fastStretchPath(), 1.0, 0.03, 1};
    SCOPED_TRACE(fastBounds.directory);
    if (runAndScore(fastBounds, config, fast)) {
        // 88 frames of the same scene: a few keyframes carry them.
        EXPECT_GT(fast.insertedKeyframes, 2);
        EXPECT_GE(fast.culledPointRuns, size_t(fast.insertedKeyframes - 1));
        EXPECT_GE(fast.windowRuns, size_t(fast.insertedKeyframes - 2));
    }
}

// The tracker's own defaults (no map maintenance beyond the default keyframe culling and window,
// the previous frame's pose as the prediction): both stretches are tracked in one map; a frame
// lost at the slow stretch's fastest turn is found in the map again by the next.
TEST(TumDefaultRoad, PlainDefaultsTrackBothStretchesInOneMap)
{
    const bv::SparseConfig config;
    int stretches = 0;
    for (const StretchBounds& c :
         {StretchBounds{kvtest::TumStretch::slowStretchPath(), 0.99, 0.25, 1},
          StretchBounds{kvtest::TumStretch::fastStretchPath(), 1.0, 0.03, 1}}) {
        SCOPED_TRACE(c.directory);
        RoadRun run;
        stretches += runAndScore(c, config, run) ? 1 : 0;
    }
    if (stretches == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

} // namespace tum_default_road_test
