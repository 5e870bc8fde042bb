#pragma once

// The Ceres side of the optimiser: a vertex's manifold (plus = the vertex's oplus) and the cost of
// an edge differentiated centrally through its vertices' oplus.

#include "g2o/OptimizableGraph.h"

#include <ceres/cost_function.h>
#include <ceres/manifold.h>

#include <Eigen/Core>

namespace g2o {
namespace detail {

class VertexManifold : public ceres::Manifold
{
public:
    explicit VertexManifold(OptimizableVertex* vertex) : _vertex(vertex) {}
    int AmbientSize() const override { return _vertex->estimateDimension(); }
    int TangentSize() const override { return _vertex->dimension(); }
    bool Plus(const double* x, const double* delta, double* xPlusDelta) const override;
    bool PlusJacobian(const double* x, double* jacobian) const override;
    // Not needed by the trust-region solver; unsupported.
    bool Minus(const double*, const double*, double*) const override { return false; }
    bool MinusJacobian(const double*, double*) const override { return false; }

private:
    OptimizableVertex* _vertex;
};

class NumericEdgeCost : public ceres::CostFunction
{
public:
    explicit NumericEdgeCost(OptimizableEdge* edge);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;

private:
    using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    OptimizableEdge* _edge;
    Matrix _weight;
};

} // namespace detail
} // namespace g2o
