// A small window built only from the inertial builders on the visual-inertial generator: six
// frames 0.5 s apart with their poses held, five full inertial factors, a gravity norm prior and
// weak first-frame priors recover the velocities, the biases and gravity; the first frame's marginal
// covariance read through Ceres' estimator then becomes a state covariance prior that is zero at
// the solution and measures a step by its Mahalanobis distance.

#include "inertial_factor_rig.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/inertial/InertialStateBlocks.h"
#include "slam/inertial/MarginalCovarianceAssembly.h"
#include "slam/records/ImuSettings.h"
#include "slam/records/InertialState.h"
#include "slam/window/WindowCovariance.h"
#include "slam/window/WindowFactor.h"

#include "kvtest/VisualInertialGenerator.h"

#include <ceres/problem.h>
#include <ceres/solver.h>
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::WindowFactor;
using bv::slam::FrameId;
using bv::slam::ImuBiases;
using bv::slam::ImuPreintegration;
using bv::slam::InertialStateBlocks;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr int kFrames = 6;
constexpr size_t kStride = 15; // camera frames per interval: 0.5 s
// The window uses camera frames 30, 45, …, 105, the last about 3.5 s after the first camera frame.
// That must stay within the 4 s set in settings(), since the constructor indexes the generator's
// arrays directly.
constexpr size_t kFirst = 30;
constexpr double kGravityNorm = 9.81;
constexpr double kEarlierBiasFraction = 0.8;

VisualInertialSettings settings()
{
    VisualInertialSettings s;
    s.duration = 4.0;
    s.gyroBias[0] = 0.01;
    s.gyroBias[2] = -0.02;
    s.accelBias[1] = 0.1;
    s.accelBias[2] = -0.05;
    s.gravityDirection[0] = 0.3;
    // Completes a unit vector, since 0.3² = 0.09; its tilt from the y axis is asin 0.3 ≈ 0.305
    // rad.
    s.gravityDirection[1] = std::sqrt(1.0 - 0.09);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(1.0, -1.0, 0.5).normalized()).toRotationMatrix();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            s.imuFromCamera.r(r, c) = rotation(r, c);
    s.imuFromCamera.m[9] = 0.05;
    s.imuFromCamera.m[10] = 0.01;
    s.imuFromCamera.m[11] = -0.02;
    return s;
}

// Holds the generator's data and the parameter blocks that Ceres optimises in place. Ceres knows a
// block by its address, so these arrays must stay where they are for the whole test. The poses are
// taken from the generator, whereas velocities and biases start at zero and are left for the
// solver to find.
class InertialPriorsWindow : public testing::Test
{
protected:
    InertialPriorsWindow() : generator(settings())
    {
        samples.gyroscope = generator.gyroscope();
        samples.accelerometer = generator.accelerometer();
        state.applyNoiseSettings(bv::ImuSettings());
        // The records are integrated at an earlier estimate of the biases, 20 % short of the
        // truth, as a window meets them; the factors correct them to first order.
        ImuBiases earlier;
        for (int k = 0; k < 3; ++k) {
            earlier.gyroBias[k] = kEarlierBiasFraction * generator.settings().gyroBias[k];
            earlier.accelBias[k] = kEarlierBiasFraction * generator.settings().accelBias[k];
        }
        for (int f = 0; f < kFrames; ++f) {
            const size_t index = kFirst + size_t(f) * kStride;
            // The blocks hold the inverse of the generator's camera pose, the direction in which
            // extrinsic times block takes world points to the IMU.
            const bv::Se3Pose<double> pose =
                bv::toQuaternionTranslation(generator.cameraPoses()[index].inversed());
            std::copy(pose.values, pose.values + 7, poses[size_t(f)].begin());
            frames[size_t(f)] = FrameId{1, index};
            if (f + 1 < kFrames) {
                auto record = std::make_shared<ImuPreintegration>();
                // A fatal assertion returns from its function and cannot stand in a constructor. A
                // failure here is reported and the record is still pushed, which keeps record f
                // paired with frames f and f + 1.
                EXPECT_EQ(bv::slam::preintegrateImu(generator.frameTimes()[index],
                                                    generator.frameTimes()[index + kStride],
                                                    samples, state, earlier, true, *record),
                          bv::slam::kPreintegrationSuccess);
                records.push_back(record);
            }
        }
        // Gravity starts upright, 0.3 rad off the truth.
        gravity = {0.0, kGravityNorm, 0.0};
    }

