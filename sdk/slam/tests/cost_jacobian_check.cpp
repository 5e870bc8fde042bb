#include "cost_jacobian_check.h"

// The bodies of the fixture in cost_jacobian_check.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

std::vector<cost_check::RowMajorMatrix> cost_check::jacobians(const ceres::CostFunction& cost,
                                                              const Blocks& blocks)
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

std::vector<cost_check::RowMajorMatrix>
cost_check::numericJacobians(const ceres::CostFunction& cost, Blocks blocks, double step)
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

