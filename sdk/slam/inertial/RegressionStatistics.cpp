#include "slam/inertial/RegressionStatistics.h"

#include "slam/geometry/EigenDecompositions.h"

#include <Eigen/SVD>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

constexpr double kNoStatistic = std::numeric_limits<double>::quiet_NaN();

// Two-sided 95 % quantiles of Student's t for 1 … 30 degrees of freedom, then the normal
// distribution's 1.96 for every larger count.
constexpr std::array<double, 31> kStudentT95 = {
    12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228, 2.201,
    2.179,  2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086, 2.080, 2.074,
    2.069,  2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042, 1.96};

} // namespace

double studentT95(int degreesOfFreedom)
{
    if (degreesOfFreedom < 1)
        return kNoStatistic;
    const int last = static_cast<int>(kStudentT95.size()) - 1;
    return kStudentT95[static_cast<size_t>(std::min(degreesOfFreedom - 1, last))];
}

Eigen::VectorXd confidenceHalfWidths(const Eigen::MatrixXd& a, double residualSumOfSquares)
{
    const Eigen::Index n = a.cols();
    const Eigen::Index degrees = a.rows() - n;
    if (degrees < 1)
        return Eigen::VectorXd::Constant(n, kNoStatistic);
    const double variance = residualSumOfSquares / static_cast<double>(degrees);
    const double t = studentT95(static_cast<int>(std::min<Eigen::Index>(degrees, 1 << 30)));
    // The diagonal of (AᵀA)⁻¹ = V·Σ⁻²·Vᵀ, from A's own decomposition rather than an inverted
    // normal matrix (whose condition number is the square of A's). A zero singular value gives
    // an infinite diagonal.
    if (!a.allFinite())
        return Eigen::VectorXd::Constant(n, kNoStatistic);
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd inverseSquares = svd.singularValues().array().square().inverse();
    const Eigen::MatrixXd& v = svd.matrixV();
    Eigen::VectorXd halfWidths(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double diagonal = (v.row(i).array().square() * inverseSquares.transpose().array()).sum();
        halfWidths[i] = t * std::sqrt(variance * diagonal);
    }
    return halfWidths;
}

RegressionStatistics regressionStatistics(const Eigen::MatrixXd& a, const Eigen::VectorXd& b,
                                          const Eigen::VectorXd& x)
{
    RegressionStatistics out;
    const Eigen::Index n = a.cols();
    Eigen::MatrixXd normalised = a;
    for (Eigen::Index c = 0; c < n; ++c)
        normalised.col(c) /= a.col(c).norm();
    if (normalised.allFinite() && n > 0) {
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(normalised,
                                                    Eigen::ComputeThinU | Eigen::ComputeThinV);
        const Eigen::VectorXd& sigma = svd.singularValues();
        // With fewer rows than columns the missing singular values are zero.
        out.ratios = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity());
        for (Eigen::Index i = 0; i < sigma.size(); ++i)
            out.ratios[i] = sigma[0] / sigma[i];
    } else {
        // A zero column (or a value that is not finite) has no direction to normalise.
        out.ratios = Eigen::VectorXd::Constant(n, kNoStatistic);
    }
    const double residualSumOfSquares = (a * x - b).squaredNorm();
    out.rSquared = 1.0 - residualSumOfSquares / b.squaredNorm();
    out.halfWidths = confidenceHalfWidths(a, residualSumOfSquares);
    return out;
}

} // namespace slam
} // namespace bv
