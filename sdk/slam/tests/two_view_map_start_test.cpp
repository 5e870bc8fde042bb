// The map start from two views, end to end on known scenes: the first frame becomes the
// reference keyframe, the second recovers the motion up to scale, the map is scaled to median
// depth 1 in the reference camera and the reference pose stays where it was.

#include "map_start_fixture.h"

#include "slam/backend/MapInitialisation.h"
#include "slam/backend/TwoViewInitialisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace map_start_test {

using bv::SparseConfig;
using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::MapInitServices;
using bv::slam::PointFeature;
using bv::slam::Vector3;
using bv::slam::World;
using bv::slam::initializeMap;
using bv::slam::kMapInitMatched;
using bv::slam::kMapInitPointsCounter;
using bv::slam::kMapInitRecordMinGap;
using bv::slam::kMapInitTracked;

// Rotation is held to a tighter bound than direction of travel. Both are in degrees, matching the
// two helpers below.
constexpr double kRotationToleranceDeg = 0.1;
constexpr double kDirectionToleranceDeg = 1.0;
constexpr double kRadToDeg = 180.0 / M_PI;

// Compares directions and ignores lengths, which suits a translation known up to scale. The clamp
// matters because rounding can push the dot product of two unit vectors just past 1, where acos
// returns NaN. Opposite vectors give 180, so a flipped translation is caught.
double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::acos(std::max(-1.0, std::min(1.0, a.normalized().dot(b.normalized())))) *
           kRadToDeg;
}

// Gives the size of a rotation whatever its axis. Callers pass the transpose of one rotation times
// the other, which is the identity, and so 0 degrees, when the two agree.
double rotationAngleDeg(const Eigen::Matrix3d& r)
{
    return Eigen::AngleAxisd(r).angle() * kRadToDeg;
}

// Offers the reference, then the live frame, to the start driver.
bool startFrom(const SparseConfig& config, World& world, const StartScene& scene)
{
    // The first call can only adopt the reference, so it must return false and leave that frame as
    // the last keyframe. The second call uses the same World, which carries the reference over,
    // and its result is the one returned.
    world.liveFrameSlot = slotOf(scene.reference);
    EXPECT_FALSE(initializeMap(config, world));
    EXPECT_EQ(world.lastKeyframeId, scene.reference->frameId());
    world.liveFrameSlot = slotOf(scene.live);
    return initializeMap(config, world);
}

// The rotation and translation take reference camera coordinates to live camera coordinates, the
// same direction as the estimated pose they are compared with.
struct SceneCase {
    const char* name;
    bool plane;
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
};

