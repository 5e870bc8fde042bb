// The choice of map keyframes by viewing direction and its use by the relocalisation of a lost
// frame: the order by weight, the limit, the direction the choice leaves, a keyframe without a
// count, and the far keyframe looking along the lost camera that only the choice brings into the
// keyframes the relocalisation tries.

#include "local_map_fixture.h"

#include "slam/backend/LiveRelocalisation.h"
#include "slam/backend/ViewDirectionFrameSelection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace view_direction_relocalisation_test {

using local_map::Ids;
using local_map::kf;
using local_map::LocalMap;
using local_map::poseAt;
using bv::slam::ViewDirectionSelection;

constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

class ViewDirectionChoice : public LocalMap
{
protected:
    void seeMany(uint64_t keyframe, int64_t count)
    {
        for (int64_t l = 0; l < count; ++l)
            see(1000 * int64_t(keyframe) + l, {keyframe});
    }
};

TEST_F(ViewDirectionChoice, TakesTheHeaviestWithinTheLimitAndFollowsThem)
{
    addKeyframe(1, poseAt(0, 0, 0, 0));  // x = 0.5, count 1: weight 0.25
    addKeyframe(2, poseAt(5, 0, 0, 10)); // x = cos 10° − 0.5, count 4: weight 0.94
    addKeyframe(3, poseAt(0, 9, 0, 30)); // x = cos 30° − 0.5, count 9: weight 1.21
    addKeyframe(4, poseAt(0, 0, 0, 70)); // beyond 60°: never a candidate
    ViewDirectionSelection selection;
    selection.direction[2] = 1.0f;
    selection.counts = {{kf(1), 1}, {kf(2), 4}, {kf(3), 9}, {kf(4), 1000}};

    EXPECT_EQ(bv::slam::selectFramesByViewDirection(world, selection, 2), (Ids{kf(3), kf(2)}));
    EXPECT_EQ(selection.selected, (Ids{kf(3), kf(2)}));
    // The mean of 10° and 30°.
    EXPECT_NEAR(selection.direction[0], std::sin(20 * kRadiansPerDegree), 1e-6);
    EXPECT_FLOAT_EQ(selection.direction[1], 0.0f);
    EXPECT_NEAR(selection.direction[2], std::cos(20 * kRadiansPerDegree), 1e-6);

    // From 20° keyframe 4 (50° away) is a candidate with the heaviest count.
    EXPECT_EQ(bv::slam::selectFramesByViewDirection(world, selection, 10),
              (Ids{kf(4), kf(3), kf(2), kf(1)}));

    EXPECT_TRUE(bv::slam::selectFramesByViewDirection(world, selection, 0).empty());
    EXPECT_FALSE(selection.hasDirection()) << "nothing taken leaves no direction";
    EXPECT_TRUE(bv::slam::selectFramesByViewDirection(world, selection, 10).empty());
}

TEST_F(ViewDirectionChoice, KeyframeWithoutCountLeavesTheChoiceAsItWas)
{
    addKeyframe(1, poseAt(0, 0, 0, 0));
    addKeyframe(2, poseAt(0, 0, 0, 5));
    ViewDirectionSelection selection;
    selection.direction[2] = 1.0f;
    selection.counts = {{kf(1), 1}};
    selection.selected = {kf(7)};
    EXPECT_THROW(bv::slam::selectFramesByViewDirection(world, selection, 3), std::out_of_range);
    EXPECT_EQ(selection.selected, Ids{kf(7)});
    EXPECT_FLOAT_EQ(selection.direction[2], 1.0f);
}

// Eight keyframes beside the lost camera looking sideways fill the nearest and the rotating
// share of the keyframes tried; keyframe 20, 10 m off but looking along the camera, ranks last.
TEST_F(ViewDirectionChoice, RelocalisationTriesTheKeyframeLookingAlongTheLostCamera)
{
    for (uint64_t k = 1; k <= 8; ++k) {
        addKeyframe(k, poseAt(0.1 * double(k), 0, 0, 90));
        seeMany(k, int64_t(k)); // the later, the more points
    }
    addKeyframe(20, poseAt(10, 0, 0, 15));
    seeMany(20, 3);
    const Pose3d guess = poseAt(0, 0, 0, 0);

    const Ids plain = bv::slam::relocalisationKeyframes(config, world, guess, 0);
    EXPECT_EQ(plain.size(), bv::slam::kRelocalisationKeyframes +
                                bv::slam::kRelocalisationRotatingKeyframes);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), kf(20)), 0);
    EXPECT_FALSE(world.relocalisationViewSelection.hasDirection()) << "off by default";

    config.relocaliseByViewDirection = true;
    Ids expected = plain;
    expected.push_back(kf(20));
    EXPECT_EQ(bv::slam::relocalisationKeyframes(config, world, guess, 0), expected);
    // The choice now follows keyframe 20 (15°): from a guess turned 80° away it still finds it.
    EXPECT_NEAR(world.relocalisationViewSelection.direction[0], std::sin(15 * kRadiansPerDegree),
                1e-6);
    const Ids turned = bv::slam::relocalisationKeyframes(config, world, poseAt(0, 0, 0, 80), 0);
    EXPECT_EQ(std::count(turned.begin(), turned.end(), kf(20)), 1);

    // A tracked frame ends the loss: the next loss starts from its own guess, which here admits
    // only the sideways keyframes, all of them listed already.
    bv::slam::recordTrackedPose(world, poseAt(0, 0, 0, 0), 1.0, false);
    EXPECT_FALSE(world.relocalisationViewSelection.hasDirection());
    const Ids sideways = bv::slam::relocalisationKeyframes(config, world, poseAt(0, 0, 0, 85), 0);
    EXPECT_EQ(std::count(sideways.begin(), sideways.end(), kf(20)), 0);
    EXPECT_EQ(sideways.size(), plain.size() + 1);
    EXPECT_EQ(sideways.back(), kf(8)) << "the heaviest sideways keyframe joins";
}

} // namespace view_direction_relocalisation_test
