// The World's observation index in its least form and the World's queries on the feature model:
// weighted observation counts, world positions of point slots and the smallest chain end.

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::World;

// The frame id names the frame that hosts the landmark. Detection and slot get the same number, so
// two landmarks of one host differ by slot, as points 0 and 1 do below.
FeatureRef landmark(uint64_t frameIndex, int64_t slot)
{
    FeatureRef ref;
    ref.frame = FrameId{0, frameIndex};
    ref.camera = FeatureRef::kFrameCamera;
    ref.detection = static_cast<int32_t>(slot);
    ref.slot = slot;
    return ref;
}

// frameIndex is the observing frame, which need not be the host named in ref. The keypoint index
// stays 0, so observations differ by frame, landmark and depth state.
FeatureMatch observation(uint64_t frameIndex, const FeatureRef& ref, int32_t depthState)
{
    FeatureMatch o;
    o.frameId = FrameId{0, frameIndex};
    o.feature = ref;
    o.cameraIndex = FeatureRef::kFrameCamera;
    o.keypointIndex = 0;
    o.depthState = depthState;
    return o;
}

class WorldFeatureQueries : public ::testing::Test
{
protected:
    // Must stay declared before world: members are initialised in declaration order and world is
    // built from config.
    bv::SparseConfig config;
    World world{config};
};

TEST_F(WorldFeatureQueries, ObservationsWithDepthWeighTwice)
{
    const FeatureRef point = landmark(1, 0);
    world.observationIndex.addPointObservation(observation(1, point, FeatureMatch::kNoDepth));
    // The weights add up to 1 + 2 + 2 = 5, while the list still has three entries. Both kinds of
    // depth weigh the same.
    world.observationIndex.addPointObservation(
        observation(2, point, FeatureMatch::kDepthFromDepthImage));
    world.observationIndex.addPointObservation(
        observation(3, point, FeatureMatch::kDepthFromStereoOrMesh));
    int32_t count = 0;
    EXPECT_EQ(world.pointLandmarkObservations(point, count).size(), 3u);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(world.pointLandmarkObservationCount(point), 5);

    const FeatureRef line = landmark(1, 1);
    // A line landmark without observations throws here and does not count as 0. One observation
    // without depth then brings it to 1.
    EXPECT_THROW(world.lineLandmarkObservationCount(line), std::out_of_range);
    world.observationIndex.addLineObservation(observation(2, line, FeatureMatch::kNoDepth));
    EXPECT_EQ(world.lineLandmarkObservationCount(line), 1);
}

TEST_F(WorldFeatureQueries, ARepeatedPairKeepsItsFirstObservationAndIsNotCounted)
{
    const FeatureRef point = landmark(1, 0);
    world.observationIndex.addPointObservation(observation(2, point, FeatureMatch::kNoDepth));
    // The same frame and landmark again, this time with depth. Replacing the first would give a
    // weight of 2 and adding to it 3; the count of 1 shows that the first stands.
    world.observationIndex.addPointObservation(
        observation(2, point, FeatureMatch::kDepthFromDepthImage));
    EXPECT_EQ(world.pointLandmarkObservationCount(point), 1);
    EXPECT_EQ(world.observationIndex.pointObservationTotal(), 1u);
    EXPECT_TRUE(world.observationIndex.pointGraph->hasObservation(FrameId{0, 2}, point));
    EXPECT_EQ(world.observationIndex.pointGraph->frameObservationCount(FrameId{0, 2}), 1u);
}

TEST_F(WorldFeatureQueries, IndexCopiesAreDeepAndClearKeepsTheSwitches)
{
    const FeatureRef point = landmark(1, 0);
    world.observationIndex.addPointObservation(observation(1, point, FeatureMatch::kNoDepth));
    // Set for points alone, so the false on the copied line graph shows that the two switches are
    // separate.
    world.observationIndex.setPointCullByWeight(true);
    bv::slam::ObservationIndex copy(world.observationIndex);
    EXPECT_NE(copy.pointGraph.get(), world.observationIndex.pointGraph.get());
    EXPECT_TRUE(copy.pointGraph->cullByWeight);
    EXPECT_FALSE(copy.lineGraph->cullByWeight);
    // Clearing the copy empties its observations but leaves cullByWeight set. The source's total
    // of 1 at the end shows that the graphs are not shared.
    copy.clear();
    EXPECT_EQ(copy.pointObservationTotal(), 0u);
    // Asked directly, the graph answers 0 for a landmark it does not know, where the World's line
    // query in the first test throws.
    EXPECT_EQ(copy.pointGraph->landmarkObservationCount(point), 0u);
    EXPECT_TRUE(copy.pointGraph->cullByWeight);
    EXPECT_EQ(world.observationIndex.pointObservationTotal(), 1u);
}

