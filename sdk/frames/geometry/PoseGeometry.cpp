#include "frames/geometry/PoseGeometry.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// |d·u| above which direction and up count as parallel.
constexpr float kParallelDot = 0.95f;
// Cross products shorter than this leave no direction to normalise.
constexpr float kDegenerateLength = 1e-12f;

BVVector3<float> cross(const BVVector3<float>& a, const BVVector3<float>& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(const BVVector3<float>& a, const BVVector3<float>& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
float length(const BVVector3<float>& a) { return std::sqrt(dot(a, a)); }
BVVector3<float> scaled(const BVVector3<float>& a, float s) { return {a.x * s, a.y * s, a.z * s}; }

BVMatrix3<float> projected(BVMatrix3<float> r)
{
    orthonormalizeRotation3f(r);
    return r;
}

BVMatrix3<float> multiply(const BVMatrix3<float>& a, const BVMatrix3<float>& b)
{
    BVMatrix3<float> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
    return r;
}

BVMatrix3<float> transposed(const BVMatrix3<float>& a)
{
    BVMatrix3<float> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = a(j, i);
    return r;
}

float clampedCosine(const BVMatrix3<float>& m)
{
    return std::min(1.0f, (m(0, 0) + m(1, 1) + m(2, 2) - 1.0f) * 0.5f);
}

} // namespace

Pose3f interpolatePoses(const Pose3f& a, const Pose3f& b, float t)
{
    const BVVector4<float> qa = quaternionFromRotationMatrix3f(projected(a.rotation()));
    const BVVector4<float> qb = quaternionFromRotationMatrix3f(projected(b.rotation()));
    const float d = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
    float s0, s1;
    if (std::fabs(d) >= 1.0f - FLT_EPSILON) {
        s0 = 1 - t;
        s1 = t;
    } else {
        const float theta = std::acos(std::fabs(d));
        const float sinTheta = std::sin(theta);
        s0 = std::sin((1 - t) * theta) / sinTheta;
        s1 = std::sin(t * theta) / sinTheta;
    }
    if (d < 0)
        s1 = -s1;
    const BVVector4<float> q{s0 * qa.x + s1 * qb.x, s0 * qa.y + s1 * qb.y, s0 * qa.z + s1 * qb.z,
                             s0 * qa.w + s1 * qb.w};
    const BVVector3<float> ta = a.translation();
    const BVVector3<float> tb = b.translation();
    return Pose3f::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3f(q),
        {ta.x + (tb.x - ta.x) * t, ta.y + (tb.y - ta.y) * t, ta.z + (tb.z - ta.z) * t});
}

PoseDifference poseDifference(const Pose3f& a, const Pose3f& b)
{
    const BVMatrix3<float> m = multiply(projected(a.rotation()), transposed(projected(b.rotation())));
    const BVVector3<float> ta = a.translation();
    const BVVector3<float> tb = b.translation();
    const BVVector3<float> d{ta.x - tb.x, ta.y - tb.y, ta.z - tb.z};
    return {dot(d, d), clampedCosine(m)};
}

PoseDifference relativePoseDifference(const Pose3f& a, const Pose3f& b)
{
    const BVMatrix3<float> m = multiply(projected(a.rotation()), transposed(projected(b.rotation())));
    const BVVector3<float> ta = a.translation();
    const BVVector3<float> tb = b.translation();
    const BVVector3<float> mtb{m(0, 0) * tb.x + m(0, 1) * tb.y + m(0, 2) * tb.z,
                               m(1, 0) * tb.x + m(1, 1) * tb.y + m(1, 2) * tb.z,
                               m(2, 0) * tb.x + m(2, 1) * tb.y + m(2, 2) * tb.z};
    const BVVector3<float> d{ta.x - mtb.x, ta.y - mtb.y, ta.z - mtb.z};
    return {dot(d, d), clampedCosine(m)};
}

void rotationFromDirectionAndUp(Pose3f& pose, const BVVector3<float>& d, bool force,
                                const BVVector3<float>& up)
{
    const bool forced = force || std::fabs(dot(d, up)) > kParallelDot;
    BVVector3<float> c1, c3;
    if (!forced) {
        const BVVector3<float> uxd = cross(up, d);
        c3 = scaled(uxd, 1.0f / length(uxd));
        const BVVector3<float> dxc3 = cross(d, c3);
        c1 = scaled(dxc3, 1.0f / length(dxc3));
    } else {
        BVVector3<float> horizontal{d.y, -d.x, 0.0f};
        const float horizontalLength = length(horizontal);
        // A direction along z has no horizontal normal: any horizontal axis is perpendicular to
        // it, take x.
        c1 = horizontalLength > kDegenerateLength ? scaled(horizontal, 1.0f / horizontalLength)
                                                  : BVVector3<float>{1.0f, 0.0f, 0.0f};
        const BVVector3<float> c1xd = cross(c1, d);
        c3 = scaled(c1xd, 1.0f / length(c1xd));
    }
    pose.r(0, 0) = c1.x;
    pose.r(1, 0) = c1.y;
    pose.r(2, 0) = c1.z;
    pose.r(0, 1) = d.x;
    pose.r(1, 1) = d.y;
    pose.r(2, 1) = d.z;
    pose.r(0, 2) = c3.x;
    pose.r(1, 2) = c3.y;
    pose.r(2, 2) = c3.z;
}

Pose3f toAffine3x4(const KV::Matrix4& matrix)
{
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 3; ++row)
            pose.m[3 * c + row] = matrix.m[4 * c + row];
    return pose;
}
