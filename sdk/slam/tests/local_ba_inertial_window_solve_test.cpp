// The inertial states of the local bundle adjustment on the visual-inertial generator: a window
// over true poses recovers the biases, velocities and gravity, writes them back, and its
// covariance round gives the newest frame its joint covariance.

#include "local_ba_inertial_rig.h"

#include "slam/window/WindowCovariance.h"

#include <gtest/gtest.h>

#include <ceres/cost_function.h>

#include <cmath>

namespace {

using bv::slam::FrameId;
using inertialwindow::InertialWindowRig;
using inertialwindow::evenOffsets;
using inertialwindow::kRigSession;

constexpr double kInertialTestDegree = M_PI / 180.0;

// The tolerances are far below the test limits, so a remaining error comes from the model and its
// priors, not from stopping early. One thread keeps runs repeatable.
void solveInertialWindow(ceres::Problem& problem,
                         ceres::LinearSolverType solver = ceres::DENSE_QR)
{
    ceres::Solver::Options options;
    options.linear_solver_type = solver;
    options.max_num_iterations = 50;
    options.function_tolerance = 1e-14;
    options.gradient_tolerance = 1e-14;
    options.parameter_tolerance = 1e-12;
    options.num_threads = 1;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();
}

// Takes the angle from both sine and cosine, which stays accurate for nearly parallel vectors
// where acos would lose digits. The lengths cancel, so an error in the magnitude of gravity does
// not show up here.
double angleBetweenGravities(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Gathers and prepares the rig's run, solves it with frame 3 held by a pose prior when it is
// free (as image residuals would hold it), and reads the covariances of the last round.
void solveWithCovariances(InertialWindowRig& rig, bool newestFree)
{
    rig.gather();
    rig.prepare();
    ceres::Problem problem(InertialWindowRig::problemOptions());
    rig.fill(problem);
    // Declared outside the branch because the problem does not own its cost function; inside it,
    // the factor would be gone before the solve.
    bv::WindowFactor posePrior;
    if (newestFree) {
        // This is the node's own parameter block. It serves both as the prior's target and as the
        // block being held, so the prior has zero error at the start and only resists movement.
        double* block = rig.pose->node(FrameId{kRigSession, 3}).se3;
        posePrior = bv::WindowFactor::posePrior(
            FrameId{kRigSession, 3}, bv::Se3Pose<double>::fromValues(block),
            1e-4 * Eigen::Matrix<double, 6, 6>::Identity(), block);
        posePrior.addToProblem(problem);
    }
    solveInertialWindow(problem);
    // Blocks are listed after the solve, so the covariance is evaluated at the solution.
    // afterRound then stores the result in the frame records, from where applyToWorld can bring it
    // to the frames.
    bv::CovariancePairList pairs;
    std::vector<bv::CovarianceBlockEntry> entries;
    rig.inertial->listCovarianceBlocks(rig.previous(), problem, pairs, entries);
    const auto covariance = bv::makeWindowCovariance(problem, pairs, entries, false);
    ASSERT_NE(covariance, nullptr);
    bv::slam::LocalBaRoundStats stats;
    rig.inertial->afterRound(rig.previous(), problem, stats, covariance.get());
}

// Each pose is fixed at its true value, which leaves the inertial states as the only unknowns.
// Estimates are compared with the generator first, then the write-back with the estimates.
TEST(InertialWindowSolve, SessionWindowRecoversBiasesVelocitiesAndGravity)
{
    constexpr size_t kFrames = 21; // 2 s of keyframes at 10 Hz
    InertialWindowRig rig(evenOffsets(kFrames, 0.1), 3.0);
    for (size_t k = 0; k < kFrames; ++k)
        rig.pose->addNode(FrameId{kRigSession, k}, false, rig.config, rig.world, false);
    rig.gather();
    // 21 keyframes form 20 intervals, so a lower count would mean that part of the chain was not
    // gathered.
    ASSERT_EQ(rig.request.intervalCount, int32_t(kFrames - 1));
    rig.prepare();
    const auto& status = rig.inertial->statuses.at(kRigSession);
    EXPECT_TRUE(status.active && status.used && !status.gyroOnly);

    ceres::Problem problem(InertialWindowRig::problemOptions());
    rig.fill(problem);
    solveInertialWindow(problem);

    const auto& group = rig.inertial->groups.at(kRigSession);
    const auto& truth = rig.generator.settings();
    // The true bias has a length of about 0.0247, so the limit of a tenth is about 0.0025; an
    // estimate left at its start of zero would fail.
    const Eigen::Vector3d gyro(group.gyroBias), trueGyro(truth.gyroBias);
    EXPECT_LT((gyro - trueGyro).norm(), 0.1 * trueGyro.norm());
    // Two seconds barely separate the accelerometer bias from gravity; its norm prior holds it
    // near zero.
    EXPECT_LT((Eigen::Vector3d(group.accelBias) - Eigen::Vector3d(truth.accelBias)).norm(), 0.03);
    // Gravity started 2 degrees off, so at least three quarters of that error has to be removed.
    EXPECT_LT(angleBetweenGravities(Eigen::Vector3d(group.gravity), rig.trueGravity()),
              0.5 * kInertialTestDegree);
    for (size_t k = 0; k < kFrames; ++k) {
        const auto* r = rig.inertial->frameState(FrameId{kRigSession, k});
        ASSERT_NE(r, nullptr);
        // The keyframes started with zero velocity, so agreement with the generator has to come
        // from the solve.
        const Eigen::Vector3d v = rig.generator.imuVelocityAt(rig.times[k]);
        EXPECT_LT((Eigen::Vector3d(r->velocity) - v).norm(), 0.02) << "frame " << k;
    }

    bv::slam::LocalBaRoundStats stats;
    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    // A reference into the world's table, read after the write-back. The comparison is exact
    // because storing an estimate must not change a single bit of it.
    const bv::slam::ImuBiases& stored = rig.world.sessionStateTable().at(kRigSession).biases;
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(stored.gyroBias[k], group.gyroBias[k]);
        EXPECT_EQ(stored.gravity[k], group.gravity[k]);
    }
    // The frame's own velocity comes back through the lever arm (no rotation: the same).
    const auto* last = rig.inertial->frameState(FrameId{kRigSession, kFrames - 1});
    for (size_t k = 0; k < 3; ++k)
        EXPECT_DOUBLE_EQ(rig.frame(kFrames - 1)->linearVelocity[k], last->velocity[k]);
}

// The longer window is held to the same limits for gyroscope bias and gravity as the short one.
// The accelerometer bias is not checked here.
TEST(InertialWindowSolve, SixtySecondsOfKeyframesPinDownGyroscopeBiasAndGravity)
{
    constexpr size_t kFrames = 601; // 60 s at 10 Hz
    // The generator runs for 61 s, so samples continue past the last keyframe at 60 s.
    InertialWindowRig rig(evenOffsets(kFrames, 0.1), 61.0);
    for (size_t k = 0; k < kFrames; ++k)
        rig.pose->addNode(FrameId{kRigSession, k}, false, rig.config, rig.world, false);
    rig.gather();
    ASSERT_EQ(rig.request.intervalCount, int32_t(kFrames - 1));
    rig.prepare();
    ceres::Problem problem(InertialWindowRig::problemOptions());
    rig.fill(problem);
    // Each of the 601 frames brings its own three velocity components, over 1800 unknowns in
    // total. Intervals couple neighbouring frames only, so a sparse solver suits this problem
    // where dense QR would be slow.
    solveInertialWindow(problem, ceres::SPARSE_NORMAL_CHOLESKY);

    const auto& group = rig.inertial->groups.at(kRigSession);
    const Eigen::Vector3d gyro(group.gyroBias), trueGyro(rig.generator.settings().gyroBias);
    EXPECT_LT((gyro - trueGyro).norm(), 0.1 * trueGyro.norm()) << gyro.transpose();
    EXPECT_LT(angleBetweenGravities(Eigen::Vector3d(group.gravity), rig.trueGravity()),
              0.5 * kInertialTestDegree);
}

// Per-frame session of four keyframes. With the newest (3) free only it is free, held by a pose
// prior as image residuals would; with it fixed, 1 and 2 are free.
struct JointCase {
    bool newestFree;
    // Side length of the newest frame's joint covariance: 12 for the inertial states, plus 6 for
    // the pose when that is free.
    int expectedRows;
};

class InertialWindowJointCovariance : public testing::TestWithParam<JointCase>
{
};

// Follows one covariance from the solve into the frame record, then into the stored frame and back
// out through the reading functions.
TEST_P(InertialWindowJointCovariance, NewestFrameGetsItsJointCovariance)
{
    bv::SparseConfig config = InertialWindowRig::makeConfig();
    config.inertialWindowCovariance = true;
    InertialWindowRig rig(evenOffsets(4, 0.1), 1.0, true, config);
    const bool newestFree = GetParam().newestFree;
    for (uint64_t k = 0; k < 4; ++k) {
        // Frame 3 is a node in both cases. When fixed it is still the newest and still has free
        // inertial states, which is why a covariance without the pose part remains.
        const bool free = newestFree ? k == 3 : (k == 1 || k == 2);
        rig.pose->addNode(FrameId{kRigSession, k}, free, rig.config, rig.world, false);
    }
    // An ASSERT inside the helper only leaves the helper, so the macro is needed to stop this test
    // as well.
    ASSERT_NO_FATAL_FAILURE(solveWithCovariances(rig, newestFree));
    bv::slam::LocalBaRoundStats stats;

    const auto* newest = rig.inertial->frameState(FrameId{kRigSession, 3});
    ASSERT_NE(newest, nullptr);
    ASSERT_TRUE(newest->newestOfGroup);
    const auto& joint = newest->newJointPrior.covariance;
    EXPECT_EQ(joint.matrix.rows(), GetParam().expectedRows);
    // A fixed pose has no uncertainty to estimate, so its rows must be left out and not filled
    // with zeros.
    EXPECT_EQ(joint.includePose, newestFree);
    EXPECT_TRUE(joint.matrix.allFinite());
    EXPECT_LT((joint.matrix - joint.matrix.transpose()).cwiseAbs().maxCoeff(), 1e-9);
    // Marker 0 stands for covariances set by this run, in contrast to the -1 expected on frame 2
    // below.
    EXPECT_EQ(newest->newCovariances.biasMarker, 0);
    EXPECT_GT(newest->newCovariances.gyro(0, 0), 0.0);
    // Frames other than the newest keep no covariance of this run.
    EXPECT_EQ(rig.inertial->frameState(FrameId{kRigSession, 2})->newJointPrior.marker, -1);

    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    const auto frame = rig.frame(3);
    EXPECT_EQ(frame->estimateBlock.matrixA.rows(), GetParam().expectedRows);
    // Rebuilds the joint covariance from what the frame stores. A wrong layout in writing or
    // reading would show up as a matrix that differs from the one in the record.
    const bv::slam::InertialJointCovariance back = bv::slam::readStoredJointCovariance(*frame);
    EXPECT_EQ(back.marker, 0);
    EXPECT_TRUE(back.covariance.matrix.isApprox(joint.matrix));
    EXPECT_EQ(bv::slam::readStoredCovariances(*frame).biasMarker, 0);
}

INSTANTIATE_TEST_SUITE_P(Pose, InertialWindowJointCovariance,
                         testing::Values(JointCase{true, 18}, JointCase{false, 12}));

// A covariance run leaves frame 3 its 18 x 18 joint covariance; a follow-up run in which 3 is
// the newest fixed map frame weighs its state with it, and frame 1 (fixed too, with stored
// block covariances) gets nothing.
TEST(InertialWindowSolve, FollowUpTurnsTheJointCovarianceIntoAPrior)
{
    bv::SparseConfig config = InertialWindowRig::makeConfig();
    config.inertialWindowCovariance = true;
    config.inertialStoredPriors = true;
    InertialWindowRig rig(evenOffsets(5, 0.1), 1.0, true, config);
    // Frame 3 is the only free one, which gives the 18-row matrix with the pose included.
    for (uint64_t k = 0; k < 4; ++k)
        rig.pose->addNode(FrameId{kRigSession, k}, k == 3, rig.config, rig.world, false);
    ASSERT_NO_FATAL_FAILURE(solveWithCovariances(rig, true));
    bv::slam::LocalBaRoundStats stats;
    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    ASSERT_EQ(rig.frame(3)->estimateBlock.matrixA.rows(), 18);
    // Frame 1 needs stored covariances of its own. Without them, its empty factor list would only
    // show that there was nothing to build a prior from.
    bv::slam::InertialCovariances blocks;
    blocks.gyro = 1e-4 * Eigen::Matrix3d::Identity();
    bv::slam::writeStoredCovariances(blocks, *rig.frame(1));

    InertialWindowRig::Components followUp(rig);
    // Frames 1 and 3 are fixed and 4 is free, so 3 is the newest fixed frame although it is not
    // the newest of the window.
    followUp.pose->addNode(FrameId{kRigSession, 1}, false, rig.config, rig.world, false);
    followUp.pose->addNode(FrameId{kRigSession, 3}, false, rig.config, rig.world, false);
    followUp.pose->addNode(FrameId{kRigSession, 4}, true, rig.config, rig.world, false);
    followUp.run(bv::slam::kLocalBaFollowUp);
    const auto* newest = followUp.inertial->frameState(FrameId{kRigSession, 3});
    ASSERT_NE(newest, nullptr);
    ASSERT_EQ(newest->factors.size(), 1u);
    const bv::WindowFactor& prior = newest->factors[0];
    EXPECT_EQ(prior.label, bv::kStateCovariancePriorFactorLabel);
    ASSERT_NE(prior.costFunction, nullptr);
    // One residual for each row of the stored matrix, so the pose part takes part in the prior
    // even though the pose is fixed in this run.
    EXPECT_EQ(prior.costFunction->num_residuals(), 18);
    EXPECT_EQ(prior.parameterBlockList.size(), 5u);
    EXPECT_TRUE(newest->jointPriorAdded);
    EXPECT_TRUE(followUp.inertial->frameState(FrameId{kRigSession, 1})->factors.empty());
}

// Covariances are not switched on in the config, so the listing must stay empty and the write-back
// must leave the frame's stored block alone.
TEST(InertialWindowSolve, CovariancesOffLeaveTheStoredOnesUntouched)
{
    InertialWindowRig rig(evenOffsets(4, 0.1), 1.0, true);
    // Planted values: a run of this kind stores 12 or 18 rows, so 5 rows and index 7 can only
    // survive if nothing was written over them.
    rig.frame(3)->estimateBlock.matrixA = bv::slam::OwnedMatrix(5, 5);
    rig.frame(3)->estimateBlock.indexB = 7;
    rig.addNodes(4);
    rig.gather();
    rig.prepare();
    bv::CovariancePairList pairs;
    std::vector<bv::CovarianceBlockEntry> entries;
    // The problem is filled but not solved, since the listing is checked before any covariance
    // would be computed.
    ceres::Problem problem(InertialWindowRig::problemOptions());
    rig.fill(problem);
    rig.inertial->listCovarianceBlocks(rig.previous(), problem, pairs, entries);
    EXPECT_TRUE(pairs.empty());
    EXPECT_TRUE(entries.empty());
    bv::slam::LocalBaRoundStats stats;
    rig.inertial->applyToWorld(rig.previous(), stats, rig.config, rig.world);
    EXPECT_EQ(rig.frame(3)->estimateBlock.matrixA.rows(), 5);
    EXPECT_EQ(rig.frame(3)->estimateBlock.indexB, 7);
}

} // namespace
