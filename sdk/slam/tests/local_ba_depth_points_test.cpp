// The point landmarks of the local bundle adjustment with measured depth: which cameras deliver
// depth, which observations gain a depth residual, how that residual counts and rejects, and a
// whole depth-sensor run with a few wrong depths.

#include "local_ba_fixture.h"
#include "local_ba_point_scene.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/window/PosePointCosts.h"
#include "slam/window/WindowFrameSelection.h"

#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <ceres/loss_function.h>
#include <ceres/problem.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using bv::slam::FeatureRef;
using bv::slam::LocalBaDepthPointComponent;
using bv::slam::PointBaResidual;
using bv::slam::PointObservation;
using DepthScene = localba::PointScene<LocalBaDepthPointComponent>;

constexpr int32_t kOwnCamera = FeatureRef::kFrameCamera;
constexpr double kNoDepth = std::numeric_limits<double>::quiet_NaN();
// Far enough off to fail the depth test at the fixture's distances (4 to 7 m).
constexpr double kWrongDepth = 1.5;

// A pattern-projection depth camera whose shift model makes g the shift value of a depth.
DepthImageMetadata shiftMetadata(float emitterDistance = 7.5f)
{
    DepthImageMetadata metadata;
    metadata.shiftModel = {emitterDistance, 120.0f, 0.1042f};
    metadata.pixelSizeFactor = 1;
    metadata.depthOffset = 0.0f;
    return metadata;
}

// The frames' own cameras deliver depth with this model.
void makeDepthFrames(DepthScene& scene, int frames)
{
    for (int i = 0; i < frames; ++i) {
        scene.frame(i).cameraKind = 1;
        scene.frame(i).depthMetadata = shiftMetadata();
    }
}

double depthOf(const bv::slam::Frame& frame, const bv::slam::Vector3& x)
{
    const Pose3d& t = frame.inversePose;
    return t.r(2, 0) * x[0] + t.r(2, 1) * x[1] + t.r(2, 2) * x[2] + t.m[11];
}

// Stores the measured depth of an observation's keypoint (other keypoints without depth).
void setDepth(bv::slam::Frame& frame, const PointObservation& o, double depth)
{
    std::vector<double>& depths = frame.detectedKeypoints.depths;
    depths.resize(frame.detectedKeypoints.keypoints.size(), kNoDepth);
    depths[size_t(o.keypointIndex)] = depth;
}

// The residual of an observation; null when the component made none.
const PointBaResidual* residualOf(const DepthScene& scene, const PointObservation& o)
{
    const auto& residuals = scene.points->residuals();
    const auto found =
        std::find_if(residuals.begin(), residuals.end(), [&o](const PointBaResidual& r) {
            return r.observation.frameId == o.frameId && r.observation.keypointIndex ==
                                                             o.keypointIndex;
        });
    return found == residuals.end() ? nullptr : &*found;
}

const bv::slam::Vector3 kAhead = {0.2, -0.1, 5.0};

// The free and fixed frames of the default window about reference; false when none is free.
bool selectWindow(const bv::SparseConfig& config, const bv::slam::World& world,
                  const bv::slam::FrameId& reference, std::vector<bv::slam::FrameId>& free,
                  std::vector<bv::slam::FrameId>& fixed)
{
    bv::slam::WindowSelectionSettings settings;
    settings.windowSize = config.localBaWindowSize;
    bv::slam::FrameId anchor;
    return bv::slam::selectLocalBaWindow(config, settings, world, reference, free, fixed,
                                         anchor) &&
           !free.empty();
}

// Where and how noisily the points of a window run lie: in front of their hosts, within the
// half extents and depth range (metres), with keypoint and depth noise and a share of depths off
// by kWrongDepth.
struct DepthPointSpread {
    unsigned seed;
    int points;
    double halfWidth, halfHeight, nearest, deepest;
    double pixelNoise, depthNoise, wrongShare;
};

