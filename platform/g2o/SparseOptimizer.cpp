/*
 * Holds a graph of vertices and edges and solves the selected part of it as one Ceres
 * least-squares problem. Adding a vertex or an edge, or clearing, drops the initialised flag, so
 * initializeOptimization has to run again before optimize will work. optimize lets Ceres iterate
 * on copies of the estimates and writes them back only once the whole result has been checked, so
 * a failed run changes no vertex. The selected lists are plain pointers into the owning containers
 * and are valid only as long as those keep their elements.
 */
#include "g2o/SparseOptimizer.h"

#include "g2o/CeresBlocks.h"

#include "base/Log.h"

#include <ceres/iteration_callback.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace g2o {

namespace {

constexpr const char* kLogTag = "g2o";

// Reports each Levenberg-Marquardt iteration in g2o's manner.
class VerboseReport : public ceres::IterationCallback
{
public:
    explicit VerboseReport(std::size_t edges) : _edges(edges) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override
    {
        // Ceres defines its cost as half the sum of squared residuals, so twice the cost is chi2.
        // The damping is the inverse of the trust region radius: a radius of 10000 prints as
        // lambda 0.0001. The last field is 1 for an accepted step and 0 for a rejected one, not a
        // count.
        bv::logMessage(bv::kLogInfo, kLogTag,
                       "iteration= %d\t chi2= %f\t time= %f\t cumTime= %f\t edges= %zu\t "
                       "lambda= %g\t levenbergIter= %d",
                       summary.iteration, 2.0 * summary.cost, summary.iteration_time_in_seconds,
                       summary.cumulative_time_in_seconds, _edges,
                       1.0 / summary.trust_region_radius, summary.step_is_successful ? 1 : 0);
        return ceres::SOLVER_CONTINUE;
    }

private:
    std::size_t _edges;
};

// Sparse factorisation is chosen only when the whole chain down to a sparse linear solver is
// present; a null or different link anywhere falls back to dense.
ceres::LinearSolverType linearSolverOf(const OptimizationAlgorithm* algorithm)
{
    const auto* levenberg = dynamic_cast<const OptimizationAlgorithmLevenberg*>(algorithm);
    if (levenberg != nullptr && levenberg->solver() != nullptr &&
        levenberg->solver()->linearSolver() != nullptr &&
        levenberg->solver()->linearSolver()->kind() == LinearSolverBase::Kind::SparseCholesky)
        return ceres::SPARSE_NORMAL_CHOLESKY;
    return ceres::DENSE_NORMAL_CHOLESKY;
}

} // namespace

SparseOptimizer::SparseOptimizer() = default;

SparseOptimizer::~SparseOptimizer()
{
    clear();
}

void SparseOptimizer::setAlgorithm(OptimizationAlgorithm* algorithm)
{
    _algorithm.reset(algorithm);
}

bool SparseOptimizer::addVertex(OptimizableVertex* vertex)
{
    if (vertex == nullptr || _vertices.count(vertex->id()) != 0)
        return false;
    // Ownership passes only here, after the checks. The map key is the id at this moment, so a
    // vertex whose id is changed later can't be found under its new one.
    _vertices.emplace(vertex->id(), std::unique_ptr<OptimizableVertex>(vertex));
    _initialized = false;
    return true;
}

bool SparseOptimizer::addEdge(OptimizableEdge* edge)
{
    if (edge == nullptr)
        return false;
    for (const OptimizableVertex* v : edge->vertices()) {
        if (v == nullptr)
            return false;
        // Matching the id is not enough: the pointer must be the owned one, or the edge would
        // refer to a vertex whose lifetime this graph does not control.
        const auto found = _vertices.find(v->id());
        if (found == _vertices.end() || found->second.get() != v)
            return false;
    }
    _edges.emplace_back(edge);
    _initialized = false;
    return true;
}

OptimizableVertex* SparseOptimizer::vertex(int id) const
{
    const auto found = _vertices.find(id);
    return found == _vertices.end() ? nullptr : found->second.get();
}

bool SparseOptimizer::initializeOptimization(int level)
{
    // The old selection is dropped first, so a failure below leaves nothing selected.
    _activeEdges.clear();
    _activeVertices.clear();
    _initialized = false;
    if (_algorithm == nullptr) {
        BV_LOG_ERROR("g2o: no optimisation algorithm set");
        return false;
    }
    // The set keeps a vertex shared by several edges from being selected twice. Walking the
    // id-ordered map afterwards gives an order that does not depend on addresses: edges 2-1 and
    // 1-3 select 1, 2, 3.
    std::set<OptimizableVertex*> touched;
    for (const auto& edge : _edges) {
        if (edge->level() != level)
            continue;
        _activeEdges.push_back(edge.get());
        touched.insert(edge->vertices().begin(), edge->vertices().end());
    }
    for (const auto& entry : _vertices)
        if (touched.count(entry.second.get()) != 0)
            _activeVertices.push_back(entry.second.get());
    _initialized = true;
    return true;
}

