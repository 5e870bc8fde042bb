// The 240 recorded frames of the TUM freiburg1_rpy stretch through the per-frame road with the
// library's front end: every frame gets its live frame with keypoints and depths from the real
// extractor, the first frame starts the map, the slots rotate, the summary is published and the
// fourteen tasks leave nothing behind.

#include "tum_road_fixture.h"

#include "slam/world/FrameSummary.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tum_road_test {

TEST(TumRoad, RecordedStretchThroughThePerFrameRoad)
{
    tumroad::TumRoad road;
    if (!road.open())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    ASSERT_EQ(road.stretch.size(), 240u);
    size_t withDepth = 0;
    size_t tracked = 0;
    for (size_t i = 0; i < road.stretch.size(); ++i) {
        ASSERT_TRUE(road.loadInput(i)) << i;
        road.runFrame();
        bv::slam::World& world = *road.world;
        ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame) << i;
        const bv::slam::Frame& live = *world.liveFrameSlot->frame;
        EXPECT_EQ(live.frameId().w1, uint64_t(i));
        ASSERT_GT(live.detectedKeypoints.keypoints.size(), 300u) << i;
        EXPECT_EQ(live.detectedKeypoints.descriptors.size(), live.detectedKeypoints.keypoints.size());
        size_t depths = 0;
        for (double d : live.detectedKeypoints.depths)
            depths += std::isfinite(d) && d > 0 ? 1 : 0;
        withDepth += depths * 2 > live.detectedKeypoints.keypoints.size() ? 1 : 0;
        // The first frame starts the map from its depths at the first camera, so no later frame
        // finds an uninitialised predecessor: the World is not reset and the previous slot keeps
        // its frame. A frame is Tracking with a pose or Lost without one.
        if (i == 0) {
            EXPECT_FALSE(live.worldFromBody().hasNaN());
        }
        EXPECT_EQ(live.trackingStatus, live.worldFromBody().hasNaN() ? 3 : 2) << i;
        tracked += live.trackingStatus == 2 ? 1 : 0;
        EXPECT_EQ(live.frameId().w0, 0u);
        if (i > 0) {
            ASSERT_TRUE(world.previousFrameSlot) << i;
            EXPECT_TRUE(world.previousFrameSlot->frame) << i;
            EXPECT_GE(world.map.frameCount(), 1u) << i;
        }
        EXPECT_EQ(world.lowPriorityTasks.size(), 0u) << i;
        EXPECT_LE(world.slowPathMonitor.timings.size(), 5u);
        EXPECT_EQ(world.refinementCounter, 1) << i;
    }
    EXPECT_GT(withDepth, 200u); // most frames see the desk within the sensor's range
    // processFrame is the road of frames with a known pose; these come without one, so only the
    // first frame, which starts the map at the first camera, has a pose to be tracked from.
    EXPECT_EQ(tracked, 1u);
    ASSERT_TRUE(road.world->frameSummary);
    const auto& summary = *std::static_pointer_cast<bv::slam::FrameSummary>(road.world->frameSummary);
    EXPECT_EQ(summary.featureKinds, 1);
    EXPECT_EQ(road.times.frames, 240u);
}

} // namespace tum_road_test
