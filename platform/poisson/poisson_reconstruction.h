#pragma once

// Screened Poisson surface reconstruction from oriented points.
//
// The indicator function χ (about 1 inside the surface, 0 outside) minimises
//     E(χ) = ∫ |∇χ − V|² dx + Σ_s W_s (χ(p_s) − ½)²
// where V is the inward normal field splatted from the samples (each weighted by the surface
// area it stands for) and the second term, the screening, pulls χ to ½ at the samples. The
// surface is the level set of χ at the weighted mean of χ over the samples.
//
// Discretisation: trilinear B-splines on the nodes of a multilevel grid over the unit cube. The
// coarsest depth is complete; each finer depth holds only the nodes near the samples, with the
// nodes around that band fixed to the coarser solution. Depths are solved coarse to fine by
// Jacobi-preconditioned conjugate gradients, each starting from the coarser solution (a
// cascadic multigrid). Away from the samples the function is the interpolation of the coarser
// depths, which is what fills holes smoothly. The iso-surface is extracted by marching cubes on
// the cells of the finest depth that the surface crosses, found by descending the levels; every
// iso-polygon with more than three corners becomes a fan around its barycentre.

#include <poisson/b_spline_data.h>
#include <poisson/cored_mesh_data.h>
#include <poisson/node_pool.h>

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

class Reconstruction
{
public:
    Reconstruction();
    ~Reconstruction();

    void setThreads(int threads);
    void setBSplineData(const BSplineData& data);

    // Builds the levels from the points and their normals (same count). Normals no longer than
    // 1e-6 or not finite are skipped; the others are normalised. Returns the samples used.
    int setTree(const std::vector<Point3D>& points, const std::vector<Point3D>& normals,
                const TreeParameters& parameters);
    void solve(const SolverParameters& parameters);
    // Weighted mean of χ at the samples.
    float isoValue() const;
    // Appends the iso-surface at `iso`, in the points' own frame.
    void extract(float iso, CoredMeshData& mesh) const;

    // χ at a point of the points' frame (after solve).
    float valueAt(const Point3D& p) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace poisson
} // namespace minipcl
