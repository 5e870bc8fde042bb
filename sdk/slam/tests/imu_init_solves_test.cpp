// The linear solves of the visual-inertial initialisation on exact intervals of the generator's
// figure eight: the gravity-and-scale solve, the gravity-direction and accelerometer-bias
// refinement and the joint solve recover the truth; usable pairs, broken pairs and the gravity
// frame's two axis cases.

#include "slam/inertial/ImuInitRows.h"
#include "slam/inertial/ImuInitSolvers.h"
#include "slam/records/InertialState.h"

#include "imu_init_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using bv::slam::ImuInitInterval;
using bv::slam::InertialState;
using imuinit::angleBetween;
using imuinit::exactIntervals;
using imuinit::IntervalRecipe;
using imuinit::vectorOf;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr double kLength = 0.4; // seconds
constexpr double kDegree = M_PI / 180.0;

VisualInertialSettings sceneSettings(const Eigen::Vector3d& gravityDirection)
{
    VisualInertialSettings s;
    s.startTime = 0.0; // interval boundaries at multiples of 0.4 s
    s.duration = 12.0;
    s.pointCount = 0;
    s.segmentCount = 0;
    for (int i = 0; i < 3; ++i)
        s.gravityDirection[i] = gravityDirection[i];
    return s;
}

const Eigen::Vector3d kTilted(0.5, std::sqrt(3.0) / 2.0, 0.0); // 30° from +y

// The state the driver prepares for the refinements: gravity near the truth at some magnitude.
InertialState refinementState(const Eigen::Vector3d& gravity)
{
    InertialState state;
    state.initResult.gyroBias = {0.0, 0.0, 0.0};
    state.initResult.gravity = {gravity.x(), gravity.y(), gravity.z()};
    state.initResult.accelBias = {0.0, 0.0, 0.0};
    state.initResult.scale = 1.0;
    return state;
}

Eigen::Vector3d turned(const Eigen::Vector3d& v, double angle)
{
    return Eigen::AngleAxisd(angle, v.unitOrthogonal()) * v;
}

TEST(ImuInitSolves, UsablePairCountDecidesEverySolve)
{
    const VisualInertialGenerator g(sceneSettings(kTilted));
    for (int count : {2, 3, 4}) {
        const std::vector<ImuInitInterval> intervals = exactIntervals(g, 0.0, kLength, count);
        const bool enough = count - 1 >= bv::slam::kImuInitMinPairs;
        InertialState state = refinementState(g.gravity());
        EXPECT_EQ(bv::slam::solveGravityAndScale(true, intervals, state), enough) << count;
        EXPECT_EQ(bv::slam::refineGravityAndAccelBias(true, true, true, intervals, state), enough)
            << count;
        EXPECT_EQ(bv::slam::solveJointInertialAlignment(intervals, state), enough) << count;
    }
    InertialState state = refinementState(g.gravity());
    const std::vector<ImuInitInterval> none;
    EXPECT_THROW(bv::slam::solveGravityAndScale(true, none, state), std::out_of_range);
    EXPECT_THROW(bv::slam::refineGravityAndAccelBias(true, true, true, none, state),
                 std::out_of_range);
    EXPECT_THROW(bv::slam::solveJointInertialAlignment(none, state), std::out_of_range);
}

// A pair whose pre-integrations do not meet leaves zero rows (velocity-free systems) or none
// (joint system); the test is strict, so a gap of exactly 0.1 ms still counts.
TEST(ImuInitSolves, PairsMeetWithinATenthOfAMillisecond)
{
    const VisualInertialGenerator g(sceneSettings(kTilted));
    struct Case {
        double gap;
        bool meets;
    };
    for (const Case c : {Case{0.0002, false}, Case{0.00005, true}, Case{0.0001, true}}) {
        std::vector<ImuInitInterval> intervals = exactIntervals(g, 0.0, kLength, 5);
        double& start = intervals[2].preintegration.startTime; // the first ends at 0.8 s
        start += c.gap;
        if (c.gap == 0.0001) {
            ASSERT_LE(std::fabs(intervals[1].preintegration.endTime - start), 0.0001);
        }
        const auto scaleSystem =
            bv::slam::initrows::gravityScaleSystem(true, intervals, Eigen::Vector3d::Zero());
        EXPECT_EQ(scaleSystem.usablePairs, c.meets ? 4 : 3) << c.gap;
        EXPECT_EQ(scaleSystem.a.rows(), 12);
        EXPECT_EQ(scaleSystem.a.middleRows(3, 3).isZero(0.0), !c.meets) << c.gap;
        EXPECT_EQ(scaleSystem.b.segment(3, 3).isZero(0.0), !c.meets) << c.gap;
        const auto joint = bv::slam::initrows::jointSystem(intervals, Eigen::Vector3d::Zero(),
                                                           Eigen::Matrix3d::Identity());
        EXPECT_EQ(joint.a.rows(), c.meets ? 36 : 27) << c.gap;
        EXPECT_EQ(joint.a.cols(), c.meets ? 18 : 15) << c.gap;

        // Three meeting pairs of four are still enough; two of three are not.
        intervals.pop_back();
        InertialState state = refinementState(g.gravity());
        EXPECT_EQ(bv::slam::solveGravityAndScale(true, intervals, state), c.meets) << c.gap;
        EXPECT_EQ(bv::slam::refineGravityAndAccelBias(true, true, false, intervals, state), c.meets);
    }
}