// Runs a scene with depth and a flat scene through the same checks, so both model paths have to
// end in the same map state.
TEST(TwoViewMapStart, RecoversTheMotionUpToScaleAndScalesToMedianDepthOne)
{
    const SceneCase cases[] = {
        {"box, fundamental path", false, turn(4.0, {0.2, 1.0, 0.1}), {-0.5, 0.05, 0.1}},
        {"plane, homography path", true, turn(-3.0, {0.0, 1.0, 0.3}), {0.5, 0.3, 0.0}},
    };
    for (const SceneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SparseConfig config = monocularConfig(kMapInitMatched);
        World world(config);
        // The reference is deliberately away from the origin and tilted. A start that reset it to
        // identity, or that mixed up world and reference coordinates, would fail the checks below.
        const Pose3d referencePose = scenePose(turn(20.0, {1.0, 0.0, 0.0}), {1.0, 2.0, -0.5});
        const StartScene scene =
            makeScene(c.plane ? planePoints(400) : boxPoints(400),
                      scenePose(c.rotation, c.translation), referencePose);
        // The fixture may keep fewer than the 400 points asked for; this makes sure enough remain
        // for the later counts to mean something.
        ASSERT_GT(scene.truth.size(), size_t(250));

        ASSERT_TRUE(startFrom(config, world, scene))
            << "failures " << world.mapInit.record.counts.failureCount << ", second count "
            << world.mapInit.record.counts.secondCount;

        // The twelve values are the nine of the rotation followed by the three of the position, so
        // this covers the whole pose.
        const Pose3d& reference = scene.reference->worldFromBody();
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(reference.m[k], referencePose.m[k], 1e-12) << k;
        // Live from world times world from reference: the world cancels out, leaving the motion
        // from reference to live whatever the reference pose is.
        const Pose3d estimated = scene.live->worldFromBody().inversed() * reference;
        EXPECT_LT(rotationAngleDeg(sceneRotation(estimated).transpose() * c.rotation),
                  kRotationToleranceDeg);
        // Two views leave the length of the translation free, so its direction alone is compared
        // here; the scale is checked through the median depth.
        EXPECT_LT(angleBetween(sceneTranslation(estimated), c.translation), kDirectionToleranceDeg);
        EXPECT_NEAR(world.medianDepthInFrame(*scene.reference), 1.0, 1e-6);

        // Every new point lies on its true position times the one map scale.
        std::vector<double> depths;
        // The expected map scale is the inverse of the median true depth. nth_element puts the
        // element at size / 2 in its sorted place, the upper middle one for an even count: depths
        // 2, 3, 4, 8 give 4 and a scale of 0.25. It reorders the depths, which is harmless because
        // they are a copy and scene.truth keeps its order.
        for (const Eigen::Vector3d& x : scene.truth)
            depths.push_back(x.z());
        std::nth_element(depths.begin(), depths.begin() + long(depths.size() / 2), depths.end());
        const double scale = 1.0 / depths[depths.size() / 2];
        size_t checked = 0;
        // Entries with an unset slot are left out of the count. For the others the detection index
        // leads back to the true point, so the fixture's truth must stay in the order of the
        // reference detections.
        for (const PointFeature& point : scene.reference->pointFeatures) {
            if (point.ref.slot == FeatureRef::kUnsetSlot)
                continue;
            const Vector3& x = point.position();
            const Eigen::Vector3d truth = scene.truth[size_t(point.ref.detection)] * scale;
            // The tolerance is relative: a scaled point 2 units from the reference camera may be
            // off by 0.02. This leaves room for the map's median differing slightly from the
            // median over the whole truth.
            EXPECT_LT((Eigen::Vector3d(x[0], x[1], x[2]) - truth).norm(), 0.01 * truth.norm());
            // From the first pyramid level to the last there are kLevels - 1 steps, so the ratio
            // of the two values is the level factor to that power. With a factor of 1.2 and 8
            // levels it would be 1.2^7, about 3.58.
            const double lastScale =
                std::pow(map_start_test::kLevelFactor, map_start_test::kLevels - 1);
            EXPECT_NEAR(point.valueB / point.valueA, lastScale, 1e-9);
            ++checked;
        }
        EXPECT_GE(checked, size_t(config.minInitLivePoints));

        // A successful start makes both frames keyframes and leaves the live one as the last
        // keyframe. The live matches and the recent features must each hold exactly as many
        // entries as the points checked above, so a point registered in one place but not another
        // is caught.
        EXPECT_EQ(scene.reference->keyframeStatus, 1);
        EXPECT_EQ(scene.live->keyframeStatus, 1);
        EXPECT_EQ(world.mapInit.frameId, scene.live->frameId());
        EXPECT_EQ(world.lastKeyframeId, scene.live->frameId());
        EXPECT_EQ(world.liveFrameSlot->matchesA.size(), checked);
        EXPECT_EQ(world.recentPointFeatures.size(), checked);
        EXPECT_FALSE(world.mapInit.resetRequested);
        EXPECT_DOUBLE_EQ(world.mapInitRefTimestamp, 1.0);
        EXPECT_DOUBLE_EQ(world.mapInitLiveTimestamp, 1.5);
    }
}

// With no translation there is no parallax, so depth cannot be recovered. The attempt must add to
// the second count, leave the reference as last keyframe and add no points to it, so that a failed
// start leaves no partial map behind.
TEST(TwoViewMapStart, PureRotationFailsIntoTheSecondCount)
{
    const SparseConfig config = monocularConfig(kMapInitMatched);
    World world(config);
    const StartScene scene =
        makeScene(boxPoints(400), scenePose(turn(3.0, {0.1, 1.0, 0.0}), Eigen::Vector3d::Zero()));
    EXPECT_FALSE(startFrom(config, world, scene));
    EXPECT_GT(world.mapInit.record.counts.secondCount, 0);
    EXPECT_EQ(scene.live->keyframeStatus, 0);
    EXPECT_EQ(world.lastKeyframeId, scene.reference->frameId());
    EXPECT_TRUE(scene.reference->pointFeatures.empty());
}

