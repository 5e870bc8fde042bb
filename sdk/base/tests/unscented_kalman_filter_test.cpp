/*
 * Checks a sigma-point filter with three states and two noise inputs against results known in
 * closed form. Weights and sigma points come first, then predict and update on linear models,
 * where the plain Kalman equations give the answer, then negative variances and empty callables.
 * No Filter is shared between tests, but within a test the steps chain: predict leaves state and
 * covariance for update, which also leaves its intermediate results in the members whose names
 * start with last.
 */
#include "unscented_kalman_filter_sizes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using Filter = bv::UnscentedKalmanFilter<3, 2>;

// Sums of the weights of a set.
template <int D>
void weightSums(const typename Filter::template SigmaPointSet<D>& set, double& mean, double& cov)
{
    mean = cov = 0.0;
    for (const auto& p : set) {
        mean += p.meanWeight;
        cov += p.covarianceWeight;
    }
}

TEST(UnscentedKalmanFilter, WeightsOfTheSigmaPointSets)
{
    // The centre weights are large and negative; the rule is evaluated step by step, so its
    // rounding is part of the result.
    const auto w18 = Filter::weightsFor<18>();
    // With 18 dimensions the scale is 1e-6 * 28 = 2.8e-5, and each outer weight is 1 / (2 *
    // 2.8e-5), about 17857.14. The 36 outer weights add up to about 642857.14, so the centre takes
    // about -642856.14 to bring the mean weights to 1.
    EXPECT_DOUBLE_EQ(w18.centreMean, -642856.142848853);
    EXPECT_DOUBLE_EQ(w18.centreCovariance, -642853.142849853);
    EXPECT_DOUBLE_EQ(w18.other, 17857.142856912582);
    // Compared exactly. Adding and subtracting 18 loses low bits of 2.8e-5, which is why the
    // weight above departs from 17857.142857142857 in its eleventh digit.
    EXPECT_EQ(w18.scale, 18 + (0.001 * 0.001 * (18 + 10.0) - 18));

    const auto set = Filter::makeSigmaPoints<5>(Eigen::Matrix<double, 5, 1>::Zero(),
                                                Eigen::Matrix<double, 5, 5>::Identity());
    double mean = 0.0, cov = 0.0;
    weightSums<5>(set, mean, cov);
    // The centre weight of about -333332 cancels against ten weights of about 33333, so the sum
    // carries rounding and needs a tolerance.
    EXPECT_NEAR(mean, 1.0, 1e-6);
    // The centre's covariance weight exceeds its mean weight by 3 - 1e-6, as the two w18 values
    // also show, so this sum is 1 + 3 - 1e-6.
    EXPECT_NEAR(cov, 4.0 - 1e-6, 1e-6);
}

// A zero covariance (state and noise) still spreads the points by ±1e-8: the diagonal floor under
// the factorisation.
TEST(UnscentedKalmanFilter, ZeroCovarianceSpreadsByTheFloor)
{
    const Eigen::Vector3d m(1.0, -2.0, 3.0);
    const auto set = Filter::makeSigmaPoints<3>(m, Eigen::Matrix3d::Zero());
    // The set holds the centre, then the plus steps at 1 to 3, then the minus steps at 4 to 6; the
    // indices below rely on that order.
    EXPECT_EQ(set[0].point, m);
    for (int i = 0; i < 3; ++i) {
        Eigen::Vector3d step = Eigen::Vector3d::Zero();
        step(i) = 1e-8;
        EXPECT_TRUE((set[1 + i].point - (m + step)).isZero(1e-20)) << i;
        EXPECT_TRUE((set[4 + i].point - (m - step)).isZero(1e-20)) << i;
    }

    Filter filter;
    filter.state = m;
    double smallestNoise = 1.0;
    filter.predict(
        [&](const Eigen::Vector3d& x, const Eigen::Vector2d& w) {
            // The centre and the points that move only the state arrive with zero noise and are
            // skipped. A noise point moves one component, so its largest absolute entry is the
            // step.
            if (w.norm() > 0.0)
                smallestNoise = std::min(smallestNoise, w.cwiseAbs().maxCoeff());
            return x;
        },
        Eigen::Matrix3d::Zero(), Eigen::Matrix2d::Zero(), [](Eigen::Vector3d&, Eigen::Matrix3d&) {});
    // The starting value of 1.0 makes this fail as well if no point carried noise.
    EXPECT_NEAR(smallestNoise, 1e-8, 1e-20);
}