    // The pointers lead to the same arrays that the factors were given, which is what lets the
    // covariance be looked up in the solved problem.
    InertialStateBlocks firstState()
    {
        return {poses[0].data(), velocities[0].data(), gyroBias.data(), accelBias.data(),
                gravity.data()};
    }

    VisualInertialGenerator generator;
    bv::slam::IMUData samples;
    bv::slam::InertialState state;
    std::vector<std::shared_ptr<ImuPreintegration>> records;
    std::array<std::array<double, 7>, kFrames> poses;
    std::array<std::array<double, 3>, kFrames> velocities{};
    std::array<FrameId, kFrames> frames;
    std::array<double, 3> gyroBias{}, accelBias{}, gravity;
};

TEST_F(InertialPriorsWindow, RecoversTheStatesAndCarriesTheirCovarianceIntoAPrior)
{
    const Pose3d& extrinsic = generator.settings().imuFromCamera;
    // Declared before problem and so destroyed after it: the problem does not own the cost
    // functions and needs them alive through the solve and the covariance computation.
    std::vector<WindowFactor> factors;
    // Neighbouring factors share a pose and a velocity, and all five share the same biases and
    // gravity, so the whole chain constrains those together.
    for (int f = 0; f + 1 < kFrames; ++f)
        factors.push_back(WindowFactor::imuPreintegration(
            records[size_t(f)], extrinsic, 1.0, frames[size_t(f)], frames[size_t(f) + 1],
            poses[size_t(f)].data(), velocities[size_t(f)].data(), poses[size_t(f) + 1].data(),
            velocities[size_t(f) + 1].data(), gyroBias.data(), accelBias.data(), gravity.data(),
            true));
    factors.push_back(WindowFactor::normPrior(kGravityNorm, 0.01, frames[0], gravity.data()));
    // Weak first-frame priors: they hold the solution within well under 1e-3 of the truth.
    factors.push_back(WindowFactor::vector3CovariancePrior(
        Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), frames[0], gyroBias.data()));
    // A variance of 100 is a standard deviation of 10 per axis. Gravity starts about 3 m/s² from
    // the truth, so the true value lies only about 0.3 deviations from this prior's mean. That
    // mean is a copy of the starting gravity, made before the solver changes the array.
    Eigen::Matrix<double, 6, 6> accelGravity = 100.0 * Eigen::Matrix<double, 6, 6>::Identity();
    factors.push_back(WindowFactor::pairCovariancePrior(Eigen::Vector3d::Zero(),
                                                        Eigen::Vector3d(gravity.data()),
                                                        accelGravity, frames[0],
                                                        accelBias.data(), gravity.data()));

    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    for (WindowFactor& f : factors)
        f.addToProblem(problem);
    ASSERT_EQ(problem.NumResidualBlocks(), int(factors.size()));
    // A block can be held only once it is in the problem, hence after the loop that adds the
    // factors. What stays free is 6 · 3 velocity, 6 bias and 3 gravity values, 27 in all.
    for (auto& pose : poses)
        problem.SetParameterBlockConstant(pose.data());

    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::DENSE_QR;
    solverOptions.max_num_iterations = 100;
    solverOptions.function_tolerance = 1e-16;
    solverOptions.gradient_tolerance = 1e-16;
    solverOptions.parameter_tolerance = 1e-14;
    solverOptions.num_threads = 1;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    // Also true when the solver merely runs out of iterations, so the comparisons with the truth
    // below are what judge the accuracy.
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();

    const VisualInertialSettings& truth = generator.settings();
    for (int f = 0; f < kFrames; ++f) {
        const Eigen::Vector3d v =
            generator.imuVelocityAt(generator.frameTimes()[kFirst + size_t(f) * kStride]);
        EXPECT_LT((Eigen::Vector3d(velocities[size_t(f)].data()) - v).norm(), 1e-3)
            << "frame " << f;
    }
    EXPECT_LT((Eigen::Vector3d(gyroBias.data()) - Eigen::Vector3d(truth.gyroBias)).norm(), 1e-3);
    EXPECT_LT((Eigen::Vector3d(accelBias.data()) - Eigen::Vector3d(truth.accelBias)).norm(), 1e-3);
    EXPECT_LT((Eigen::Vector3d(gravity.data()) - generator.gravity()).norm(), 1e-3);

    // The first frame's state without its (held) pose: velocity, biases, gravity.
    const bv::slam::InertialBlockSelection selection{false, true};
    // Ceres gives a constant block zero covariance, so including the held pose would make the
    // matrix singular. Four blocks of three values remain, the 12 rows checked below.
    const std::vector<InertialStateBlocks> states{firstState()};
    bv::CovariancePairList pairs;
    bv::slam::collectCovarianceBlockPairs(selection, states, pairs, false);
    bv::WindowCovariance source(true);
    bv::computeSolverCovariance(problem, pairs, source);
    ASSERT_TRUE(source.solverComputed);
    bv::MarginalCovariance covariance;
    covariance.includePose = false;
    covariance.includeGravity = true;
    ASSERT_TRUE(
        bv::slam::assembleMarginalCovariance(selection, states, source, covariance.matrix));
    ASSERT_EQ(covariance.matrix.rows(), 12);
    // Compared without a tolerance: both triangles must hold equal values. A NaN fails here too,
    // as it is not equal to itself; an infinity is left to the next check.
    EXPECT_EQ(covariance.matrix, covariance.matrix.transpose());
    EXPECT_TRUE(covariance.matrix.allFinite());

    bv::MarginalStateMean mean;
    std::copy(poses[0].begin(), poses[0].end(), mean.pose);
    std::copy(velocities[0].begin(), velocities[0].end(), mean.velocity);
    std::copy(gyroBias.begin(), gyroBias.end(), mean.gyroBias);
    std::copy(accelBias.begin(), accelBias.end(), mean.accelBias);
    std::copy(gravity.begin(), gravity.end(), mean.gravity);
    mean.frame = frames[0];
    const WindowFactor prior = WindowFactor::dynamicPriorA({mean}, covariance, states);
    ASSERT_TRUE(prior.costFunction);
    ASSERT_EQ(prior.parameterBlockList.size(), 4u);

    // Takes the values in the order velocity, gyro bias, accelerometer bias, gravity. It reads the
    // arrays passed in and not the solver's blocks, so stepping a copy leaves the solved state
    // alone.
    const auto evaluate = [&](const std::array<std::array<double, 3>, 4>& values) {
        const double* p[4] = {values[0].data(), values[1].data(), values[2].data(),
                              values[3].data()};
        Eigen::VectorXd r(12);
        EXPECT_TRUE(prior.costFunction->Evaluate(p, r.data(), nullptr));
        return r;
    };
    std::array<std::array<double, 3>, 4> at{velocities[0], gyroBias, accelBias, gravity};
    EXPECT_LT(evaluate(at).norm(), 1e-12);

    // A step of about one standard deviation along a mix of the blocks.
    Eigen::VectorXd step(12);
    // For a variance of 0.04 the deviation is 0.2, and the step is 0.14 at an even index or −0.08
    // at an odd one.
    for (int i = 0; i < 12; ++i)
        step[i] = std::sqrt(covariance.matrix(i, i)) * (i % 2 == 0 ? 0.7 : -0.4);
    // Index 7, for example, falls in block 2, component 1: the accelerometer bias along y.
    for (int i = 0; i < 12; ++i)
        at[size_t(i / 3)][size_t(i % 3)] += step[i];
    // The prior weighs with the covariance shifted by 1e-8 · its largest eigenvalue.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(covariance.matrix);
    // The shift matters along narrow directions: an eigenvalue 1e-6 times the largest grows by 1
    // %, far more than the relative tolerance of 1e-5 below, so the expected distance has to
    // include it.
    const Eigen::MatrixXd shifted =
        covariance.matrix +
        1e-8 * eigen.eigenvalues().maxCoeff() * Eigen::MatrixXd::Identity(12, 12);
    const double mahalanobis = step.dot(shifted.ldlt().solve(step));
    EXPECT_NEAR(evaluate(at).squaredNorm(), mahalanobis, 1e-5 * mahalanobis);
}

} // namespace