TEST(ImuInitSolves, GravityAndScaleFromExactData)
{
    const VisualInertialGenerator g(sceneSettings(kTilted));
    struct Case {
        const char* name;
        bool estimateScale;
        IntervalRecipe recipe;
    };
    IntervalRecipe scaled;
    scaled.mapScale = 0.37;
    IntervalRecipe equalBiases; // integrated at the state's bias: nothing to correct
    equalBiases.integrationGyroBias = Eigen::Vector3d(0.01, 0.02, -0.01);
    equalBiases.randomJacobians = true;
    IntervalRecipe corrected; // integrated without the state's bias
    corrected.gyroBiasOffset = Eigen::Vector3d(0.01, -0.02, 0.015);
    const Case cases[] = {{"scale fixed", false, IntervalRecipe{}},
                          {"scale estimated", true, scaled},
                          {"equal biases", true, equalBiases},
                          {"gyroscope bias corrected", false, corrected}};
    for (const Case& c : cases) {
        const auto intervals = exactIntervals(g, 0.0, kLength, 20, c.recipe);
        InertialState state;
        const Eigen::Vector3d gyroBias = c.recipe.integrationGyroBias + c.recipe.gyroBiasOffset;
        state.initResult.gyroBias = {gyroBias.x(), gyroBias.y(), gyroBias.z()};
        ASSERT_TRUE(bv::slam::solveGravityAndScale(c.estimateScale, intervals, state)) << c.name;
        EXPECT_LT((vectorOf(state.initResult.gravityInitial) - g.gravity()).norm(), 1e-9) << c.name;
        if (c.estimateScale)
            EXPECT_NEAR(state.initResult.scaleInitial, 1.0 / c.recipe.mapScale, 1e-9) << c.name;
        else
            EXPECT_EQ(state.initResult.scaleInitial, 1.0) << c.name;
    }
}

TEST(ImuInitSolves, NonFiniteSolutionWritesNothing)
{
    const VisualInertialGenerator g(sceneSettings(kTilted));
    const auto intervals = exactIntervals(g, 0.0, kLength, 6);
    InertialState state = refinementState(g.gravity());
    state.initResult.gyroBias[1] = std::nan("");
    EXPECT_FALSE(bv::slam::solveGravityAndScale(true, intervals, state));
    EXPECT_TRUE(std::isnan(state.initResult.gravityInitial[0]));
    EXPECT_FALSE(bv::slam::refineGravityAndAccelBias(true, true, true, intervals, state));
    EXPECT_FALSE(bv::slam::solveJointInertialAlignment(intervals, state));
    EXPECT_EQ(vectorOf(state.initResult.gravity), g.gravity());
    EXPECT_EQ(state.initResult.frameCount, 0);
}

// With neither the bias nor the scale estimated, only the direction moves, towards the truth,
// at 9.81 m/s²; the scale stays 1 and the half-widths are 0.
TEST(ImuInitSolves, RefinementOfTheDirectionAlone)
{
    const VisualInertialGenerator g(sceneSettings(kTilted));
    const auto intervals = exactIntervals(g, 0.0, kLength, 20);
    InertialState state = refinementState(0.5 * turned(g.gravity(), 3.0 * kDegree));
    state.initResult.accelBiasHalfWidth = {7.0, 7.0, 7.0};
    state.initResult.scaleHalfWidth = 7.0;
    double angle = 3.0 * kDegree;
    for (int iteration = 0; iteration < 3; ++iteration) {
        ASSERT_TRUE(bv::slam::refineGravityAndAccelBias(false, true, false, intervals, state));
        const Eigen::Vector3d gravity = vectorOf(state.initResult.gravity);
        EXPECT_NEAR(gravity.norm(), 9.81, 1e-12);
        const double next = angleBetween(gravity, g.gravity());
        EXPECT_LT(next, 0.1 * angle + 1e-9) << iteration;
        angle = next;
    }
    EXPECT_LT(angle, 1e-8);
    const auto& r = state.initResult;
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_EQ(vectorOf(r.accelBias), Eigen::Vector3d::Zero());
    EXPECT_EQ(vectorOf(r.accelBiasHalfWidth), Eigen::Vector3d::Zero());
    EXPECT_EQ(r.scaleHalfWidth, 0.0);
    EXPECT_EQ(r.frameCount, 21);
    EXPECT_GE(r.conditionNumber, 1.0);
    EXPECT_GE(r.scaledConditionNumber, 1.0);
    EXPECT_TRUE(std::isfinite(r.rSquared));
}