// Adds the spread's points to random hosts among the scene's frames at their current poses; every
// frame in front sees each point (the costs do not look at the image's extent). Returns the
// observations with a wrong depth.
std::vector<PointObservation> addDepthPoints(DepthScene& scene, int frames,
                                             const DepthPointSpread& spread)
{
    std::mt19937 random(spread.seed);
    std::normal_distribution<double> pixelNoise(0.0, spread.pixelNoise),
        depthNoise(0.0, spread.depthNoise);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<PointObservation> wrong;
    for (int p = 0; p < spread.points; ++p) {
        const int host = int(unit(random) * frames) % frames;
        const Pose3d& pose = scene.frame(host).pose;
        const double local[3] = {-spread.halfWidth + 2.0 * spread.halfWidth * unit(random),
                                 -spread.halfHeight + 2.0 * spread.halfHeight * unit(random),
                                 spread.nearest + (spread.deepest - spread.nearest) * unit(random)};
        bv::slam::Vector3 x;
        for (int k = 0; k < 3; ++k)
            x[k] = pose.r(k, 0) * local[0] + pose.r(k, 1) * local[1] + pose.r(k, 2) * local[2] +
                   pose.m[9 + k];
        const FeatureRef ref = scene.addPoint(host, x);
        for (int i = 0; i < frames; ++i) {
            bv::slam::Frame& frame = scene.frame(i);
            const double z = depthOf(frame, x);
            if (z < 0.5)
                continue;
            const PointObservation o = scene.observe(i, ref);
            bv::KeyPoint& keypoint = frame.detectedKeypoints.keypoints[size_t(o.keypointIndex)];
            keypoint.x += float(pixelNoise(random));
            keypoint.y += float(pixelNoise(random));
            const bool isWrong = unit(random) < spread.wrongShare;
            setDepth(frame, o, z + (isWrong ? kWrongDepth : depthNoise(random)));
            if (isWrong)
                wrong.push_back(o);
        }
    }
    return wrong;
}

TEST(LocalBaDepthPoints, ImageRecordsDeliverDepthByKindIntrinsicsAndId)
{
    struct Case {
        const char* name;
        int32_t cameraKind;
        bool validIntrinsics;
        bool validId;
        bool expectEntry;
    };
    const Case cases[] = {
        {"depth image", 1, true, true, true},
        {"stereo image", 2, true, true, false},
        {"invalid intrinsics", 1, false, true, false},
        {"unset id", 1, true, false, false},
    };
    constexpr int32_t kCameraIndex = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthScene scene(1);
        bv::slam::Frame& frame = scene.frame(0);
        frame.cameraKind = 1; // the frame's own camera does not count beside records
        frame.cameras.resize(1);
        bv::slam::FrameImageData& image = frame.cameras[0];
        image.cameraKind = c.cameraKind;
        image.cameraIndex = kCameraIndex;
        image.frameId = c.validId ? scene.id(0) : bv::slam::FrameId();
        image.primaryIntrinsics = KV::Intrinsics::Identity(c.validIntrinsics ? 640 : 0, 480);
        image.detectedKeypoints.depths = {1.0, kNoDepth, 3.0};
        image.depthFrame = std::make_shared<DepthFrameData>();
        image.depthFrame->metadata = shiftMetadata(6.0f);
        scene.node(0, true);
        scene.gather();

        const auto& table = scene.points->depthTable();
        ASSERT_EQ(table.count(scene.id(0)), 1u);
        const auto& cameras = table.at(scene.id(0));
        EXPECT_EQ(cameras.count(kOwnCamera), 0u);
        ASSERT_EQ(cameras.count(kCameraIndex), c.expectEntry ? 1u : 0u);
        if (!c.expectEntry)
            continue;
        const LocalBaDepthPointComponent::DepthCamera& camera = cameras.at(kCameraIndex);
        EXPECT_FLOAT_EQ(camera.params.p0, 6.0f);
        EXPECT_EQ(camera.params.n, 1);
        ASSERT_EQ(camera.depths.size(), 3u);
        EXPECT_TRUE(std::isnan(camera.depths[1]));
        EXPECT_DOUBLE_EQ(camera.depths[2], 3.0);
    }
}

TEST(LocalBaDepthPoints, FrameWithoutRecordsUsesItsOwnCameraOfDepthKind)
{
    for (const int32_t kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        DepthScene scene(1);
        scene.frame(0).cameraKind = kind;
        scene.frame(0).depthMetadata = shiftMetadata();
        scene.frame(0).detectedKeypoints.depths = {2.5};
        scene.node(0, true);
        scene.gather();
        const auto& cameras = scene.points->depthTable().at(scene.id(0));
        ASSERT_EQ(cameras.count(kOwnCamera), kind == 1 ? 1u : 0u);
        if (kind == 1) {
            EXPECT_FLOAT_EQ(cameras.at(kOwnCamera).params.p1, 120.0f);
            EXPECT_EQ(cameras.at(kOwnCamera).depths, std::vector<double>({2.5}));
        }
        // A new run starts from an empty table.
        scene.points->reset();
        EXPECT_TRUE(scene.points->depthTable().empty());
    }
}

