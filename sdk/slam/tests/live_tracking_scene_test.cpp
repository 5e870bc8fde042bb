// The tracking steps end to end on the synthetic sparse map: the plain steps match only a frame
// tracked against the map; for many live frames, each predicted 5 cm and 2 degrees off its true
// pose, the pose-solving steps' real searches and local-map refinement find the landmarks and the
// solve brings the pose back to the truth. The live keypoints sit exactly on their landmarks'
// projections, so the pose must come out exact.

#include "counting_operator_new.h"
#include "kvslam/SparseMapScene.h"
#include "local_map_fixture.h"

#include "slam/backend/LiveTrackingSteps.h"
#include "slam/tracker/TrackingQualityClassifier.h"
#include "slam/world/LiveFrameSlot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace live_tracking_scene_test {

using bv::slam::FeatureRef;
using bv::slam::Frame;

constexpr double kPi = 3.14159265358979323846;
constexpr int kFrames = 100;

double translationError(const Pose3d& a, const Pose3d& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double rotationErrorDegrees(const Pose3d& a, const Pose3d& b)
{
    double trace = 0.0;
    for (int i = 0; i < 9; ++i)
        trace += a.m[i] * b.m[i];
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0))) * 180.0 / kPi;
}

// Moves every true live keypoint onto its landmark's projection and rebuilds the grid.
void removeKeypointNoise(kvslam::SparseMapScene& scene)
{
    Frame& live = *scene.live;
    const KV::Intrinsics& k = live.primaryIntrinsics;
    for (size_t i = 0; i < scene.truth.size(); ++i) {
        if (!scene.truth[i].frame.isValid())
            continue;
        const bv::slam::Vector3 w = scene.worldPoint(scene.truth[i]);
        const BVVector3<double> x = live.inversePose * BVVector3<double>{w[0], w[1], w[2]};
        bv::KeyPoint& kp = live.detectedKeypoints.keypoints[i];
        kp.x = float(double(k.fx) * x.x / x.z + double(k.cx));
        kp.y = float(double(k.fy) * x.y / x.z + double(k.cy));
    }
    live.featureGrid.build(scene.config.gridCellWidth, scene.config.gridCellHeight, {0.f, 0.f},
                           {float(scene.options.width), float(scene.options.height)},
                           live.detectedKeypoints.keypoints);
}

TEST(LiveTrackingScene, OffPredictionsComeBackToTheTruth)
{
    double worstTranslation = 0.0, worstRotation = 0.0;
    for (int f = 0; f < kFrames; ++f) {
        kvslam::SparseMapOptions options;
        options.seed = uint32_t(100 + f);
        kvslam::SparseMapScene scene(options);
        removeKeypointNoise(scene);
        bv::slam::World& world = *scene.world;
        scene.setUpLiveTracking();
        const Pose3d truth = scene.live->pose;
        // 5 cm and 2 degrees off (a turn about the camera's y axis), alternately left and right.
        scene.live->setPose(truth * local_map::poseAt(0.03, 0.0, 0.04, f % 2 ? 2.0 : -2.0));

        bv::slam::trackAndSolveLiveFrame(scene.config, world);
        SCOPED_TRACE(f);
        ASSERT_FALSE(scene.live->pose.hasNaN());
        worstTranslation = std::max(worstTranslation, translationError(scene.live->pose, truth));
        worstRotation = std::max(worstRotation, rotationErrorDegrees(scene.live->pose, truth));
        EXPECT_GE(world.liveFrameSlot->matchesA.size(), scene.config.minTrackedPoints);
    }
    EXPECT_LT(worstTranslation, 1e-3);
    EXPECT_LT(worstRotation, 0.05);
}

