// The Ceres variant of the frame pose refinement on the pose optimiser's synthetic scenes:
// agreement with the own solver, the robust and plain passes, the inlier minima and
// reclassification, the inertial modes and the inputs that end the call with false.

#include "pose_optimizer_scene.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/inertial/PoseCeresRefinement.h"
#include "slam/inertial/PoseOptimizer.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/InertialState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using bv::slam::FramePoseOptimizer;
using bv::slam::FramePoseOptimizerResult;
using pose_scene::SceneKind;
using pose_scene::SceneSettings;

// Runs FramePoseOptimizer::optimizeWithCeres on synthetic scenes whose true pose and outliers are
// known. Tests take a scene from makeScene, change its optimiser's configuration, observations or
// inertial inputs, solve, and check the pose, the inlier lists and the velocities. Two kinds of
// comparison are used: small tolerances against the true pose or the own solver, and exact
// equality where two calls must have solved the very same problem. A result's pose and velocities
// stay NaN when nothing was written to them, which is how the tests recognise a failed call or an
// absent inertial cost.
constexpr double kAgreementDegrees = 1e-4;
constexpr double kAgreementMetres = 1e-5;

// Exact comparison of the twelve stored numbers, without tolerance. A pose holding NaN equals
// nothing, not even itself, so callers make sure that the solve succeeded first.
bool samePose(const Pose3d& a, const Pose3d& b)
{
    return std::equal(a.m, a.m + 12, b.m);
}

std::vector<bool> outlierFlags(const std::vector<int32_t>& inliers, size_t count)
{
    // Everything counts as an outlier until an inlier index clears it: inliers {0, 2} of 4 give
    // {false, true, false, true}. The checked at() turns a bad index into an exception.
    std::vector<bool> outlier(count, true);
    for (int32_t i : inliers)
        outlier.at(i) = false;
    return outlier;
}

struct AgreementCase {
    const char* name;
    SceneKind kind;
    // Used for keypoints and lines alike; zero also turns the depth noise off, while any positive
    // value leaves the depth noise at the scene's default.
    double noise;
};

class CeresPoseRefinementAgreement : public ::testing::TestWithParam<AgreementCase>
{
};

TEST_P(CeresPoseRefinementAgreement, MatchesTheOwnSolver)
{
    const AgreementCase& c = GetParam();
    SceneSettings settings;
    settings.kind = c.kind;
    settings.pixelNoise = c.noise;
    settings.lineNoise = c.noise;
    settings.depthNoise = c.noise > 0.0 ? settings.depthNoise : 0.0;
    auto scene = pose_scene::makeScene(settings);

    FramePoseOptimizerResult own, ceres;
    // Both solvers run on the same optimiser object and so on the same observations; the second
    // call starts again from the stored initial pose.
    ASSERT_TRUE(scene->optimizer.optimize(own));
    ASSERT_TRUE(scene->optimizer.optimizeWithCeres(ceres));
    EXPECT_LT(pose_scene::rotationErrorDegrees(ceres.pose, own.pose), kAgreementDegrees);
    EXPECT_LT(pose_scene::translationError(ceres.pose, own.pose), kAgreementMetres);
    EXPECT_EQ(ceres.inlierIndices, own.inlierIndices);
    EXPECT_EQ(ceres.lineInliers, own.lineInliers);
    // The gross outliers are the ones left out.
    EXPECT_EQ(outlierFlags(ceres.inlierIndices, scene->pointOutlier.size()), scene->pointOutlier);
    // No inertial cost: velocities untouched.
    EXPECT_TRUE(ceres.startVelocity.array().isNaN().all());
    // Still the NaN they started with, since this scene attaches no IMU record.
    EXPECT_TRUE(ceres.endVelocity.array().isNaN().all());
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, CeresPoseRefinementAgreement,
    ::testing::Values(AgreementCase{"Mono", SceneKind::Mono, 0.0},
                      AgreementCase{"MonoNoisy", SceneKind::Mono, 0.5},
                      AgreementCase{"RectifiedStereo", SceneKind::RectifiedStereo, 0.0},
                      AgreementCase{"Rig", SceneKind::Rig, 0.0},
                      AgreementCase{"Depth", SceneKind::Depth, 0.0}),
    [](const ::testing::TestParamInfo<AgreementCase>& info) {
        return std::string(info.param.name);
    });