TEST(LocalBaDepthPoints, OnlyObservationsWithAMeasuredDepthGainADepthResidual)
{
    DepthScene scene(2);
    makeDepthFrames(scene, 2);
    scene.frame(0).cameraKind = 3; // the host frame's camera has no depth
    scene.node(0, false);
    scene.node(1, true);
    // One point per case, each seen by its host (frame 0) and by frame 1.
    const FeatureRef ref = scene.addPoint(0, kAhead);
    const FeatureRef second = scene.addPoint(0, {0.5, 0.1, 6.0});
    const FeatureRef third = scene.addPoint(0, {-0.4, 0.2, 4.5});
    const PointObservation measured = scene.observe(1, ref);
    const PointObservation unmeasured = scene.observe(1, second);
    const PointObservation beyondList = scene.observe(1, third);
    std::vector<PointObservation> hosts;
    for (const FeatureRef& r : {ref, second, third})
        hosts.push_back(scene.observe(0, r));
    setDepth(scene.frame(1), measured, depthOf(scene.frame(1), kAhead));
    // The depth list ends before the last keypoint: that keypoint has no measured depth.
    scene.frame(1).detectedKeypoints.depths.resize(size_t(beyondList.keypointIndex));
    for (const PointObservation& o : hosts)
        setDepth(scene.frame(0), o, 5.0);

    scene.gather();
    scene.points->prepareProblemData(scene.config, scene.earlier());
    ASSERT_NE(residualOf(scene, measured), nullptr);
    const PointBaResidual& withDepth = *residualOf(scene, measured);
    ASSERT_TRUE(withDepth.extraCost);
    EXPECT_EQ(withDepth.extraWeight, 2);
    const PointObservation* single[] = {&unmeasured, &beyondList, &hosts[0]};
    for (const PointObservation* o : single) {
        ASSERT_NE(residualOf(scene, *o), nullptr);
        const PointBaResidual& r = *residualOf(scene, *o);
        EXPECT_FALSE(r.extraCost) << o->keypointIndex;
        EXPECT_EQ(r.extraWeight, 0);
        EXPECT_TRUE(r.cost); // the reprojection residual stays
    }

    // Both rounds: 40 times the Huber loss of the fourth threshold (0.005 by default).
    ceres::HuberLoss huber(scene.config.backEndValue9);
    for (const ceres::LossFunction* loss :
         {withDepth.extraRobustLoss.get(), withDepth.extraPlainLoss.get()}) {
        ASSERT_NE(loss, nullptr);
        for (const double s : {1e-6, 1e-3, 4.0}) {
            double expected[3], actual[3];
            huber.Evaluate(s, expected);
            loss->Evaluate(s, actual);
            EXPECT_NEAR(actual[0], 40.0 * expected[0], 1e-12) << s;
            EXPECT_NEAR(actual[1], 40.0 * expected[1], 1e-12) << s;
        }
    }
    // At the true depth and pose the depth residual vanishes.
    double residual = 1.0;
    const double* blocks[2] = {scene.poses->node(scene.id(1)).se3, scene.landmark(ref).position};
    ASSERT_TRUE(withDepth.extraCost->Evaluate(blocks, &residual, nullptr));
    EXPECT_NEAR(residual, 0.0, 1e-9);
}

TEST(LocalBaDepthPoints, DepthObservationCountsTwiceSoItsPointStaysInTheProblem)
{
    DepthScene scene(3);
    makeDepthFrames(scene, 3);
    const FeatureRef ref = scene.addPoint(0, kAhead);
    scene.node(0, false);
    scene.node(1, true);
    scene.node(2, true);
    setDepth(scene.frame(1), scene.observe(1, ref), depthOf(scene.frame(1), kAhead));
    scene.observe(2, ref, 40.0); // a gross outlier without depth
    ceres::Problem first(DepthScene::problemOptions());
    scene.classify(first);
    EXPECT_EQ(scene.stats.counts[2], 1);

    // Round 1: the one observation left counts twice, so reprojection and depth both enter.
    ceres::Problem second(DepthScene::problemOptions());
    scene.poses->addToProblem(1, scene.earlier(), second);
    scene.points->addToProblem(1, scene.earlier(), second);
    double* position = scene.landmark(ref).position;
    ASSERT_TRUE(second.HasParameterBlock(position));
    std::vector<ceres::ResidualBlockId> blocks;
    second.GetResidualBlocksForParameterBlock(position, &blocks);
    EXPECT_EQ(blocks.size(), 2u);
    EXPECT_EQ(scene.landmark(ref).residualCount, 2);
}

