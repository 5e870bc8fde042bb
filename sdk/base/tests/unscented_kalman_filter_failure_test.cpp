// The filter core's fixed numbers, its agreement with a hand-written linear Kalman filter and the
// steps that must refuse to run: a covariance that cannot be factorised, an innovation covariance
// that cannot be inverted.
#include "unscented_kalman_filter_sizes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

// The weights and scale of the 18-value set (the fusion filter's update) are fixed numbers; the
// rule's rounding is part of them.
TEST(UnscentedKalmanFilterCore, GoldenWeightsOfTheEighteenValueSet)
{
    using Filter18 = bv::UnscentedKalmanFilter<18, 15>;
    const auto w = Filter18::weightsFor<18>();
    struct Golden {
        const char* name;
        double value;
        double expected;
    };
    const Golden goldens[] = {
        {"centre mean", w.centreMean, -642856.142848853},
        {"centre covariance", w.centreCovariance, -642853.142849853},
        {"other", w.other, 17857.142856912582},
        {"scale", w.scale, 2.800000000036107e-05},
    };
    for (const Golden& g : goldens)
        EXPECT_DOUBLE_EQ(g.value, g.expected) << g.name;
    // Not the simplified α²(D + κ).
    EXPECT_NE(w.scale, 2.8e-05);
}

// A constant-velocity model with an acceleration noise, stepped and measured in position, against
// the closed-form Kalman filter over several rounds.
TEST(UnscentedKalmanFilterCore, ConstantVelocityMatchesAHandWrittenKalmanFilter)
{
    using Filter = bv::UnscentedKalmanFilter<2, 1>;
    constexpr double dt = 0.1;
    Eigen::Matrix2d f;
    f << 1.0, dt, 0.0, 1.0;
    const Eigen::Vector2d g(0.5 * dt * dt, dt);
    const Eigen::Matrix<double, 1, 1> q = Eigen::Matrix<double, 1, 1>::Constant(0.3);
    const Eigen::Matrix2d additive = Eigen::Vector2d(1e-4, 2e-4).asDiagonal();
    const Eigen::Matrix2d r = Eigen::Vector2d(0.04, 0.09).asDiagonal();

    Filter filter;
    filter.state = Eigen::Vector2d(0.2, 1.0);
    filter.covariance << 0.5, 0.1, 0.1, 0.4;
    Eigen::Vector2d x = filter.state;
    Eigen::Matrix2d p = filter.covariance;
    const auto noFix = [](Eigen::Vector2d&, Eigen::Matrix2d&) {};
    // Position and velocity are measured.
    const Eigen::Vector2d measurements[] = {{0.31, 0.9}, {0.38, 1.1}, {0.52, 0.95}, {0.61, 1.2}, {0.69, 1.0}};
    for (const Eigen::Vector2d& z : measurements) {
        ASSERT_TRUE(filter.predict(
            [&](const Eigen::Vector2d& s, const Eigen::Matrix<double, 1, 1>& w) {
                return Eigen::Vector2d(f * s + g * w(0));
            },
            additive, q, noFix));
        x = f * x;
        p = f * p * f.transpose() + g * q(0, 0) * g.transpose() + additive;
        EXPECT_TRUE((filter.state - x).isZero(1e-9)) << (filter.state - x).transpose();
        EXPECT_TRUE((filter.covariance - p).isZero(1e-9)) << filter.covariance - p;

        ASSERT_TRUE(filter.update<2>(z, r, [](const Eigen::Vector2d& s) { return s; }, noFix));
        const Eigen::Matrix2d s = p + r;
        const Eigen::Matrix2d k = p * s.inverse();
        x += k * (z - x);
        p -= k * s * k.transpose();
        EXPECT_TRUE((filter.state - x).isZero(1e-9)) << (filter.state - x).transpose();
        EXPECT_TRUE((filter.covariance - p).isZero(1e-9)) << filter.covariance - p;
    }
}