// When both frames bring their own poses, the translation already has a real length. The start
// must then skip the scaling to median depth 1, which would destroy it.
TEST(TwoViewMapStart, ExternalPosesKeepTheirMetricScale)
{
    SparseConfig config = monocularConfig(kMapInitMatched);
    // The points counter is a metric that has to be enabled by name, and it must be in the
    // configuration before the World is built from it, since its value is read at the end.
    config.enabledFlags.push_back(kMapInitPointsCounter);
    World world(config);
    const Eigen::Vector3d translation(-0.4, 0.02, 0.1);
    const StartScene scene = makeScene(boxPoints(400), scenePose(turn(2.0, {0.0, 1.0, 0.0}), translation));
    scene.reference->hasExternalPose = true;
    scene.live->hasExternalPose = true;
    ASSERT_TRUE(startFrom(config, world, scene));
    const Pose3d estimated =
        scene.live->worldFromBody().inversed() * scene.reference->worldFromBody();
    // Here the full vector is compared, length included, unlike the direction check used when the
    // scale is free.
    EXPECT_LT((sceneTranslation(estimated) - translation).norm(), 1e-6);
    // A difference above 1 means a positive median depth above 2, clearly not the normalised value
    // of 1.
    EXPECT_GT(std::fabs(world.medianDepthInFrame(*scene.reference) - 1.0), 1.0);
    EXPECT_EQ(world.metrics.integerValue(kMapInitPointsCounter),
              uint64_t(scene.reference->pointFeatureCount));
}

TEST(TwoViewMapStart, NoMedianDepthFailsWithoutSpreadingNaN)
{
    // A bundle adjustment that leaves the reference observing nothing: there is no median depth
    // to scale by, so the attempt fails and asks for a new reference instead of multiplying the
    // map by NaN.
    const SparseConfig config = monocularConfig(kMapInitMatched);
    World world(config);
    const StartScene scene = makeScene(boxPoints(400), scenePose(turn(2.0, {0.0, 1.0, 0.0}),
                                                                 Eigen::Vector3d(-0.4, 0.0, 0.1)));
    MapInitServices services;
    const FrameId referenceId = scene.reference->frameId();
    // The replacement takes away each point observation of the reference and still returns true,
    // so the attempt gets past the adjustment and fails at the missing median depth.
    services.bundleAdjust = [referenceId](const SparseConfig&, World& w) {
        // The references are collected first and removed afterwards, because removing them inside
        // the first loop would change the container being walked.
        std::vector<FeatureRef> observed;
        for (const auto& entry : w.observationIndex.pointFrameObservations(referenceId))
            observed.push_back(entry.second.feature);
        for (const FeatureRef& ref : observed)
            w.observationIndex.removePointObservation(ref, referenceId);
        return true;
    };
    world.liveFrameSlot = slotOf(scene.reference);
    EXPECT_FALSE(initializeMap(config, world, services));
    world.liveFrameSlot = slotOf(scene.live);
    EXPECT_FALSE(initializeMap(config, world, services));
    // This failure asks for a new reference and adds to the failure count, not the second count
    // that pure rotation adds to.
    EXPECT_TRUE(world.mapInit.resetRequested);
    EXPECT_EQ(world.mapInit.record.counts.failureCount, 1);
    // The points are still present after the failure, so the loop below really inspects them. One
    // multiplication by NaN would show up in their coordinates.
    ASSERT_FALSE(scene.reference->pointFeatures.empty());
    for (const PointFeature& point : scene.reference->pointFeatures) {
        const Vector3& x = point.position();
        EXPECT_FALSE(std::isnan(x[0]) || std::isnan(x[1]) || std::isnan(x[2]));
    }
    EXPECT_FALSE(scene.live->worldFromBody().hasNaN());
    EXPECT_EQ(scene.live->keyframeStatus, 0);
}

// The recorded live time is set half a gap before the scene's live time of 1.5, so this start
// falls inside the gap. It still succeeds, but the recorded reference time stays 0.25 instead of
// becoming 1.0 as in a first start.
TEST(TwoViewMapStart, ALaterStartWithinTheRecordGapKeepsTheFirstRecord)
{
    const SparseConfig config = monocularConfig(kMapInitMatched);
    World world(config);
    world.mapInitLiveTimestamp = 1.5 - 0.5 * kMapInitRecordMinGap;
    world.mapInitRefTimestamp = 0.25;
    const StartScene scene = makeScene(boxPoints(400), scenePose(turn(2.0, {0.0, 1.0, 0.0}),
                                                           Eigen::Vector3d(-0.4, 0.0, 0.1)));
    ASSERT_TRUE(startFrom(config, world, scene));
    EXPECT_DOUBLE_EQ(world.mapInitRefTimestamp, 0.25);
}

} // namespace map_start_test