// A linear model is propagated exactly: the time update gives A·P·Aᵀ + B·Q·Bᵀ + additive noise,
// the measurement update the Kalman filter's closed form.
TEST(UnscentedKalmanFilter, LinearModelsMatchTheKalmanFilter)
{
    Eigen::Matrix3d a;
    a << 1.0, 0.1, 0.0, 0.0, 1.0, 0.1, 0.0, 0.0, 1.0;
    Eigen::Matrix<double, 3, 2> b;
    b << 0.5, 0.0, 0.0, 1.0, 1.0, 0.0;
    Eigen::Matrix3d p;
    p << 0.4, 0.1, 0.0, 0.1, 0.3, 0.05, 0.0, 0.05, 0.2;
    const Eigen::Matrix2d q = Eigen::Vector2d(0.01, 0.02).asDiagonal();
    const Eigen::Matrix3d additive = 0.001 * Eigen::Matrix3d::Identity();

    Filter filter;
    filter.state = Eigen::Vector3d(1.0, 2.0, -1.0);
    filter.covariance = p;
    int fixUps = 0;
    const auto count = [&](Eigen::Vector3d&, Eigen::Matrix3d&) { ++fixUps; };
    // The noise enters inside the model, so q reaches the covariance through b, while the additive
    // term goes straight onto the result.
    filter.predict([&](const Eigen::Vector3d& x, const Eigen::Vector2d& w) { return Eigen::Vector3d(a * x + b * w); },
                   additive, q, count);
    // The noise has zero mean, so only a moves the state: (1, 2, -1) becomes (1.2, 1.9, -1).
    const Eigen::Vector3d expectedState = a * Eigen::Vector3d(1.0, 2.0, -1.0);
    // Entry (0,0), for instance, is 0.423 + 0.0025 + 0.001 = 0.4265.
    const Eigen::Matrix3d expectedCov = a * p * a.transpose() + b * q * b.transpose() + additive;
    EXPECT_TRUE(filter.state.isApprox(expectedState, 1e-6)) << filter.state.transpose();
    EXPECT_TRUE(filter.covariance.isApprox(expectedCov, 1e-5)) << filter.covariance;
    // The fix-up runs once per step, not once per sigma point.
    EXPECT_EQ(fixUps, 1);

    // Measure the first two components.
    Eigen::Matrix<double, 2, 3> h;
    h << 1.0, 0.0, 0.0, 0.0, 1.0, 0.0;
    const Eigen::Vector2d z(1.3, 2.05);
    const Eigen::Matrix2d r = Eigen::Vector2d(0.05, 0.08).asDiagonal();
    // Copies, because update overwrites both members and the closed form needs the values from
    // before it.
    const Eigen::Vector3d x0 = filter.state;
    const Eigen::Matrix3d p0 = filter.covariance;
    filter.update<2>(z, r, [&](const Eigen::Vector3d& x) { return Eigen::Vector2d(h * x); }, count);
    const Eigen::Matrix2d s = h * p0 * h.transpose() + r;
    const Eigen::Matrix<double, 3, 2> k = p0 * h.transpose() * s.inverse();
    EXPECT_TRUE(filter.state.isApprox(x0 + k * (z - h * x0), 1e-6));
    EXPECT_TRUE(filter.covariance.isApprox(p0 - k * s * k.transpose(), 1e-5));
    EXPECT_EQ(fixUps, 2);
    ASSERT_EQ(filter.lastInnovation.size(), 2);
    EXPECT_TRUE(filter.lastInnovation.isApprox(z - h * x0, 1e-6));
    EXPECT_TRUE(filter.lastInnovationCovariance.isApprox(s, 1e-5));
    EXPECT_TRUE(filter.lastGain.isApprox(k, 1e-5));
    EXPECT_TRUE(filter.lastPredictedMeasurement.isApprox(h * x0, 1e-6));
    EXPECT_EQ(filter.lastCrossCovariance.rows(), 3);
}

