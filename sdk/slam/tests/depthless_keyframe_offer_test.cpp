// The offer of a tracked frame as a keyframe candidate in a World without depth: its map grows by
// keyframes alone, so a frame tracked on fewer search inliers than the tracking quality calls high
// is still offered there, while a World with depth withholds it.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeCandidates.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace depthless_keyframe_offer_test {

using bv::SparseConfig;
using bv::slam::World;
using keyframe_road_fixture::gridKeypoints;
using keyframe_road_fixture::makeFrame;
using keyframe_road_fixture::slotOf;

TEST(DepthlessKeyframeOffer, AFrameUnderTheHighInlierCountIsOfferedOnlyWithoutDepth)
{
    struct Case {
        int32_t worldMode;
        int32_t featureKinds; // 1 points, 2 lines, 3 both
        int32_t inliers;
        bool offered;
    };
    for (const Case& c : {Case{0, 1, 50, true}, Case{0, 1, 49, false}, Case{0, 3, 0, false},
                          Case{0, 2, 0, true}, Case{1, 1, 50, true}, Case{1, 1, 49, true},
                          Case{1, 3, 0, true}}) {
        SCOPED_TRACE("World mode " + std::to_string(c.worldMode) + ", feature kinds " +
                     std::to_string(c.featureKinds) + ", " + std::to_string(c.inliers) +
                     " inliers");
        SparseConfig config;
        config.worldMode = c.worldMode;
        World world{config};
        world.map.insert(makeFrame(0, 0.0, gridKeypoints(30, [](size_t) { return 2.0; })));
        world.trackedFeatureKinds = c.featureKinds;
        auto frame = makeFrame(1, 0.1, gridKeypoints(30, [](size_t) { return 2.0; }));
        frame->trackingStatus = 2;
        world.liveFrameSlot = slotOf(frame, 1);
        world.liveFrameSlot->countA = c.inliers;
        EXPECT_EQ(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world), c.offered);
        EXPECT_EQ(world.liveFrameSlot->keyframeCandidate, c.offered);
    }
}

// The other refusals hold without depth too: a lost frame, a frame without a pose and a frame
// already in the map are not offered, whatever their inliers.
TEST(DepthlessKeyframeOffer, LostUnposedAndMappedFramesAreNotOffered)
{
    SparseConfig config;
    config.worldMode = 1;
    World world{config};
    auto keyframe = makeFrame(0, 0.0, gridKeypoints(30, [](size_t) { return 2.0; }));
    keyframe->trackingStatus = 2;
    world.map.insert(keyframe);
    world.trackedFeatureKinds = 1;

    auto lost = makeFrame(1, 0.1, gridKeypoints(30, [](size_t) { return 2.0; }));
    lost->trackingStatus = 3;
    world.liveFrameSlot = slotOf(lost, 1);
    EXPECT_FALSE(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world)) << "lost";

    auto unposed = makeFrame(2, 0.2, gridKeypoints(30, [](size_t) { return 2.0; }));
    unposed->trackingStatus = 2;
    unposed->setPose(Pose3d());
    world.liveFrameSlot = slotOf(unposed, 1);
    EXPECT_FALSE(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world)) << "no pose";

    world.liveFrameSlot = slotOf(keyframe, 1);
    EXPECT_FALSE(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world)) << "in the map";
}

} // namespace depthless_keyframe_offer_test
