// The covariances of IMU pre-integration: symmetric and positive definite, whitened by their
// square-root informations, NaN when not asked for, and equal to the spread of the increments
// over many noisy runs (white noise for both sets, and the first set held constant over the
// interval).

#include "slam/inertial/ImuPreintegrator.h"
#include "slam/geometry/EigenDecompositions.h"
#include "slam/records/ImuSettings.h"
#include "slam/records/InertialState.h"

#include "slam/geometry/QuaternionLogMap.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using bv::slam::IMUData;
using bv::slam::ImuBiases;
using bv::slam::ImuPreintegration;
using bv::slam::InertialState;
using bv::slam::asMatrix;
using bv::slam::preintegrateImu;
using Matrix9 = Eigen::Matrix<double, 9, 9>;
using Vector9 = Eigen::Matrix<double, 9, 1>;
using Vector3 = Eigen::Vector3d;

constexpr double kGravity = 9.81;
constexpr double kRate = 400.0;  // Hz
constexpr double kStart = 0.0;
constexpr double kEnd = 0.1;     // one interval at 400 Hz: 40 steps

ImuEventValues sample(double t, const Vector3& v)
{
    ImuEventValues s;
    s.x = v.x();
    s.y = v.y();
    s.z = v.z();
    s.setTimestamp(t, 0.0);
    return s;
}

Vector3 gyroAt(double t) { return Vector3(0.5 * std::sin(6.0 * t), 0.4, -0.3 * std::cos(4.0 * t)); }
Vector3 accelAt(double t) { return Vector3(0.2 * std::sin(5.0 * t), -1.0, 0.1 + 0.3 * t); }

// The noise-free samples with noise added: gyroscope noise in rad/s, accelerometer noise in m/s²
// (the readings are in g).
IMUData noisySamples(const std::vector<Vector3>& gyroNoise, const std::vector<Vector3>& accelNoise)
{
    IMUData samples;
    for (size_t k = 0; k < gyroNoise.size(); ++k) {
        const double t = kStart + double(k) / kRate;
        samples.gyroscope.push_back(sample(t, gyroAt(t) + gyroNoise[k]));
        samples.accelerometer.push_back(sample(t, accelAt(t) + accelNoise[k] / kGravity));
    }
    return samples;
}

size_t sampleCount() { return size_t(std::lround((kEnd - kStart) * kRate)) + 1; }

IMUData cleanSamples()
{
    const std::vector<Vector3> none(sampleCount(), Vector3::Zero());
    return noisySamples(none, none);
}

InertialState stateWith(bool intervalConstant)
{
    bv::ImuSettings settings;
    settings.imuNoise1IntervalConstant = intervalConstant;
    InertialState state;
    state.applyNoiseSettings(settings);
    return state;
}

ImuBiases zeroBiases()
{
    ImuBiases b;
    b.gyroBias = b.accelBias = {0.0, 0.0, 0.0};
    return b;
}

Eigen::Quaterniond rotationOf(const ImuPreintegration& r)
{
    return Eigen::Quaterniond(r.deltaRotation[3], r.deltaRotation[0], r.deltaRotation[1],
                              r.deltaRotation[2]);
}

// The error of a noisy integration against the clean one, ordered rotation (right
// perturbation), position, velocity.
Vector9 errorOf(const ImuPreintegration& noisy, const ImuPreintegration& clean)
{
    Vector9 e;
    e.head<3>() = bv::quaternionLogMap(
        Eigen::Quaterniond(rotationOf(clean).conjugate() * rotationOf(noisy)));
    for (int i = 0; i < 3; ++i) {
        e[3 + i] = noisy.deltaPosition[i] - clean.deltaPosition[i];
        e[6 + i] = noisy.deltaVelocity[i] - clean.deltaVelocity[i];
    }
    return e;
}

TEST(ImuPreintegrationCovariance, SymmetricPositiveAndWhitenedInBothModes)
{
    const IMUData samples = cleanSamples();
    for (bool intervalConstant : {false, true}) {
        SCOPED_TRACE(intervalConstant ? "interval-constant first set" : "white first set");
        ImuPreintegration r;
        ASSERT_EQ(preintegrateImu(kStart, kEnd, samples, stateWith(intervalConstant),
                                  zeroBiases(), true, r),
                  0);
        for (const auto* values : {&r.covariance1, &r.covariance2}) {
            const Matrix9 p = asMatrix(*values);
            EXPECT_LE((p - p.transpose()).norm(), 1e-12 * p.norm());
            const Eigen::SelfAdjointEigenSolver<Matrix9> eigen(p);
            EXPECT_GE(eigen.eigenvalues().minCoeff(), 1e-10 * 0.99);
        }
        for (int set = 0; set < 2; ++set) {
            const Matrix9 p = asMatrix(set == 0 ? r.covariance1 : r.covariance2);
            const Matrix9 w = asMatrix(set == 0 ? r.sqrtInformation1 : r.sqrtInformation2);
            const Eigen::Matrix3d w3 =
                asMatrix(set == 0 ? r.rotationSqrtInformation1 : r.rotationSqrtInformation2);
            // W·P·W = I but for the eigenvalue shift of 1e-8 of the largest eigenvalue, which is
            // noticeable on the smallest of these badly scaled blocks.
            const double largest = Eigen::SelfAdjointEigenSolver<Matrix9>(p).eigenvalues().maxCoeff();
            const Matrix9 shifted = p + 1e-8 * largest * Matrix9::Identity();
            EXPECT_NEAR((w * shifted * w - Matrix9::Identity()).norm(), 0.0, 1e-6);
            const Eigen::Matrix3d rotation = p.topLeftCorner<3, 3>();
            const double largest3 = rotation.selfadjointView<Eigen::Lower>().eigenvalues().maxCoeff();
            EXPECT_NEAR((w3 * (rotation + 1e-8 * largest3 * Eigen::Matrix3d::Identity()) * w3 -
                         Eigen::Matrix3d::Identity())
                            .norm(),
                        0.0, 1e-9);
        }
    }
    // The first set differs between its modes; the second does not.
    ImuPreintegration white, constant;
    ASSERT_EQ(preintegrateImu(kStart, kEnd, samples, stateWith(false), zeroBiases(), true, white), 0);
    ASSERT_EQ(preintegrateImu(kStart, kEnd, samples, stateWith(true), zeroBiases(), true, constant), 0);
    EXPECT_EQ(white.covariance2, constant.covariance2);
    EXPECT_GT(constant.covariance1[0], 2.0 * white.covariance1[0]);
}

