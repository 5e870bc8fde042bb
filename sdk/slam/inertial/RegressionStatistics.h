#pragma once

// The statistics by which the visual-inertial initialisation judges a linear least-squares fit
// A·x ≈ b: the conditioning of the column-normalised system (independent of the parameters'
// units), the uncentred coefficient of determination and a 95 % confidence half-width for every
// parameter. Dense dynamic matrices; a few dozen rows and a handful to a few dozen columns.

#include <Eigen/Core>

namespace bv {
namespace slam {

struct RegressionStatistics {
    // σ₁/σᵢ for the singular values σ₁ ≥ … ≥ σₙ of A with every column divided by its norm.
    // NaN throughout when a column is zero (or A holds a value that is not finite).
    Eigen::VectorXd ratios;
    // 1 − ‖A·x − b‖² / ‖b‖², with ‖b‖² the plain sum of squares of b (not centred).
    double rSquared = 0.0;
    // 95 % confidence half-width of each parameter (confidenceHalfWidths).
    Eigen::VectorXd halfWidths;
};

// The two-sided 95 % quantile of Student's t distribution with degreesOfFreedom (≥ 1) degrees of
// freedom, from the standard table to three decimals (12.706 for one degree), and 1.96 above 30
// degrees of freedom. NaN for fewer than one degree of freedom.
double studentT95(int degreesOfFreedom);

// Half-widths tᵢ = t·√(s²·[(AᵀA)⁻¹]ᵢᵢ) with s² = SSR/(m − n) for A of m rows and n columns and
// t = studentT95(m − n). A fit without a degree of freedom (m ≤ n) has no confidence interval:
// every half-width is NaN. A rank-deficient A gives non-finite half-widths.
Eigen::VectorXd confidenceHalfWidths(const Eigen::MatrixXd& a, double residualSumOfSquares);

// The statistics of the solution x of A·x ≈ b (A m×n, b m values, x n values). Nothing is
// validated beyond the sizes of A, b and x agreeing, which Eigen asserts.
RegressionStatistics regressionStatistics(const Eigen::MatrixXd& a, const Eigen::VectorXd& b,
                                          const Eigen::VectorXd& x);

} // namespace slam
} // namespace bv
