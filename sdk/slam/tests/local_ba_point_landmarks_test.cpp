// The point landmark component of the local bundle adjustment: what it gathers from the World,
// the residuals it builds, how rounds classify them and what the write-back does to the World.

#include "local_ba_fixture.h"
#include "local_ba_point_scene.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/PosePointCosts.h"
#include "slam/world/LiveFrameSlot.h"

#include <gtest/gtest.h>

#include <ceres/problem.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::LocalBaPointComponent;
using bv::slam::LocalBaPoseComponent;
using bv::slam::PointBaLandmark;
using bv::slam::PointObservation;
using localba::frameId;

using localba::kFocal;
using PointScene = localba::PointScene<LocalBaPointComponent>;

// A point ahead of the arc's first keyframes.
const bv::slam::Vector3 kAhead = {0.2, -0.1, 5.0};

// Builds a body-from-camera pose turned by angle (radians) about the y axis and shifted by x along
// the x axis. Starting from the identity matters: the entries not assigned here, such as r(1, 1)
// and the other translation components, keep its values. m[9] is the first translation component,
// stored behind the nine rotation entries.
Pose3d rotatedAboutY(double angle, double x)
{
    Pose3d pose = Pose3d::identity();
    pose.r(0, 0) = std::cos(angle);
    pose.r(0, 2) = std::sin(angle);
    pose.r(2, 0) = -std::sin(angle);
    pose.r(2, 2) = std::cos(angle);
    pose.m[9] = x;
    return pose;
}

