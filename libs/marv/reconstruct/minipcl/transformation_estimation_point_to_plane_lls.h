#pragma once

// Rigid transform that best moves source points onto the tangent planes of their target points,
// solved in closed form by linear least squares (small-angle linearisation).

#include <marv/reconstruct/minipcl/point_cloud.h>

#include <Eigen/Core>

namespace minipcl {
namespace registration {

// Normal equations of the point-to-plane problem, accumulated in double precision.
//
// For a source point s and a target point q with unit normal n, the residual of a small motion
// (rotation angles α, β, γ about x, y, z, translation t) is
//   r = n·(R·s + t − q) ≈ (s × n)·(α, β, γ) + n·t − n·(q − s),
// so each pair adds the row a = (s × n, n) and the value b = n·(q − s) to AᵀA and Aᵀb.
struct PointToPlaneSystem
{
    // Upper triangle of AᵀA row by row (21 values), then Aᵀb (6 values).
    double sums[27] = {};

    // Any point types with x, y, z and normalX, normalY, normalZ.
    template <typename SourcePoint, typename TargetPoint>
    void add(const SourcePoint& s, const TargetPoint& q)
    {
        const double sx = s.x, sy = s.y, sz = s.z;
        const double nx = q.normalX, ny = q.normalY, nz = q.normalZ;
        const double a0 = nz * sy - ny * sz, a1 = nx * sz - nz * sx, a2 = ny * sx - nx * sy;
        const double b = nx * (double(q.x) - sx) + ny * (double(q.y) - sy) + nz * (double(q.z) - sz);
        double* m = sums;
        m[0] += a0 * a0; m[1] += a0 * a1; m[2] += a0 * a2; m[3] += a0 * nx; m[4] += a0 * ny; m[5] += a0 * nz;
        m[6] += a1 * a1; m[7] += a1 * a2; m[8] += a1 * nx; m[9] += a1 * ny; m[10] += a1 * nz;
        m[11] += a2 * a2; m[12] += a2 * nx; m[13] += a2 * ny; m[14] += a2 * nz;
        m[15] += nx * nx; m[16] += nx * ny; m[17] += nx * nz;
        m[18] += ny * ny; m[19] += ny * nz;
        m[20] += nz * nz;
        m[21] += a0 * b; m[22] += a1 * b; m[23] += a2 * b; m[24] += nx * b; m[25] += ny * b; m[26] += nz * b;
    }

    Eigen::Matrix<double, 6, 6> ata() const
    {
        Eigen::Matrix<double, 6, 6> m;
        int n = 0;
        for (int i = 0; i < 6; ++i)
            for (int j = i; j < 6; ++j)
                m(i, j) = m(j, i) = sums[n++];
        return m;
    }

    Eigen::Matrix<double, 6, 1> atb() const
    {
        return Eigen::Map<const Eigen::Matrix<double, 6, 1>>(sums + 21);
    }
};

// True when every coordinate used by the pair is finite (source position and normal, target
// position and normal).
template <typename SourcePoint, typename TargetPoint>
inline bool usablePair(const SourcePoint& s, const TargetPoint& q)
{
    // x - x is 0 for a finite x and NaN for an infinite or NaN one.
    const float sum = (s.x - s.x) + (s.y - s.y) + (s.z - s.z) + (s.normalX - s.normalX) +
                      (s.normalY - s.normalY) + (s.normalZ - s.normalZ) + (q.x - q.x) +
                      (q.y - q.y) + (q.z - q.z) + (q.normalX - q.normalX) +
                      (q.normalY - q.normalY) + (q.normalZ - q.normalZ);
    return sum == 0.0f;
}

template <typename PointSource, typename PointTarget, typename Scalar = float>
class TransformationEstimationPointToPlaneLLS
{
public:
    using Matrix4 = Eigen::Matrix<Scalar, 4, 4>;

    virtual ~TransformationEstimationPointToPlaneLLS() = default;

    // Smallest accepted ratio of the smallest to the largest eigenvalue of the rotation and the
    // translation blocks of AᵀA; a limit of 0 switches the test off. A system that fails a test
    // yields the all-zero matrix.
    double minRotationConditioning = 0;
    double minTranslationConditioning = 0;

    // Solves the normal equations of the pairs summed in `system` (each added only when
    // usablePair holds): x = (AᵀA)⁻¹·Aᵀb; the result rotates by Rz(x₂)·Ry(x₁)·Rx(x₀) and
    // translates by (x₃, x₄, x₅).
    Matrix4 estimateRigidTransformation(const PointToPlaneSystem& system) const;
};

using PointToPlaneEstimator =
    TransformationEstimationPointToPlaneLLS<PointXYZRGBNormal, PointXYZRGBNormal, float>;

extern template class TransformationEstimationPointToPlaneLLS<PointXYZRGBNormal,
                                                              PointXYZRGBNormal, float>;

} // namespace registration
} // namespace minipcl
