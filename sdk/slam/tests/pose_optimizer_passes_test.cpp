// The pose optimiser's passes: which pass weighs with Huber, the inlier minima of the points and
// lines modes, the result on failure, and inputs that cannot give a pose.

#include "pose_optimizer_scene.h"

#include "slam/inertial/PoseLevenbergMarquardt.h"
#include "slam/inertial/PoseOptimizer.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/InertialState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using bv::slam::FramePoseOptimizer;
using bv::slam::FramePoseOptimizerResult;
using pose_scene::SceneSettings;

using bv::slam::kNaN;
// Value of the landmark mode in which, as the cases below show, the lines decide: 60 points do not
// make up for a fourth line.
constexpr int32_t kLinesLandmarkMode = 2;

// Exact comparison, meant for poses that went through the same arithmetic. A NaN entry differs
// from everything, itself included, so two unset poses are not the same.
bool samePose(const Pose3d& a, const Pose3d& b)
{
    for (int i = 0; i < 12; ++i)
        if (a.m[i] != b.m[i])
            return false;
    return true;
}

// The pose one Levenberg-Marquardt pass gives on the optimiser's own sets, with or without Huber.
Pose3d singlePass(const FramePoseOptimizer& o, bool huber)
{
    // Fresh sets for each call, so switching Huber off below leaves the optimiser itself
    // unchanged.
    bv::slam::PointResidualSet points;
    bv::slam::LineResidualSet lines;
    EXPECT_TRUE(o.buildResidualSets(points, lines));
    // NaN in a squared threshold means no Huber weighting for that kind of residual.
    if (!huber) {
        points.monoHuber2 = kNaN;
        points.stereoHuber2 = kNaN;
        lines.lineHuber2 = kNaN;
    }
    // No inertial terms are passed, so the velocities are no variables and may be unset.
    const Eigen::Vector3d none = Eigen::Vector3d::Constant(kNaN);
    // The solver returns camera-from-world; the inverse brings it to the convention of the
    // optimiser's result, as the exact comparison needs.
    return bv::slam::runPoseLevenbergMarquardt(o.initialPose, none, none, points, lines, nullptr)
        .pose.inversed();
}

TEST(PoseOptimizerPasses, OnlyTheFinalPassOfSeveralDropsTheHuberWeighting)
{
    // Every keypoint on level 3 and 3 px off its projection: beyond the Huber threshold
    // (sqrt(5.991) px) and within the level's inlier gate, so no pass changes a flag.
    SceneSettings settings;
    // Without noise, outliers or lines, the 3 px offsets added below are the only disturbance.
    settings.pixelNoise = 0.0;
    settings.outlierShare = 0.0;
    settings.lines = 0;
    settings.points = 100;
    auto scene = pose_scene::makeScene(settings);
    FramePoseOptimizer& o = scene->optimizer;
    pose_scene::SceneGenerator gen(3);
    for (auto& observation : o.pointObservations) {
        const Eigen::Vector2d offset = gen.shift(3.0, 3.0);
        observation.keypoint.x += float(offset.x());
        observation.keypoint.y += float(offset.y());
        observation.keypoint.octave = 3;
    }

    // Separate results for one, two and four passes over the same observations. The comparisons
    // below hold only because no flag changes between passes.
    FramePoseOptimizerResult one, two, four;
    o.config.poseOptimizerPassCount() = 1;
    ASSERT_TRUE(o.optimize(one));
    o.config.poseOptimizerPassCount() = 2;
    ASSERT_TRUE(o.optimize(two));
    o.config.poseOptimizerPassCount() = 4;
    ASSERT_TRUE(o.optimize(four));
    // Confirms the premise that all observations stay inliers; a dropped one would give the
    // optimiser a different system from singlePass.
    EXPECT_EQ(one.inlierIndices.size(), o.pointObservations.size());

    EXPECT_TRUE(samePose(one.pose, singlePass(o, true)));
    // singlePass starts from the initial pose, so equality also shows that the last pass starts
    // there again and not from the result of the pass before.
    EXPECT_TRUE(samePose(two.pose, singlePass(o, false)));
    EXPECT_TRUE(samePose(four.pose, two.pose));
    // Guards the equalities above: if Huber made no difference to this scene, they would hold
    // whichever pass used it.
    EXPECT_GT(pose_scene::translationError(one.pose, two.pose), 1e-7);

    // With the pass-count switch off there is one pass whatever the count.
    o.config.poseOptimizerUsePassCount() = false;
    FramePoseOptimizerResult off;
    ASSERT_TRUE(o.optimize(off));
    EXPECT_TRUE(samePose(off.pose, one.pose));
}

