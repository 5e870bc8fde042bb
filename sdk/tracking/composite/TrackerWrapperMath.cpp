/*
 * Converts rotations between matrices, quaternions and axis-angle form, and combines or blends
 * them for the wrapper's hold and smoother code. A pose keeps its rotation in m[0] to m[8] and its
 * translation in m[9] to m[11], so most steps copy out nine floats, work on them and write nine
 * back. Pose rotations are orthonormalised before a quaternion is taken or a left turn applied,
 * which keeps rounding from building up. The functions hold no state.
 */
#include "tracking/composite/TrackerWrapperMath.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace wrappermath {

namespace {

// Quaternions closer than this (|dot|, single precision) are blended linearly.
constexpr float kParallelQuaternionDot = 0.9999999f;
constexpr double kInterpolationSnap = 0.001;

} // namespace

void setIdentity3(float r[9])
{
    for (int i = 0; i < 9; ++i)
        r[i] = (i % 4 == 0) ? 1.0f : 0.0f;
}

void quaternionOfPose(const Pose3f& pose, float q[4])
{
    BVMatrix3<float> r;
    std::copy(pose.m, pose.m + 9, r.m);
    orthonormalizeRotation3f(r);
    const BVVector4<float> v = quaternionFromRotationMatrix3f(r);
    q[0] = v.x;
    q[1] = v.y;
    q[2] = v.z;
    q[3] = v.w;
}

void inverseQuaternionOfRotation(const float rotation[9], double q[4])
{
    BVMatrix3<double> r;
    for (int i = 0; i < 9; ++i)
        r.m[i] = rotation[i];
    const BVVector4<double> v = quaternionFromRotationMatrix3d(r);
    const double norm2 = v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w;
    // Written as a negated comparison so that a NaN norm also ends in the zero quaternion.
    if (!(norm2 > 0.0)) {
        q[0] = q[1] = q[2] = q[3] = 0.0;
        return;
    }
    q[0] = -v.x / norm2;
    q[1] = -v.y / norm2;
    q[2] = -v.z / norm2;
    q[3] = v.w / norm2;
}

void rotationOfQuaternion(const float q[4], float r[9])
{
    const BVMatrix3<float> m = rotationMatrixFromQuaternion3f({q[0], q[1], q[2], q[3]});
    std::copy(m.m, m.m + 9, r);
}

void multiplyQuaternions(const float q[4], const float p[4], float out[4])
{
    // All four components are computed before out is written, so out may be the same array as q or
    // p.
    const float x = q[3] * p[0] + q[0] * p[3] + q[1] * p[2] - q[2] * p[1];
    const float y = q[3] * p[1] - q[0] * p[2] + q[1] * p[3] + q[2] * p[0];
    const float z = q[3] * p[2] + q[0] * p[1] - q[1] * p[0] + q[2] * p[3];
    const float w = q[3] * p[3] - q[0] * p[0] - q[1] * p[1] - q[2] * p[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

void rotationOfAxisAngle(const float axis[3], float angle, float r[9])
{
    const BVVector4<float> q = quaternionFromAngleAxis(angle, BVVector3<float>{axis[0], axis[1], axis[2]});
    const float v[4] = {q.x, q.y, q.z, q.w};
    rotationOfQuaternion(v, r);
}

void multiply3(const float a[9], const float b[9], float c[9])
{
    // The local result lets c be the same array as a or b.
    float out[9];
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            out[row + 3 * col] = a[row] * b[3 * col] + a[row + 3] * b[3 * col + 1] +
                                 a[row + 6] * b[3 * col + 2];
    std::copy(out, out + 9, c);
}

void rotateLeft(const float left[9], Pose3f& pose)
{
    float rotation[9];
    std::copy(pose.m, pose.m + 9, rotation);
    orthonormalizeRotation3fInPlace(rotation);
    multiply3(left, rotation, pose.m);
}

Pose3f interpolatePoses(const Pose3f& a, const Pose3f& b, double weight)
{
    if (weight <= kInterpolationSnap)
        return a;
    if (weight >= 1.0 - kInterpolationSnap)
        return b;
    const float w = static_cast<float>(weight);
    float qa[4], qb[4];
    quaternionOfPose(a, qa);
    quaternionOfPose(b, qb);
    const float c = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    float wa = 1.0f - w, wb = w;
    // theta is half the angle between the rotations. For poses 60° apart at weight 0.25 it is 30°,
    // giving wa = sin 22.5° / sin 30° ≈ 0.765 and wb ≈ 0.261. Near-parallel quaternions keep the
    // linear weights, as sin(theta) would approach zero in the divisor.
    if (std::fabs(c) < kParallelQuaternionDot) {
        const float theta = std::acos(std::fabs(c));
        const float s = std::sin(theta);
        wa = std::sin((1.0f - w) * theta) / s;
        wb = std::sin(w * theta) / s;
    }
    // q and −q are the same rotation; flipping b's sign blends along the shorter arc.
    if (c < 0.0f)
        wb = -wb;
    float q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = wa * qa[i] + wb * qb[i];
    // Linear weights give a result slightly shorter than 1, and rotationOfQuaternion needs a unit
    // quaternion.
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (float& v : q)
        v /= n;
    Pose3f out = Pose3f::identity();
    rotationOfQuaternion(q, out.m);
    for (int i = 9; i < 12; ++i)
        out.m[i] = (1.0f - w) * a.m[i] + w * b.m[i];
    return out;
}

} // namespace wrappermath
} // namespace bv
