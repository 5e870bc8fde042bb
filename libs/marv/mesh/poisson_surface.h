#pragma once

// Poisson surface reconstruction on a regular grid: oriented points (positions and outward unit
// normals) become a triangle surface, the level set of the smoothed indicator function of the
// solid they bound.
//
// The normals are splatted into a vector field V on the grid nodes; the scalar field chi solving
// laplacian(chi) = div(V) is found by conjugate gradients; the surface is the level of chi at the
// mean of its values at the input points, extracted by marching tetrahedra (six per grid cell,
// no ambiguous cases).

#include <opencv2/core/types.hpp>

#include <vector>

namespace ntk {
class Mesh;
}

namespace marv {

struct PoissonOptions
{
    // Grid nodes per axis (the grid covers the points' bounding cube with a margin).
    int resolution = 64;
    // Dirichlet boundary (chi = 0 on the grid border): the surface always closes inside the grid.
    // Otherwise Neumann (no flux through the border): the surface may run into the border and
    // stay open there.
    bool closedBoundary = true;
    // Margin around the points, as a fraction of their largest extent on each side.
    float margin = 0.1f;
    int maxIterations = 300;
    double tolerance = 1e-6; // relative residual of the solve
};

// Replaces `mesh` by the reconstructed surface (vertices, faces, vertex normals; no colours).
// Returns false, leaving the mesh unchanged, when fewer than kMinPoints points are given or the
// points span no volume.
bool reconstructPoissonSurface(const std::vector<cv::Point3f>& points,
                               const std::vector<cv::Point3f>& normals,
                               const PoissonOptions& options, ntk::Mesh& mesh);

constexpr int kPoissonMinPoints = 4;

} // namespace marv
