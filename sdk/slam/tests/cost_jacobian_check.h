#pragma once

// Residuals and Jacobians of any ceres::CostFunction at given block values, from the cost
// function itself and from central differences of its residuals, for comparing the two.

#include "base/estimation/SharedProducts.h"

#include <ceres/cost_function.h>

#include <Eigen/Core>

#include <vector>

namespace cost_check {

using Blocks = std::vector<std::vector<double>>;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

inline std::vector<const double*> pointers(const Blocks& blocks)
{
    std::vector<const double*> p;
    for (const auto& b : blocks)
        p.push_back(b.data());
    return p;
}

// The residuals; false when the evaluation fails.
inline bool residuals(const ceres::CostFunction& cost, const Blocks& blocks, Eigen::VectorXd& out)
{
    out.resize(cost.num_residuals());
    return cost.Evaluate(pointers(blocks).data(), out.data(), nullptr);
}

// The cost function's Jacobian of each block (residuals x block size).
std::vector<RowMajorMatrix> jacobians(const ceres::CostFunction& cost, const Blocks& blocks);

// Central differences with the given step on every value of every block.
std::vector<RowMajorMatrix> numericJacobians(const ceres::CostFunction& cost, Blocks blocks,
                                             double step);

} // namespace cost_check
