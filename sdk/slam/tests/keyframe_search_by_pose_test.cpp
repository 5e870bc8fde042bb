// Keyframe search by pose on a small hand-built map: the nearest keyframe by score, the view
// direction search with its per-camera candidates and relative pose, the reset to the newest
// keyframe, the covisibility walk near a pose (the 0.25 m rule, the depth limit, missing frames)
// and the closest camera of one frame.

#include "local_map_fixture.h"

#include "slam/backend/KeyframeSearch.h"

#include <cmath>

namespace keyframe_search_by_pose_test {

using local_map::cameraRecord;
using local_map::Ids;
using local_map::kf;
using local_map::landmark;
using local_map::LocalMap;
using local_map::poseAt;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::CameraCandidateTable;
using bv::slam::KeyframeCameraRef;

constexpr int32_t kFrameCamera = FeatureRef::kFrameCamera;

class KeyframeSearch : public LocalMap
{
};

TEST_F(KeyframeSearch, NearestKeyframeNeedsPointObservations)
{
    EXPECT_FALSE(bv::slam::findNearestKeyframe(config, world, poseAt(0, 0, 0), 1).isValid());
    addKeyframe(1, poseAt(0.1, 0, 0)); // nearest, but sees nothing
    addKeyframe(2, poseAt(0.5, 0, 0));
    addKeyframe(3, poseAt(0, 0, 0, 40));
    EXPECT_FALSE(bv::slam::findNearestKeyframe(config, world, poseAt(0, 0, 0), 1).isValid());
    see(1, {2, 3});
    // Score: squared distance + 10 · squared angle; 0.25 for 2 beats 10 · (40°)² for 3.
    EXPECT_EQ(bv::slam::findNearestKeyframe(config, world, poseAt(0, 0, 0), 1), kf(2));
    see(2, {1});
    EXPECT_EQ(bv::slam::findNearestKeyframe(config, world, poseAt(0, 0, 0), 1), kf(1));
    config.minReferenceKeyframePoints = 1;
    EXPECT_FALSE(bv::slam::findNearestKeyframe(config, world, poseAt(0, 0, 0), 1).isValid());

    EXPECT_DOUBLE_EQ(bv::slam::keyframePoseScore(poseAt(0, 0, 0), poseAt(0, 3, 4), 10.0), 25.0);
    const double quarter = 3.14159265358979323846 / 2;
    EXPECT_NEAR(bv::slam::keyframePoseScore(poseAt(0, 0, 0), poseAt(0, 0, 0, 90), 2.0),
                2 * quarter * quarter, 1e-12);
}

TEST_F(KeyframeSearch, NearestKeyframeScoresEachCameraWhenAsked)
{
    // The body is far, its camera 1 (role 2) sits right at the query; camera 0 has role 1.
    addKeyframe(1, poseAt(5, 0, 0),
                {cameraRecord(kf(1), 0, 1), cameraRecord(kf(1), 1, 2, poseAt(-5, 0, 0))});
    addKeyframe(2, poseAt(1, 0, 0));
    see(1, {1, 2});
    EXPECT_EQ(bv::slam::findNearestKeyframe(config, world, poseAt(0, 0, 0), 1), kf(1));
    EXPECT_EQ(bv::slam::findNearestKeyframe(config, world, poseAt(0, 0, 0), 0), kf(2));
}

TEST_F(KeyframeSearch, ViewDirectionChoosesTheReferenceKeyframe)
{
    Pose3d relative = poseAt(1, 2, 3);
    EXPECT_FALSE(bv::slam::findReferenceKeyframeByViewDirection(config, world, poseAt(0, 0, 0),
                                                                relative, nullptr));
    // A multi-camera keyframe whose close camera pair involves live camera 1 only, and a
    // single-camera keyframe turned 20 degrees.
    makeLiveFrame(poseAt(0, 0, 0), {cameraRecord(FrameId{2, 1000}, 0, 0, poseAt(0, 0, 0, 90)),
                                    cameraRecord(FrameId{2, 1000}, 1, 0)});
    addKeyframe(1, poseAt(0, 0, 0), {cameraRecord(kf(1), 4, 0), cameraRecord(kf(1), 5, 1)});
    addKeyframe(2, poseAt(0, 0, 0, 20));
    addKeyframe(3, poseAt(0, 0, 0)); // the best axis, but no point observations
    see(1, {1, 2});
    world.referenceKeyframeId = kf(3);

    CameraCandidateTable candidates;
    candidates[9].push_back({});
    ASSERT_TRUE(bv::slam::findReferenceKeyframeByViewDirection(config, world, poseAt(0, 0, 0),
                                                               relative, &candidates));
    EXPECT_EQ(world.referenceKeyframeId, kf(2));
    EXPECT_TRUE(relative.hasNaN()); // a single-camera keyframe won
    // Each live camera lists keyframe 1's camera 4 (camera 5 has role 1).
    ASSERT_EQ(candidates.size(), 2u);
    ASSERT_EQ(candidates.at(1).size(), 1u);
    EXPECT_EQ(candidates.at(1)[0].camera, 4);
    EXPECT_EQ(candidates.at(1)[0].keyframe, kf(1));
    EXPECT_EQ(candidates.at(1)[0].squaredAngle, 0.0);
    const double quarter = 3.14159265358979323846 / 2;
    EXPECT_NEAR(candidates.at(0)[0].squaredAngle, quarter * quarter, 1e-12);
}

TEST_F(KeyframeSearch, ReferencePosesComeFirstWhenConfigured)
{
    auto live = makeLiveFrame(poseAt(0, 0, 0));
    live->primaryMetadata.cameraKind = 0;
    live->primaryMetadata.instantExposure = 1;
    live->primaryMetadata.timestamp = 5.0;
    addKeyframe(1, poseAt(0, 0, 0, 30));
    addKeyframe(2, poseAt(0, 0, 0, 60));
    see(1, {1, 2});
    world.referencePoses = {{2.0, poseAt(0, 0, 0, 60)}, {5.0005, poseAt(0, 0, 0, 10)}};
    world.keyframeReferencePoses = {{kf(2), poseAt(0, 0, 0, 10)}, {kf(1), poseAt(0, 0, 0, 50)}};
    config.useReferencePosesForKeyframeSearch = true;

    // Keyframe 2's reference pose matches the live one exactly; no map axis beats that.
    Pose3d relative;
    ASSERT_TRUE(bv::slam::findReferenceKeyframeByViewDirection(config, world, poseAt(0, 0, 0, 45),
                                                               relative, nullptr));
    EXPECT_EQ(world.referenceKeyframeId, kf(2));
    EXPECT_FALSE(relative.hasNaN());
    EXPECT_NEAR(relative.m[8], 1.0, 1e-12); // the same axis: identity rotation

    // Off: keyframe 1 is nearer to 40 degrees, and as a single-camera winner it clears the
    // relative pose.
    config.useReferencePosesForKeyframeSearch = false;
    ASSERT_TRUE(bv::slam::findReferenceKeyframeByViewDirection(config, world, poseAt(0, 0, 0, 40),
                                                               relative, nullptr));
    EXPECT_EQ(world.referenceKeyframeId, kf(1));
    EXPECT_TRUE(relative.hasNaN());
}

TEST_F(KeyframeSearch, ResetTakesTheNewestRecentKeyframe)
{
    world.referenceKeyframeId = kf(4);
    EXPECT_TRUE(bv::slam::resetReferenceToNewestKeyframe(config, world));
    EXPECT_FALSE(world.referenceKeyframeId.isValid());
    world.recentKeyframes = {kf(7), kf(6)};
    EXPECT_TRUE(bv::slam::resetReferenceToNewestKeyframe(config, world));
    EXPECT_EQ(world.referenceKeyframeId, kf(7));
}

TEST_F(KeyframeSearch, NearPoseWalkKeepsTheNearestUntilWithinAQuarterMetre)
{
    // A chain 0 - 1 - ... - 9 of covisible keyframes, all looking along +z.
    const double x[] = {0.2, 0.25, 0.24, 0.23, 3.0, 2.0, 1.5, 1.0, 0.9, 0.0};
    for (uint64_t k = 0; k < 10; ++k)
        addKeyframe(k, poseAt(x[k], 0, 0));
    for (uint64_t k = 0; k < 9; ++k)
        see(static_cast<int64_t>(100 + k), {k, k + 1});
    // Keyframe 1 (exactly 0.25 m) and 2 (0.24 m) see more than keyframe 0 (0.2 m).
    for (int64_t l = 0; l < 3; ++l)
        see(l, {1, 2});
    see(50, {3}, 0); // through camera 0: does not count for a keyframe without records

    world.referenceKeyframeId = kf(0);
    KeyframeCameraRef found = bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, -1);
    EXPECT_EQ(found.keyframe, kf(2));
    EXPECT_EQ(found.camera, kFrameCamera);