// The pose one solve gives on freshly built entries, robust or plain.
Pose3d singleSolve(const FramePoseOptimizer& o, bool robust)
{
    const bv::slam::PoseLossTable losses(o.config);
    std::vector<bv::slam::PointCostEntry> points;
    std::vector<bv::slam::LineCostEntry> lines;
    o.buildCeresCosts(losses, points, lines);
    // The solver refines the inverse of the pose the optimiser stores, so the start is inverted
    // here and the refined value is inverted back on return.
    bv::Se3Pose<double> pose = bv::toQuaternionTranslation(o.initialPose.inversed());
    double vs[3], ve[3];
    ceres::Solver::Summary summary;
    // A plain expectation and not an ASSERT, which returns without a value and cannot be used in a
    // function that returns a pose. Only pose.values is read afterwards.
    EXPECT_TRUE(bv::slam::solveCeresPosePass(points, lines, o.config.poseFitFunctionTolerance,
                                             nullptr, false, robust, pose.values, vs, ve,
                                             summary));
    return bv::poseFromRotation(pose).inversed();
}

TEST(CeresPoseRefinement, OnlyTheLastOfSeveralPassesIsPlain)
{
    // Keypoints 1.5 px off their projection on level 0: beyond a Huber threshold of 0.3 px and
    // within the inlier gate, so no pass changes a flag and robust and plain solves differ.
    SceneSettings settings;
    settings.pixelNoise = 0.0;
    settings.outlierShare = 0.0;
    settings.lines = 0;
    settings.points = 100;
    // Keeps all keypoints on one level, so that the same pixel thresholds hold for each of them.
    settings.maxOctave = 0;
    auto scene = pose_scene::makeScene(settings);
    FramePoseOptimizer& o = scene->optimizer;
    pose_scene::SceneGenerator gen(3);
    for (auto& observation : o.pointObservations) {
        const Eigen::Vector2d offset = gen.shift(1.5, 1.5);
        observation.keypoint.x += float(offset.x());
        observation.keypoint.y += float(offset.y());
    }
    o.config.poseMonoHuberThreshold() = 0.3;

    const Pose3d robust = singleSolve(o, true), plain = singleSolve(o, false);
    // Without a measurable gap between the two solves, the exact comparisons below could not tell
    // which kind of pass came last.
    ASSERT_GT(pose_scene::translationError(robust, plain), 1e-7);

    // No flag changes, so the robust passes after the first would solve its problem again:
    // they are not solved, and the last (plain) pass is.
    struct PassCase {
        bool useCount;
        int32_t count;
        // Refers to the two poses solved above, which outlive the loop.
        const Pose3d& expected;
        int32_t solved;
    };
    // With count 4, pass 1 is robust, passes 2 and 3 would repeat it and are skipped, and pass 4
    // is plain: two solves. A single pass is robust although it is also the last. With useCount
    // false the count of 4 is ignored and one robust pass runs.
    for (const PassCase& c : {PassCase{true, 1, robust, 1}, PassCase{true, 2, plain, 2},
                              PassCase{true, 3, plain, 2}, PassCase{true, 4, plain, 2},
                              PassCase{false, 4, robust, 1}}) {
        o.config.poseOptimizerUsePassCount() = c.useCount;
        o.config.poseOptimizerPassCount() = c.count;
        FramePoseOptimizerResult result;
        ASSERT_TRUE(o.optimizeWithCeres(result)) << c.count;
        EXPECT_EQ(result.inlierIndices.size(), o.pointObservations.size());
        // Equality with a lone plain solve to the last bit also shows that the final pass starts
        // from the initial pose again and not from the robust result.
        EXPECT_TRUE(samePose(result.pose, c.expected)) << c.useCount << " " << c.count;
        EXPECT_EQ(result.solvedPasses, c.solved) << c.useCount << " " << c.count;
    }
}

struct MinimumCase {
    const char* name;
    int points;
    int lines;
    // Sets the usable flag of all lines in the case at once.
    bool linesUsable;
    bool success;
};

class CeresPoseRefinementMinima : public ::testing::TestWithParam<MinimumCase>
{
};