TEST(LocalBaPointGathering, CamerasOfFramesAndImages)
{
    struct Case {
        const char* name;
        bool withImage;
        double angle;  // of the image's pose in the body
        double offset; // its translation along x
        bool expectExtrinsic;
    };
    // The second row is deliberately not an exact identity: with a turn and a shift of 1e-9 each
    // it passes only if the extrinsic is left out by tolerance. The third row, 0.1 rad and 0.05,
    // is far above that tolerance and has to keep its extrinsic.
    const Case cases[] = {
        {"frame without image records", false, 0.0, 0.0, false},
        {"image at the identity within 1e-7", true, 1e-9, 1e-9, false},
        {"rotated image", true, 0.1, 0.05, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointScene scene(1);
        if (c.withImage) {
            // The resize comes before the reference into cameras is taken, because resizing a
            // vector can move its elements.
            scene.frame(0).cameras.resize(1);
            bv::slam::FrameImageData& image = scene.frame(0).cameras[0];
            image.bodyFromCamera = rotatedAboutY(c.angle, c.offset);
            // The two focal lengths differ from each other, so swapping fx and fy on the way into
            // the gathered intrinsics would fail the checks below.
            image.primaryIntrinsics.fx = 400.0f;
            image.primaryIntrinsics.fy = 410.0f;
            image.primaryIntrinsics.cx = 300.0f;
            image.primaryIntrinsics.cy = 200.0f;
            // Three keypoints here against two in the frame's own set: the size alone tells which
            // set the gathered camera points to.
            image.detectedKeypoints.keypoints.resize(3);
        } else {
            scene.frame(0).detectedKeypoints.keypoints.resize(2);
        }
        scene.node(0, true);
        scene.gather();
        const auto& cameras = scene.points->frames().at(scene.id(0)).cameras;
        ASSERT_EQ(cameras.size(), 1u);
        const bv::slam::PointBaCamera& camera = cameras[0];
        EXPECT_EQ(camera.hasExtrinsic(), c.expectExtrinsic);
        EXPECT_FLOAT_EQ(camera.intrinsics[0], c.withImage ? 400.0f : kFocal);
        EXPECT_FLOAT_EQ(camera.intrinsics[1], c.withImage ? 410.0f : kFocal);
        ASSERT_TRUE(camera.keypoints);
        EXPECT_EQ(camera.keypoints->size(), c.withImage ? 3u : 2u);
        if (!c.expectExtrinsic) {
            // A missing extrinsic is marked by NaN in the rotation, not by an identity quaternion,
            // so there are no numbers left to compare for these rows.
            EXPECT_TRUE(std::isnan(camera.rotation[3]));
            continue;
        }
        // The inverse of a turn about +Y: the turn back, and the translation −Rᵀ·t.
        EXPECT_NEAR(camera.rotation[1], -std::sin(c.angle / 2), 1e-6);
        // The quaternion is stored with w last, so index 1 is the y part and index 3 the scalar.
        // For 0.1 rad that gives about -0.04998 and 0.99875, half the angle and with the sign of
        // the inverse turn.
        EXPECT_NEAR(camera.rotation[3], std::cos(c.angle / 2), 1e-6);
        // With t = (0.05, 0, 0), the inverse translation is (-cos(0.1) * 0.05, 0, -sin(0.1) *
        // 0.05), about (-0.04975, 0, -0.00499). The z part appears only because the shift is
        // turned back as well.
        EXPECT_NEAR(camera.translation[0], -std::cos(c.angle) * c.offset, 1e-6);
        EXPECT_NEAR(camera.translation[2], -std::sin(c.angle) * c.offset, 1e-6);
    }
}

// A landmark is found by the slot of its feature, so the gathered list must keep the host's slot
// numbering even where a slot has been freed.
TEST(LocalBaPointGathering, LandmarksKeepTheirSlotIndexAndWorldPosition)
{
    PointScene scene(2);
    // The host is frame 1 and not frame 0, which sits at the origin: there body and world
    // coordinates would coincide and the position checks below would prove nothing about the
    // conversion.
    const FeatureRef first = scene.addPoint(1, {0.1, 0.2, 4.0});
    const FeatureRef middle = scene.addPoint(1, {0.0, 0.0, 5.0});
    const FeatureRef last = scene.addPoint(1, {-0.3, 0.1, 6.0});
    // Removing the middle feature, not the last, leaves a hole with a live slot behind it. If
    // gathering skipped the hole, the last point would slide from index 2 to index 1.
    scene.frame(1).removePointFeature(middle);
    scene.node(1, false);
    scene.gather();
    const auto& landmarks = scene.points->frames().at(scene.id(1)).landmarks;
    ASSERT_EQ(landmarks.size(), 3u);
    EXPECT_EQ(landmarks[0].ref, first);
    // The freed slot still takes an entry, recognisable by its invalid reference and NaN position.
    // Code that walks the landmarks has to expect such entries.
    EXPECT_FALSE(landmarks[1].ref.frame.isValid());
    EXPECT_TRUE(std::isnan(landmarks[1].position[0]));
    EXPECT_EQ(landmarks[2].ref, last);
    // hostFree follows the free flag given to the host's node, which was false above.
    EXPECT_FALSE(landmarks[2].hostFree);
    // addPointFeature stored the body coordinates; the landmark holds the world point again.
    EXPECT_NEAR(landmarks[0].position[0], 0.1, 1e-9);
    EXPECT_NEAR(landmarks[0].position[2], 4.0, 1e-9);
    EXPECT_NEAR(landmarks[2].position[1], 0.1, 1e-9);
}

TEST(LocalBaPointGathering, HoldingFixedHostPointsFollowsTheConfiguration)
{
    struct Case {
        int32_t fixAllPoses;
        bool fixLandmarks;
        bool expected;
    };
    // The last row fixes the precedence: once all poses are fixed by configuration, asking for
    // fixed landmarks no longer holds the points of fixed hosts.
    for (const Case& c : {Case{0, false, false}, Case{0, true, true}, Case{1, true, false}}) {
        bv::SparseConfig config;
        config.localBaFixAllPoses = c.fixAllPoses;
        config.localBaFixLandmarks = c.fixLandmarks;
        PointScene scene(1, config);
        // The host's node is free in each row, so the expected value can come only from the
        // configuration and not from the state of the node.
        scene.node(0, true);
        scene.gather();
        EXPECT_EQ(scene.points->holdsFixedHostPoints(), c.expected)
            << c.fixAllPoses << " " << c.fixLandmarks;
    }
}

TEST(LocalBaPointGathering, RunMarkerOncePerLocalWindowRun)
{
    bv::SparseConfig config;
    // The flag has to be in the configuration before the scene is built from it.
    config.enabledFlags.push_back(bv::slam::kLocalBaRunMarkerFlag);
    PointScene scene(1, config);
    scene.node(0, true);
    scene.gather(bv::slam::kLocalBaLocalWindow);
    scene.gather(bv::slam::kLocalBaLocalWindow);
    scene.gather(bv::slam::kLocalBaGlobal);
    const auto& series = scene.world().metrics.doubleSeries(bv::slam::kLocalBaRunMarkerFlag);
    // Three gatherings leave two entries: each local-window run appends one -1.0, and the global
    // run appends none. Comparing the whole series also catches a marker written twice within one
    // run.
    EXPECT_EQ(series, std::vector<double>({-1.0, -1.0}));
}

// A follow-up run needs the positions of points whose host has no pose node. Such a host is added
// with its landmarks alone, so its points can be refined against the run's frames without the host
// itself counting as a view.
TEST(LocalBaPointGathering, FollowUpRunsBringOutsideHostsWithoutObservationsOfFixedFrames)
{
    PointScene scene(3);
    const FeatureRef ref = scene.addPoint(0, kAhead);
    scene.observe(0, ref);
    scene.observe(1, ref);
    scene.observe(2, ref);
    // Frame 0 gets no node although it hosts the point and observes it; that makes it the outside
    // host.
    scene.node(1, true);
    scene.node(2, false);
    scene.gather(bv::slam::kLocalBaFollowUp);
    const auto& frames = scene.points->frames();
    EXPECT_EQ(frames.at(scene.id(1)).observations.size(), 1u);
    // The fixed frame did observe the point, but in a follow-up run its observations are not
    // gathered. Its camera entry is still there, as the next check shows.
    EXPECT_TRUE(frames.at(scene.id(2)).observations.empty());
    EXPECT_EQ(frames.at(scene.id(2)).cameras.size(), 1u);
    ASSERT_TRUE(frames.count(scene.id(0)));
    const auto& host = frames.at(scene.id(0));
    EXPECT_TRUE(host.cameras.empty());
    EXPECT_TRUE(host.observations.empty());
    ASSERT_EQ(host.landmarks.size(), 1u);
    EXPECT_EQ(host.landmarks[0].ref, ref);
    EXPECT_FALSE(host.landmarks[0].hostFree);

    // A local-window run leaves the outside host out.
    scene.gather(bv::slam::kLocalBaLocalWindow);
    // The same component is gathered again, so this also shows that the host entry of the previous
    // gathering does not linger.
    EXPECT_FALSE(scene.points->frames().count(scene.id(0)));
}

// A live frame has its matches in two lists of the slot instead of the observation index.
// Gathering joins both lists and erases the dropped matches from the slot itself.
TEST(LocalBaPointGathering, DroppedObservationsOfSlotFramesLeaveTheSlotForGood)
{
    PointScene scene(2);
    const FeatureRef ref = scene.addPoint(0, kAhead);
    auto live = std::make_shared<bv::slam::Frame>();
    live->id = frameId(localba::WindowWorld::kSession, 50);
    live->setPose(localba::arcPose(1));
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = live;
    PointObservation kept, dropped, second;
    // All three matches share one frame and one feature, so the provisional mark set below is the
    // only thing that sets the dropped one apart. The kept and the second match are equal, yet
    // both are expected among the gathered observations: the lists are joined without merging
    // duplicates.
    kept.frameId = dropped.frameId = second.frameId = live->id;
    kept.feature = dropped.feature = second.feature = ref;
    dropped.provisional = 1;
    // The dropped match stands last in one list and first in the other, so the erasing has to work
    // at both positions.
    slot->matchesA = {kept, dropped};
    slot->matchesB = {dropped, second};
    scene.world().liveFrameSlot = slot;
    ASSERT_TRUE(scene.poses->addNode(live->id, true, scene.config, scene.world(), true));

    // The second pass meets a slot that is already thinned out. The same counts, one match per
    // list and two observations in all, show that nothing more is erased and that observations do
    // not pile up from run to run.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        scene.gather();
        EXPECT_EQ(slot->matchesA.size(), 1u);
        EXPECT_EQ(slot->matchesB.size(), 1u);
        EXPECT_EQ(scene.points->frames().at(live->id).observations.size(), 2u);
    }
}

