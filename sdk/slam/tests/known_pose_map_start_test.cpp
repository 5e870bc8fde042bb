// The map start that replays a recorded start: which frames become the reference and the live
// frame of the recorded times, the recorded poses' scale given way to median depth 1, and the
// attempts that cannot start a map.

#include "map_start_fixture.h"

#include "slam/backend/KnownPoseInitialisation.h"
#include "slam/backend/MapInitialisation.h"
#include "slam/frontend/LiveFrameState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace known_pose_test {

using bv::SparseConfig;
using bv::slam::FeatureRef;
using bv::slam::LoadedMapInitFrames;
using bv::slam::PointFeature;
using bv::slam::Vector3;
using bv::slam::World;
using bv::slam::initializeMap;
using bv::slam::kMapInitLoadedRecord;
using bv::slam::kNaN;
using map_start_test::StartScene;
using map_start_test::makeScene;
using map_start_test::monocularConfig;
using map_start_test::sceneTranslation;
using map_start_test::scenePose;
using map_start_test::slotOf;
using map_start_test::turn;

// The scene's true poses recorded at its frames' times (1.0 s and 1.5 s) moved by the offsets;
// the frames themselves are left at the identity, as a tracker without a map would have them.
LoadedMapInitFrames recordOf(const StartScene& scene, double referenceOffset, double liveOffset)
{
    LoadedMapInitFrames loaded;
    loaded.refFrameTimestamp = 1.0 + referenceOffset;
    loaded.liveFrameTimestamp = 1.5 + liveOffset;
    loaded.refWorldFromColor = scene.reference->worldFromBody();
    loaded.liveWorldFromColor = scene.live->worldFromBody();
    scene.reference->setPose(Pose3d::identity());
    scene.live->setPose(Pose3d::identity());
    return loaded;
}

Eigen::Vector3d offsetOf(const StartScene& scene)
{
    return sceneTranslation(scene.live->worldFromBody()) -
           sceneTranslation(scene.reference->worldFromBody());
}