TEST(ImuPreintegrationCovariance, WithoutCovariancesTheyAreNaNAndInformationsKept)
{
    ImuPreintegration r;
    r.sqrtInformation1.fill(3.0);
    r.rotationSqrtInformation2.fill(4.0);
    ASSERT_EQ(preintegrateImu(kStart, kEnd, cleanSamples(), stateWith(false), zeroBiases(), false, r),
              0);
    for (double v : r.covariance1)
        EXPECT_TRUE(std::isnan(v));
    for (double v : r.covariance2)
        EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(r.sqrtInformation1[40], 3.0);
    EXPECT_EQ(r.rotationSqrtInformation2[8], 4.0);
}

// Compares a propagated covariance with the spread of the errors: every standard deviation
// within 10 % and every correlation within 0.1.
void expectCovarianceMatches(const Matrix9& propagated, const Matrix9& sampled, const char* name)
{
    const Vector9 sigmaP = propagated.diagonal().cwiseSqrt();
    const Vector9 sigmaS = sampled.diagonal().cwiseSqrt();
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(sigmaS[i] / sigmaP[i], 1.0, 0.1) << name << " standard deviation " << i;
    const Matrix9 correlationP = sigmaP.cwiseInverse().asDiagonal() * propagated *
                                 sigmaP.cwiseInverse().asDiagonal();
    const Matrix9 correlationS = sigmaS.cwiseInverse().asDiagonal() * sampled *
                                 sigmaS.cwiseInverse().asDiagonal();
    EXPECT_LT((correlationP - correlationS).cwiseAbs().maxCoeff(), 0.1)
        << name << "\npropagated\n" << correlationP << "\nsampled\n" << correlationS;
}

// Many runs with noise drawn by the settings of each set: per sample for white noise, once per
// run for the interval-constant first set.
TEST(ImuPreintegrationCovariance, MatchesTheSpreadOfNoisyRuns)
{
    constexpr int kRuns = 4000; // the sampled deviations then scatter by about 1 %
    const IMUData clean = cleanSamples();
    for (bool intervalConstant : {false, true}) {
        SCOPED_TRACE(intervalConstant ? "interval-constant first set" : "white first set");
        const InertialState state = stateWith(intervalConstant);
        ImuPreintegration reference;
        ASSERT_EQ(preintegrateImu(kStart, kEnd, clean, state, zeroBiases(), true, reference), 0);

        std::mt19937 random(intervalConstant ? 11 : 5);
        std::normal_distribution<double> normal;
        const size_t count = sampleCount();
        for (int set = 0; set < 2; ++set) {
            const std::array<double, 6>& variances =
                set == 0 ? state.noiseVariances1 : state.noiseVariances2;
            const bool constant = set == 0 && intervalConstant;
            Matrix9 sum = Matrix9::Zero();
            for (int run = 0; run < kRuns; ++run) {
                std::vector<Vector3> gyroNoise(count), accelNoise(count);
                for (size_t k = 0; k < count; ++k) {
                    if (constant && k > 0) {
                        gyroNoise[k] = gyroNoise[0];
                        accelNoise[k] = accelNoise[0];
                        continue;
                    }
                    for (int axis = 0; axis < 3; ++axis) {
                        gyroNoise[k][axis] = normal(random) * std::sqrt(variances[axis]);
                        accelNoise[k][axis] = normal(random) * std::sqrt(variances[3 + axis]);
                    }
                }
                ImuPreintegration noisy;
                ASSERT_EQ(preintegrateImu(kStart, kEnd, noisySamples(gyroNoise, accelNoise), state,
                                          zeroBiases(), false, noisy),
                          0);
                const Vector9 e = errorOf(noisy, reference);
                sum += e * e.transpose();
            }
            // The floor added to the diagonal is no noise; it is as large as the position
            // variances of the second set over this short interval.
            const Matrix9 propagated =
                asMatrix(set == 0 ? reference.covariance1 : reference.covariance2) -
                bv::slam::kPreintegrationCovarianceFloor * Matrix9::Identity();
            expectCovarianceMatches(propagated, sum / kRuns, set == 0 ? "first set" : "second set");
        }
    }
}

} // namespace