// Counts of clean observations, the mode, and whether they are enough for a pose.
struct MinimumCase {
    const char* name;
    int points;
    int lines;
    int32_t landmarkMode;
    bool success;
};

class PoseOptimizerInlierMinima : public ::testing::TestWithParam<MinimumCase>
{
};

TEST_P(PoseOptimizerInlierMinima, DecideTheOutcome)
{
    const MinimumCase& c = GetParam();
    SceneSettings settings;
    settings.pixelNoise = 0.0;
    settings.lineNoise = 0.0;
    settings.outlierShare = 0.0;
    settings.points = c.points;
    settings.lines = c.lines;
    // Few observations: start near the pose so that the inlier counts alone decide.
    settings.startRotationDegrees = 0.2;
    // A poor start could make good observations look like outliers in the first pass and so change
    // the counts under test.
    settings.startTranslation = 0.005;
    auto scene = pose_scene::makeScene(settings);

    FramePoseOptimizerResult result;
    EXPECT_EQ(scene->optimizer.optimize(result, c.landmarkMode), c.success);
    // The line flags keep one entry per line observation on failure too, so callers can index them
    // without first checking the outcome.
    ASSERT_EQ(result.lineInliers.size(), size_t(c.lines));
    if (c.success) {
        EXPECT_EQ(result.inlierIndices.size(), size_t(c.points));
        EXPECT_EQ(result.lineInliers, std::vector<bool>(c.lines, true));
        EXPECT_LT(pose_scene::translationError(result.pose, scene->truePose), 1e-5);
    } else {
        // A failed call leaves no partial result: no inliers, every line flag false and a NaN
        // pose.
        EXPECT_TRUE(result.inlierIndices.empty());
        EXPECT_EQ(result.lineInliers, std::vector<bool>(c.lines, false));
        EXPECT_TRUE(result.pose.hasNaN());
    }
}

// The cases sit on either side of a limit. With nine points, five lines are enough and four are
// not, while ten points need no line in the points-and-lines mode; the lines mode fails at three
// lines and passes at four.
INSTANTIATE_TEST_SUITE_P(
    Counts, PoseOptimizerInlierMinima,
    ::testing::Values(
        MinimumCase{"NinePointsFiveLines", 9, 5, FramePoseOptimizer::kPointLandmarks, true},
        MinimumCase{"NinePointsFourLines", 9, 4, FramePoseOptimizer::kPointLandmarks, false},
        MinimumCase{"TenPointsNoLine", 10, 0, FramePoseOptimizer::kPointAndLineLandmarks, true},
        MinimumCase{"LinesModeThreeLines", 60, 3, kLinesLandmarkMode, false},
        MinimumCase{"LinesModeFourLines", 60, 4, kLinesLandmarkMode, true}),
    [](const ::testing::TestParamInfo<MinimumCase>& info) { return std::string(info.param.name); });

