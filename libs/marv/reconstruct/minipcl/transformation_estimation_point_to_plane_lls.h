#pragma once

// Rigid transform that best moves source points onto the tangent planes of their target points,
// solved in closed form by linear least squares (small-angle linearisation).

#include <marv/reconstruct/minipcl/cloud_iterator.h>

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
    Eigen::Matrix<double, 6, 6> ata = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> atb = Eigen::Matrix<double, 6, 1>::Zero();

    void add(const PointXYZRGBNormal& s, const PointXYZRGBNormal& q)
    {
        const double sx = s.x, sy = s.y, sz = s.z;
        const double nx = q.normalX, ny = q.normalY, nz = q.normalZ;
        const double a[6] = {nz * sy - ny * sz, nx * sz - nz * sx, ny * sx - nx * sy, nx, ny, nz};
        const double b = nx * (double(q.x) - sx) + ny * (double(q.y) - sy) + nz * (double(q.z) - sz);
        for (int i = 0; i < 6; ++i) {
            for (int j = i; j < 6; ++j)
                ata(i, j) += a[i] * a[j];
            atb(i) += a[i] * b;
        }
    }

    // Copies the upper triangle into the lower one.
    void symmetrize()
    {
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < i; ++j)
                ata(i, j) = ata(j, i);
        }
    }
};

// True when every coordinate used by the pair is finite (source position and normal, target
// position and normal).
inline bool usablePair(const PointXYZRGBNormal& s, const PointXYZRGBNormal& q)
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

    // Walks both iterators together; pairs with a non-finite coordinate are skipped. Works on any
    // type with the iterator operations (ConstCloudIterator, ConstIteratorIdx).
    template <typename SourceIterator, typename TargetIterator>
    void estimateRigidTransformation(SourceIterator& source, TargetIterator& target,
                                     Matrix4& transform) const
    {
        PointToPlaneSystem system;
        for (; source.isValid() && target.isValid(); ++source, ++target) {
            if (usablePair(*source, *target))
                system.add(*source, *target);
        }
        transform = solve(system);
    }

    // Pairs of `correspondences` between the two clouds.
    void estimateRigidTransformation(const PointCloud& source, const PointCloud& target,
                                     const Correspondences& correspondences,
                                     Matrix4& transform) const
    {
        ConstCloudIterator::ConstIteratorIdx sourceIt(source,
                                                      correspondenceIndices(correspondences, true));
        ConstCloudIterator::ConstIteratorIdx targetIt(target,
                                                      correspondenceIndices(correspondences, false));
        estimateRigidTransformation(sourceIt, targetIt, transform);
    }

    // x = (AᵀA)⁻¹·Aᵀb; the result rotates by Rz(x₂)·Ry(x₁)·Rx(x₀) and translates by (x₃, x₄, x₅).
    Matrix4 solve(PointToPlaneSystem& system) const;
};

using PointToPlaneEstimator =
    TransformationEstimationPointToPlaneLLS<PointXYZRGBNormal, PointXYZRGBNormal, float>;

extern template class TransformationEstimationPointToPlaneLLS<PointXYZRGBNormal,
                                                              PointXYZRGBNormal, float>;

} // namespace registration
} // namespace minipcl