// Direction, accelerometer bias and scale from exact data; a mirrored map gives a negative scale,
// stored as its absolute value. Three refinements, or one joint solve, reach the truth.
TEST(ImuInitSolves, RefinementAndJointSolveRecoverBiasAndScale)
{
    const VisualInertialGenerator g(sceneSettings(kTilted));
    const Eigen::Vector3d accelBias(0.05, -0.03, 0.08);
    for (double mapScale : {0.37, -0.5}) {
        IntervalRecipe recipe;
        recipe.mapScale = mapScale;
        recipe.accelBias = accelBias;
        const auto intervals = exactIntervals(g, 0.0, kLength, 25, recipe);
        for (bool joint : {false, true}) {
            InertialState state = refinementState(2.0 * turned(g.gravity(), 4.0 * kDegree));
            for (int iteration = 0; iteration < 3; ++iteration) {
                ASSERT_TRUE(joint ? bv::slam::solveJointInertialAlignment(intervals, state)
                                  : bv::slam::refineGravityAndAccelBias(true, true, true,
                                                                        intervals, state));
                EXPECT_NEAR(vectorOf(state.initResult.gravity).norm(), 9.81, 1e-12);
            }
            const auto& r = state.initResult;
            const std::string label = (joint ? "joint, scale " : "refinement, scale ") +
                                      std::to_string(mapScale);
            EXPECT_LT(angleBetween(vectorOf(r.gravity), g.gravity()), 1e-8) << label;
            EXPECT_LT((vectorOf(r.accelBias) - accelBias).norm(), 1e-8) << label;
            EXPECT_NEAR(r.scale, 1.0 / std::fabs(mapScale), 1e-8) << label;
            EXPECT_GE(r.scaleHalfWidth, 0.0) << label;
            EXPECT_LT(r.scaleHalfWidth, 1e-6) << label;
        }
    }
}

// Five intervals with one broken pair: a 27 × 15 joint system, whose half-widths (of slightly
// inexact data) are the statistics' values, never zero.
TEST(ImuInitSolves, JointSolveHalfWidthsAreTheStatistics)
{
    const VisualInertialGenerator g(sceneSettings(kTilted));
    std::vector<ImuInitInterval> intervals = exactIntervals(g, 0.0, kLength, 5);
    intervals[4].preintegration.startTime += 0.001;
    intervals[1].preintegration.deltaPosition[0] += 1e-3;
    InertialState state = refinementState(g.gravity());
    const auto system = bv::slam::initrows::jointSystem(intervals, Eigen::Vector3d::Zero(),
                                                        Eigen::Matrix3d::Identity());
    EXPECT_EQ(system.a.rows(), 27);
    EXPECT_EQ(system.a.cols(), 15);
    ASSERT_TRUE(bv::slam::solveJointInertialAlignment(intervals, state));
    for (double w : state.initResult.accelBiasHalfWidth) {
        EXPECT_GT(w, 0.0);
        EXPECT_TRUE(std::isfinite(w));
    }
    EXPECT_GT(state.initResult.scaleHalfWidth, 0.0);
    EXPECT_EQ(state.initResult.frameCount, 6);
}

// R_wi maps (0, 0, −1) onto the current direction, including straight down (identity) and
// straight up (half turn about x).
TEST(ImuInitSolves, GravityFrameMapsTheReferenceDirection)
{
    const Eigen::Vector3d cases[] = {{0.0, 0.0, -9.81}, {0.0, 0.0, 9.81},     {0.0, 0.0, 1e-3},
                                     {0.3, -0.2, 0.9},  {1e-200, 0.0, -1.0}, {0.0, 9.81, 0.0}};
    for (const Eigen::Vector3d& gravity : cases) {
        const Eigen::Matrix3d r = bv::slam::initrows::gravityFrame(gravity);
        EXPECT_LT((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
        EXPECT_LT((r * Eigen::Vector3d(0.0, 0.0, -1.0) - gravity.normalized()).norm(), 1e-12)
            << gravity.transpose();
    }
    EXPECT_EQ(bv::slam::initrows::gravityFrame(Eigen::Vector3d(0.0, 0.0, -2.0)),
              Eigen::Matrix3d::Identity());
}

// Refinements that start exactly on either axis still turn to a nearby truth.
TEST(ImuInitSolves, RefinementStartingOnTheVerticalAxis)
{
    for (double sign : {-1.0, 1.0}) {
        const Eigen::Vector3d truth = Eigen::Vector3d(0.02, -0.03, sign).normalized();
        const VisualInertialGenerator g(sceneSettings(truth));
        const auto intervals = exactIntervals(g, 0.0, kLength, 20);
        InertialState state = refinementState(Eigen::Vector3d(0.0, 0.0, sign * 9.81));
        for (int iteration = 0; iteration < 3; ++iteration)
            ASSERT_TRUE(bv::slam::refineGravityAndAccelBias(false, true, false, intervals, state));
        EXPECT_LT(angleBetween(vectorOf(state.initResult.gravity), g.gravity()), 1e-8) << sign;
    }
}

} // namespace