// A valid IMU record, velocities and gravity are all supplied, so NaN in the result shows that
// unused inputs are not simply passed through as if they had been estimated.
TEST(PoseOptimizerPasses, WithoutAnInertialPriorVelocitiesAndStartPoseStayUnset)
{
    SceneSettings settings;
    settings.points = 60;
    auto scene = pose_scene::makeScene(settings);
    FramePoseOptimizer& o = scene->optimizer;
    // The optimiser holds only pointers to these two locals, so they have to live until optimize
    // returns.
    bv::slam::LiveImuRecord live;
    live.preintegration.valid = 1;
    live.startPose = Pose3d::identity();
    bv::slam::InertialState inertial;
    o.liveImu = &live;
    o.inertialState = &inertial;
    o.startVelocity = Eigen::Vector3d(0.1, 0.0, 0.0);
    o.endVelocity = Eigen::Vector3d(0.2, 0.0, 0.0);
    o.gravity = Eigen::Vector3d(0.0, 9.81, 0.0);
    o.config.imuEstimationLevel() = 0;

    FramePoseOptimizerResult result;
    ASSERT_TRUE(o.optimize(result));
    EXPECT_TRUE(result.startVelocity.array().isNaN().all());
    EXPECT_TRUE(result.endVelocity.array().isNaN().all());
    EXPECT_TRUE(result.startPose.hasNaN());
}

// `spoil` damages a scene that is already built, so each case differs from a solvable one by a
// single kind of defect.
struct DegenerateCase {
    const char* name;
    std::function<void(FramePoseOptimizer&)> spoil;
};

class PoseOptimizerDegenerateInput : public ::testing::TestWithParam<DegenerateCase>
{
};

TEST_P(PoseOptimizerDegenerateInput, FailsWithoutAPose)
{
    // Well above the minima tested earlier, so a failure comes from the spoiled input and not from
    // too few observations.
    SceneSettings settings;
    settings.points = 60;
    settings.lines = 8;
    auto scene = pose_scene::makeScene(settings);
    GetParam().spoil(scene->optimizer);

    FramePoseOptimizerResult result;
    EXPECT_FALSE(scene->optimizer.optimize(result));
    EXPECT_TRUE(result.pose.hasNaN());
    EXPECT_TRUE(result.inlierIndices.empty());
    // The size is read after spoiling: it is 0 once the observations are cleared and 8 in the
    // other cases.
    EXPECT_EQ(result.lineInliers,
              std::vector<bool>(scene->optimizer.lineObservations.size(), false));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PoseOptimizerDegenerateInput,
    ::testing::Values(
        DegenerateCase{"NoObservations",
                       [](FramePoseOptimizer& o) {
                           o.pointObservations.clear();
                           o.lineObservations.clear();
                       }},
        DegenerateCase{"AllOutliers",
                       [](FramePoseOptimizer& o) {
                           for (auto& p : o.pointObservations)
                               p.keypoint.x += 150.0f;
                           // Both endpoints move by the same amount, which shifts the whole line
                           // sideways; moving one would only tilt it.
                           for (auto& l : o.lineObservations) {
                               l.x1 += 150.0f;
                               l.x2 += 150.0f;
                           }
                       }},
        DegenerateCase{"NaNInitialPose",
                       [](FramePoseOptimizer& o) { o.initialPose.m[9] = kNaN; }},
        DegenerateCase{"NaNWorldGeometry",
                       [](FramePoseOptimizer& o) {
                           // One NaN coordinate is enough to spoil a projection, and every point
                           // and line gets one, so no good observation is left to carry the pose.
                           for (auto& p : o.points)
                               p.x() = kNaN;
                           for (auto& l : o.lines)
                               l.first.x() = l.second.x() = kNaN;
                       }},
        DegenerateCase{"NaNObservations",
                       [](FramePoseOptimizer& o) {
                           // Here the geometry is good and only the measurements are NaN, which
                           // reaches the residuals by the other operand.
                           for (auto& p : o.pointObservations)
                               p.keypoint.y = std::numeric_limits<float>::quiet_NaN();
                           for (auto& l : o.lineObservations)
                               l.y1 = std::numeric_limits<float>::quiet_NaN();
                       }},
        DegenerateCase{"NoPasses",
                       [](FramePoseOptimizer& o) { o.config.poseOptimizerPassCount() = 0; }}),
    [](const ::testing::TestParamInfo<DegenerateCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
