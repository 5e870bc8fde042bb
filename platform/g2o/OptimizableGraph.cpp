/*
 * Supplies the default numeric behaviour of vertices and edges: applying an update to raw estimate
 * data, differentiating that update, and weighting errors by the information. The Jacobian is
 * built on plusOnData, so a vertex that overrides only the latter still gets a matching
 * derivative.
 */
#include "g2o/OptimizableGraph.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <vector>

namespace g2o {

namespace {

// Step of the central differences through oplus.
constexpr double kNumericStep = 1e-9;

} // namespace

void OptimizableVertex::plusOnData(const double* x, const double* update, double* out)
{
    // The vertex serves as scratch space, so its own estimate is saved first and restored by pop
    // once the result is copied out.
    push();
    setEstimateData(x);
    oplus(update);
    getEstimateData(out);
    pop();
}

void OptimizableVertex::plusJacobianOnData(const double* x, double* jacobian)
{
    const int ambient = estimateDimension();
    const int tangent = dimension();
    std::vector<double> update(size_t(tangent), 0.0);
    std::vector<double> plus(static_cast<size_t>(ambient));
    std::vector<double> minus(static_cast<size_t>(ambient));
    for (int k = 0; k < tangent; ++k) {
        update[size_t(k)] = kNumericStep;
        plusOnData(x, update.data(), plus.data());
        update[size_t(k)] = -kNumericStep;
        plusOnData(x, update.data(), minus.data());
        // Clearing the entry keeps the next column's step along a single axis.
        update[size_t(k)] = 0.0;
        for (int r = 0; r < ambient; ++r)
            jacobian[r * tangent + k] = (plus[size_t(r)] - minus[size_t(r)]) / (2 * kNumericStep);
    }
}

double OptimizableEdge::chi2() const
{
    const int d = dimension();
    const Eigen::Map<const Eigen::VectorXd> e(errorData(), d);
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
        information(informationData(), d, d);
    return e.dot(information * e);
}

void OptimizableEdge::informationSqrt(double* out) const
{
    using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const int d = dimension();
    const Matrix information = Eigen::Map<const Matrix>(informationData(), d, d);
    Eigen::Map<Matrix> w(out, d, d);
    const Eigen::LLT<Matrix> llt(information);
    if (llt.info() == Eigen::Success) {
        // For a 1×1 information of 4, W is 2, and the squared residual (2e)² equals chi2 = 4e².
        w = llt.matrixU();
        return;
    }
    w.setZero();
    // Off-diagonal terms drop out here: a diagonal of 9 and -1 gives 3 and 0.
    for (int i = 0; i < d; ++i)
        w(i, i) = std::sqrt(std::max(0.0, information(i, i)));
}

} // namespace g2o
