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
inline std::vector<RowMajorMatrix> jacobians(const ceres::CostFunction& cost, const Blocks& blocks)
{
    std::vector<RowMajorMatrix> out;
    std::vector<double*> raw;
    for (const auto& b : blocks) {
        out.emplace_back(cost.num_residuals(), int(b.size()));
        raw.push_back(out.back().data());
    }
    Eigen::VectorXd r(cost.num_residuals());
    cost.Evaluate(pointers(blocks).data(), r.data(), raw.data());
    return out;
}

// Central differences with the given step on every value of every block.
inline std::vector<RowMajorMatrix> numericJacobians(const ceres::CostFunction& cost, Blocks blocks,
                                                    double step)
{
    std::vector<RowMajorMatrix> out;
    for (size_t b = 0; b < blocks.size(); ++b) {
        RowMajorMatrix j(cost.num_residuals(), int(blocks[b].size()));
        for (size_t k = 0; k < blocks[b].size(); ++k) {
            const double keep = blocks[b][k];
            Eigen::VectorXd plus, minus;
            blocks[b][k] = keep + step;
            residuals(cost, blocks, plus);
            blocks[b][k] = keep - step;
            residuals(cost, blocks, minus);
            blocks[b][k] = keep;
            j.col(int(k)) = (plus - minus) / (2.0 * step);
        }
        out.push_back(j);
    }
    return out;
}

} // namespace cost_check
