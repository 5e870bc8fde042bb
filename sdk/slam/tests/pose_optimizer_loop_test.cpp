// The pose optimiser's Levenberg-Marquardt pass, driven by scripted inertial terms over empty
// visual sets: acceptance and damping, the stopping rules, the state it returns, steps that
// cannot be solved, and the variable layouts with velocities and the start pose.

#include "pose_optimizer_scene.h"

#include "slam/inertial/PoseLevenbergMarquardt.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

namespace {

using bv::slam::PoseInertialTerms;
using bv::slam::PoseNormalMatrix;
using bv::slam::PoseNormalVector;
using bv::slam::PoseSolverLayout;
using bv::slam::PoseSolverState;
using bv::slam::PoseSolverTrace;

// Terms given by a function of the state.
class ScriptedTerms : public PoseInertialTerms
{
public:
    using Function =
        std::function<double(const PoseSolverState&, PoseNormalMatrix&, PoseNormalVector&)>;

    // The function adds its part to H and g and returns its cost. With the visual sets empty, that
    // is the entire system the solver sees. `startPose` matters only to the layout that has the
    // start pose as a variable.
    ScriptedTerms(PoseSolverLayout layout, Function function, Pose3d startPose = Pose3d())
        : m_layout(layout), m_function(std::move(function)), m_startPose(startPose)
    {
    }
    PoseSolverLayout layout() const override { return m_layout; }
    Pose3d initialStartPose() const override { return m_startPose; }
    double accumulate(const PoseSolverState& state, PoseNormalMatrix& h,
                      PoseNormalVector& g) const override
    {
        // Runs at every state the solver evaluates, so a test can use its function to record
        // states as well as to shape the cost.
        return m_function(state, h, g);
    }

private:
    PoseSolverLayout m_layout;
    Function m_function;
    Pose3d m_startPose;
};

// Holds the inputs of one solver pass and the trace it fills. The trace has an entry per
// iteration, including rejected ones, and is what most of the tests below inspect.
class PoseOptimizerLoop : public ::testing::Test
{
protected:
    PoseSolverState run(const PoseInertialTerms* terms)
    {
        // The start goes in as world-from-camera, but the returned state is camera-from-world; the
        // tests therefore compare it with initialPose.inversed().
        return bv::slam::runPoseLevenbergMarquardt(initialPose, startVelocity, endVelocity,
                                                   points, lines, terms, &trace);
    }

