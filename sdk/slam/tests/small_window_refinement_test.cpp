// The small-window refinement on the visual-inertial generator: a long run recovers the biases
// and keeps the poses, and the driver's restarts, marginalisation and refusals.

#include "small_window_rig.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/window/LocalBaInertialComponent.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;
using smallwindowtest::SmallWindowRig;
using smallwindowtest::kSwSession;
using smallwindowtest::swConfig;

Eigen::MatrixXd storedSqrtInformation(const Frame& frame)
{
    const bv::slam::OwnedMatrix& m = frame.estimateBlock.matrixB;
    Eigen::MatrixXd out(m.rows(), m.columns());
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.columns(); ++c)
            out(r, c) = m.at(r, c);
    return out;
}

TEST(SmallWindowGeneratorRun, RecoversBiasesAndKeepsThePoses)
{
    // Every pair adds a norm prior on its first frame's accelerometer bias, and each
    // marginalisation carries it on: with the default sigma of 0.1 m/s² the estimate settles
    // near half of this trajectory's 0.05 m/s². A looser norm prior lets the IMU decide.
    bv::SparseConfig config = swConfig();
    config.accelBiasNormSigma() = 1.0;
    SmallWindowRig rig(config);
    rig.refiner.requestRestart(); // as the local bundle adjustment's write-back does
    const auto& truth = rig.generator.settings();
    for (int k = 0; k < 300; ++k) {
        ASSERT_TRUE(rig.step()) << "step " << k;
        const auto& state = rig.refiner.state();
        ASSERT_LE(state.window.size(), 3u);
        EXPECT_LT(rig.poseError(*rig.last), 0.01) << "step " << k;
        ASSERT_EQ(rig.last->estimateBlock.indexC, 1);
        const Eigen::MatrixXd s = storedSqrtInformation(*rig.last);
        ASSERT_EQ(s.rows(), 18);
        EXPECT_LT((s - s.transpose()).cwiseAbs().maxCoeff(), 1e-6 * s.cwiseAbs().maxCoeff());
        const Eigen::MatrixXd symmetric = 0.5 * (s + s.transpose());
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetric);
        EXPECT_GT(eigen.eigenvalues().minCoeff(), 0.0) << "step " << k;
    }
    const Eigen::Vector3d gyro(rig.last->imuBiases.gyroBias.data());
    const Eigen::Vector3d accel(rig.last->imuBiases.accelBias.data());
    const Eigen::Vector3d trueGyro(truth.gyroBias), trueAccel(truth.accelBias);
    EXPECT_LT((gyro - trueGyro).norm(), 0.2 * trueGyro.norm()) << gyro.transpose();
    EXPECT_LT((accel - trueAccel).norm(), 0.2 * trueAccel.norm()) << accel.transpose();
    EXPECT_FALSE(rig.refiner.state().firstFrameFromLocalBa);
}

} // namespace

namespace {


TEST(SmallWindowDriver, SynchronousStepsRestartFromTheMapKeyframeAndNeverMarginalise)
{
    bv::SparseConfig config = swConfig();
    config.localBaSynchronous = true;
    config.enabledFlags = {bv::slam::kSmallWindowStepTimeFlag, bv::slam::kSmallWindowSolveTimeFlag};
    SmallWindowRig rig(config, 2.0);
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(rig.step()) << k;
        const auto& state = rig.refiner.state();
        ASSERT_EQ(state.window.size(), 2u);
        EXPECT_EQ(state.window.front()->frameId, rig.keyframe->id);
        EXPECT_TRUE(state.window.front()->isMapKeyframe);
        EXPECT_EQ(state.window.back()->frameId, rig.last->id);
        EXPECT_TRUE(state.firstFrameFromLocalBa);
        EXPECT_EQ(state.marginalSqrtInformation.size(), 0);
    }
    EXPECT_TRUE(rig.refiner.isActive());
    // One timing pair per step, stamped with the live frame's time, in the enabled series only.
    const auto& steps = rig.world.metrics.pairSeries(bv::slam::kSmallWindowStepTimeFlag);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps.back().first, rig.generator.frameTimes()[5]);
    EXPECT_GE(steps.back().second, 0.0);
    EXPECT_EQ(rig.world.metrics.pairSeries(bv::slam::kSmallWindowSolveTimeFlag).size(), 5u);
    EXPECT_FALSE(rig.world.metrics.hasPairSeries(bv::slam::kSmallWindowWriteBackTimeFlag));
}

