// The live frame's first search window on the synthetic sparse map: the search around the
// reference keyframe reads its window half-size from the configuration's live search radius, so
// that the retry of the pose-solving step (which doubles that radius when too few points were
// found) recovers a frame whose predicted pose is turned farther than the default window reaches.

#include "kvslam/SparseMapScene.h"

#include "slam/backend/LiveTrackingSteps.h"
#include "slam/matching/LiveFrameSearch.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace live_search_window_test {

using bv::slam::FeatureMatch;
using bv::slam::Frame;

// The projections move this many pixels sideways under the prediction: beyond the default window
// of 15 pixels, within the doubled one.
constexpr double kPredictionShiftPixels = 22.0;
constexpr double kDegreesPerRadian = 57.29577951308232;

// The scene tracked around its reference keyframe by projection, with the live frame's predicted
// pose turned about its vertical axis so that every landmark projects kPredictionShiftPixels off.
struct TurnedPrediction {
    kvslam::SparseMapScene scene;
    Pose3d truth;

    TurnedPrediction()
    {
        scene.setUpLiveTracking();
        scene.config.referenceSearchMode = 0; // projection around the reference keyframe
        truth = scene.live->pose;
        const double angle = kPredictionShiftPixels / double(scene.options.focal);
        Pose3d turn = Pose3d::identity();
        turn.r(0, 0) = std::cos(angle);
        turn.r(0, 2) = std::sin(angle);
        turn.r(2, 0) = -std::sin(angle);
        turn.r(2, 2) = std::cos(angle);
        scene.live->setPose(truth * turn);
    }

    size_t correctMatches() const
    {
        size_t correct = 0;
        for (const FeatureMatch& m : scene.world->liveFrameSlot->matchesA)
            correct += scene.truth.at(size_t(m.keypointIndex)) == m.feature;
        return correct;
    }
};

// The angle (degrees) between two rotations and the distance between two positions.
double angleBetween(const Pose3d& a, const Pose3d& b)
{
    double trace = 0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            trace += a.r(k, i) * b.r(k, i);
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0))) * kDegreesPerRadian;
}

double distanceBetween(const Pose3d& a, const Pose3d& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

TEST(LiveSearchWindow, TheSearchAroundTheReferenceKeyframeReadsTheLiveSearchRadius)
{
    struct Case {
        double radius; // pixels
        bool finds;    // most visible landmarks are found
    };
    for (const Case c : {Case{15.0, false}, Case{30.0, true}}) {
        TurnedPrediction s;
        s.scene.config.liveSearchRadius() = c.radius;
        bv::slam::searchLiveMatches(s.scene.config, *s.scene.world);
        const size_t visible = s.scene.visibleLandmarks.size();
        ASSERT_GT(visible, 100u);
        if (c.finds)
            EXPECT_GT(s.correctMatches(), visible / 2) << c.radius;
        else
            EXPECT_LT(s.correctMatches(), visible / 10) << c.radius;
    }
}

TEST(LiveSearchWindow, TheRetryWithTheDoubledRadiusSolvesATurnedPrediction)
{
    TurnedPrediction s;
    ASSERT_DOUBLE_EQ(s.scene.config.liveSearchRadius(), 15.0);
    ASSERT_GT(angleBetween(s.scene.live->pose, s.truth), 2.0);
    EXPECT_TRUE(bv::slam::searchAndSolveLivePose(s.scene.config, *s.scene.world));
    EXPECT_GT(s.correctMatches(), s.scene.visibleLandmarks.size() / 2);
    EXPECT_LT(angleBetween(s.scene.live->pose, s.truth), 0.05);
    EXPECT_LT(distanceBetween(s.scene.live->pose, s.truth), 0.005);
    EXPECT_DOUBLE_EQ(s.scene.config.liveSearchRadius(), 15.0) << "the retry widens a copy";
}

} // namespace live_search_window_test
