// Tracking a multi-camera live frame camera by camera: which camera is the anchor, which are
// tried after it and in what order, which camera's pose the frame takes, when a camera counts as
// tracked, and what happens to a frame tracked against its reference. The per-camera search and
// solve are scripted here (each scripted camera either finds its pose with enough matches or
// nothing), so that the order of the steps shows.

#include "slam/backend/CameraByCameraTracking.h"

#include "frames/images/CameraImage.h"
#include "kvslam/SparseMapScene.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace camera_by_camera_test {

using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;

constexpr int32_t kTracked = FrameImageData::kReferenceRole;
constexpr int32_t kUntracked = FrameImageData::kDefaultRole;

Pose3d translated(double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// `count` point matches of distinct landmarks seen by `camera`, the first `provisional` of them
// flagged as provisional.
std::vector<FeatureMatch> pointMatches(int32_t camera, size_t count, size_t provisional = 0)
{
    std::vector<FeatureMatch> out;
    for (size_t i = 0; i < count; ++i) {
        FeatureMatch m;
        m.frameId = FrameId{1, 10};
        m.feature.frame = FrameId{1, 2};
        m.feature.camera = camera;
        m.feature.slot = int64_t(1000 * camera + int32_t(i));
        m.cameraIndex = camera;
        m.keypointIndex = int32_t(i);
        m.provisional = i < provisional ? 1 : 0;
        out.push_back(m);
    }
    return out;
}

std::shared_ptr<Frame> rigFrame(const FrameId& id, const std::vector<int32_t>& roles)
{
    auto frame = std::make_shared<Frame>();
    frame->id = id;
    for (size_t i = 0; i < roles.size(); ++i) {
        FrameImageData record;
        record.cameraIndex = int32_t(i);
        record.cameraRole = roles[i];
        record.frameId = id;
        record.primaryImage = std::make_shared<CameraImage>();
        record.bodyFromCamera = translated(0.1 * double(i), 0, 0);
        frame->cameras.push_back(std::move(record));
    }
    for (FrameImageData& record : frame->cameras)
        record.owner = frame.get();
    frame->setPose(translated(0, 0, 0));
    return frame;
}

struct Call {
    int32_t camera;
    bool previousTracked;
    bool operator==(const Call& o) const { return camera == o.camera && previousTracked == o.previousTracked; }
};

class CameraByCameraTracking : public ::testing::Test
{
protected:
    CameraByCameraTracking() : world(config) {}

    // A previous frame with these roles and a live frame of `cameras` records (all untracked).
    void setUpFrames(const std::vector<int32_t>& previousRoles, size_t cameras)
    {
        if (!previousRoles.empty()) {
            world.previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
            world.previousFrameSlot->frame = rigFrame({1, 9}, previousRoles);
        }
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
        world.liveFrameSlot->frame = rigFrame({1, 10}, std::vector<int32_t>(cameras, kUntracked));
    }

    // The scripted per-camera step: a camera in `visible` finds the pose poseOf(camera) with 30
    // point matches; any other camera finds nothing and loses its pose.
    bv::slam::CameraTrackStep script()
    {
        return [this](const bv::SparseConfig&, bv::slam::World& w, int32_t camera, bool previousTracked) {
            calls.push_back({camera, previousTracked});
            FrameImageData& record = w.liveFrameSlot->frame->cameras.at(size_t(camera));
            if (visible.count(camera)) {
                record.cameraPose = poseOf(camera);
                record.inverseCameraPose = record.cameraPose.inversed();
                record.matchListA = pointMatches(camera, 30);
            } else {
                record.cameraPose = Pose3d();
                record.matchListA.clear();
            }
        };
    }

    static Pose3d poseOf(int32_t camera) { return translated(1.0 + camera, 2.0, 3.0); }

    void run() { bv::slam::trackAndSolveLiveCameras(config, world, {}, script()); }

    Frame& live() { return *world.liveFrameSlot->frame; }

    bv::SparseConfig config;
    bv::slam::World world;
    std::set<int32_t> visible;
    std::vector<Call> calls;
};

TEST_F(CameraByCameraTracking, AnchorFallbacksAndTheFramePose)
{
    struct Case {
        const char* name;
        std::vector<int32_t> previousRoles;
        size_t liveCameras;
        std::set<int32_t> visible;
        bool anchorOnly;
        std::vector<Call> expectedCalls;
        int32_t poseCamera; // -1: no camera tracked, the pose is NaN
    };
    const std::vector<Case> cases = {
        {"camera 0 lost before: camera 1 anchors, searched from the previous frame",
         {kUntracked, kTracked}, 2, {1}, false, {{1, true}}, 1},
        {"nothing tracked before: the anchor is camera 0, the rest follow in index order",
         {kUntracked, kUntracked, kUntracked}, 3, {2}, false, {{0, false}, {1, false}, {2, false}}, 2},
        {"a tracked fallback ends the loop", {}, 4, {1, 3}, false, {{0, false}, {1, false}}, 1},
        {"the previous frame's tracking state of each fallback is passed on",
         {kTracked, kUntracked, kTracked}, 3, {2}, false, {{0, true}, {1, false}, {2, true}}, 2},
        {"anchor only: no fallback", {}, 3, {2}, true, {{0, false}}, -1},
        {"no camera tracked", {}, 2, {}, false, {{0, false}, {1, false}}, -1},
        {"an anchor the live frame lacks is skipped", {kUntracked, kUntracked, kTracked}, 2, {1}, false,
         {{0, false}, {1, false}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        world.previousFrameSlot.reset();
        setUpFrames(c.previousRoles, c.liveCameras);
        visible = c.visible;
        config.anchorCameraOnly = c.anchorOnly;
        run();
        EXPECT_EQ(calls, c.expectedCalls);
        if (c.poseCamera < 0) {
            EXPECT_TRUE(live().pose.hasNaN());
            EXPECT_TRUE(world.liveFrameSlot->matchesA.empty());
            continue;
        }
        const Pose3d expected = poseOf(c.poseCamera) * live().cameras[size_t(c.poseCamera)].bodyFromCamera.inversed();
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(live().pose.m[i], expected.m[i], 1e-12);
        for (size_t k = 0; k < live().cameras.size(); ++k)
            EXPECT_EQ(live().cameras[k].isPoseTracked(), k == size_t(c.poseCamera)) << k;
        // The tracked camera's matches reach the live slot.
        EXPECT_EQ(world.liveFrameSlot->matchesA.size(), 30u);
    }
}

TEST_F(CameraByCameraTracking, TwoTrackedCamerasGiveTheHigherIndexsPose)
{
    setUpFrames({}, 3);
    visible = {0};
    // Camera 2 was tracked by an earlier step of this frame.
    FrameImageData& earlier = live().cameras[2];
    earlier.cameraRole = kTracked;
    earlier.cameraPose = poseOf(2);
    earlier.matchListA = pointMatches(2, 20);
    run();
    ASSERT_EQ(calls.size(), 1u);
    const Pose3d expected = poseOf(2) * earlier.bodyFromCamera.inversed();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(live().pose.m[i], expected.m[i], 1e-12);
    EXPECT_EQ(world.liveFrameSlot->matchesA.size(), 50u);
}

TEST_F(CameraByCameraTracking, PreferCameraZeroSwitchesBackAfterFiftyObservations)
{
    config.preferCameraZero = true;
    for (const uint64_t observations : {49u, 50u}) {
        SCOPED_TRACE(observations);
        bv::slam::World w(config);
        const FrameId keyframeId{1, 5};
        w.map.insert(rigFrame(keyframeId, {kTracked, kUntracked}));
        for (uint64_t i = 0; i < observations; ++i) {
            bv::slam::FeatureRef landmark;
            landmark.frame = FrameId{1, 1};
            landmark.camera = 0;
            landmark.slot = int64_t(i);
            w.observationIndex.addPointObservation(
                FeatureMatch::make(keyframeId, uint64_t(0) | (i << 32), landmark, 0, 0, 0));
        }
        w.anchorSwitchKeyframeId = keyframeId;
        w.previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        w.previousFrameSlot->frame = rigFrame({1, 9}, {kUntracked, kTracked});
        bool previousTracked = false;
        int32_t second = -1;
        const int32_t anchor = bv::slam::chooseAnchorCamera(config, w, previousTracked, second);
        if (observations == 49u) {
            EXPECT_EQ(anchor, 1);
            EXPECT_TRUE(previousTracked);
            EXPECT_EQ(second, -1);
            EXPECT_TRUE(w.anchorSwitchKeyframeId.isValid());
        } else {
            EXPECT_EQ(anchor, 0);
            EXPECT_FALSE(previousTracked); // camera 0 was not tracked in the previous frame
            EXPECT_EQ(second, 1);
            EXPECT_FALSE(w.anchorSwitchKeyframeId.isValid());
        }
    }

    // A switch keyframe without camera records is a broken invariant.
    bv::slam::World w(config);
    auto bare = std::make_shared<Frame>();
    bare->id = FrameId{1, 6};
    w.map.insert(bare);
    w.anchorSwitchKeyframeId = bare->id;
    w.previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    w.previousFrameSlot->frame = rigFrame({1, 9}, {kUntracked, kTracked});
    bool previousTracked = false;
    int32_t second = -1;
    EXPECT_THROW(bv::slam::chooseAnchorCamera(config, w, previousTracked, second), std::out_of_range);
}

TEST_F(CameraByCameraTracking, ACameraNeedsEnoughFirmMatchesAndAPose)
{
    struct Case {
        size_t matches, provisional;
        bool nanPose;
        bool tracked;
    };
    const std::vector<Case> cases = {
        {20, 16, false, false}, // only 4 not provisional
        {20, 15, false, true},  // 5 firm matches are enough
        {15, 0, false, false},  // below minTrackedPoints
        {16, 0, false, true},
        {30, 0, true, false},
    };
    for (const Case& c : cases) {
        FrameImageData record;
        record.cameraPose = c.nanPose ? Pose3d() : translated(1, 2, 3);
        record.matchListA = pointMatches(0, c.matches, c.provisional);
        EXPECT_EQ(record.updatePoseUnset(config), c.tracked) << c.matches << " " << c.provisional;
        EXPECT_EQ(record.cameraRole, c.tracked ? kTracked : kUntracked);
    }
}

TEST_F(CameraByCameraTracking, ReferenceTrackingFailureTurnsToTheMapOnlyWhileMapping)
{
    // The anchor was tracked before; against the reference it finds no pose (the map is empty).
    for (const bool mapping : {false, true}) {
        SCOPED_TRACE(mapping);
        calls.clear();
        setUpFrames({kTracked, kUntracked}, 2);
        world.liveFrameSlot->frameState = bv::slam::kTrackAgainstReference;
        world.mappingEnabled = mapping;
        FrameImageData& anchor = live().cameras[0];
        anchor.detectedKeypoints.keypoints.resize(3);
        anchor.matchListA = pointMatches(0, 3);
        anchor.cameraPose = translated(5, 5, 5);
        visible = {0};
        run();
        EXPECT_EQ(world.liveFrameSlot->referenceTrackingFailed, 1);
        EXPECT_TRUE(live().cameras[0].detectedKeypoints.keypoints.empty()); // prepared again next
        if (!mapping) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(world.liveFrameSlot->frameState, bv::slam::kTrackAgainstReference);
            // The saved pose is back, the lists are empty.
            EXPECT_EQ(live().cameras[0].cameraPose.m[9], 5.0);
            EXPECT_TRUE(live().cameras[0].matchListA.empty());
        } else {
            EXPECT_EQ(calls, (std::vector<Call>{{0, true}}));
            EXPECT_EQ(world.liveFrameSlot->frameState, bv::slam::kTrackAgainstMap);
            EXPECT_TRUE(live().cameras[0].isPoseTracked());
        }
    }
}

TEST_F(CameraByCameraTracking, ThePlainFamilyTracksOnlyTheAnchorAndKeepsTheFramePose)
{
    // Camera 1 was tracked before: it is searched and refined (nothing to find in an empty map),
    // and its role follows its pose; camera 0 is left alone, as is the frame's pose.
    for (const bool lostPose : {false, true}) {
        SCOPED_TRACE(lostPose);
        setUpFrames({kUntracked, kTracked}, 2);
        if (lostPose) {
            live().cameras[1].cameraPose = Pose3d();
            live().cameras[1].inverseCameraPose = Pose3d();
        }
        const Pose3d before = live().pose;
        world.liveFrameSlot->matchesA = pointMatches(5, 3); // replaced by the merge
        bv::slam::trackLiveCamerasAgainstMap(config, world);
        EXPECT_EQ(live().cameras[1].cameraRole, lostPose ? kUntracked : kTracked);
        EXPECT_EQ(live().cameras[0].cameraRole, kUntracked);
        EXPECT_EQ(live().pose.m[9], before.m[9]);
        EXPECT_TRUE(world.liveFrameSlot->matchesA.empty());
    }
}

TEST(CameraByCameraTrackingScene, AFailingAnchorFallsBackToACameraThatSeesTheMap)
{
    // The synthetic map's live view is camera 0 of a two-camera live frame; camera 1 (tracked in
    // the previous frame, so the anchor) sees nothing. The real searches and solves run.
    kvslam::SparseMapScene scene;
    bv::slam::World& world = *scene.world;
    world.trackedFeatureKinds = 1;
    scene.config.referenceSearchMode = 1; // match the reference keyframe's landmarks by descriptor
    Frame& live = *scene.live;
    const Pose3d truth = live.pose;
    for (int32_t i = 0; i < 2; ++i) {
        FrameImageData record;
        record.cameraIndex = i;
        record.cameraKind = live.cameraKind;
        record.frameId = live.id;
        record.primaryIntrinsics = live.primaryIntrinsics;
        record.primaryMetadata.intrinsics = live.primaryIntrinsics;
        record.bodyFromCamera = Pose3d::identity();
        if (i == 0) {
            record.primaryImage = std::make_shared<CameraImage>();
            record.detectedKeypoints = live.detectedKeypoints;
            record.griddedKeypoints = live.detectedKeypoints;
            record.featureGrid = live.featureGrid;
        }
        live.cameras.push_back(record);
    }
    for (FrameImageData& record : live.cameras)
        record.owner = &live;
    live.setPose(truth * translated(0.02, -0.01, 0.03));
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.liveFrameSlot->frame = scene.live;
    world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
    world.previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.previousFrameSlot->frame = rigFrame({1, 99}, {kUntracked, kTracked});
    world.referenceKeyframeId = scene.keyframeIds.front();

    bv::slam::trackAndSolveLiveCameras(scene.config, world);
    EXPECT_FALSE(live.cameras[1].isPoseTracked());
    ASSERT_TRUE(live.cameras[0].isPoseTracked());
    double error = 0;
    for (int i = 9; i < 12; ++i)
        error += (live.pose.m[i] - truth.m[i]) * (live.pose.m[i] - truth.m[i]);
    EXPECT_LT(std::sqrt(error), 0.005);
    EXPECT_GE(world.liveFrameSlot->matchesA.size(), scene.config.minTrackedPoints);
    // The search borrowed the World's reference keyframe and gave it back.
    EXPECT_EQ(world.referenceKeyframeId, scene.keyframeIds.front());
}

} // namespace camera_by_camera_test