TEST(SmallWindowDriver, RefusesBeforeAnyRestart)
{
    enum class Refusal { InertialLevel, UnsetBias, SessionBiases };
    for (const Refusal refusal :
         {Refusal::InertialLevel, Refusal::UnsetBias, Refusal::SessionBiases}) {
        bv::SparseConfig config = swConfig();
        if (refusal == Refusal::InertialLevel)
            config.inertialWindow = 1;
        SmallWindowRig rig(config, 1.0);
        rig.refiner.requestRestart();
        const auto slot = rig.nextLiveFrame();
        if (refusal == Refusal::UnsetBias)
            slot->frame->imuBiases.gyroBias = bv::slam::kNaNVector3;
        // One estimate, set, still serves the whole session: its frames hold no biases of
        // their own.
        if (refusal == Refusal::SessionBiases) {
            rig.world.clearBiasesPerFrame(rig.world.sessionId);
            rig.world.sessionStateTable()[rig.world.sessionId].biases = slot->frame->imuBiases;
            ASSERT_FALSE(rig.world.liveImuBiasUnset(rig.config));
        }
        const Pose3d before = slot->frame->pose;
        EXPECT_FALSE(rig.refiner.refine(rig.config, rig.world)) << int(refusal);
        EXPECT_TRUE(rig.refiner.state().window.empty());
        EXPECT_TRUE(rig.refiner.state().restartPending);
        EXPECT_FALSE(rig.refiner.isActive());
        EXPECT_EQ(slot->frame->pose.m[9], before.m[9]);
    }
}

TEST(SmallWindowDriver, FourthFrameMarginalisesTheOldest)
{
    SmallWindowRig rig(swConfig(), 1.0);
    rig.refiner.requestRestart();
    const auto& state = rig.refiner.state();
    for (size_t expected : {2u, 3u}) {
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(state.window.size(), expected);
        EXPECT_TRUE(state.firstFrameFromLocalBa);
    }
    ASSERT_TRUE(rig.step());
    ASSERT_EQ(state.window.size(), 3u);
    EXPECT_EQ(state.window.front()->frameId, (FrameId{kSwSession, 1}));
    EXPECT_EQ(state.marginalSqrtInformation.rows(), 18);
    EXPECT_EQ(state.marginalSqrtInformation.cols(), 18);
    EXPECT_EQ(state.marginalResidual.rows(), 18);
    EXPECT_TRUE(state.marginalSqrtInformation.allFinite());
    EXPECT_FALSE(state.firstFrameFromLocalBa);
    EXPECT_TRUE(state.firstFrameCovariance.empty());
    // The next step's first frame is weighed by the marginalisation prior.
    ASSERT_TRUE(rig.step());
    EXPECT_EQ(state.window.front()->frameId, (FrameId{kSwSession, 2}));
}

