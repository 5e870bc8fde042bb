// The bundle adjustment of a replayed map start: the reference keyframe stays at its recorded
// pose and the live frame is fitted to the images, so a recorded live pose that disagrees with
// the images is moved towards what they show, and the baseline direction with it.

#include "map_start_fixture.h"

#include "slam/backend/MapInitialisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace known_pose_adjustment_test {

using bv::SparseConfig;
using bv::slam::LoadedMapInitFrames;
using bv::slam::World;
using bv::slam::initializeMap;
using bv::slam::kMapInitLoadedRecord;
using map_start_test::StartScene;
using map_start_test::makeScene;
using map_start_test::monocularConfig;
using map_start_test::sceneRotation;
using map_start_test::scenePose;
using map_start_test::sceneTranslation;
using map_start_test::slotOf;
using map_start_test::turn;

double rotationDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

double directionDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::acos(std::min(1.0, a.normalized().dot(b.normalized()))) * 180.0 / M_PI;
}

// A short baseline (0.45 m over points 3 to 7 m away, as 9 cm at a desk a metre away) whose
// recorded live pose is turned about its centre by up to half a degree from the pose the images
// were taken from (the recorded baseline direction is the true one): the adjustment turns the
// live frame back to the images' pose, while the reference keeps its recorded pose exactly.
TEST(KnownPoseStartAdjustment, TheLiveFrameIsFittedToTheImagesAndTheReferenceKeepsItsPose)
{
    for (const double recordedTurn : {0.0, 0.15, 0.5}) {
        SCOPED_TRACE("recorded live pose turned by " + std::to_string(recordedTurn) + " degrees");
        const SparseConfig config = monocularConfig(kMapInitLoadedRecord);
        World world(config);
        const StartScene scene =
            makeScene(map_start_test::boxPoints(400),
                      scenePose(turn(2.0, {0.2, 1.0, 0.1}), {-0.4, 0.1, 0.15}),
                      scenePose(turn(20.0, {0.0, 1.0, 0.0}), {0.3, -0.2, 1.0}));
        const Pose3d trueReference = scene.reference->worldFromBody();
        const Pose3d trueLive = scene.live->worldFromBody();
        Pose3d recordedLive = trueLive;
        const Eigen::Matrix3d turned =
            sceneRotation(trueLive) * turn(recordedTurn, {1.0, 0.3, 0.0});
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                recordedLive.r(r, c) = turned(r, c);

        LoadedMapInitFrames& loaded = world.mapInit.loadedFrames;
        loaded.refFrameTimestamp = 1.0;
        loaded.liveFrameTimestamp = 1.5;
        loaded.refWorldFromColor = trueReference;
        loaded.liveWorldFromColor = recordedLive;
        scene.reference->setPose(Pose3d::identity());
        scene.live->setPose(Pose3d::identity());

        world.liveFrameSlot = slotOf(scene.reference);
        EXPECT_FALSE(initializeMap(config, world));
        world.liveFrameSlot = slotOf(scene.live);
        ASSERT_TRUE(initializeMap(config, world));

        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(scene.reference->worldFromBody().m[k], trueReference.m[k], 1e-12) << k;
        const Pose3d& adjusted = scene.live->worldFromBody();
        const double rotationError = rotationDegrees(sceneRotation(adjusted), sceneRotation(trueLive));
        EXPECT_LT(rotationError, 0.2 * recordedTurn + 0.01);
        const Eigen::Vector3d trueBaseline =
            sceneTranslation(trueLive) - sceneTranslation(trueReference);
        const Eigen::Vector3d baseline =
            sceneTranslation(adjusted) - sceneTranslation(trueReference);
        EXPECT_LT(directionDegrees(baseline, trueBaseline), 0.1);
    }
}

} // namespace known_pose_adjustment_test