TEST_P(CeresPoseRefinementMinima, DecideTheOutcome)
{
    const MinimumCase& c = GetParam();
    SceneSettings settings;
    settings.pixelNoise = 0.0;
    settings.lineNoise = 0.0;
    settings.outlierShare = 0.0;
    settings.points = c.points;
    settings.lines = c.lines;
    // A start close to the truth, so that the number of observations decides the outcome and not a
    // difficult convergence with few points.
    settings.startRotationDegrees = 0.2;
    settings.startTranslation = 0.005;
    auto scene = pose_scene::makeScene(settings);
    for (auto& observation : scene->optimizer.lineObservations)
        observation.usable = c.linesUsable;

    FramePoseOptimizerResult result;
    EXPECT_EQ(scene->optimizer.optimizeWithCeres(result), c.success);
    // The flags are sized to the lines on failure too, which lets callers index them in either
    // case.
    ASSERT_EQ(result.lineInliers.size(), size_t(c.lines));
    // A line that was not usable never becomes an inlier, even when it passes.
    EXPECT_EQ(result.lineInliers, std::vector<bool>(c.lines, c.success && c.linesUsable));
    if (c.success) {
        EXPECT_EQ(result.inlierIndices.size(), size_t(c.points));
        EXPECT_LT(pose_scene::translationError(result.pose, scene->truePose), 1e-5);
    } else {
        EXPECT_TRUE(result.inlierIndices.empty());
        EXPECT_TRUE(result.pose.hasNaN());
    }
}

// The cases sit on both sides of the limits: 9 points pass with 5 lines but not with 4, and 10
// points pass with none. Five unusable lines still carry 9 points over the limit although none of
// them becomes an inlier; without points they leave nothing to solve.
INSTANTIATE_TEST_SUITE_P(
    Counts, CeresPoseRefinementMinima,
    ::testing::Values(MinimumCase{"NinePointsFiveLines", 9, 5, true, true},
                      MinimumCase{"NinePointsFourLines", 9, 4, true, false},
                      MinimumCase{"TenPointsNoLine", 10, 0, true, true},
                      MinimumCase{"NinePointsFiveUnusableLines", 9, 5, false, true},
                      // Nothing usable at all: no residual to solve.
                      MinimumCase{"NoPointFiveUnusableLines", 0, 5, false, false}),
    [](const ::testing::TestParamInfo<MinimumCase>& info) { return std::string(info.param.name); });

TEST(CeresPoseRefinement, AnExcludedPointReturnsOnceItsErrorFallsBelowTheGate)
{
    // Gross outliers all shifted the same way bias the first (robust) pass; once they are
    // excluded the second pass lands on the true pose. A probe point placed within its gate
    // at the true pose but beyond it at the biased one is out after one pass and back after two.
    SceneSettings settings;
    settings.pixelNoise = 0.0;
    settings.lineNoise = 0.0;
    settings.outlierShare = 0.0;
    settings.lines = 0;
    settings.points = 60;
    settings.maxOctave = 0;
    auto scene = pose_scene::makeScene(settings);
    FramePoseOptimizer& o = scene->optimizer;
    // Moves 25 of the 60 keypoints by (30, 12), about 32 px. All go the same way, so their pull on
    // the pose does not cancel out as random outliers' would.
    for (size_t i = 0; i < 25; ++i) {
        o.pointObservations[i].keypoint.x += 30.0f;
        o.pointObservations[i].keypoint.y += 12.0f;
    }
    o.config.poseOptimizerPassCount() = 1;
    FramePoseOptimizerResult biased;
    ASSERT_TRUE(o.optimizeWithCeres(biased));

    // The last point lies outside the 25 shifted ones, so it can only be excluded through the pose
    // error of the first pass.
    const size_t probe = o.pointObservations.size() - 1;
    const KV::Intrinsics k = pose_scene::primaryIntrinsics();
    const Eigen::Vector3d& world = o.points[probe];
    const Eigen::Vector2d atTruth =
        pose_scene::project(k, pose_scene::apply(scene->truePose.inversed(), world));
    const Eigen::Vector2d atBiased =
        pose_scene::project(k, pose_scene::apply(biased.pose.inversed(), world));
    // Direction in the image from the probe's projection at the biased pose to the one at the true
    // pose. Its length is how far the bias moves the probe.
    const Eigen::Vector2d away = atTruth - atBiased;
    // Half this distance is the margin on either side of the gate. At 0.2 px it leaves 0.1 px,
    // room for the slight change that moving the probe itself makes to the first pass.
    ASSERT_GT(away.norm(), 0.2) << "the outliers must bias the first pass";
    const double gate = o.config.poseMonoInlierThreshold;
    // Places the keypoint beyond the true projection, on the side away from the biased one. With a
    // gate of 2 px and a distance of 0.4 px it lies 1.8 px from the true projection, inside, and
    // 2.2 px from the biased one, outside.
    const Eigen::Vector2d observed = atTruth + (gate - 0.5 * away.norm()) * away.normalized();
    o.pointObservations[probe].keypoint.x = float(observed.x());
    o.pointObservations[probe].keypoint.y = float(observed.y());

    FramePoseOptimizerResult one, two;
    ASSERT_TRUE(o.optimizeWithCeres(one));
    o.config.poseOptimizerPassCount() = 2;
    ASSERT_TRUE(o.optimizeWithCeres(two));
    // Asks for exactly one occurrence, so an index listed twice fails as well.
    auto has = [](const FramePoseOptimizerResult& r, size_t i) {
        return std::count(r.inlierIndices.begin(), r.inlierIndices.end(), int32_t(i)) == 1;
    };
    EXPECT_FALSE(has(one, probe));
    EXPECT_TRUE(has(two, probe));
    // All but the 25 shifted points, hence the probe and no other surprise.
    EXPECT_EQ(two.inlierIndices.size(), o.pointObservations.size() - 25);
    EXPECT_LT(pose_scene::rotationErrorDegrees(two.pose, scene->truePose), 1e-3);
}