    // From keyframe 4 the nearer keyframes come later in the walk; the rule picks the same one.
    world.referenceKeyframeId = kf(4);
    EXPECT_EQ(bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, -1).keyframe, kf(2));
    world.referenceKeyframeId = kf(0);
    world.map.eraseFrame(kf(1)); // the walk passes over a frame the map lacks...
    found = bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, -1);
    EXPECT_EQ(found.keyframe, kf(2)); // ...and still goes on through it
}

TEST_F(KeyframeSearch, NearPoseWalkStopsAtDepthEight)
{
    const double x[] = {5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 0.5, 0.0};
    for (uint64_t k = 0; k < 10; ++k)
        addKeyframe(k, poseAt(x[k], 0, 0));
    for (uint64_t k = 0; k < 9; ++k)
        see(static_cast<int64_t>(100 + k), {k, k + 1});
    world.referenceKeyframeId = kf(0);
    EXPECT_EQ(bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, -1).keyframe, kf(8));
}

TEST_F(KeyframeSearch, NearPoseStartsAndFallbacks)
{
    addKeyframe(1, poseAt(0, 0, 0, 60));
    addKeyframe(2, poseAt(0, 0, 0, 40));
    addKeyframe(3, poseAt(0.1, 0, 0, 10),
                {cameraRecord(kf(3), 0, 1), cameraRecord(kf(3), 1, 2), cameraRecord(kf(3), 2, 0)});
    see(1, {1, 2});
    see(2, {2, 3}, 1);

    const KeyframeCameraRef none{FrameId(), -1};
    // No reference and no recent keyframe, or a NaN query: nothing.
    EXPECT_EQ(bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, -1), none);
    world.recentKeyframes = {kf(8)};
    EXPECT_EQ(bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, -1), none);
    world.recentKeyframes = {kf(1)};
    EXPECT_EQ(bv::slam::findKeyframeNearPose(world, Pose3d(), 25.0, -1), none);

    // From the newest recent keyframe: both single-camera keyframes lie outside 25 degrees, so
    // the smaller angle serves until keyframe 3's camera 1 (10 degrees) is taken.
    KeyframeCameraRef found = bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, -1);
    EXPECT_EQ(found, (KeyframeCameraRef{kf(3), 1}));
    // Filtering camera 0 (role 1: never a target) leaves only the outside fallback.
    found = bv::slam::findKeyframeNearPose(world, poseAt(0, 0, 0), 25.0, 0);
    EXPECT_EQ(found, (KeyframeCameraRef{kf(2), kFrameCamera}));
}