// A measurement equal to the prediction leaves the state where it was and still shrinks the
// covariance; the last-update members follow the size of the most recent measurement.
TEST(UnscentedKalmanFilter, UpdateSizesAndAPerfectMeasurement)
{
    Filter filter;
    filter.state = Eigen::Vector3d(0.5, 0.0, -0.5);
    filter.covariance = 0.2 * Eigen::Matrix3d::Identity();
    const auto noFix = [](Eigen::Vector3d&, Eigen::Matrix3d&) {};
    using Z7 = Filter::MeasurementVector<7>;
    // Components 3 to 6 are measured and predicted as zero, so only the first three carry
    // information. Each variance goes from 0.2 to 1 / (5 + 1) = 1/6.
    filter.update<7>(Z7::Zero(), Filter::MeasurementMatrix<7>::Identity(),
                     [](const Eigen::Vector3d& x) {
                         Z7 z = Z7::Zero();
                         z.head<3>() = x;
                         return z;
                     },
                     noFix);
    EXPECT_EQ(filter.lastInnovation.size(), 7);
    EXPECT_EQ(filter.lastGain.cols(), 7);

    const Eigen::Vector3d before = filter.state;
    const Eigen::Matrix3d covBefore = filter.covariance;
    using Z6 = Filter::MeasurementVector<6>;
    const auto model = [](const Eigen::Vector3d& x) {
        Z6 z;
        z << x, 2.0 * x;
        return z;
    };
    Z6 perfect;
    perfect << before, 2.0 * before;
    // Each state is seen once directly and once doubled, with unit noise, so its inverse variance
    // grows from 6 by 1 + 4 to 11. The variance falls to 1/11 although the innovation is zero.
    filter.update<6>(perfect, Filter::MeasurementMatrix<6>::Identity(), model, noFix);
    EXPECT_EQ(filter.lastInnovation.size(), 6);
    EXPECT_EQ(filter.lastInnovationCovariance.rows(), 6);
    EXPECT_EQ(filter.lastCrossCovariance.cols(), 6);
    EXPECT_EQ(filter.lastPredictedMeasurement.size(), 6);
    EXPECT_TRUE((filter.state - before).isZero(1e-9));
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(filter.covariance(i, i), covBefore(i, i));
}

// Negative variances left by an update (here by its fix-up) are cleared; a large one is reported.
TEST(UnscentedKalmanFilter, NegativeVariancesAreClearedAndLargeOnesReported)
{
    struct Case {
        double value;
        std::string message;
    };
    const Case cases[] = {
        {-0.0005, ""},
        {-0.25, "Warning: negative variance cov(1,1) = -0.250000\n"},
    };
    for (const Case& c : cases) {
        Filter filter;
        filter.covariance = Eigen::Matrix3d::Identity();
        filter.covariance(1, 2) = -0.3; // off the diagonal: kept
        // gtest allows one stderr capture at a time, so each pass must end its own before the next
        // begins.
        testing::internal::CaptureStderr();
        filter.update<2>(Eigen::Vector2d::Zero(), Eigen::Matrix2d::Identity(),
                         [](const Eigen::Vector3d& x) { return Eigen::Vector2d(x(0), x(2)); },
                         [&](Eigen::Vector3d&, Eigen::Matrix3d& cov) {
                             // The covariance is computed before the fix-up is called, so these
                             // values reach the variance check unchanged.
                             cov(1, 1) = c.value;
                             cov(1, 2) = -0.3;
                         });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.value;
        EXPECT_EQ(filter.covariance(1, 1), 0.0);
        EXPECT_EQ(filter.covariance(1, 2), -0.3);
    }
}

// An empty model fails before anything changes; an empty fix-up after the results are in place.
TEST(UnscentedKalmanFilter, EmptyCallablesFailAtTheirFirstCall)
{
    Filter filter;
    filter.state = Eigen::Vector3d(1.0, 2.0, 3.0);
    filter.covariance = Eigen::Matrix3d::Identity();
    EXPECT_THROW(filter.predict(Filter::ProcessModel(), Eigen::Matrix3d::Zero(), Eigen::Matrix2d::Identity(),
                                [](Eigen::Vector3d&, Eigen::Matrix3d&) {}),
                 std::bad_function_call);
    EXPECT_EQ(filter.state, Eigen::Vector3d(1.0, 2.0, 3.0));
    EXPECT_EQ(filter.covariance, Eigen::Matrix3d::Identity());
    EXPECT_THROW(filter.update<2>(Eigen::Vector2d::Zero(), Eigen::Matrix2d::Identity(),
                                  Filter::MeasurementModel<2>(), [](Eigen::Vector3d&, Eigen::Matrix3d&) {}),
                 std::bad_function_call);
    // No update has completed on this filter, so there is still no innovation.
    EXPECT_EQ(filter.lastInnovation.size(), 0);

    // The prior's 1 plus the additive 1 gives the 2 checked below; the identity noise covariance
    // adds nothing because this model ignores its noise argument.
    EXPECT_THROW(filter.predict([](const Eigen::Vector3d& x, const Eigen::Vector2d&) { return Eigen::Vector3d(x); },
                                Eigen::Matrix3d::Identity(), Eigen::Matrix2d::Identity(), Filter::FixUp()),
                 std::bad_function_call);
    // The step's result was assigned before the fix-up was reached.
    EXPECT_NEAR(filter.covariance(0, 0), 2.0, 1e-6);
}

} // namespace
