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

// The depth and boundary of a reconstruction. `Reconstruction` (the multilevel grid) uses
// degree-1 (trilinear hat) B-splines on the 2^d + 1 grid nodes per axis of each depth;
// `OctreeReconstruction` uses degree-2 B-splines centred on the octree's cells
// (quadratic_b_spline.h), which is the kit the hole filling runs on.
struct BSplineData
{
    static constexpr int kGridDegree = 1;
    static constexpr int kOctreeDegree = 2;

    BSplineData() = default;
    BSplineData(int maxDepth, BoundaryType boundary) : maxDepth(maxDepth), boundary(boundary) {}

    int maxDepth = 8;
    BoundaryType boundary = BoundaryType::Dirichlet;
};

} // namespace poisson
} // namespace minipcl