// The plain matching steps search and refine only a frame tracked against the map: there they
// find the landmarks around the live pose, leave the pose as it was and store the point counts
// after the search and after the refinement; a frame tracked against its reference gets only the
// reprojection gate over the lists it holds.
TEST(LiveTrackingScene, ThePlainStepsMatchOnlyAFrameTrackedAgainstTheMap)
{
    for (const int32_t state : {bv::slam::kTrackAgainstMap, bv::slam::kTrackAgainstReference}) {
        SCOPED_TRACE(state);
        kvslam::SparseMapScene scene(kvslam::SparseMapOptions{});
        removeKeypointNoise(scene);
        bv::slam::World& world = *scene.world;
        scene.setUpLiveTracking();
        bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        slot.frameState = state;
        const Pose3d pose = scene.live->pose;

        bv::slam::trackLiveFrameAgainstMap(scene.config, world);
        EXPECT_EQ(std::memcmp(scene.live->pose.m, pose.m, sizeof(pose.m)), 0);
        if (state == bv::slam::kTrackAgainstMap) {
            EXPECT_GE(slot.matchesA.size(), scene.config.minTrackedPoints);
            size_t correct = 0;
            for (const bv::slam::FeatureMatch& m : slot.matchesA)
                correct += scene.truth.at(size_t(m.keypointIndex)) == m.feature;
            EXPECT_GE(double(correct), 0.95 * double(slot.matchesA.size()));
        } else {
            EXPECT_TRUE(slot.matchesA.empty());
        }
        // The count after the search, then the count after the refinement.
        EXPECT_LE(slot.countA, slot.countB);
        EXPECT_EQ(slot.countB, int32_t(slot.matchesA.size()));
    }
}

// The same frame tracked again and again, as a live stream reuses its World: once the scratch
// pools are warm (from the third frame: the second still gives the search's hashing index the
// room it needs to be rebuilt) a tracked frame with the optimiser's own passes makes no
// operator new call on the tracking thread, and every frame comes out as the first one did.
TEST(LiveTrackingScene, AWarmTrackedFrameAllocatesNothing)
{
    kvslam::SparseMapScene scene(kvslam::SparseMapOptions{});
    bv::slam::World& world = *scene.world;
    scene.setUpLiveTracking();
    scene.config.livePoseSolver() = 2;
    const Pose3d predicted = scene.live->pose * local_map::poseAt(0.03, 0.0, 0.04, 2.0);
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    Pose3d first;
    for (int frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(frame);
        slot.matchesA.clear();
        slot.matchesB.clear();
        slot.matchesC.clear();
        slot.matchesD.clear();
        scene.live->setPose(predicted);
        const size_t before = pooltest::operatorNewCallsOnThisThread();
        bv::slam::trackAndSolveLiveFrame(scene.config, world);
        const size_t calls = pooltest::operatorNewCallsOnThisThread() - before;
        ASSERT_FALSE(scene.live->pose.hasNaN());
        if (frame == 0)
            first = scene.live->pose;
        EXPECT_EQ(std::memcmp(scene.live->pose.m, first.m, sizeof(first.m)), 0);
        if (frame >= 2) {
            EXPECT_EQ(calls, 0u);
        }
    }
}

// A frame whose first search finds nothing to solve on (it searches around the previous frame's
// matches, and the World holds no previous frame), while the local-map refinement from a
// prediction a centimetre and half a degree off holds it on hundreds of inliers. The tracking
// quality reads the point inliers of the first solve, which a failed solve leaves below what
// tracking needs, so such a frame is not called high, whatever the local map found around an
// unchecked prediction.
TEST(LiveTrackingScene, AFrameOnlyTheLocalMapHoldsIsNotCalledHigh)
{
    kvslam::SparseMapScene scene(kvslam::SparseMapOptions{});
    removeKeypointNoise(scene);
    bv::slam::World& world = *scene.world;
    scene.setUpLiveTracking();
    scene.config.searchMode = 3; // around the previous frame's matches
    ASSERT_FALSE(world.previousFrameSlot);
    const Pose3d truth = scene.live->pose;
    scene.live->setPose(truth * local_map::poseAt(0.01, 0.0, 0.0, 0.5));
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;

    EXPECT_FALSE(bv::slam::searchAndSolveLivePose(scene.config, world));
    const int32_t firstCount = slot.countA;
    EXPECT_LT(firstCount, int32_t(scene.config.minTrackedPoints));
    EXPECT_TRUE(bv::slam::refineAndSolveLivePose(scene.config, world));
    ASSERT_FALSE(scene.live->pose.hasNaN());
    EXPECT_LT(translationError(scene.live->pose, truth), 1e-3);
    EXPECT_GE(slot.matchesA.size(), size_t(2 * scene.config.option1037));
    EXPECT_EQ(slot.countA, firstCount) << "the local map leaves the first solve's count as it was";

    bv::FrameTrackingResult result;
    result.summary.featureKinds = world.trackedFeatureKinds;
    result.summary.trackingStatus = 2;
    result.pointInliers = slot.countA;
    bv::TrackingQualityClassifier quality(scene.config);
    EXPECT_EQ(quality.classify(result, true), bv::TrackingQualityClassifier::kUnstable);
}

} // namespace live_tracking_scene_test