TEST(LocalBaDepthPoints, DisagreeingDepthRejectsAnAgreeingReprojection)
{
    struct Case {
        const char* name;
        double depthError;
        bool expectInlier;
    };
    const Case cases[] = {
        {"measured depth agrees", 0.01, true},
        {"measured depth wrong", kWrongDepth, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthScene scene(3);
        makeDepthFrames(scene, 3);
        const FeatureRef ref = scene.addPoint(0, kAhead);
        scene.node(0, false);
        scene.node(1, true);
        scene.node(2, true);
        const PointObservation tested = scene.observe(1, ref);
        setDepth(scene.frame(1), tested, depthOf(scene.frame(1), kAhead) + c.depthError);
        setDepth(scene.frame(2), scene.observe(2, ref), depthOf(scene.frame(2), kAhead));
        ceres::Problem problem(DepthScene::problemOptions());
        scene.classify(problem);

        ASSERT_NE(residualOf(scene, tested), nullptr);
        const PointBaResidual& r = *residualOf(scene, tested);
        EXPECT_EQ(r.inlier, c.expectInlier);
        EXPECT_EQ(r.active, c.expectInlier);
        EXPECT_EQ(scene.stats.counts[0], 2);
        EXPECT_EQ(scene.stats.counts[1], c.expectInlier ? 2 : 1);
        EXPECT_EQ(scene.stats.counts[2], c.expectInlier ? 0 : 1);
        EXPECT_EQ(scene.landmark(ref).residualCount, c.expectInlier ? 4 : 2);
    }
}

// The window of a depth sensor: noisy keypoints and depths, 3 % of the depths far off, perturbed
// free poses. The run rejects the wrong depths and brings the poses back.
TEST(LocalBaDepthPointRun, WrongDepthsAreRejectedWhileTheWindowConverges)
{
    constexpr int kFrames = 8;
    constexpr int kPoints = 600;
    constexpr double kWrongShare = 0.03;
    constexpr double kNoisePixels = 0.5;
    constexpr double kDepthNoise = 0.002;
    constexpr double kPoseTolerance = 0.005;

    bv::SparseConfig config;
    config.sensorMode = 0;
    config.localBaWindowSize = 6;
    DepthScene scene(kFrames, config);
    makeDepthFrames(scene, kFrames);
    std::vector<Pose3d> truth;
    for (int i = 0; i < kFrames; ++i)
        truth.push_back(scene.frame(i).pose);
    const std::vector<PointObservation> wrong = addDepthPoints(
        scene, kFrames, {11, kPoints, 1.5, 1.5, 4.0, 7.0, kNoisePixels, kDepthNoise, kWrongShare});
    ASSERT_GT(wrong.size(), 10u);

    bv::slam::World& world = scene.world();
    std::vector<bv::slam::FrameId> free, fixed;
    const bv::slam::FrameId reference = scene.id(kFrames - 1);
    ASSERT_TRUE(selectWindow(config, world, reference, free, fixed));
    for (const bv::slam::FrameId& id : free) {
        Pose3d moved = truth[size_t(id.w1)];
        moved.m[9] += (id.w1 % 2 ? 0.02 : -0.02);
        moved.m[10] += 0.01;
        scene.frame(int(id.w1)).setPose(moved);
    }

    ASSERT_TRUE(bv::slam::runLocalBundleAdjustment(config, world, bv::slam::kLocalBaLocalWindow,
                                                   reference, NAN));

    const auto inRun = [&](const bv::slam::FrameId& id) {
        return std::count(free.begin(), free.end(), id) +
                   std::count(fixed.begin(), fixed.end(), id) >
               0;
    };
    size_t judged = 0;
    for (const PointObservation& o : wrong) {
        if (!inRun(o.frameId))
            continue;
        ++judged;
        EXPECT_FALSE(world.observationIndex.pointGraph->hasObservation(o.frameId, o.feature))
            << o.frameId.w1 << " " << o.keypointIndex;
    }
    EXPECT_GT(judged, 0u);
    for (const bv::slam::FrameId& id : free)
        for (int k = 9; k < 12; ++k)
            EXPECT_NEAR(scene.frame(int(id.w1)).pose.m[k], truth[size_t(id.w1)].m[k],
                        kPoseTolerance)
                << id.w1;
}

// A registered metric depth image carries no shift model: its depths enter the window through
// the plain disparity model only when the configuration asks for it.
TEST(LocalBaDepthPoints, MetricDepthWithoutShiftModelGainsDepthTermsWhenAsked)
{
    struct Case {
        bool asked;
        float focal;
        bool expectDepthTerm;
    };
    for (const Case c : {Case{false, 500.0f, false}, Case{true, 500.0f, true},
                         Case{true, std::nanf(""), false}}) {
        SCOPED_TRACE(testing::Message() << c.asked << " " << c.focal);
        DepthScene scene(2);
        scene.config.depthTermsWithoutShiftModel = c.asked;
        for (int i = 0; i < 2; ++i) {
            scene.frame(i).cameraKind = 1; // depth metadata left unset: no shift model
            scene.frame(i).primaryIntrinsics.fx = c.focal;
        }
        scene.node(0, false);
        scene.node(1, true);
        const FeatureRef ref = scene.addPoint(0, kAhead);
        scene.observe(0, ref);
        const PointObservation seen = scene.observe(1, ref);
        const double z = depthOf(scene.frame(1), kAhead);
        const double measured = z + 0.05;
        setDepth(scene.frame(1), seen, measured);

        scene.gather();
        scene.points->prepareProblemData(scene.config, scene.earlier());
        ASSERT_NE(residualOf(scene, seen), nullptr);
        const PointBaResidual& r = *residualOf(scene, seen);
        ASSERT_EQ(bool(r.extraCost), c.expectDepthTerm);
        if (!c.expectDepthTerm)
            continue;
        EXPECT_EQ(r.extraWeight, 2);
        // The residual is the disparity difference of a 7.5 cm baseline in eighths of a pixel,
        // the unit of a shift model: 8·b·fx·(1/z − 1/zm).
        double residual = 0.0;
        const double* blocks[2] = {scene.poses->node(scene.id(1)).se3,
                                   scene.landmark(ref).position};
        ASSERT_TRUE(r.extraCost->Evaluate(blocks, &residual, nullptr));
        EXPECT_NEAR(residual, 8.0 * 0.075 * 500.0 * (1.0 / z - 1.0 / measured), 1e-9);
    }
}

// A window whose newest keyframe is fixed and whose measured depths carry no shift model: with
// reprojections alone its scale is free, and the depth terms bring the moved keyframes back.
TEST(LocalBaDepthPointRun, MetricDepthHoldsTheScaleOfAWindowFixedAtItsNewestKeyframe)
{
    constexpr int kFrames = 3;
    constexpr int kPoints = 300;
    constexpr double kPoseTolerance = 0.004;

    bv::SparseConfig config;
    config.sensorMode = 0;
    config.depthTermsWithoutShiftModel = true;
    DepthScene scene(kFrames, config);
    for (int i = 0; i < kFrames; ++i)
        scene.frame(i).cameraKind = 1;
    std::vector<Pose3d> truth;
    for (int i = 0; i < kFrames; ++i)
        truth.push_back(scene.frame(i).pose);
    addDepthPoints(scene, kFrames, {5, kPoints, 1.5, 1.0, 1.5, 4.0, 0.3, 0.002, 0.0});
    bv::slam::World& world = scene.world();
    std::vector<bv::slam::FrameId> free, fixed;
    const bv::slam::FrameId reference = scene.id(kFrames - 1);
    ASSERT_TRUE(selectWindow(config, world, reference, free, fixed));
    // The whole window 10 % too large about the newest keyframe's centre, as after a scale error
    // of tracking: every reprojection still agrees, only the measured depths disagree.
    constexpr double kScale = 1.1;
    const Pose3d& newest = truth[kFrames - 1];
    for (const bv::slam::FrameId& id : free) {
        Pose3d moved = truth[size_t(id.w1)];
        for (int k = 9; k < 12; ++k)
            moved.m[k] = newest.m[k] + kScale * (moved.m[k] - newest.m[k]);
        scene.frame(int(id.w1)).setPose(moved);
    }
    for (int i = 0; i < kFrames; ++i)
        for (bv::slam::PointFeature& point : scene.frame(i).pointFeatures)
            if (point.ref.isValid()) {
                bv::slam::Vector3 p = point.position();
                for (double& v : p)
                    v *= kScale;
                point.assignPosition(p);
            }

    ASSERT_TRUE(bv::slam::runLocalBundleAdjustment(config, world, bv::slam::kLocalBaLocalWindow,
                                                   reference, NAN));
    for (const bv::slam::FrameId& id : free)
        for (int k = 9; k < 12; ++k)
            EXPECT_NEAR(scene.frame(int(id.w1)).pose.m[k], truth[size_t(id.w1)].m[k],
                        kPoseTolerance)
                << id.w1 << " " << k;
}

} // namespace
