#pragma once

#include "slam/geometry/Se3Pose.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

// The camera chain of the analytic window costs: a world point X taken into a camera by the
// pose block T (Xc = R(q)·X + t) and, for a second camera of a rig, further by a held extrinsic
// E (X1 = R(q_E ⊗ q)·X + R(q_E)·t + t_E, the point map of the composition E·T without
// renormalising the product). R(q) is the unit-quaternion rotation formula on the raw block
// values, so every derivative below is taken with respect to the raw quaternion x, y, z, w.
// Internal to the window costs; fixed sizes only, nothing is allocated.

namespace bv {
namespace window {

// A camera-frame point with its derivatives with respect to the pose block's quaternion (3x4),
// translation (3x3) and the world point (3x3).
struct ChainPoint {
    Eigen::Vector3d xc;
    Eigen::Matrix<double, 3, 4> dq;
    Eigen::Matrix3d dt;
    Eigen::Matrix3d dx;
};

// The raw rotation formula R(q) (rows as the window documents them).
inline Eigen::Matrix3d rawRotation(const double* q)
{
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix3d r;
    r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),
        2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
        2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y);
    return r;
}

// ∂(R(q)·X)/∂q. With v the vector part and w the scalar, R(q)·X = X + 2w·(v × X) +
// 2·(v·(v·X) − |v|²·X); its v-derivative is −2w·[X]× + 2(v·X)·I + 2·v·Xᵀ − 4·X·vᵀ and its
// w-derivative 2·(v × X).
inline Eigen::Matrix<double, 3, 4> rotatedPointJacobian(const double* q, const Eigen::Vector3d& x)
{
    const Eigen::Vector3d v(q[0], q[1], q[2]);
    const double w = q[3];
    Eigen::Matrix3d skew;
    skew << 0.0, -x.z(), x.y(), x.z(), 0.0, -x.x(), -x.y(), x.x(), 0.0;
    Eigen::Matrix<double, 3, 4> j;
    j.leftCols<3>() = -2.0 * w * skew + 2.0 * v.dot(x) * Eigen::Matrix3d::Identity() +
                      2.0 * v * x.transpose() - 4.0 * x * v.transpose();
    j.col(3) = 2.0 * v.cross(x);
    return j;
}

// The raw Hamilton product a ⊗ b (x, y, z, w storage), not renormalised.
inline Eigen::Vector4d quaternionProduct(const double* a, const double* b)
{
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] + a[1] * b[3] + a[2] * b[0] - a[0] * b[2],
            a[3] * b[2] + a[2] * b[3] + a[0] * b[1] - a[1] * b[0],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// ∂(a ⊗ q)/∂q: the left-multiplication matrix of a.
inline Eigen::Matrix4d leftProductMatrix(const double* a)
{
    const double x = a[0], y = a[1], z = a[2], w = a[3];
    Eigen::Matrix4d m;
    m << w, -z, y, x, z, w, -x, y, -y, x, w, z, -x, -y, -z, w;
    return m;
}

// Xc = R(q)·X + t at the pose block; derivatives only when wanted.
inline ChainPoint pointAtPose(const double* pose, const Eigen::Vector3d& x, bool derivatives)
{
    const Eigen::Matrix3d r = rawRotation(pose);
    ChainPoint c;
    c.xc = r * x + Eigen::Vector3d(pose[4], pose[5], pose[6]);
    if (derivatives) {
        c.dq = rotatedPointJacobian(pose, x);
        c.dt.setIdentity();
        c.dx = r;
    }
    return c;
}

// X1 = R(q_E ⊗ q)·X + R(q_E)·t + t_E with E held by the cost.
inline ChainPoint pointThroughExtrinsic(const Se3Pose<double>& e, const double* pose,
                                        const Eigen::Vector3d& x, bool derivatives)
{
    const Eigen::Vector4d qc = quaternionProduct(e.values, pose);
    const Eigen::Matrix3d rc = rawRotation(qc.data());
    const Eigen::Matrix3d re = rawRotation(e.values);
    ChainPoint c;
    c.xc = rc * x + re * Eigen::Vector3d(pose[4], pose[5], pose[6]) +
           Eigen::Vector3d(e.values[4], e.values[5], e.values[6]);
    if (derivatives) {
        c.dq = rotatedPointJacobian(qc.data(), x) * leftProductMatrix(e.values);
        c.dt = re;
        c.dx = rc;
    }
    return c;
}

// The pinhole rows of one camera for the centred observation (ou, ov): residual
// (fx·x/z − ou, fy·y/z − ov) and P = ∂residual/∂Xc = rows (fx/z, 0, −fx·x/z²), (0, fy/z, −fy·y/z²).
struct PinholeRows {
    double fx, fy, ou, ov;

    void residuals(const Eigen::Vector3d& p, double* r) const
    {
        r[0] = fx * p.x() / p.z() - ou;
        r[1] = fy * p.y() / p.z() - ov;
    }
    Eigen::Matrix<double, 2, 3> jacobian(const Eigen::Vector3d& p) const
    {
        const double iz = 1.0 / p.z();
        Eigen::Matrix<double, 2, 3> j;
        j << fx * iz, 0.0, -fx * p.x() * iz * iz, 0.0, fy * iz, -fy * p.y() * iz * iz;
        return j;
    }
};

// Writes rows [row, row + rows) of a row-major pose Jacobian (7 columns: qx, qy, qz, qw, tx, ty,
// tz) and, when given, of a point Jacobian (3 columns), from ∂residual/∂Xc.
template <int Rows>
void writeChainRows(const Eigen::Matrix<double, Rows, 3>& dr, const ChainPoint& c, int row,
                    double* poseJacobian, double* pointJacobian)
{
    if (poseJacobian) {
        Eigen::Map<Eigen::Matrix<double, Rows, 7, Eigen::RowMajor>> j(poseJacobian + 7 * row);
        j.template leftCols<4>() = dr * c.dq;
        j.template rightCols<3>() = dr * c.dt;
    }
    if (pointJacobian) {
        Eigen::Map<Eigen::Matrix<double, Rows, 3, Eigen::RowMajor>> j(pointJacobian + 3 * row);
        j = dr * c.dx;
    }
}

// The answer of a reprojection cost whose point is not in front of a camera it uses: every
// residual `value` and every requested Jacobian (7 pose columns, then pointColumns) zero.
inline void fillBehindCamera(double value, int residualCount, int pointColumns, double* residuals,
                             double** jacobians)
{
    std::fill(residuals, residuals + residualCount, value);
    if (!jacobians)
        return;
    if (jacobians[0])
        std::fill(jacobians[0], jacobians[0] + residualCount * 7, 0.0);
    if (pointColumns > 0 && jacobians[1])
        std::fill(jacobians[1], jacobians[1] + residualCount * pointColumns, 0.0);
}

inline double residualNorm(const double* r, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += r[i] * r[i];
    return std::sqrt(sum);
}

inline Eigen::Vector3d vector3(const double* p)
{
    return {p[0], p[1], p[2]};
}

// The requested pose and point Jacobians of Ceres' array (null when not requested).
inline double* requestedJacobian(double** jacobians, int block)
{
    return jacobians ? jacobians[block] : nullptr;
}

} // namespace window
} // namespace bv
