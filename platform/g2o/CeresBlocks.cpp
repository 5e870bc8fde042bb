/*
 * Lets Ceres work on flat parameter arrays while the mathematics stays in the vertices and edges.
 * The manifold forwards its calls to the vertex, and the edge cost loads the arrays into the
 * vertices, runs computeError and reads the error back. Both use the live objects through plain
 * pointers, so these must outlive them, and the backup stacks bring the estimates back afterwards.
 */
#include "g2o/CeresBlocks.h"

#include <Eigen/QR>

#include <vector>

namespace g2o {
namespace detail {

namespace {

// Step of the central differences through oplus.
constexpr double kNumericStep = 1e-9;

} // namespace

bool VertexManifold::Plus(const double* x, const double* delta, double* xPlusDelta) const
{
    _vertex->plusOnData(x, delta, xPlusDelta);
    return true;
}

bool VertexManifold::PlusJacobian(const double* x, double* jacobian) const
{
    _vertex->plusJacobianOnData(x, jacobian);
    return true;
}

// Block sizes follow vertex order, the order in which Evaluate receives its parameters. The weight
// is computed once here, so a later change of the information does not reach this cost.
NumericEdgeCost::NumericEdgeCost(OptimizableEdge* edge) : _edge(edge)
{
    const int d = edge->dimension();
    set_num_residuals(d);
    for (const OptimizableVertex* v : edge->vertices())
        mutable_parameter_block_sizes()->push_back(v->estimateDimension());
    _weight.resize(d, d);
    edge->informationSqrt(_weight.data());
}

// The solver asks for derivatives by the estimate data; central differences give them by the
// update. With P = d(x ⊞ δ)/dδ at 0, J_data = J_update · P⁺ satisfies J_data · P = J_update
// (directions that oplus ignores have zero columns in both).
bool NumericEdgeCost::Evaluate(const double* const* parameters, double* residuals,
                               double** jacobians) const
{
    const std::vector<OptimizableVertex*>& vertices = _edge->vertices();
    const int d = _edge->dimension();
    for (size_t i = 0; i < vertices.size(); ++i) {
        // Each estimate is saved before it is overwritten; the pops at the end depend on this.
        vertices[i]->push();
        vertices[i]->setEstimateData(parameters[i]);
    }
    _edge->computeError();
    const Eigen::Map<const Eigen::VectorXd> error(_edge->errorData(), d);
    Eigen::Map<Eigen::VectorXd>(residuals, d) = _weight * error;

    if (jacobians != nullptr) {
        Eigen::VectorXd plus(d), minus(d);
        for (size_t i = 0; i < vertices.size(); ++i) {
            // Ceres passes null for a block whose derivative it does not need, such as a constant
            // one.
            if (jacobians[i] == nullptr)
                continue;
            OptimizableVertex* v = vertices[i];
            const int tangent = v->dimension();
            const int ambient = v->estimateDimension();
            Matrix byUpdate(d, tangent);
            std::vector<double> update(size_t(tangent), 0.0);
            for (int k = 0; k < tangent; ++k) {
                update[size_t(k)] = kNumericStep;
                // Push and pop around each step make both sides start from the evaluated point, so
                // steps do not add up.
                v->push();
                v->oplus(update.data());
                _edge->computeError();
                plus = Eigen::Map<const Eigen::VectorXd>(_edge->errorData(), d);
                v->pop();
                update[size_t(k)] = -kNumericStep;
                v->push();
                v->oplus(update.data());
                _edge->computeError();
                minus = Eigen::Map<const Eigen::VectorXd>(_edge->errorData(), d);
                v->pop();
                update[size_t(k)] = 0.0;
                byUpdate.col(k) = (plus - minus) / (2 * kNumericStep);
            }
            Matrix plusJacobian(ambient, tangent);
            v->plusJacobianOnData(parameters[i], plusJacobian.data());
            // Sizes for d = 6, tangent 6 and ambient 7: the 7×6 plus Jacobian has a 6×7
            // pseudo-inverse, and 6×6 times 6×7 gives the 6×7 block Ceres expects.
            const Matrix pseudoInverse =
                Eigen::CompleteOrthogonalDecomposition<Matrix>(plusJacobian).pseudoInverse();
            Eigen::Map<Matrix>(jacobians[i], d, ambient) = _weight * byUpdate * pseudoInverse;
        }
    }
    // Leave the error of the evaluated point and restore the estimates.
    _edge->computeError();
    // The pops come last because computeError reads the vertices.
    for (size_t i = vertices.size(); i-- > 0;)
        vertices[i]->pop();
    return true;
}

} // namespace detail
} // namespace g2o