TEST(KnownPoseMapStart, RecordedTimesPickTheReferenceAndTheLiveFrame)
{
    struct Case {
        const char* name;
        double referenceOffset; // recorded time minus the reference frame's
        double liveOffset;      // recorded time minus the live frame's
        bool referenceTaken;
        bool started;
        // Frames tracked against their predecessor before the live frame: each becomes the
        // World's last keyframe, none is in the map.
        bool framesBetween = false;
    };
    const Case cases[] = {
        {"both times met", 0.0, 0.0, true, true},
        {"reference 0.0009 s off", 0.0009, 0.0, true, true},
        {"reference 0.0011 s off: no reference", -0.0011, 0.0, false, false},
        {"live frame 0.0009 s before the recorded time", 0.0, 0.0009, true, true},
        {"live frame 0.0011 s before the recorded time", 0.0, 0.0011, true, false},
        {"live frame after the recorded time", 0.0, -0.2, true, true},
        {"frames between replace the last keyframe", 0.0, 0.0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SparseConfig config = monocularConfig(kMapInitLoadedRecord);
        World world(config);
        const StartScene scene = makeScene(map_start_test::boxPoints(400),
                                           scenePose(turn(3.0, {0.1, 1.0, 0.0}), {-0.5, 0.05, 0.1}),
                                           scenePose(turn(10.0, {1.0, 0.0, 0.0}), {1.0, 0.0, 2.0}));
        world.mapInit.loadedFrames = recordOf(scene, c.referenceOffset, c.liveOffset);
        const LoadedMapInitFrames loaded = world.mapInit.loadedFrames;

        world.liveFrameSlot = slotOf(scene.reference);
        EXPECT_FALSE(initializeMap(config, world));
        EXPECT_EQ(world.lastKeyframeId.isValid(), c.referenceTaken);
        EXPECT_EQ(world.lastKeyframeId == scene.reference->frameId(), c.referenceTaken);
        if (c.framesBetween) {
            bv::slam::FrameId between = scene.live->frameId();
            between.w1 += 100;
            world.lastKeyframeId = between;
        }
        world.liveFrameSlot = slotOf(scene.live);
        EXPECT_EQ(initializeMap(config, world), c.started);
        if (!c.started) {
            EXPECT_EQ(scene.live->keyframeStatus, 0);
            EXPECT_TRUE(scene.reference->pointFeatures.empty());
            continue;
        }
        // The reference takes its recorded pose; the live frame the recorded baseline direction.
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(scene.reference->worldFromBody().m[k], loaded.refWorldFromColor.m[k],
                        1e-12);
        const Eigen::Vector3d recorded = sceneTranslation(loaded.liveWorldFromColor) -
                                         sceneTranslation(loaded.refWorldFromColor);
        EXPECT_GT(offsetOf(scene).normalized().dot(recorded.normalized()), std::cos(1e-3));
        EXPECT_NEAR(world.medianDepthInFrame(*scene.reference), 1.0, 1e-9);
        EXPECT_GE(scene.reference->pointFeatureCount, 250);
        EXPECT_EQ(scene.reference->keyframeStatus, 1);
        EXPECT_EQ(scene.live->keyframeStatus, 1);
        EXPECT_EQ(world.lastKeyframeId, scene.live->frameId());
        EXPECT_EQ(world.mapInit.frameId, scene.live->frameId());
        EXPECT_EQ(world.liveFrameSlot->matchesA.size(), size_t(scene.reference->pointFeatureCount));
        EXPECT_FALSE(world.mapInit.resetRequested);
        // Recorded as a two-view start records its frames: times and the poses before scaling.
        EXPECT_DOUBLE_EQ(world.mapInitRefTimestamp, 1.0);
        EXPECT_DOUBLE_EQ(world.mapInitLiveTimestamp, 1.5);
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(world.mapInitPoses[1].m[k], loaded.liveWorldFromColor.m[k], 1e-9);
    }
}

TEST(KnownPoseMapStart, TheRecordedScaleGivesWayToMedianDepthOne)
{
    // The recorded poses are 2 m apart over a wall at 4 m: after the start the live frame is
    // 0.5 units from the reference, in the recorded direction.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> x(0.0, 2.0), y(-1.5, 1.5);
    std::vector<Eigen::Vector3d> wall;
    for (int i = 0; i < 400; ++i)
        wall.emplace_back(x(random), y(random), 4.0);
    const SparseConfig config = monocularConfig(kMapInitLoadedRecord);
    World world(config);
    const StartScene scene =
        makeScene(wall, scenePose(Eigen::Matrix3d::Identity(), {-2.0, 0.0, 0.0}));
    ASSERT_GT(scene.truth.size(), size_t(200));
    world.mapInit.loadedFrames = recordOf(scene, 0.0, 0.0);
    world.liveFrameSlot = slotOf(scene.reference);
    EXPECT_FALSE(initializeMap(config, world));
    world.liveFrameSlot = slotOf(scene.live);
    ASSERT_TRUE(initializeMap(config, world));
    EXPECT_NEAR(offsetOf(scene).norm(), 0.5, 1e-6);
    EXPECT_NEAR(offsetOf(scene).normalized().x(), 1.0, 1e-9);
    for (const PointFeature& point : scene.reference->pointFeatures) {
        const Vector3& p = point.position();
        EXPECT_NEAR(p[2], 1.0, 1e-6);
    }
}

TEST(KnownPoseMapStart, NothingTriangulableFailsWithAFinitePose)
{
    // Recorded poses without a baseline: no match triangulates, so there is no median depth.
    const SparseConfig config = monocularConfig(kMapInitLoadedRecord);
    World world(config);
    const StartScene scene = makeScene(map_start_test::boxPoints(400),
                                       scenePose(turn(2.0, {0.0, 1.0, 0.0}), {-0.4, 0.0, 0.1}));
    LoadedMapInitFrames loaded = recordOf(scene, 0.0, 0.0);
    loaded.liveWorldFromColor = loaded.refWorldFromColor;
    world.mapInit.loadedFrames = loaded;
    world.liveFrameSlot = slotOf(scene.reference);
    EXPECT_FALSE(initializeMap(config, world));
    world.liveFrameSlot = slotOf(scene.live);
    EXPECT_FALSE(initializeMap(config, world));
    EXPECT_TRUE(world.mapInit.resetRequested);
    EXPECT_EQ(world.mapInit.record.counts.failureCount, 1);
    EXPECT_FALSE(scene.live->worldFromBody().hasNaN());
    EXPECT_EQ(scene.live->keyframeStatus, 0);
    EXPECT_EQ(scene.reference->keyframeStatus, 0);
    EXPECT_EQ(world.mapInit.frameId, bv::slam::FrameId());
    EXPECT_TRUE(std::isnan(world.mapInitLiveTimestamp));
}

// The per-frame probe around the start: a start hands both frames on to tracking (the
// reference Initial, the live frame Tracking, named as the map's first frame) so the next frame
// is tracked instead of starting the map again; a replay still waiting for its live frame is no
// failure, while one that found nothing to triangulate marks the probe done so the reference is
// dropped.
TEST(KnownPoseMapStart, TheProbeHandsAStartedMapOnToTracking)
{
    struct Case {
        const char* name;
        bool baseline;
    };
    for (const Case& c : {Case{"a start", true}, Case{"nothing triangulable", false}}) {
        SCOPED_TRACE(c.name);
        SparseConfig config = monocularConfig(kMapInitLoadedRecord);
        config.cameraSetup() = 1;
        config.autoSetupOverride = 2;
        World world(config);
        const StartScene scene = makeScene(map_start_test::boxPoints(400),
                                           scenePose(turn(3.0, {0.1, 1.0, 0.0}), {-0.5, 0.05, 0.1}));
        LoadedMapInitFrames loaded = recordOf(scene, 0.0, 0.0);
        if (!c.baseline)
            loaded.liveWorldFromColor = loaded.refWorldFromColor;
        world.mapInit.loadedFrames = loaded;
        bool prepared = true;
        world.liveFrameSlot = slotOf(scene.reference);
        bv::slam::initialiseLiveFrameState(config, &world, prepared);
        EXPECT_FALSE(prepared);
        EXPECT_FALSE(world.maintenanceDone) << "the replay waits for its live frame";
        EXPECT_EQ(scene.reference->trackingStatus, 0);

        world.liveFrameSlot = slotOf(scene.live);
        bv::slam::initialiseLiveFrameState(config, &world, prepared);
        EXPECT_EQ(prepared, c.baseline);
        EXPECT_EQ(world.maintenanceDone, !c.baseline);
        if (!c.baseline) {
            EXPECT_EQ(scene.live->trackingStatus, 0);
            EXPECT_FALSE(world.maintenanceFrameId.isValid());
            continue;
        }
        EXPECT_EQ(scene.reference->trackingStatus, 1);
        EXPECT_EQ(scene.live->trackingStatus, 2);
        EXPECT_EQ(world.maintenanceFrameId, scene.live->frameId());
        ASSERT_TRUE(world.mapMaintenanceStatus);
        EXPECT_DOUBLE_EQ(world.mapMaintenanceStatus->referenceTimestamp, 1.0);
        EXPECT_DOUBLE_EQ(world.mapMaintenanceStatus->liveTimestamp, 1.5);
    }
}

TEST(KnownPoseMapStart, AnUnusableRecordStartsFromTwoViews)
{
    // A NaN pose, or a live time not after the reference time: the matched two-view start runs.
    struct Case {
        const char* name;
        double liveOffset;
        bool nanPose;
    };
    const Case cases[] = {{"NaN pose", 0.0, true}, {"live at the reference time", -0.5, false},
                          {"live before the reference", -0.7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SparseConfig config = monocularConfig(kMapInitLoadedRecord);
        World world(config);
        const StartScene scene = makeScene(map_start_test::boxPoints(400),
                                           scenePose(turn(2.0, {0.0, 1.0, 0.0}), {-0.4, 0.0, 0.1}));
        LoadedMapInitFrames loaded = recordOf(scene, 0.0, c.liveOffset);
        // Poses the two-view start would not find: the replay must not use them.
        loaded.liveWorldFromColor = scenePose(Eigen::Matrix3d::Identity(), {5.0, 0.0, 0.0});
        if (c.nanPose)
            loaded.refWorldFromColor.m[3] = kNaN;
        world.mapInit.loadedFrames = loaded;
        world.liveFrameSlot = slotOf(scene.reference);
        EXPECT_FALSE(initializeMap(config, world));
        world.liveFrameSlot = slotOf(scene.live);
        ASSERT_TRUE(initializeMap(config, world));
        const Eigen::Vector3d estimated = offsetOf(scene);
        const Eigen::Vector3d truth = -map_start_test::sceneRotation(scene.liveFromReference)
                                           .transpose() *
                                       sceneTranslation(scene.liveFromReference);
        EXPECT_GT(estimated.normalized().dot(truth.normalized()), std::cos(M_PI / 180.0));
    }
}

} // namespace known_pose_test
