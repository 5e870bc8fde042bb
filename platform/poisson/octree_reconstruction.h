#pragma once

// Screened Poisson surface reconstruction on an adaptive octree of degree-2 B-splines.
//
// The indicator function χ (about 1 inside the surface, 0 outside) minimises
//     E(χ) = ∫ |∇χ − V|² dx + α Σ_s w_s (χ(p_s) − t)²
// where V is the inward normal field splatted from the samples, each weighted by the surface
// area it stands for, and the screening term pulls χ to t at the samples (t: the mean of the
// unscreened coarsest solution there, so screening sharpens without rescaling).
//
// The octree is complete down to the minimum depth and refined below it only around the
// samples: each sample is given a depth from the local sample density (so that a node holds
// about `samplesPerNode` samples), and on its path every depth holds the 3 × 3 × 3 nodes
// around the one containing it (the functions it is splatted onto). χ is a sum of the B-splines of every node of every depth (a hierarchical basis). The
// depths are solved coarse to fine by Jacobi-preconditioned conjugate gradients, each for the
// correction on its own nodes with the coarser solution folded into its constraints
// (a cascadic multigrid over the octree levels); the normal field's constraints reach the
// coarser depths by the B-splines' two-scale relation. The surface is extracted by marching
// cubes over the leaves of the octree: a face or edge of a leaf shared with finer leaves is
// traced on the finer subdivision, so the mesh has no cracks; an iso-point lies where the
// parabola through χ at both ends and the middle of its edge crosses the iso-value; every
// iso-polygon with more than three corners becomes a fan around its barycentre. Results do not
// depend on the thread count.

#include <poisson/b_spline_data.h>
#include <poisson/cored_mesh_data.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace minipcl {
namespace poisson {

struct TreeParameters
{
    int minDepth = 5;             // complete depth (never deeper than the maximum)
    int splatDepth = 6;           // depth of the sample-density estimate
    float samplesPerNode = 1.f;   // samples a splat-depth cell stands for per unit of area
    float scaleFactor = 1.1f;     // cube side over the points' largest extent
    float screeningWeight = 4.f;  // 0: plain Poisson
};

struct SolverParameters
{
    int minIterations = 12;       // per depth; raised to the cube root of the unknown count
    float accuracy = 1e-3f;       // relative residual at which a depth stops
};

class OctreeReconstruction
{
public:
    OctreeReconstruction();
    ~OctreeReconstruction();

    void setThreads(int threads);
    // Memory the reconstruction may hold; 0: half of the physical memory. A step that would
    // exceed it throws std::bad_alloc before it allocates.
    void setMemoryLimit(std::size_t bytes);
    void setBSplineData(const BSplineData& data);

    // Builds the octree from the points and their normals (same count). Normals no longer than
    // 1e-6 or not finite are skipped; the others are normalised. Returns the samples used.
    int setTree(const std::vector<Point3D>& points, const std::vector<Point3D>& normals,
                const TreeParameters& parameters);
    void solve(const SolverParameters& parameters);
    // Area-weighted mean of χ at the samples.
    float isoValue() const;
    // Appends the iso-surface at `iso`, in the points' own frame.
    void extract(float iso, CoredMeshData& mesh) const;

    // χ at a point of the points' frame (after solve).
    float valueAt(const Point3D& p) const;
    std::size_t peakMemory() const;
    // Nodes of the octree (all depths) and its deepest depth holding nodes.
    std::size_t nodeCount() const;
    int deepestDepth() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace poisson
} // namespace minipcl