// The warning names the index twice and prints the value with six decimals.
TEST(UnscentedKalmanFilterCore, NegativeVarianceWarningText)
{
    using Filter = bv::UnscentedKalmanFilter<5, 6>;
    Filter filter;
    filter.covariance = Filter::StateMatrix::Identity();
    testing::internal::CaptureStderr();
    const bool ok = filter.update<2>(Eigen::Vector2d::Zero(), Eigen::Matrix2d::Identity(),
                                     [](const Filter::StateVector& x) { return Eigen::Vector2d(x(0), x(1)); },
                                     [](Filter::StateVector&, Filter::StateMatrix& cov) { cov(3, 3) = -0.25; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: negative variance cov(3,3) = -0.250000\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(filter.covariance(3, 3), 0.0);
}

using Filter3 = bv::UnscentedKalmanFilter<3, 2>;

struct Snapshot {
    Eigen::Vector3d state;
    Eigen::Matrix3d covariance;
    Eigen::VectorXd lastInnovation;
};

Snapshot snapshotOf(const Filter3& f)
{
    return {f.state, f.covariance, f.lastInnovation};
}

void expectUnchanged(const Filter3& f, const Snapshot& s)
{
    EXPECT_TRUE(f.state.cwiseEqual(s.state).all() || (f.state.hasNaN() && s.state.hasNaN()));
    EXPECT_TRUE(f.covariance.cwiseEqual(s.covariance).all());
    EXPECT_EQ(f.lastInnovation.size(), s.lastInnovation.size());
}

// Steps that cannot be carried out report false and leave the filter, its last-update members
// included, as it was; neither the models nor the fix-up run. A sound step afterwards succeeds.
TEST(UnscentedKalmanFilterCore, RefusedStepsLeaveTheFilterUnchanged)
{
    const auto identityProcess = [](const Eigen::Vector3d& x, const Eigen::Vector2d&) { return x; };
    const auto measureTwo = [](const Eigen::Vector3d& x) { return Eigen::Vector2d(x(0), x(1)); };
    // Both values measure the same component: without measurement noise S has rank one.
    const auto measureOneTwice = [](const Eigen::Vector3d& x) { return Eigen::Vector2d(x(0), x(0)); };

    Eigen::Matrix3d indefinite;
    indefinite << 1.0, 2.0, 0.0, 2.0, 1.0, 0.0, 0.0, 0.0, 1.0; // eigenvalues 3, −1, 1

    struct Case {
        const char* name;
        Eigen::Matrix3d covariance;
        Eigen::Matrix2d processNoise;
        Eigen::Matrix2d measurementNoise;
        bool predictFails;
        bool updateFails;
        bool duplicateMeasurement = false;
    };
    const Eigen::Matrix2d zero2 = Eigen::Matrix2d::Zero();
    Eigen::Matrix2d indefiniteNoise;
    indefiniteNoise << 0.0, 1.0, 1.0, 0.0;
    const Eigen::Matrix2d nanNoise = Eigen::Matrix2d::Constant(NAN);
    const Case cases[] = {
        {"indefinite state covariance", indefinite, Eigen::Matrix2d::Identity(), Eigen::Matrix2d::Identity(), true,
         true},
        {"indefinite process noise", Eigen::Matrix3d::Identity(), indefiniteNoise, Eigen::Matrix2d::Identity(), true,
         false},
        {"singular innovation covariance", Eigen::Matrix3d::Identity(), Eigen::Matrix2d::Identity(), zero2, false, true,
         true},
        {"non-finite innovation covariance", Eigen::Matrix3d::Identity(), Eigen::Matrix2d::Identity(), nanNoise,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filter3 filter;
        filter.state = Eigen::Vector3d(1.0, -1.0, 0.5);
        filter.covariance = c.covariance;
        int modelCalls = 0;
        int fixUps = 0;
        const auto countFix = [&](Eigen::Vector3d&, Eigen::Matrix3d&) { ++fixUps; };
        const Snapshot before = snapshotOf(filter);
        const bool predicted = filter.predict(
            [&](const Eigen::Vector3d& x, const Eigen::Vector2d& w) {
                ++modelCalls;
                return identityProcess(x, w);
            },
            Eigen::Matrix3d::Zero(), c.processNoise, countFix);
        EXPECT_EQ(predicted, !c.predictFails);
        if (c.predictFails) {
            expectUnchanged(filter, before);
            EXPECT_EQ(modelCalls, 0);
            EXPECT_EQ(fixUps, 0);
        }
        filter.covariance = c.covariance;
        const Snapshot beforeUpdate = snapshotOf(filter);
        const int fixUpsBefore = fixUps;
        const bool updated =
            c.duplicateMeasurement
                ? filter.update<2>(Eigen::Vector2d(0.3, 0.2), c.measurementNoise, measureOneTwice, countFix)
                : filter.update<2>(Eigen::Vector2d(0.3, 0.2), c.measurementNoise, measureTwo, countFix);
        EXPECT_EQ(updated, !c.updateFails);
        if (c.updateFails) {
            expectUnchanged(filter, beforeUpdate);
            EXPECT_EQ(fixUps, fixUpsBefore);
        }
        ASSERT_TRUE(filter.state.allFinite());
    }
}

// A NaN in the state reaches the innovation covariance: the update is refused instead of
// spreading NaN into the covariance for good.
TEST(UnscentedKalmanFilterCore, NaNStateIsRefusedByTheUpdate)
{
    Filter3 filter;
    filter.state = Eigen::Vector3d(NAN, 0.0, 0.0);
    filter.covariance = Eigen::Matrix3d::Identity();
    EXPECT_FALSE(filter.update<2>(Eigen::Vector2d::Zero(), Eigen::Matrix2d::Identity(),
                                  [](const Eigen::Vector3d& x) { return Eigen::Vector2d(x(0), x(1)); },
                                  [](Eigen::Vector3d&, Eigen::Matrix3d&) {}));
    EXPECT_EQ(filter.covariance, Eigen::Matrix3d::Identity());
    EXPECT_EQ(filter.lastInnovation.size(), 0);
}

// The largest instance runs its time update on the heap-held working sets.
TEST(UnscentedKalmanFilterCore, TwentyFourValueTimeUpdateKeepsALinearModelExact)
{
    using Filter24 = bv::UnscentedKalmanFilter<24, 15>;
    auto filter = std::make_unique<Filter24>();
    filter->state = Filter24::StateVector::LinSpaced(0.0, 2.3);
    filter->covariance = 0.01 * Filter24::StateMatrix::Identity();
    const Filter24::NoiseMatrix q = 0.02 * Filter24::NoiseMatrix::Identity();
    ASSERT_TRUE(filter->predict(
        [](const Filter24::StateVector& x, const Filter24::NoiseVector& w) {
            Filter24::StateVector out = 2.0 * x;
            out.head<15>() += w;
            return out;
        },
        Filter24::StateMatrix::Zero(), q, [](Filter24::StateVector&, Filter24::StateMatrix&) {}));
    Filter24::StateMatrix expected = 0.04 * Filter24::StateMatrix::Identity();
    expected.topLeftCorner<15, 15>() += q;
    EXPECT_TRUE((filter->state - 2.0 * Filter24::StateVector::LinSpaced(0.0, 2.3)).isZero(1e-8));
    EXPECT_TRUE((filter->covariance - expected).isZero(1e-8));
}

} // namespace