namespace map_start_test {

// Checks that the alignment is a pure turn of the whole map: gravity ends on +Y, the reference
// stays in place, and the motion between the two frames is unchanged.
TEST(TwoViewMapStart, GravityAlignmentTurnsTheReferenceGravityToPlusY)
{
    SparseConfig config = monocularConfig(kMapInitMatched);
    config.alignInitToGravity = true;
    World world(config);
    const Eigen::Matrix3d rotation = turn(3.0, {0.2, 1.0, 0.0});
    const Eigen::Vector3d translation(-0.5, 0.05, 0.1);
    const StartScene scene = makeScene(boxPoints(400), scenePose(rotation, translation),
                                       scenePose(turn(30.0, {1.0, 0.2, 0.0}), {0.5, 0.0, 0.0}));
    // Gravity is given in the reference camera's own coordinates, which is why the pose rotation
    // is applied to it below before comparing with +Y.
    const Eigen::Vector3d gravity = Eigen::Vector3d(0.3, 0.9, -0.3).normalized();
    scene.reference->gravityDirection = {gravity.x(), gravity.y(), gravity.z()};
    ASSERT_TRUE(startFrom(config, world, scene));
    const Eigen::Matrix3d reference = sceneRotation(scene.reference->worldFromBody());
    EXPECT_LT((reference * gravity - Eigen::Vector3d::UnitY()).norm(), 1e-9);
    // A rotation times its transpose is the identity. This catches an alignment that moves gravity
    // correctly but leaves a skewed or scaled matrix.
    EXPECT_LT((reference.transpose() * reference - Eigen::Matrix3d::Identity()).norm(), 1e-9);
    EXPECT_NEAR(scene.reference->worldFromBody().m[9], 0.5, 1e-12); // the position stays
    // The relative motion survives only if the live frame is turned together with the reference;
    // turning the reference alone would show up here as a rotation error.
    const Pose3d estimated =
        scene.live->worldFromBody().inversed() * scene.reference->worldFromBody();
    EXPECT_LT(rotationAngleDeg(sceneRotation(estimated).transpose() * rotation),
              kRotationToleranceDeg);
}

} // namespace map_start_test

namespace map_start_test {

// Tracked mode needs three frames where matched mode needs two: one for the reference, one to set
// up the tracking buffer, and one to track into. The first two calls must return false.
TEST(TwoViewMapStart, TrackedCorrespondencesStartTheMapOnTheFrameAfterTheBuffer)
{
    const SparseConfig config = monocularConfig(kMapInitTracked);
    World world(config);
    const Eigen::Matrix3d rotation = turn(2.0, {0.0, 1.0, 0.2});
    const Eigen::Vector3d translation(-0.4, 0.03, 0.05);
    const StartScene scene = makeScene(boxPoints(400), scenePose(rotation, translation));
    const float width = float(map_start_test::kWidth), height = float(map_start_test::kHeight);
    // The grid is built from the live frame's final keypoints and covers the whole image, and this
    // must happen before that frame is offered for tracking.
    scene.live->featureGrid.build(19, 19, {0, 0}, {width, height},
                                  scene.live->detectedKeypoints.keypoints);
    world.liveFrameSlot = slotOf(scene.reference);
    EXPECT_FALSE(initializeMap(config, world));
    // The next frame makes the tracking buffer; the one after is tracked.
    world.liveFrameSlot = slotOf(map_start_test::makeFrame(5, 1.2, Pose3d::identity()));
    EXPECT_FALSE(initializeMap(config, world));
    // The buffer starts with one tracked keypoint per scene point, before any of them has been
    // moved.
    EXPECT_EQ(world.mapInit.trackedKeypoints.size(), scene.truth.size());
    world.liveFrameSlot = slotOf(scene.live);
    ASSERT_TRUE(initializeMap(config, world))
        << "correspondences " << world.mapInit.correspondences.size();
    EXPECT_GE(world.mapInit.correspondences.size(), size_t(config.minInitCorrespondences));
    const Pose3d estimated =
        scene.live->worldFromBody().inversed() * scene.reference->worldFromBody();
    EXPECT_LT(rotationAngleDeg(sceneRotation(estimated).transpose() * rotation),
              kRotationToleranceDeg);
    EXPECT_LT(angleBetween(sceneTranslation(estimated), translation), kDirectionToleranceDeg);
    // The tracked keypoints moved to their live matches.
    const bv::KeyPoint& moved = world.mapInit.trackedKeypoints[0];
    // Exact equality is intended: a tracked keypoint takes over the coordinates of a live
    // keypoint, so an averaged or predicted position would fail. The whole list is searched
    // because the matching index is not assumed.
    const auto& live = scene.live->detectedKeypoints.keypoints;
    EXPECT_TRUE(std::any_of(live.begin(), live.end(), [&moved](const bv::KeyPoint& k) {
        return k.x == moved.x && k.y == moved.y;
    }));
}

} // namespace map_start_test
