/*
 * Repairs drifted rotations and builds two kinds of matrix, a viewer's pose and the 4x4 form of a
 * twist. The four orthonormalizing functions lead to one SVD routine, either directly on a matrix
 * or through a local copy of nine values. Unusable input is reported through NaN results, which
 * the pose type treats as unset.
 */
#include "base/geometry/PoseHelpers.h"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

template <typename T>
void nearestRotation(T* values)
{
    using Matrix = Eigen::Matrix<T, 3, 3>;
    Eigen::Map<Matrix> m(values);
    if (!m.allFinite()) {
        m.setConstant(std::numeric_limits<T>::quiet_NaN());
        return;
    }
    const Eigen::JacobiSVD<Matrix> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Matrix u = svd.matrixU();
    const Matrix v = svd.matrixV();
    const Matrix rotation = u * v.transpose();
    // The product of two orthogonal matrices has determinant 1 or -1, and -1 means a reflection.
    // For diag(2, 1.5, -1) it is diag(1, 1, -1); flipping the column of the smallest singular
    // value turns that into the identity.
    const T d = rotation.determinant();
    if (d < T(0))
        u.col(2) = -u.col(2);
    m = u * v.transpose();
}

template <typename T>
void nearestRotationCopy(T* nineValues)
{
    T values[9];
    std::memcpy(values, nineValues, sizeof(values));
    nearestRotation(values);
    // Exactly nine values go back, so a translation stored right after them is untouched.
    std::memcpy(nineValues, values, sizeof(values));
}

template <typename T>
void fillTwistHat(const T* twist, T* m)
{
    // The twist (1, 2, 3, 4, 5, 6) gives the rows (0, -3, 2, 4), (3, 0, -1, 5), (-2, 1, 0, 6) and
    // zeros.
    const T wx = twist[0], wy = twist[1], wz = twist[2];
    // Column-major: column 0, 1, 2 of the cross-product matrix, then t, bottom row zeros.
    const T values[16] = {T(0), wz,   -wy,  T(0), -wz,      T(0),     wx,       T(0),
                          wy,   -wx,  T(0), T(0), twist[3], twist[4], twist[5], T(0)};
    std::memcpy(m, values, sizeof(values));
}

} // namespace

void orthonormalizeRotation3f(BVMatrix3<float>& matrix) { nearestRotation(matrix.m); }

void orthonormalizeRotation3d(BVMatrix3<double>& matrix) { nearestRotation(matrix.m); }

void orthonormalizeRotation3fInPlace(float* nineValues) { nearestRotationCopy(nineValues); }

void orthonormalizeRotation3dInPlace(double* nineValues) { nearestRotationCopy(nineValues); }

Pose3f lookAtPose(const BVVector3<float>& eye, const BVVector3<float>& target,
                  const BVVector3<float>& up)
{
    const float dx = target.x - eye.x, dy = target.y - eye.y, dz = target.z - eye.z;
    const float viewLength = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Written as a negation so that a NaN length is turned away too.
    if (!(viewLength > 0.0f))
        return Pose3f();
    const float fx = dx / viewLength, fy = dy / viewLength, fz = dz / viewLength;
    const float cx = fy * up.z - fz * up.y;
    const float cy = fz * up.x - fx * up.z;
    const float cz = fx * up.y - fy * up.x;
    const float sideLength = std::sqrt(cx * cx + cy * cy + cz * cz);
    // The cross product also vanishes for a zero up vector; up need not have unit length.
    if (!(sideLength > 0.0f))
        return Pose3f();
    const float sx = cx / sideLength, sy = cy / sideLength, sz = cz / sideLength;
    const float ux = fy * sz - fz * sy;
    const float uy = fz * sx - fx * sz;
    const float uz = fx * sy - fy * sx;

    Pose3f pose;
    // The axes are rows, so they interleave in column order. With eye (0, 0, -5), target at the
    // origin and up (0, 1, 0), the translation is (0, 0, 5), which puts the target 5 ahead on z.
    const float values[12] = {sx, ux, fx, sy, uy, fy, sz, uz, fz,
                              -(sx * eye.x + sy * eye.y + sz * eye.z),
                              -(ux * eye.x + uy * eye.y + uz * eye.z),
                              -(fx * eye.x + fy * eye.y + fz * eye.z)};
    std::memcpy(pose.m, values, sizeof(values));
    return pose;
}

BVMatrix4<float>& twistHat4f(const float twist[6], BVMatrix4<float>& out)
{
    fillTwistHat(twist, out.m);
    return out;
}

BVMatrix4<double>& twistHat4d(const double twist[6], BVMatrix4<double>& out)
{
    fillTwistHat(twist, out.m);
    return out;
}