int SparseOptimizer::optimize(int iterations, bool /*online*/)
{
    if (!_initialized) {
        BV_LOG_ERROR("g2o: optimize called before initializeOptimization");
        return -1;
    }
    // This is also false for an empty selection, so a level without edges ends as a success with 0
    // iterations.
    const bool anyFree = std::any_of(_activeVertices.begin(), _activeVertices.end(),
                                     [](const OptimizableVertex* v) { return !v->fixed(); });
    if (!anyFree || iterations <= 0)
        return 0;

    ceres::Problem problem;
    // Ceres keeps raw pointers to these buffers. They stay valid because map nodes do not move on
    // insertion and each vector is sized once, before its address is taken.
    std::map<const OptimizableVertex*, std::vector<double>> blocks;
    for (OptimizableVertex* v : _activeVertices) {
        std::vector<double>& data = blocks[v];
        data.resize(size_t(v->estimateDimension()));
        v->getEstimateData(data.data());
        // The solver cannot start from an unknown estimate (and would stop the process over it).
        if (!std::all_of(data.begin(), data.end(), [](double x) { return std::isfinite(x); })) {
            BV_LOG_ERROR("g2o: vertex %d has a non-finite estimate; nothing optimised", v->id());
            return -1;
        }
        // The problem takes ownership of the manifold, and below of the cost functions. A fixed
        // vertex still needs its block, since edges refer to it.
        problem.AddParameterBlock(data.data(), int(data.size()), new detail::VertexManifold(v));
        if (v->fixed())
            problem.SetParameterBlockConstant(data.data());
    }
    for (OptimizableEdge* edge : _activeEdges) {
        std::vector<double*> parameters;
        // Parameters follow the edge's slot order. The lookup finds an existing block, as each
        // vertex of a selected edge was selected too.
        for (const OptimizableVertex* v : edge->vertices())
            parameters.push_back(blocks[v].data());
        ceres::CostFunction* cost = edge->createAnalyticCost();
        if (cost == nullptr)
            cost = new detail::NumericEdgeCost(edge);
        problem.AddResidualBlock(cost, nullptr, parameters);
    }

    ceres::Solver::Options options;
    options.minimizer_type = ceres::TRUST_REGION;
    options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    options.linear_solver_type = linearSolverOf(_algorithm.get());
    options.max_num_iterations = iterations;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    // The options only borrow the callback, so it has to outlive the Solve call.
    VerboseReport report(_activeEdges.size());
    if (_verbose)
        options.callbacks.push_back(&report);
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);

    // Reaching the iteration limit without convergence still counts as usable.
    if (!summary.IsSolutionUsable()) {
        BV_LOG_ERROR("g2o: optimisation failed: %s", summary.message.c_str());
        return -1;
    }
    // All blocks are checked before the first write, so the graph is never left half updated.
    for (const auto& entry : blocks)
        for (double value : entry.second)
            if (!std::isfinite(value)) {
                BV_LOG_ERROR("g2o: optimisation gave a non-finite estimate; nothing written");
                return -1;
            }
    for (OptimizableVertex* v : _activeVertices)
        if (!v->fixed())
            v->setEstimateData(blocks[v].data());
    if (_verbose)
        bv::logMessage(bv::kLogInfo, kLogTag, "optimisation done: %s, chi2 %g -> %g",
                       ceres::TerminationTypeToString(summary.termination_type),
                       2.0 * summary.initial_cost, 2.0 * summary.final_cost);
    // Ceres records the starting evaluation as iteration 0, so 6 entries mean 5 iterations,
    // rejected steps included.
    return std::max(0, int(summary.iterations.size()) - 1);
}

void SparseOptimizer::computeActiveErrors()
{
    for (OptimizableEdge* edge : _activeEdges)
        edge->computeError();
}

double SparseOptimizer::activeChi2() const
{
    double sum = 0;
    for (const OptimizableEdge* edge : _activeEdges)
        sum += edge->chi2();
    return sum;
}

void SparseOptimizer::clear()
{
    // Pointers go before what they point to: the selections first, then the edges, then the
    // vertices the edges refer to.
    _activeEdges.clear();
    _activeVertices.clear();
    _edges.clear();
    _vertices.clear();
    _initialized = false;
}

} // namespace g2o