struct FailureCase {
    const char* name;
    // Breaks one input of an otherwise solvable scene, so the failure can be put down to that
    // input.
    std::function<void(FramePoseOptimizer&)> spoil;
};

class CeresPoseRefinementFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(CeresPoseRefinementFailure, LeavesThePoseUnwritten)
{
    SceneSettings settings;
    settings.points = 60;
    auto scene = pose_scene::makeScene(settings);
    GetParam().spoil(scene->optimizer);
    FramePoseOptimizerResult result;
    // Leftovers from an earlier call: the result must come back empty, so the call has to clear it
    // even when it gives up.
    result.inlierIndices = {1, 2};
    EXPECT_FALSE(scene->optimizer.optimizeWithCeres(result));
    EXPECT_TRUE(result.inlierIndices.empty());
    EXPECT_EQ(result.lineInliers, std::vector<bool>(settings.lines, false));
    EXPECT_TRUE(result.pose.hasNaN());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CeresPoseRefinementFailure,
    ::testing::Values(
        FailureCase{"ZeroPasses",
                    [](FramePoseOptimizer& o) { o.config.poseOptimizerPassCount() = 0; }},
        FailureCase{"NegativePasses",
                    [](FramePoseOptimizer& o) { o.config.poseOptimizerPassCount() = -2; }},
        FailureCase{"UnsetInitialPose", [](FramePoseOptimizer& o) { o.initialPose = Pose3d(); }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Inconsistent indices are reported by an exception, unlike the unsolvable inputs above, which
// return false. Each case spoils its own copy of the optimiser, so one fault cannot hide another.
TEST(CeresPoseRefinement, OutOfRangeInputsThrow)
{
    SceneSettings settings;
    settings.points = 20;
    settings.lines = 2;
    auto scene = pose_scene::makeScene(settings);
    FramePoseOptimizerResult result;
    FramePoseOptimizer level = scene->optimizer;
    // Levels run from 0 to pyramidLevels - 1, so this is the first one out of range.
    level.pointObservations[3].keypoint.octave = level.config.primaryExtractor.pyramidLevels;
    EXPECT_THROW(level.optimizeWithCeres(result), std::out_of_range);
    FramePoseOptimizer point = scene->optimizer;
    // The last observation now has no point to go with it.
    point.points.pop_back();
    EXPECT_THROW(point.optimizeWithCeres(result), std::out_of_range);
    FramePoseOptimizer line = scene->optimizer;
    line.lines.pop_back();
    EXPECT_THROW(line.optimizeWithCeres(result), std::out_of_range);
    FramePoseOptimizer camera = scene->optimizer;
    camera.referenceCamera = 5;
    EXPECT_THROW(camera.optimizeWithCeres(result), std::out_of_range);
}

// A live IMU record whose rotation prior disagrees with the points by 0.05°, strongly weighted,
// so that the refined rotation shows whether an inertial cost took part.
struct InertialSetup {
    static constexpr double kPriorOffsetDegrees = 0.05;
    static constexpr double kDt = 0.1;
    // Turns the 0.05° offset, about 8.7e-4 rad, into a weighted residual of about 8.7, large
    // enough to pull the pose visibly against the points.
    static constexpr double kRotationWeight = 1e4;

    bv::slam::LiveImuRecord live;
    bv::slam::InertialState inertial;

    explicit InertialSetup(const pose_scene::Scene& scene)
    {
        const Eigen::Matrix3d tilt =
            Eigen::AngleAxisd(kPriorOffsetDegrees * M_PI / 180.0, Eigen::Vector3d::UnitX())
                .toRotationMatrix();
        // The record below measures no rotation, so it predicts an end rotation equal to this
        // start rotation: the true one tilted by 0.05° about x.
        live.startPose = pose_scene::poseFrom(pose_scene::rotationOf(scene.truePose) * tilt,
                                              pose_scene::translationOf(scene.truePose));
        bv::slam::ImuPreintegration& r = live.preintegration;
        r.valid = 1;
        r.startTime = 0.0;
        r.endTime = kDt;
        // The identity rotation, with the scalar part last.
        r.deltaRotation = {0.0, 0.0, 0.0, 1.0};
        r.deltaPosition = {0.0, 0.0, 0.0};
        r.deltaVelocity = {0.0, 0.0, 0.0};
        r.rotationSqrtInformation1.fill(0.0);
        r.sqrtInformation1.fill(0.0);
        // Indices 0, 4 and 8 are the diagonal of a 3×3 matrix.
        for (int i = 0; i < 3; ++i)
            r.rotationSqrtInformation1[i * 4] = kRotationWeight;
        // Indices 0, 10, 20 up to 80 are the diagonal of a 9×9 matrix. The first three entries
        // carry the rotation weight, the other six a weight of 1.
        for (int i = 0; i < 9; ++i)
            r.sqrtInformation1[i * 10] = i < 3 ? kRotationWeight : 1.0;
        // Makes the IMU frame coincide with the camera's, so the tilt reaches the pose unchanged.
        inertial.imuFromColor = Pose3d::identity();
    }

    // The optimiser keeps pointers into this object, so the setup must outlive the solves and must
    // not be copied or moved elsewhere in between.
    void attach(FramePoseOptimizer& o)
    {
        o.liveImu = &live;
        o.inertialState = &inertial;
        o.startVelocity = Eigen::Vector3d::Zero();
        o.endVelocity = Eigen::Vector3d::Zero();
        o.gravity = Eigen::Vector3d(0.0, 9.81, 0.0);
    }
};

// Exact observations without outliers: the points alone lead to the true pose, and any remaining
// offset comes from the inertial cost.
std::unique_ptr<pose_scene::Scene> inertialScene()
{
    SceneSettings settings;
    settings.pixelNoise = 0.0;
    settings.lineNoise = 0.0;
    settings.outlierShare = 0.0;
    settings.points = 40;
    settings.lines = 0;
    return pose_scene::makeScene(settings);
}

// What a solve shows of its inertial cost: none leaves the true pose, the rotation prior pulls the
// pose but writes no velocities, and the full cost does both.
enum class Expected { None, RotationPrior, FullCost };

struct ImuModeCase {
    const char* name;
    int32_t mode;
    bool gravityKnown;
    bool validRecord;
    Expected expected;
};

class CeresPoseRefinementImuModes : public ::testing::TestWithParam<ImuModeCase>
{
};

TEST_P(CeresPoseRefinementImuModes, BuildTheirInertialCost)
{
    const ImuModeCase& c = GetParam();
    auto scene = inertialScene();
    InertialSetup setup(*scene);
    FramePoseOptimizer& o = scene->optimizer;
    setup.attach(o);
    // Has to follow the setup's constructor, which marks the record as valid.
    setup.live.preintegration.valid = c.validRecord ? 1 : 0;
    o.config.imuEstimationLevel() = c.mode;
    // One NaN component is enough for gravity to count as unknown.
    if (!c.gravityKnown)
        o.gravity.z() = std::numeric_limits<double>::quiet_NaN();

    FramePoseOptimizerResult result;
    ASSERT_TRUE(o.optimizeWithCeres(result));
    EXPECT_EQ(result.inlierIndices.size(), o.pointObservations.size());
    // The points hold the pose at the truth and the prior pulls it towards 0.05°, so the result
    // lies in between. More than 0.4 of the offset, 0.02°, proves the prior took part; below 1e-4°
    // it did not.
    const double offset = pose_scene::rotationErrorDegrees(result.pose, scene->truePose);
    if (c.expected == Expected::None)
        EXPECT_LT(offset, 1e-4);
    else
        EXPECT_GT(offset, 0.4 * InertialSetup::kPriorOffsetDegrees);
    EXPECT_TRUE(result.startPose.hasNaN());
    if (c.expected == Expected::FullCost) {
        // The velocities are free: they take whatever the position and velocity increments
        // ask for, here ve − vs = g·dt.
        ASSERT_TRUE(result.startVelocity.allFinite());
        ASSERT_TRUE(result.endVelocity.allFinite());
        // With zero increments the velocity change is gravity alone: 9.81 × 0.1 = 0.981 along y.
        EXPECT_LT((result.endVelocity - result.startVelocity - o.gravity * InertialSetup::kDt)
                      .norm(),
                  1e-6);
    } else {
        EXPECT_TRUE(result.startVelocity.array().isNaN().all());
        EXPECT_TRUE(result.endVelocity.array().isNaN().all());
    }
}

// Gravity matters from mode 2 on: without it mode 2 falls back to the rotation prior, which is
// what mode 1 builds in either case. An invalid record switches the inertial cost off whatever the
// mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, CeresPoseRefinementImuModes,
    ::testing::Values(
        ImuModeCase{"ModeZero", 0, true, true, Expected::None},
        ImuModeCase{"ModeOne", 1, true, true, Expected::RotationPrior},
        ImuModeCase{"ModeOneWithoutGravity", 1, false, true, Expected::RotationPrior},
        ImuModeCase{"ModeTwo", 2, true, true, Expected::FullCost},
        ImuModeCase{"ModeTwoWithoutGravity", 2, false, true, Expected::RotationPrior},
        ImuModeCase{"ModeThree", 3, true, true, Expected::FullCost},
        ImuModeCase{"ModeTwoInvalidRecord", 2, true, false, Expected::None}),
    [](const ::testing::TestParamInfo<ImuModeCase>& info) { return std::string(info.param.name); });

TEST(CeresPoseRefinement, AnInertialCostWithoutAnyObservationStillFails)
{
    auto scene = inertialScene();
    InertialSetup setup(*scene);
    FramePoseOptimizer& o = scene->optimizer;
    setup.attach(o);
    o.config.imuEstimationLevel() = 2;
    // Observations and points are emptied together, so the call fails for lack of observations and
    // not through an index without its point.
    o.pointObservations.clear();
    o.points.clear();
    FramePoseOptimizerResult result;
    EXPECT_FALSE(o.optimizeWithCeres(result));
    EXPECT_TRUE(result.endVelocity.array().isNaN().all());
}

TEST(CeresPoseRefinement, AnExtrinsicWithinTolerancesOfTheIdentityIsTheIdentity)
{
    // The full inertial cost sees the extrinsic's rotation in the pose and its translation in
    // the velocities.
    auto refine = [](const Pose3d& extrinsic) {
        auto scene = inertialScene();
        InertialSetup setup(*scene);
        FramePoseOptimizer& o = scene->optimizer;
        setup.attach(o);
        o.config.imuEstimationLevel() = 2;
        o.cameras[pose_scene::kReferenceCamera].extrinsic = extrinsic;
        FramePoseOptimizerResult result;
        EXPECT_TRUE(o.optimizeWithCeres(result));
        return result;
    };
    // Exact on purpose: an extrinsic treated as the identity gives the identical problem, whereas
    // one merely close to it would shift the last digits.
    auto same = [](const FramePoseOptimizerResult& a, const FramePoseOptimizerResult& b) {
        return samePose(a.pose, b.pose) && a.startVelocity == b.startVelocity &&
               a.endVelocity == b.endVelocity;
    };
    auto rotatedBy = [](double radians) {
        return pose_scene::poseFrom(
            Eigen::AngleAxisd(radians, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
            Eigen::Vector3d::Zero());
    };
    auto movedBy = [](const Eigen::Vector3d& t) {
        return pose_scene::poseFrom(Eigen::Matrix3d::Identity(), t);
    };
    const FramePoseOptimizerResult reference = refine(Pose3d::identity());
    // NaN velocities compare unequal to everything, which would let the two EXPECT_FALSE checks
    // below pass for the wrong reason.
    ASSERT_TRUE(reference.startVelocity.allFinite());
    // 5e-8 rad here and 5e-8 per axis in the next check are taken as the identity, while 1e-3 of
    // either is large enough to change the result.
    EXPECT_TRUE(same(refine(rotatedBy(5e-8)), reference));
    EXPECT_TRUE(same(refine(movedBy({5e-8, 0.0, -5e-8})), reference));
    EXPECT_TRUE(same(refine(Pose3d()), reference)); // unset: NaN
    EXPECT_FALSE(same(refine(rotatedBy(1e-3)), reference));
    EXPECT_FALSE(same(refine(movedBy({0.0, 1e-3, 0.0})), reference));
}

} // namespace
