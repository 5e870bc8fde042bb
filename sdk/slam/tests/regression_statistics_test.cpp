// The statistics of the initialisation's linear fits: the coefficient of determination, the
// conditioning of the column-normalised system and the 95 % confidence half-widths, against small
// cases worked by hand.

#include "slam/inertial/RegressionStatistics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::slam::confidenceHalfWidths;
using bv::slam::regressionStatistics;
using bv::slam::RegressionStatistics;

// Three rows, two parameters: the least-squares solution is (4/3, 7/3), every residual ±1/3.
struct SmallFit {
    Eigen::MatrixXd a{3, 2};
    Eigen::VectorXd b{3};
    Eigen::VectorXd x{2};

    SmallFit()
    {
        // The normal equations are [[2, 1], [1, 2]] · x = (5, 6), which gives x = (10 - 6, 12 - 5)
        // / 3. The third row predicts 11/3 against 4, the other two overshoot by 1/3.
        a << 1.0, 0.0, 0.0, 1.0, 1.0, 1.0;
        b << 1.0, 2.0, 4.0;
        x << 4.0 / 3.0, 7.0 / 3.0;
    }
};

TEST(RegressionStatistics, HandComputedFitWithOneDegreeOfFreedom)
{
    const SmallFit fit;
    // The coefficient of determination is taken against ‖b‖² and not against the spread around the
    // mean: 1 - (1/3) / 21 = 1 - 1/63. Centring b would give 1 - 1/14.
    const RegressionStatistics s = regressionStatistics(fit.a, fit.b, fit.x);
    // SSR = 1/3, ‖b‖² = 21.
    EXPECT_NEAR(s.rSquared, 1.0 - 1.0 / 63.0, 1e-14);
    // s² = SSR / 1, (AᵀA)⁻¹ = [[2, −1], [−1, 2]] / 3, t = 12.706.
    const double expected = 12.706 * std::sqrt((1.0 / 3.0) * (2.0 / 3.0));
    // Both parameters share the diagonal element 2/3, so both half-widths are 12.706 · √(2/9),
    // about 5.99.
    ASSERT_EQ(s.halfWidths.size(), 2);
    EXPECT_NEAR(s.halfWidths[0], expected, 1e-12);
    EXPECT_NEAR(s.halfWidths[1], expected, 1e-12);
    // The normalised columns (1, 0, 1)/√2 and (0, 1, 1)/√2 have singular values √(3/2), √(1/2).
    ASSERT_EQ(s.ratios.size(), 2);
    // Each ratio is the largest singular value over the one at that position, so the first is 1
    // and the second √(3/2) / √(1/2) = √3.
    EXPECT_DOUBLE_EQ(s.ratios[0], 1.0);
    EXPECT_NEAR(s.ratios[1], std::sqrt(3.0), 1e-12);
}

TEST(RegressionStatistics, ExactFitAndZeroSolution)
{
    Eigen::MatrixXd a(4, 2);
    // Small integers keep the products exact, b = (5, 1, 8, 6), so the residuals are truly zero
    // and the results can be compared without a tolerance.
    a << 1.0, 2.0, 3.0, -1.0, 0.0, 4.0, 2.0, 2.0;
    const Eigen::VectorXd x = Eigen::Vector2d(1.0, 2.0);
    const Eigen::VectorXd b = a * x;
    const RegressionStatistics exact = regressionStatistics(a, b, x);
    EXPECT_EQ(exact.rSquared, 1.0);
    EXPECT_EQ(exact.halfWidths[0], 0.0);
    EXPECT_EQ(exact.halfWidths[1], 0.0);

    // With a zero solution the residual is b itself, so SSR equals ‖b‖² = 126 and the coefficient
    // is 1 - 126/126 = 0.
    const RegressionStatistics zero = regressionStatistics(a, b, Eigen::VectorXd::Zero(2));
    EXPECT_EQ(zero.rSquared, 0.0);
}

