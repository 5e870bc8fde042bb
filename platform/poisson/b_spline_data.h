#pragma once

// The basis of one reconstruction: tensor-product B-splines on the nodes of every octree depth,
// and how they behave on the faces of the reconstruction cube.

namespace minipcl {
namespace poisson {

enum class BoundaryType
{
    // The implicit function is held at 0 (outside) on the cube's faces: the surface closes
    // inside the cube.
    Dirichlet,
    // Zero normal derivative on the cube's faces: the surface may run into them and stay open.
    Neumann,
};

// The depth and boundary of a reconstruction. `OctreeReconstruction` uses degree-2 B-splines
// centred on the octree's cells (quadratic_b_spline.h).
struct BSplineData
{
    BSplineData() = default;
    BSplineData(int maxDepth, BoundaryType boundary) : maxDepth(maxDepth), boundary(boundary) {}

    int maxDepth = 8;
    BoundaryType boundary = BoundaryType::Dirichlet;
};

} // namespace poisson
} // namespace minipcl