    Pose3d initialPose = pose_scene::sceneTruePose(); // world-from-camera
    Eigen::Vector3d startVelocity = Eigen::Vector3d(0.5, -0.2, 0.1);
    Eigen::Vector3d endVelocity = Eigen::Vector3d(0.4, 0.0, 0.3);
    // Left empty on purpose, so that no visual cost or information mixes with the scripted terms.
    bv::slam::PointResidualSet points;
    bv::slam::LineResidualSet lines;
    PoseSolverTrace trace;
};

// A pull of the camera-from-world translation along +x: cost −t_x, falling with every step.
double pullAlongX(const PoseSolverState& state, PoseNormalMatrix& h, PoseNormalVector& g)
{
    h.topLeftCorner<6, 6>() += Eigen::Matrix<double, 6, 6>::Identity();
    g[3] -= 1.0;
    // m[9] is the x translation of the stored pose, whose first nine entries are the rotation; in
    // the increment the same coordinate is index 3.
    return -state.pose.m[9];
}

// Identity information with no gradient gives a zero pose step while keeping the pose block
// invertible. Left at zero, that block would make the system singular.
double holdPose(PoseNormalMatrix& h)
{
    h.topLeftCorner<6, 6>() += Eigen::Matrix<double, 6, 6>::Identity();
    return 0.0;
}

// With no terms at all the gradient is zero, so the second evaluation repeats the first state at
// equal cost. It shows that equal cost counts as accepted and that convergence is not declared on
// the first evaluation, which has no earlier cost to compare.
TEST_F(PoseOptimizerLoop, TheFirstEvaluationIsAcceptedAndAZeroStepConvergesOnlyAfterIt)
{
    const PoseSolverState out = run(nullptr);
    ASSERT_EQ(trace.iterations.size(), 2u);
    EXPECT_TRUE(trace.iterations[0].accepted);
    EXPECT_DOUBLE_EQ(trace.iterations[0].damping, 1e-5);
    EXPECT_FALSE(trace.iterations[0].converged);
    EXPECT_TRUE(trace.iterations[1].accepted);
    EXPECT_TRUE(trace.iterations[1].converged);
    const Pose3d expected = initialPose.inversed();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(out.pose.m[i], expected.m[i], 1e-12);
    // Pose-only layout: the velocities are no variables.
    EXPECT_TRUE(out.startVelocity.array().isNaN().all());
}

TEST_F(PoseOptimizerLoop, FiveRejectionsEndThePassWithTheLastAcceptedState)
{
    // Any move away from the start costs more than staying.
    const double startX = initialPose.inversed().m[9];
    // The exact comparison with startX works because a rejected step leaves the accepted state
    // untouched, so each retry starts from that same value. Even at λ = 0.1 the step is still
    // about 0.91 m, so no retry lands back on it.
    const ScriptedTerms terms(PoseSolverLayout::PoseOnly,
                              [startX](const PoseSolverState& s, PoseNormalMatrix& h,
                                       PoseNormalVector& g) {
                                  // Called for its H and g only; its falling cost is dropped in
                                  // favour of the one returned below.
                                  pullAlongX(s, h, g);
                                  return s.pose.m[9] == startX ? 0.0 : 1e9;
                              });
    const PoseSolverState out = run(&terms);
    // One accepted evaluation and five rejections.
    ASSERT_EQ(trace.iterations.size(), 6u);
    EXPECT_TRUE(trace.iterations[0].accepted);
    double damping = 1e-5;
    // Entry i − 1 holds the damping chosen after that evaluation, so the loop checks 1e-5, 1e-4,
    // 1e-3, 1e-2 and 1e-1.
    for (size_t i = 1; i < trace.iterations.size(); ++i) {
        EXPECT_FALSE(trace.iterations[i].accepted);
        EXPECT_DOUBLE_EQ(trace.iterations[i - 1].damping, damping);
        damping *= 10.0;
    }
    // After the fifth rejection no further step is tried, so its entry has no damping.
    EXPECT_TRUE(std::isnan(trace.iterations.back().damping));
    EXPECT_EQ(out.pose.m[9], startX);
}

TEST_F(PoseOptimizerLoop, TheIterationLimitReturnsTheLastAcceptedState)
{
    // Captures each state as it is evaluated, so that after the pass it holds the last one.
    PoseSolverState lastEvaluated;
    const ScriptedTerms terms(PoseSolverLayout::PoseOnly,
                              [&lastEvaluated](const PoseSolverState& s, PoseNormalMatrix& h,
                                               PoseNormalVector& g) {
                                  lastEvaluated = s;
                                  return pullAlongX(s, h, g);
                              });
    const PoseSolverState out = run(&terms);
    // The cost falls by about a metre's worth each time, so neither rejection nor convergence can
    // end the pass before the limit does.
    ASSERT_EQ(trace.iterations.size(), size_t(bv::slam::kMaxPoseEvaluations));
    for (const auto& iteration : trace.iterations) {
        EXPECT_TRUE(iteration.accepted);
        EXPECT_FALSE(iteration.converged);
    }
    // Nine steps of almost one metre each, and no step after the last evaluation.
    EXPECT_NEAR(out.pose.m[9] - initialPose.inversed().m[9], 9.0, 1e-3);
    // Exact equality on purpose: a step applied after the last evaluation would return a pose
    // whose cost nobody has checked.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out.pose.m[i], lastEvaluated.pose.m[i]);
}

// H stays well conditioned; the infinite gradient alone makes the step non-finite. Such a step is
// traced with an infinite cost and uses up one of the five rejections, so the pass ends instead of
// looping.
TEST_F(PoseOptimizerLoop, AStepThatCannotBeSolvedCountsAsRejected)
{
    const ScriptedTerms terms(PoseSolverLayout::PoseOnly,
                              [](const PoseSolverState&, PoseNormalMatrix& h, PoseNormalVector& g) {
                                  holdPose(h);
                                  g[0] = std::numeric_limits<double>::infinity();
                                  return 0.0;
                              });
    const PoseSolverState out = run(&terms);
    ASSERT_EQ(trace.iterations.size(), 6u);
    EXPECT_TRUE(trace.iterations[0].accepted);
    for (size_t i = 1; i < trace.iterations.size(); ++i) {
        EXPECT_FALSE(trace.iterations[i].accepted);
        EXPECT_TRUE(std::isinf(trace.iterations[i].cost));
    }
    const Pose3d expected = initialPose.inversed();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(out.pose.m[i], expected.m[i], 1e-12);
}

// Quadratic pulls of each velocity and of the start pose towards targets; the pose itself is held.
struct Targets {
    // All targets differ from the fixture's starting values, so a variable that was never updated
    // would fail its check.
    Eigen::Vector3d startVelocity{1.0, 2.0, 3.0};
    Eigen::Vector3d endVelocity{-1.0, 0.5, 0.25};
    Pose3d startPose = pose_scene::poseFrom(
        Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
        Eigen::Vector3d(0.2, 0.1, -0.4));
};

// Residual v − target with an identity Jacobian: H gains I, g gains the residual and the cost is
// its square. One step leaves λ/(1 + λ) of the error, so a few iterations reach the target.
double pullVelocity(const Eigen::Vector3d& v, const Eigen::Vector3d& target, int offset,
                    PoseNormalMatrix& h, PoseNormalVector& g)
{
    h.block<3, 3>(offset, offset) += Eigen::Matrix3d::Identity();
    g.segment<3>(offset) += v - target;
    return (v - target).squaredNorm();
}

double pullStartPose(const Pose3d& pose, const Pose3d& target, int offset, PoseNormalMatrix& h,
                     PoseNormalVector& g)
{
    // The rotation error is taken on the left, R·Rtargetᵀ, to match a left increment of the pose.
    const Eigen::AngleAxisd rotation(pose_scene::rotationOf(pose) *
                                     pose_scene::rotationOf(target).transpose());
    const Eigen::Vector3d rr = rotation.angle() * rotation.axis();
    const Eigen::Vector3d t = pose_scene::translationOf(pose);
    const Eigen::Vector3d rt = t - pose_scene::translationOf(target);
    Eigen::Matrix<double, 6, 6> j = Eigen::Matrix<double, 6, 6>::Zero();
    // Taking the identity for the rotation block is exact along the error's axis and approximate
    // across it, which is enough to converge here since the start and the target differ by a turn
    // about z alone.
    j.topLeftCorner<3, 3>().setIdentity();
    // The left rotation also turns the translation: the derivative of w × t by w is −[t]ₓ, written
    // out here row by row.
    j.block<3, 3>(3, 0) << 0.0, t.z(), -t.y(), -t.z(), 0.0, t.x(), t.y(), -t.x(), 0.0;
    j.block<3, 3>(3, 3).setIdentity();
    Eigen::Matrix<double, 6, 1> r;
    r << rr, rt;
    h.block<6, 6>(offset, offset) += j.transpose() * j;
    g.segment<6>(offset) += j.transpose() * r;
    return r.squaredNorm();
}

TEST_F(PoseOptimizerLoop, VelocitiesAreVariablesOfTheSecondLayout)
{
    const Targets targets;
    // Variables of this layout: pose at 0 to 5, start velocity at 6 to 8, end velocity at 9 to 11.
    const ScriptedTerms terms(PoseSolverLayout::PoseAndVelocities,
                              [&targets](const PoseSolverState& s, PoseNormalMatrix& h,
                                         PoseNormalVector& g) {
                                  return holdPose(h) +
                                         pullVelocity(s.startVelocity, targets.startVelocity, 6,
                                                      h, g) +
                                         pullVelocity(s.endVelocity, targets.endVelocity, 9, h,
                                                      g);
                              });
    const PoseSolverState out = run(&terms);
    EXPECT_TRUE(trace.iterations.back().converged);
    EXPECT_LT((out.startVelocity - targets.startVelocity).norm(), 1e-4);
    EXPECT_LT((out.endVelocity - targets.endVelocity).norm(), 1e-4);
    EXPECT_NEAR(out.pose.m[9], initialPose.inversed().m[9], 1e-12);
    // The start pose is no variable here, and the solver reports that as NaN rather than as some
    // default pose.
    EXPECT_TRUE(out.startPose.hasNaN());
}

TEST_F(PoseOptimizerLoop, TheStartPoseIsAVariableOfTheThirdLayout)
{
    const Targets targets;
    const Pose3d start = pose_scene::poseFrom(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    // The order differs from the second layout: after the pose come the end velocity at 6, the
    // start pose at 9 and the start velocity at 15, 18 variables in all. Reusing the other offsets
    // would pull the wrong variables.
    const ScriptedTerms terms(
        PoseSolverLayout::PoseVelocitiesAndStartPose,
        [&targets](const PoseSolverState& s, PoseNormalMatrix& h, PoseNormalVector& g) {
            return holdPose(h) + pullVelocity(s.endVelocity, targets.endVelocity, 6, h, g) +
                   pullStartPose(s.startPose, targets.startPose, 9, h, g) +
                   pullVelocity(s.startVelocity, targets.startVelocity, 15, h, g);
        },
        start);
    const PoseSolverState out = run(&terms);
    // Makes sure the pass ended by convergence, not by the iteration limit, before the accuracy is
    // judged.
    EXPECT_TRUE(trace.iterations.back().converged);
    EXPECT_LT((out.startVelocity - targets.startVelocity).norm(), 1e-4);
    EXPECT_LT((out.endVelocity - targets.endVelocity).norm(), 1e-4);
    EXPECT_LT(pose_scene::rotationErrorDegrees(out.startPose, targets.startPose), 1e-4);
    EXPECT_LT(pose_scene::translationError(out.startPose, targets.startPose), 1e-5);
}

} // namespace
