#pragma once

// Two small pieces of plane geometry: the homography a scene plane induces between two cameras,
// and the squared-distance quadric of planes that the mesh simplifier accumulates per vertex.

#include <array>

namespace bv {

// A 3×3 float matrix stored column by column.
using Matrix3Columns = std::array<float, 9>;
// A rigid world-from-camera pose [R | t] as 3×4 floats stored column by column (R's columns, t).
using PoseColumns = std::array<float, 12>;

// The homography mapping homogeneous source pixels to homogeneous target pixels for points on
// `plane` (n_x, n_y, n_z, d in the source camera's frame: n·X + d = 0):
// targetK · (R − t·nᵀ / d) · sourceK⁻¹ with R = R_tᵀ·R_s made the nearest rotation and
// t = R_tᵀ·(t_s − t_t). Not normalised; d = 0 gives infinite or NaN entries. Returns `out`.
Matrix3Columns& planeInducedHomography(Matrix3Columns& out, const PoseColumns& sourcePose,
                                       const PoseColumns& targetPose, const Matrix3Columns& sourceK,
                                       const Matrix3Columns& targetK, const std::array<float, 4>& plane);

// Q(v) = vᵀ·A·v + 2·bᵀ·v + c, summed over planes: for one plane through p with unit normal n the
// squared distance of v to it. A quadric whose c is below kEmptyMark counts as empty (a plane
// quadric has c = d² ≥ 0); adding to an empty quadric copies.
struct PlaneQuadric {
    static constexpr double kEmptyMark = -0.1;
    // Below this |det A| there is no single best point (one plane, or parallel planes).
    static constexpr double kSingularDeterminant = 0.001;

    double a[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}; // symmetric, row by row
    double b[3] = {0, 0, 0};
    double c = -1.0; // empty

    // The quadric of the plane through p with normal n (d = −n·p in single precision).
    static PlaneQuadric fromPlane(const float p[3], const float n[3]);
    // Q at the point, from the lower triangle of A.
    double evaluate(const float point[3]) const;
    // The point of least error, −A⁻¹·b, and its error; false, writing nothing, when
    // |det A| < kSingularDeterminant.
    bool optimalPoint(float point[3], double& error) const;
    void add(const PlaneQuadric& other);
    void scale(double s);
};

} // namespace bv