TEST(SmallWindowDriver, FailedSolveKeepsTheWindowAndWritesNothing)
{
    SmallWindowRig rig(swConfig(), 1.0);
    rig.refiner.requestRestart();
    ASSERT_TRUE(rig.step());
    ASSERT_TRUE(rig.step());
    const auto& state = rig.refiner.state();
    const std::vector<FrameId> before{state.window[0]->frameId, state.window[1]->frameId,
                                      state.window[2]->frameId};
    const double velocityBefore = state.window[2]->velocity[0];
    const auto slot = rig.nextLiveFrame();
    // A state the inertial factor cannot evaluate fails the solve.
    slot->frame->linearVelocity = bv::slam::kNaNVector3;
    const Pose3d poseBefore = slot->frame->pose;
    EXPECT_FALSE(rig.refiner.refine(rig.config, rig.world));
    ASSERT_EQ(state.window.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(state.window[i]->frameId, before[i]);
    EXPECT_EQ(state.window[2]->velocity[0], velocityBefore);
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(slot->frame->pose.m[k], poseBefore.m[k]);
    EXPECT_NE(slot->frame->estimateBlock.indexC, 1);
    EXPECT_TRUE(state.firstFrameFromLocalBa);
}

TEST(SmallWindowDriver, WindowNotOlderThanTheLiveFrameWaitsForARestart)
{
    SmallWindowRig rig(swConfig(), 1.0);
    rig.refiner.requestRestart();
    ASSERT_TRUE(rig.step());
    ASSERT_TRUE(rig.step());
    // The World replays an earlier frame: the window cannot continue without a restart.
    rig.next = 1;
    EXPECT_FALSE(rig.step());
    EXPECT_TRUE(rig.refiner.state().window.empty());
    // The replayed frame, with a covariance, is the next step's reference to restart from.
    SmallWindowRig::setLocalBaCovariance(*rig.world.liveFrameSlot->frame);
    rig.refiner.requestRestart();
    EXPECT_TRUE(rig.step());
    EXPECT_EQ(rig.refiner.state().window.size(), 2u);
}

// Block covariances of a keyframe without a local-BA covariance.
void setBlockCovariances(Frame& frame)
{
    bv::slam::InertialCovariances blocks;
    blocks.pose = 1e-6 * Eigen::Matrix<double, 6, 6>::Identity();
    blocks.velocity = 2e-4 * Eigen::Matrix3d::Identity();
    blocks.gyro = 3e-4 * Eigen::Matrix3d::Identity();
    blocks.accelGravity = 4e-3 * Eigen::Matrix<double, 6, 6>::Identity();
    blocks.accelGravity(0, 3) = blocks.accelGravity(3, 0) = 1e-3;
    bv::slam::writeStoredCovariances(blocks, frame);
}

TEST(SmallWindowDriver, BlockCovariancesMakeTheWindowCovariance)
{
    for (const bool gravity : {true, false}) {
        bv::SparseConfig config = swConfig();
        config.smallWindowGravity = gravity;
        SmallWindowRig rig(config, 1.0);
        auto& state = rig.refiner.state();
        // A first restart leaves the keyframe's local-BA covariance as the prior.
        state.restartPending = true;
        ASSERT_TRUE(bv::slam::restartFromKeyframe(state, rig.config, rig.world));
        ASSERT_FALSE(state.firstFrameCovariance.empty());
        // The next keyframe has block covariances only.
        auto next = rig.makeFrame(3, false);
        setBlockCovariances(*next);
        rig.world.map.insert(next);
        rig.world.previousFrameSlot->frame = next;
        state.restartPending = true;
        ASSERT_TRUE(bv::slam::restartFromKeyframe(state, rig.config, rig.world));
        EXPECT_TRUE(state.firstFrameCovariance.empty());
        EXPECT_EQ(state.window.front()->frameId, next->id);
        const Eigen::MatrixXd& c = state.windowCovariance.covariance.matrix;
        const int n = gravity ? 18 : 15;
        ASSERT_EQ(c.rows(), n);
        Eigen::VectorXd diagonal(n);
        diagonal << Eigen::VectorXd::Constant(6, 1e-6), Eigen::VectorXd::Constant(3, 2e-4),
            Eigen::VectorXd::Constant(3, 3e-4), Eigen::VectorXd::Constant(n - 12, 4e-3);
        EXPECT_TRUE(c.diagonal().isApprox(diagonal));
        // Block-diagonal: only the accelerometer-bias and gravity coupling off the diagonal.
        Eigen::MatrixXd off = c;
        off.diagonal().setZero();
        EXPECT_EQ(off.cwiseAbs().sum(), gravity ? 2e-3 : 0.0);
        EXPECT_EQ(state.windowCovariance.covariance.includeGravity, gravity);
    }
}

TEST(SmallWindowDriver, RestartFromTheReferenceRecordIsNoMapKeyframe)
{
    SmallWindowRig rig(swConfig(), 1.0);
    auto frame = rig.makeFrame(2, false);
    SmallWindowRig::setLocalBaCovariance(*frame);
    auto slot = std::make_shared<LiveFrameSlot>();
    slot->frame = frame;
    rig.world.previousFrameSlot = slot;
    auto& state = rig.refiner.state();
    state.restartPending = true;
    ASSERT_TRUE(bv::slam::restartFromKeyframe(state, rig.config, rig.world));
    ASSERT_EQ(state.window.size(), 1u);
    EXPECT_FALSE(state.window.front()->isMapKeyframe);
    EXPECT_EQ(state.window.front()->frameRecord, slot);
    EXPECT_FALSE(state.restartPending);
    // Without a pending restart nothing restarts.
    EXPECT_FALSE(bv::slam::restartFromKeyframe(state, rig.config, rig.world));
}

} // namespace