TEST_F(KeyframeSearch, ClosestCameraByViewDirection)
{
    auto plain = addKeyframe(1, poseAt(0, 0, 0));
    EXPECT_EQ(bv::slam::closestCameraByViewDirection(plain, poseAt(0, 0, 0)),
              static_cast<uint32_t>(kFrameCamera));
    EXPECT_EQ(bv::slam::closestCameraByViewDirection(nullptr, poseAt(0, 0, 0)),
              bv::slam::kNoCamera);
    auto others = addKeyframe(2, poseAt(0, 0, 0),
                              {cameraRecord(kf(2), 0, 1), cameraRecord(kf(2), 1, 2)});
    EXPECT_EQ(bv::slam::closestCameraByViewDirection(others, poseAt(0, 0, 0)),
              bv::slam::kNoCamera);
    auto rig = addKeyframe(3, poseAt(0, 0, 0),
                           {cameraRecord(kf(3), 7, 0, poseAt(0, 0, 0, 30)),
                            cameraRecord(kf(3), 8, 0, poseAt(0, 0, 0, -30)),
                            cameraRecord(kf(3), 9, 0, poseAt(0, 0, 0, 50))});
    EXPECT_EQ(bv::slam::closestCameraByViewDirection(rig, poseAt(0, 0, 0)), 7u); // first of a tie
    EXPECT_EQ(bv::slam::closestCameraByViewDirection(rig, poseAt(0, 0, 0, 45)), 9u);
    rig->cameras[2].primaryIntrinsics = KV::Intrinsics::Zero(); // not in use
    EXPECT_EQ(bv::slam::closestCameraByViewDirection(rig, poseAt(0, 0, 0, 45)), 7u);
}

} // namespace keyframe_search_by_pose_test