TEST_F(WorldFeatureQueries, PointWorldPositionFromAKeyframeOrARecentSlot)
{
    auto keyframe = bv::slam::makeSharedFrame();
    keyframe->id = FrameId{0, 1};
    Pose3d pose = Pose3d::identity();
    pose.m[9] = 1.0; // translation (1, 2, 3)
    pose.m[10] = 2.0;
    pose.m[11] = 3.0;
    keyframe->setPose(pose);
    // One slot, so index 0 is the last valid one and landmark(1, 1) below falls just outside.
    keyframe->pointFeatures.resize(1);
    keyframe->pointFeatures[0].ref = landmark(1, 0);
    keyframe->pointFeatures[0].assignPosition({0.5, 0.0, -1.0});
    ASSERT_TRUE(world.map.insert(keyframe));

    bv::slam::Vector3 out{0.0, 0.0, 0.0};
    ASSERT_TRUE(world.pointFeatureWorldPosition(landmark(1, 0), out));
    // The stored point is relative to its host: (1, 2, 3) + (0.5, 0, -1) = (1.5, 2, 2). These
    // values are exact in binary, so plain equality is enough.
    EXPECT_EQ(out, (bv::slam::Vector3{1.5, 2.0, 2.0}));

    // A slot index outside the slots, or a frame that neither the map nor a slot holds.
    out = {9.0, 9.0, 9.0};
    EXPECT_FALSE(world.pointFeatureWorldPosition(landmark(1, 1), out));
    EXPECT_FALSE(world.pointFeatureWorldPosition(landmark(2, 0), out));
    // The nines were put there beforehand to show that a failed query leaves the output untouched.
    EXPECT_EQ(out, (bv::slam::Vector3{9.0, 9.0, 9.0}));

    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = bv::slam::makeSharedFrame();
    slot->frame->id = FrameId{0, 2};
    slot->frame->setPose(Pose3d::identity());
    slot->frame->pointFeatures.resize(1);
    slot->frame->pointFeatures[0].ref = landmark(2, 0);
    slot->frame->pointFeatures[0].assignPosition({4.0, 5.0, 6.0});
    world.windowSlots.push_back(slot);
    // The same reference failed above. Frame 2 is still not in the map; the window slot is what
    // makes it findable.
    ASSERT_TRUE(world.pointFeatureWorldPosition(landmark(2, 0), out));
    EXPECT_EQ(out, (bv::slam::Vector3{4.0, 5.0, 6.0}));
}

TEST_F(WorldFeatureQueries, SmallestChainEndSkipsChainsWithoutOne)
{
    // Without chains the result is an invalid id, and the caller has to check it.
    EXPECT_FALSE(bv::slam::minImuChainLastFrameId(world).isValid());
    world.imuChains[0] = std::make_shared<bv::slam::ImuIntervalChain>();
    // A chain that was never started has no last frame. It must be skipped, or its invalid id
    // could take part in the comparison.
    EXPECT_FALSE(bv::slam::minImuChainLastFrameId(world).isValid());
    auto later = std::make_shared<bv::slam::ImuIntervalChain>();
    ASSERT_TRUE(later->start(FrameId{2, 1}));
    auto earlier = std::make_shared<bv::slam::ImuIntervalChain>();
    ASSERT_TRUE(earlier->start(FrameId{1, 7}));
    world.imuChains[2] = later;
    world.imuChains[1] = earlier;
    // The session is compared before the index, so {1, 7} comes before {2, 1} although 7 is
    // greater than 1. The chain that was never started is still in the table under 0.
    EXPECT_EQ(bv::slam::minImuChainLastFrameId(world), (FrameId{1, 7}));
}

} // namespace
