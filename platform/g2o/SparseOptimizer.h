#pragma once

// A graph of vertices and edges solved by Levenberg-Marquardt (Ceres underneath): every vertex is
// one parameter block on a manifold whose plus is the vertex's oplus, every edge one residual
// block √information · error. The optimiser owns the vertices and edges it accepted and its
// algorithm; a fresh optimiser per problem is the expected use.
//
// With the verbose flag on, every iteration is reported to the library log ("iteration= ...
// chi2= ... lambda= ...").

#include "g2o/OptimizableGraph.h"
#include "g2o/Solvers.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace g2o {

class SparseOptimizer
{
public:
    SparseOptimizer();
    ~SparseOptimizer();
    SparseOptimizer(const SparseOptimizer&) = delete;
    SparseOptimizer& operator=(const SparseOptimizer&) = delete;

    void setVerbose(bool verbose) { _verbose = verbose; }
    // Takes ownership (a previous algorithm is destroyed).
    void setAlgorithm(OptimizationAlgorithm* algorithm);

    // Takes ownership on success; false (the caller keeps the vertex) for a null vertex or an id
    // already in the graph.
    bool addVertex(OptimizableVertex* vertex);
    // Takes ownership on success; false (the caller keeps the edge) when a vertex slot is empty
    // or holds a vertex that is not in this graph.
    bool addEdge(OptimizableEdge* edge);
    OptimizableVertex* vertex(int id) const;
    std::size_t edgeCount() const { return _edges.size(); }

    // Selects the edges of the level and the vertices they touch. False without an algorithm.
    bool initializeOptimization(int level = 0);
    // Runs at most `iterations` Levenberg-Marquardt iterations over the selected part and writes
    // the solution into the free vertices. Returns the iterations run (0 when nothing is free),
    // or -1 when the optimisation was not initialised, a selected vertex's estimate is not
    // finite, the solver failed or its result is not finite; the estimates are then left as they
    // were. `online` is accepted and ignored.
    int optimize(int iterations, bool online = false);

    // computeError of every selected edge, and the sum of their chi2.
    void computeActiveErrors();
    double activeChi2() const;

    // Destroys every vertex and edge (the algorithm stays).
    void clear();

private:
    bool _verbose = false;
    bool _initialized = false;
    std::unique_ptr<OptimizationAlgorithm> _algorithm;
    std::map<int, std::unique_ptr<OptimizableVertex>> _vertices;
    std::vector<std::unique_ptr<OptimizableEdge>> _edges;
    std::vector<OptimizableEdge*> _activeEdges;
    std::vector<OptimizableVertex*> _activeVertices;
};

} // namespace g2o