// The critical value follows the degrees of freedom: the half-width over √(s²·[(AᵀA)⁻¹]ᵢᵢ),
// computed here from the normal matrix.
TEST(RegressionStatistics, CriticalValueFollowsTheDegreesOfFreedom)
{
    struct Case {
        int degrees;
        double t;
    };
    // 30 and 31 enclose the change from the tabulated values to the constant 1.96.
    const Case cases[] = {{1, 12.706}, {2, 4.303}, {3, 3.182}, {30, 2.042}, {31, 1.96}, {80, 1.96}};
    for (const Case& c : cases) {
        // Two parameters are fitted, so two rows more than the wanted degrees of freedom.
        const int rows = c.degrees + 2;
        Eigen::MatrixXd a(rows, 2);
        for (int r = 0; r < rows; ++r) {
            a(r, 0) = 1.0;
            a(r, 1) = 0.5 * r;
        }
        // Any positive value will do: it enters the width and the unit below alike and cancels in
        // their quotient.
        const double ssr = 2.5;
        const Eigen::VectorXd widths = confidenceHalfWidths(a, ssr);
        const Eigen::MatrixXd inverse = (a.transpose() * a).inverse();
        for (int i = 0; i < 2; ++i) {
            const double unit = std::sqrt(ssr / c.degrees * inverse(i, i));
            EXPECT_NEAR(widths[i] / unit, c.t, 1e-9) << c.degrees << " degrees, parameter " << i;
        }
    }
}

TEST(RegressionStatistics, RatiosIgnoreTheUnitsOfAColumn)
{
    const SmallFit fit;
    Eigen::MatrixXd scaled = fit.a;
    // Multiplying the column and dividing its parameter by the same factor leaves a · x unchanged,
    // so the residuals and the coefficient of determination must stay as they were.
    scaled.col(1) *= 1000.0;
    Eigen::VectorXd x = fit.x;
    x[1] /= 1000.0;
    const RegressionStatistics original = regressionStatistics(fit.a, fit.b, fit.x);
    const RegressionStatistics rescaled = regressionStatistics(scaled, fit.b, x);
    EXPECT_NEAR(rescaled.ratios[1], original.ratios[1], 1e-12);
    EXPECT_NEAR(rescaled.rSquared, original.rSquared, 1e-12);
    // The half-width is in the parameter's unit.
    EXPECT_NEAR(rescaled.halfWidths[1] * 1000.0, original.halfWidths[1], 1e-9);
}

TEST(RegressionStatistics, NoDegreeOfFreedomGivesNaNHalfWidths)
{
    // Two rows for two parameters leave nothing to estimate the residual variance from; NaN marks
    // the width as undefined.
    const Eigen::MatrixXd square = Eigen::Matrix2d::Identity();
    const Eigen::VectorXd widths = confidenceHalfWidths(square, 1.0);
    ASSERT_EQ(widths.size(), 2);
    EXPECT_TRUE(std::isnan(widths[0]) && std::isnan(widths[1]));

    Eigen::MatrixXd wide(1, 2);
    // One row for two parameters makes the degrees of freedom negative. The row is still met
    // exactly, 1 + 2 = 3, so the coefficient is 1 while the widths are NaN.
    wide << 1.0, 2.0;
    const RegressionStatistics s =
        regressionStatistics(wide, Eigen::VectorXd::Constant(1, 3.0), Eigen::Vector2d(1.0, 1.0));
    EXPECT_TRUE(std::isnan(s.halfWidths[0]) && std::isnan(s.halfWidths[1]));
    EXPECT_EQ(s.rSquared, 1.0);
}

TEST(RegressionStatistics, ZeroColumnHasNoRatiosAndSingularFitNoFiniteWidths)
{
    Eigen::MatrixXd a(3, 2);
    // A zero column has no length to normalise by, which spoils the ratios of both columns. It
    // also makes AᵀA singular, so the width of the second parameter may be infinite or NaN.
    a << 1.0, 0.0, 2.0, 0.0, 3.0, 0.0;
    const RegressionStatistics s =
        regressionStatistics(a, Eigen::Vector3d(1.0, 2.0, 2.0), Eigen::Vector2d(1.0, 0.0));
    EXPECT_TRUE(std::isnan(s.ratios[0]) && std::isnan(s.ratios[1]));
    EXPECT_FALSE(std::isfinite(s.halfWidths[1]));
}

} // namespace