// A point yields residuals only with at least two views, one of them from a free frame. When it
// qualifies, its fixed views get residuals too, since they anchor the point.
TEST(LocalBaPointResiduals, ViewsOfFreeAndFixedFrames)
{
    struct Case {
        const char* name;
        std::vector<bool> observersFree;
        int32_t fixAllPoses;
        size_t expected;
    };
    // The last row repeats the fixed-only observers with all poses fixed by configuration. There
    // the fixed frames count as free for this rule, so the points can still be refined and both
    // views are kept.
    const Case cases[] = {
        {"two free views", {true, true}, 0, 2},
        {"a free and a fixed view", {true, false}, 0, 2},
        {"fixed views only", {false, false}, 0, 0},
        {"a single free view", {true}, 0, 0},
        {"fixed views counted free", {false, false}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::SparseConfig config;
        config.localBaFixAllPoses = c.fixAllPoses;
        PointScene scene(3, config);
        const FeatureRef ref = scene.addPoint(0, kAhead);
        // The host has a node but never observes its point. Hosting is not a view, which is why
        // the single free observer in frame 1 yields no residuals.
        scene.node(0, false);
        for (size_t i = 0; i < c.observersFree.size(); ++i) {
            scene.node(int(i) + 1, c.observersFree[i]);
            scene.observe(int(i) + 1, ref);
        }
        scene.gather();
        // Residuals are built from what gather() stored, so the order of these two calls matters.
        scene.points->prepareProblemData(scene.config, scene.earlier());
        EXPECT_EQ(scene.points->residuals().size(), c.expected);
    }
}

// Coarser pyramid levels locate a keypoint less precisely: the inlier threshold grows with 1.2 to
// the power of the level, while the weight in the solve falls with the square of that scale.
TEST(LocalBaPointResiduals, LevelScalesThresholdAndLosses)
{
    PointScene scene(3);
    const FeatureRef ref = scene.addPoint(0, kAhead);
    scene.node(0, true);
    scene.node(1, true);
    scene.observe(0, ref, 0.0, 0);
    scene.observe(1, ref, 0.0, 3);
    scene.gather();
    scene.points->prepareProblemData(scene.config, scene.earlier());
    ASSERT_EQ(scene.points->residuals().size(), 2u);
    for (const auto& residual : scene.points->residuals()) {
        SCOPED_TRACE(residual.level);
        const double scale = std::pow(1.2, residual.level);
        // Level 0 gives about 2.448. Level 3 has the scale 1.2³ = 1.728 and so a threshold of
        // about 4.230.
        EXPECT_NEAR(residual.check->threshold, std::sqrt(5.991) * scale, 1e-5);
        const double weight = 1.0 / (scale * scale); // 1/1.2⁶ on level 3
        // Ceres passes a loss the squared residual and expects three outputs, the value and its
        // first two derivatives, so the array needs room for all three although only the value is
        // checked.
        double rho[3];
        residual.robustLoss->Evaluate(1.0, rho); // inside the Huber region
        EXPECT_NEAR(rho[0], weight, 1e-6);
        // The plain loss scales its argument and never flattens it: a squared error of 40 stays 40
        // on level 0 and becomes 40 / 2.985984, about 13.396, on level 3.
        residual.plainLoss->Evaluate(40.0, rho);
        EXPECT_NEAR(rho[0], 40.0 * weight, 1e-5);
    }
}

// An observation whose indices do not fit its camera is left out by itself; the point keeps its
// residuals from the other frames.
TEST(LocalBaPointResiduals, ObservationsThatDoNotFitTheirCameraAreSkipped)
{
    struct Case {
        const char* name;
        int32_t cameraIndex;
        int32_t keypointIndex; // -1: the observation's own
        int32_t level;
    };
    // In the keypoint column -1 means that the index is left alone, so the row with a negative
    // index uses -5.
    const Case cases[] = {
        {"keypoint index beyond the set", FeatureRef::kFrameCamera, 99, 0},
        {"negative keypoint index", FeatureRef::kFrameCamera, -5, 0},
        {"level beyond the pyramid", FeatureRef::kFrameCamera, -1, 8},
        {"camera beyond the frame's", 3, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointScene scene(3);
        const FeatureRef ref = scene.addPoint(0, kAhead);
        for (int i = 0; i < 3; ++i)
            scene.node(i, true);
        scene.observe(0, ref);
        scene.observe(1, ref);
        PointObservation bad = scene.observe(2, ref, 0.0, c.level);
        scene.gather();
        // The indices are altered in the gathered copies, between gathering and building the
        // residuals, so the check under test is the one in prepareProblemData. The level is set
        // earlier, through observe().
        for (auto& o : scene.points->frames().at(scene.id(2)).observations) {
            o.cameraIndex = c.cameraIndex;
            if (c.keypointIndex != -1)
                o.keypointIndex = c.keypointIndex;
        }
        scene.points->prepareProblemData(scene.config, scene.earlier());
        // Two views remain from frames 0 and 1, just enough for the point to qualify, so an empty
        // list cannot pass for a correct skip.
        ASSERT_EQ(scene.points->residuals().size(), 2u);
        for (const auto& residual : scene.points->residuals())
            EXPECT_NE(residual.observation.frameId, bad.frameId);
    }
}

// Distance alone makes a point invalid here: its observations fit exactly, yet all three change
// from the accepted count to the rejected one.
TEST(LocalBaPointRounds, FarPointsBecomeInvalidAndHeldForCovariance)
{
    struct Case {
        double distance;
        bool valid;
    };
    // The limit is exclusive: 29.99 is still valid, while exactly 30.0 is not.
    for (const Case& c : {Case{29.99, true}, Case{30.0, false}}) {
        SCOPED_TRACE(c.distance);
        PointScene scene(3);
        // Straight ahead of the host (frame 0 sits at the origin looking along +Z).
        const FeatureRef ref = scene.addPoint(0, {0.0, 0.0, c.distance});
        for (int i = 0; i < 3; ++i) {
            scene.node(i, true);
            scene.observe(i, ref);
        }
        ceres::Problem problem(PointScene::problemOptions());
        scene.classify(problem);
        EXPECT_EQ(scene.landmark(ref).valid, c.valid);
        EXPECT_EQ(scene.stats.counts[0], 3);
        EXPECT_EQ(scene.stats.counts[1], c.valid ? 3 : 0);
        EXPECT_EQ(scene.stats.counts[2], c.valid ? 0 : 3);
        std::vector<bv::CovarianceBlockEntry> blocks;
        bv::CovariancePairList pairs;
        scene.points->listCovarianceBlocks(scene.earlier(), problem, pairs, blocks);
        // An invalid point must not ask for a covariance block; the valid one contributes its
        // single position block.
        EXPECT_EQ(blocks.size(), c.valid ? 1u : 0u);
        // Ceres can answer this only for a block it knows, so the invalid point is still part of
        // the problem. It is held constant instead of being taken out, and this is checked after
        // the listing.
        EXPECT_EQ(problem.IsParameterBlockConstant(scene.landmark(ref).position), !c.valid);
    }
}

TEST(LocalBaPointRounds, PointLeftWithOneResidualSitsOutAndGoes)
{
    PointScene scene(3);
    const FeatureRef ref = scene.addPoint(0, kAhead);
    // The host is fixed and does not observe the point, so only the views of frames 1 and 2 count.
    scene.node(0, false);
    scene.node(1, true);
    scene.node(2, true);
    scene.observe(1, ref);
    scene.observe(2, ref, 40.0); // a gross outlier
    ceres::Problem first(PointScene::problemOptions());
    scene.classify(first);
    // The point takes part in the first problem because both residuals are used until a round has
    // judged them.
    EXPECT_TRUE(first.HasParameterBlock(scene.landmark(ref).position));
    EXPECT_EQ(scene.stats.counts[2], 1);

    // Each round gets a fresh problem. Reusing the first would keep the point's block in it and
    // hide whether the second round left it out.
    ceres::Problem second(PointScene::problemOptions());
    scene.poses->addToProblem(1, scene.earlier(), second);
    scene.points->addToProblem(1, scene.earlier(), second);
    // One accepted residual is left, and a single view cannot fix the depth of a point, so its
    // position is not added at all.
    EXPECT_FALSE(second.HasParameterBlock(scene.landmark(ref).position));
    // Classification has to cope with a landmark whose position is not a block of the problem it
    // is given.
    scene.points->afterRound(scene.earlier(), second, scene.stats, nullptr);

    scene.points->applyToWorld(scene.earlier(), scene.stats, scene.config, scene.world());
    EXPECT_EQ(scene.world().map.findPointFeature(ref), nullptr);
    EXPECT_EQ(scene.stats.counts[2], 2);
}

TEST(LocalBaPointWriteBack, RemovalsConfirmationsAndPositions)
{
    struct Case {
        const char* name;
        int observers;      // frames 0 .. observers − 1 see the point (frame 0 hosts it)
        int outlierFrame;   // -1: none
        bool pointRemains;
        bool outlierObservationRemains;
    };
    // The two middle rows mark the support limit: 4 views less 1 leave 3 and the point stays, 3
    // less 1 leave 2 and it goes. The first row also has 3 views left, but losing the host's own
    // observation removes the point regardless.
    const Case cases[] = {
        {"outlier in the host frame", 4, 0, false, false},
        {"outlier elsewhere with support left", 4, 2, true, false},
        {"outlier elsewhere leaving two views", 3, 2, false, false},
        {"no outlier", 3, -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointScene scene(4);
        const FeatureRef ref = scene.addPoint(0, kAhead);
        for (int i = 0; i < c.observers; ++i) {
            scene.node(i, true);
            // The last argument stores the observation with outlier state 1, so the 0 read back at
            // the end can come only from the write-back. The offset of 40 makes the chosen frame's
            // residual fail.
            scene.observe(i, ref, i == c.outlierFrame ? 40.0 : 0.0, 0, 1);
        }
        ceres::Problem problem(PointScene::problemOptions());
        scene.classify(problem);
        // The shift comes after classification, so it cannot change which observations were
        // accepted.
        scene.landmark(ref).position[0] += 0.01; // a solved move to write back
        const FeatureRef unrelated{scene.id(3), bv::slam::Frame::kFrameCamera, 77, 77};
        // The removed reference is listed twice, on both sides of an unrelated one, so erasing
        // only the first match would leave one behind.
        scene.world().recentPointFeatures = {ref, unrelated, ref};
        scene.points->applyToWorld(scene.earlier(), scene.stats, scene.config, scene.world());

        const auto& index = *scene.world().observationIndex.pointGraph;
        EXPECT_EQ(scene.world().map.findPointFeature(ref) != nullptr, c.pointRemains);
        // A removed point leaves the recent list (every entry of it); the others stay.
        const auto& recent = scene.world().recentPointFeatures;
        EXPECT_EQ(std::count(recent.begin(), recent.end(), ref), c.pointRemains ? 2 : 0);
        EXPECT_EQ(std::count(recent.begin(), recent.end(), unrelated), 1);
        // Only the rejected observation counts as removed, even when its point went with it.
        EXPECT_EQ(scene.stats.counts[2], c.outlierFrame >= 0 ? 1 : 0);
        if (c.outlierFrame >= 0) {
            EXPECT_EQ(index.hasObservation(scene.id(c.outlierFrame), ref),
                      c.outlierObservationRemains);
        }
        if (!c.pointRemains)
            continue;
        PointObservation stored;
        // Frame 1 is not the outlier in any row, so its observation has to exist wherever the
        // point remains.
        ASSERT_TRUE(index.findObservation(scene.id(1), ref, stored));
        EXPECT_EQ(stored.outlier, 0); // confirmed
        bv::slam::Vector3 moved;
        ASSERT_TRUE(scene.world().pointFeatureWorldPosition(ref, moved));
        EXPECT_NEAR(moved[0], kAhead[0] + 0.01, 1e-9);
    }
}

// Moving a point changes the direction and the distance it is seen from, so the write-back
// recomputes both. The direction needs only the camera positions, whereas the range also needs the
// level scales of the host.
TEST(LocalBaPointWriteBack, MovedPointRefreshesItsViewingStatistics)
{
    const std::vector<double> levelScales = {1.0, 1.2, 1.44};
    for (const bool hostHasLevels : {true, false}) {
        SCOPED_TRACE(hostHasLevels ? "host with level scales" : "host without level scales");
        PointScene scene(3);
        const FeatureRef ref = scene.addPoint(0, kAhead);
        for (int i = 0; i < 3; ++i) {
            if (hostHasLevels)
                scene.frame(i).levelScales = levelScales;
            scene.node(i, true);
            // Observed on level 1, so the scale that enters the range is 1.2 and cannot be
            // mistaken for the neutral 1.0 of level 0.
            scene.observe(i, ref, 0.0, 1);
        }
        ceres::Problem problem(PointScene::problemOptions());
        scene.classify(problem);
        scene.landmark(ref).position[0] += 0.5;
        scene.points->applyToWorld(scene.earlier(), scene.stats, scene.config, scene.world());

        const bv::slam::PointFeature* point = scene.world().map.findPointFeature(ref);
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(point->counterC, 1);
        bv::slam::Vector3 p;
        ASSERT_TRUE(scene.world().pointFeatureWorldPosition(ref, p));
        // The expected direction is the sum of the unit vectors from each camera centre to the
        // moved point, normalised again. Dividing by the length first gives each view the same
        // say, however far away it is.
        double sum[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < 3; ++i) {
            const Pose3d& pose = scene.frame(i).pose;
            const double d[3] = {p[0] - pose.m[9], p[1] - pose.m[10], p[2] - pose.m[11]};
            const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (int k = 0; k < 3; ++k)
                sum[k] += d[k] / length;
        }
        const double norm = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(point->values[k], sum[k] / norm, 1e-9);
        if (hostHasLevels) {
            const Pose3d& host = scene.frame(0).pose;
            // With the host at the origin and the point at (0.7, -0.1, 5.0), the distance is about
            // 5.050. Times 1.2 this gives an upper value of about 6.060, and divided by the
            // coarsest scale 1.44 a lower one of about 4.208.
            const double range = std::sqrt(std::pow(p[0] - host.m[9], 2) +
                                           std::pow(p[1] - host.m[10], 2) +
                                           std::pow(p[2] - host.m[11], 2)) *
                                 levelScales[1];
            EXPECT_NEAR(point->valueB, range, 1e-9);
            EXPECT_NEAR(point->valueA, range / levelScales.back(), 1e-9);
        } else {
            // The host's level cannot be looked up: the range stays as it was.
            EXPECT_DOUBLE_EQ(point->valueA, 0.1);
            EXPECT_DOUBLE_EQ(point->valueB, 100.0);
        }
    }
}

// One point ahead of frame 0, hosted there and seen by all three frames of the scene, each a
// free node; the window's components are then classified into `problem`.
FeatureRef pointSeenByEveryFrame(PointScene& scene, ceres::Problem& problem)
{
    const FeatureRef ref = scene.addPoint(0, kAhead);
    for (int i = 0; i < 3; ++i) {
        scene.node(i, true);
        scene.observe(i, ref);
    }
    // Classification comes last because it works on the nodes and observations added above.
    scene.classify(problem);
    return ref;
}

// Points are kept in their host's camera: the write-back stores each solved point against the
// host pose the same run wrote back, so a point ends where the solve left it in the world however
// far its host moved. Stored against the host's pose from before the run, it would follow the
// host's move on top of its own.
TEST(LocalBaPointWriteBack, PointEndsWhereTheSolveLeftItWhileItsHostMoves)
{
    struct Case {
        const char* name;
        double hostShift[3]; // added to the host's camera-from-world translation by the solve
        double pointShift[3]; // added to the point's world position by the solve
    };
    // The middle row is the telling one: the point must keep its world position although its host
    // moved, so its stored host coordinates have to change.
    const Case cases[] = {
        {"host still, point moved", {0, 0, 0}, {0.01, 0, 0}},
        {"host moved, point still", {0, 0.03, 0}, {0, 0, 0}},
        {"host moved, point moved", {0.02, -0.03, 0.01}, {0, 0.01, -0.02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointScene scene(3);
        ceres::Problem problem(PointScene::problemOptions());
        const FeatureRef ref = pointSeenByEveryFrame(scene, problem);
        bv::slam::LocalBaPoseNode& host = scene.poses->node(scene.id(0));
        double solved[3];
        for (int k = 0; k < 3; ++k) {
            // The pose block holds the quaternion in its first four entries and the translation
            // from index 4 on. Editing it in place stands in for a solve and leaves the pose in
            // the World untouched until the write-back.
            host.se3[4 + k] += c.hostShift[k];
            scene.landmark(ref).position[k] += c.pointShift[k];
            solved[k] = scene.landmark(ref).position[k];
        }
        // Copied by value, since the write-back overwrites the frame's pose.
        const bv::slam::Vector3 hostBefore = {scene.frame(0).pose.m[9], scene.frame(0).pose.m[10],
                                              scene.frame(0).pose.m[11]};
        // The run's write-back: poses first, then the points after them.
        bv::slam::LocalBaRoundStats poseStats;
        scene.poses->applyToWorld({}, poseStats, scene.config, scene.world());
        scene.points->applyToWorld(scene.earlier(), scene.stats, scene.config, scene.world());

        const double hostMoved = std::hypot(scene.frame(0).pose.m[9] - hostBefore[0],
                                            scene.frame(0).pose.m[10] - hostBefore[1],
                                            scene.frame(0).pose.m[11] - hostBefore[2]);
        // The shift was applied to the camera-from-world translation t, while the camera centre is
        // -Rᵀ·t. The rotation may turn the move but keeps its length, so only lengths are
        // compared: about 0.0374 for (0.02, -0.03, 0.01).
        EXPECT_NEAR(hostMoved,
                    std::hypot(c.hostShift[0], c.hostShift[1], c.hostShift[2]), 1e-9);
        bv::slam::Vector3 stored;
        // The position is rebuilt from the stored host coordinates and the host's current pose, so
        // it is right only if both were written consistently.
        ASSERT_TRUE(scene.world().pointFeatureWorldPosition(ref, stored));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(stored[k], solved[k], 1e-9) << k;
    }
}

// The write-back must match the full feature reference, not just the slot, because a freed slot is
// given to the next feature.
TEST(LocalBaPointWriteBack, ReplacedSlotIsNotWritten)
{
    PointScene scene(3);
    ceres::Problem problem(PointScene::problemOptions());
    const FeatureRef ref = pointSeenByEveryFrame(scene, problem);
    // Leaves the landmark at x = 1.2 and z = 5.0, away from the x = 1.0 and z = 8.0 of the feature
    // that replaces it, so a stray write would show in both coordinates.
    scene.landmark(ref).position[0] += 1.0;
    // The feature goes and another takes its slot before the write-back.
    scene.frame(0).removePointFeature(ref);
    const FeatureRef other = scene.frame(0).addPointFeature(FeatureRef::kFrameCamera, 7, 0,
                                                            {1.0, 1.0, 8.0}, {}, {0, 0, 1}, 0.1,
                                                            100.0);
    // Without this reuse of the slot the test would pass without exercising anything, so it is
    // asserted as a precondition.
    ASSERT_EQ(other.slot, ref.slot);
    scene.points->applyToWorld(scene.earlier(), scene.stats, scene.config, scene.world());
    bv::slam::Vector3 kept;
    ASSERT_TRUE(scene.world().pointFeatureWorldPosition(other, kept));
    EXPECT_NEAR(kept[0], 1.0, 1e-9);
    EXPECT_NEAR(kept[2], 8.0, 1e-9);
}

} // namespace
