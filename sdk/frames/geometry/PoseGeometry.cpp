/*
 * Works out pose blends, pose distances, orientations and view overlap from plain values, with no
 * state kept between calls. Rotations that go into quaternions or angle cosines are first
 * orthonormalised on a copy, so drift in a stored pose does not distort the result. The
 * exponential blends share scaledRotation, the two difference measures share clampedCosine, and
 * the horizontal variant of the orientation builder only derives an up vector for the general one.
 * Inputs are mostly taken as given, so unit lengths and non-zero vectors are up to the caller.
 */
#include "frames/geometry/PoseGeometry.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

constexpr float kTwoPi = 6.283185307179586f;
// |d·u| above which direction and up count as parallel.
constexpr float kParallelDot = 0.95f;
// Cross products shorter than this leave no direction to normalise.
constexpr float kDegenerateLength = 1e-12f;
// Sample pixels per image width of visibleFractionAfterMotion.
constexpr int kSamplesPerRow = 32;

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

// The parameter is a copy, so the caller's matrix keeps its values.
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

// Adjugate divided by the determinant. The first-row cofactors serve twice, for the determinant
// and for the first column of the result. The matrix must be invertible, as a zero determinant is
// divided by.
BVMatrix3<float> inverse3(const BVMatrix3<float>& m)
{
    BVMatrix3<float> r;
    const float c00 = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    const float c01 = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
    const float c02 = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
    const float inv = 1.0f / (m(0, 0) * c00 + m(0, 1) * c01 + m(0, 2) * c02);
    r(0, 0) = c00 * inv;
    r(1, 0) = c01 * inv;
    r(2, 0) = c02 * inv;
    r(0, 1) = (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) * inv;
    r(1, 1) = (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * inv;
    r(2, 1) = (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) * inv;
    r(0, 2) = (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) * inv;
    r(1, 2) = (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) * inv;
    r(2, 2) = (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) * inv;
    return r;
}

// The rotation by the fraction t of the rotation d (shorter direction).
BVMatrix3<float> scaledRotation(const BVMatrix3<float>& d, float t)
{
    // atan2 of a non-negative length puts theta between 0 and 2π, and it stays accurate for small
    // angles, where an arc cosine would lose digits.
    const BVVector4<float> q = quaternionFromRotationMatrix3f(projected(d));
    const float vectorLength = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    const float theta = 2.0f * std::atan2(vectorLength, q.w);
    const float s = std::sin(theta / 2);
    float angle = theta;
    // Beyond half a turn the same rotation is shorter the other way round: a theta of 270° becomes
    // -90°, so t = 0.5 turns by -45° about the same axis.
    if (theta > 0 && theta > kTwoPi - theta)
        angle = theta - kTwoPi;
    // A zero relative rotation has no axis: the scaled rotation is the identity.
    if (!(s > 0) || angle * t == 0)
        return rotationMatrixFromQuaternion3f({0, 0, 0, 1});
    // For a unit quaternion the vector part is the axis times sin(theta/2), so this division gives
    // a unit axis. The early return above keeps s from being zero here.
    const BVVector3<float> axis{q.x / s, q.y / s, q.z / s};
    return rotationMatrixFromQuaternion3f(quaternionFromAngleAxis(angle * t, axis));
}

// The trace of a rotation by θ is 1 + 2·cos θ: the identity has trace 3 and gives 1, a quarter
// turn has trace 1 and gives 0. Rounding that pushes the value above 1 is cut off.
float clampedCosine(const BVMatrix3<float>& m)
{
    return std::min(1.0f, (m(0, 0) + m(1, 1) + m(2, 2) - 1.0f) * 0.5f);
}

} // namespace

Pose3f interpolatePoses(const Pose3f& a, const Pose3f& b, float t)
{
    const BVVector4<float> qa = quaternionFromRotationMatrix3f(projected(a.rotation()));
    const BVVector4<float> qb = quaternionFromRotationMatrix3f(projected(b.rotation()));
    // The dot product of two unit quaternions is the cosine of half the angle between the
    // rotations, up to sign.
    const float d = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
    float s0, s1;
    // For nearly equal rotations sin(theta) goes to zero and the quotients below would become 0/0,
    // so plain linear weights take over.
    if (std::fabs(d) >= 1.0f - FLT_EPSILON) {
        s0 = 1 - t;
        s1 = t;
    } else {
        const float theta = std::acos(std::fabs(d));
        const float sinTheta = std::sin(theta);
        // Rotations 90° apart have theta = 45°; at t = 0.5 both weights are sin(22.5°)/sin(45°) ≈
        // 0.541, and the blend keeps unit length.
        s0 = std::sin((1 - t) * theta) / sinTheta;
        s1 = std::sin(t * theta) / sinTheta;
    }
    // q and -q are the same rotation; flipping the second weight makes the blend follow the
    // shorter arc.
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

// The scaled step is applied on the left of a, so its rotation also swings a's position and the
// path is generally not a straight line. With a and b both at (1, 0, 0) and b turned by 90° about
// z, the relative translation is (1, -1, 0), and t = 0.5 lands at about (1.207, 0.207, 0), where
// interpolatePoses would stay at (1, 0, 0).
Pose3f interpolatePoseExponential(const Pose3f& a, const Pose3f& b, float t)
{
    const Pose3f d = b * a.inversed();
    const BVVector3<float> td = d.translation();
    const Pose3f step = Pose3f::fromRotationAndTranslation(scaledRotation(d.rotation(), t),
                                                           scaled(td, t));
    return step * a;
}

BVMatrix3<float> interpolateRotationExponential(const BVMatrix3<float>& p,
                                                const BVMatrix3<float>& q, float t)
{
    // A true inverse is used instead of a transpose, so the relative rotation also holds when p is
    // not exactly orthonormal.
    return multiply(scaledRotation(multiply(q, inverse3(p)), t), p);
}

PoseDifference poseDifference(const Pose3f& a, const Pose3f& b)
{
    // After orthonormalisation the transpose is the inverse, so m is the rotation leading from b
    // to a.
    const BVMatrix3<float> m = multiply(projected(a.rotation()), transposed(projected(b.rotation())));
    const BVVector3<float> ta = a.translation();
    const BVVector3<float> tb = b.translation();
    const BVVector3<float> d{ta.x - tb.x, ta.y - tb.y, ta.z - tb.z};
    return {dot(d, d), clampedCosine(m)};
}

// Unlike poseDifference, this lets a rotation contribute to the distance. Two poses at (1, 0, 0)
// that differ by 90° about z are 0 apart there, but here b's translation turns into (0, 1, 0) and
// the squared distance is 2.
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
    // The dot product is a cosine only for unit vectors; the threshold then corresponds to about
    // 18° between the two lines. Beyond it, the cross product with up is long enough to normalise.
    const bool forced = force || std::fabs(dot(d, up)) > kParallelDot;
    BVVector3<float> c1, c3;
    if (!forced) {
        // The cross product order makes the columns right-handed, with c1 × d = c3. For d = (0, 1,
        // 0) and up = (0, 0, 1) this gives c3 = (-1, 0, 0) and c1 = (0, 0, 1), so the first column
        // leans towards up.
        const BVVector3<float> uxd = cross(up, d);
        c3 = scaled(uxd, 1.0f / length(uxd));
        const BVVector3<float> dxc3 = cross(d, c3);
        c1 = scaled(dxc3, 1.0f / length(dxc3));
    } else {
        // Here the first column is the horizontal one: d = (0, 1, 0) gives c1 = (1, 0, 0) and c3 =
        // (0, 0, 1), and d = (0, 0, 1) gives c1 = (1, 0, 0) and c3 = (0, -1, 0). The up vector
        // plays no part.
        BVVector3<float> horizontal{d.y, -d.x, 0.0f};
        const float horizontalLength = length(horizontal);
        // A direction along z has no horizontal normal: any horizontal axis is perpendicular to
        // it, take x.
        c1 = horizontalLength > kDegenerateLength ? scaled(horizontal, 1.0f / horizontalLength)
                                                  : BVVector3<float>{1.0f, 0.0f, 0.0f};
        const BVVector3<float> c1xd = cross(c1, d);
        c3 = scaled(c1xd, 1.0f / length(c1xd));
    }
    // Only the rotation columns are written; the pose's translation stays. The result is a proper
    // rotation only if d has unit length.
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

void rotationFromDirectionAndHorizontal(Pose3f& pose, const BVVector3<float>& direction,
                                        bool force, const BVVector3<float>& r)
{
    // Only the horizontal part of r counts, and it must not be zero unless force is set. For r =
    // (3, 4, 0) the length is 5 and up becomes (0.8, -0.6, 0), perpendicular to r.
    const float l = std::sqrt(r.x * r.x + r.y * r.y);
    rotationFromDirectionAndUp(pose, direction, force, {r.y / l, -r.x / l, 0.0f});
}

BVVector3<float> addLeverArmVelocity(const Pose3f& pose, const BVVector3<float>& v,
                                     const BVVector3<float>& p, const BVVector3<float>& w)
{
    const BVVector3<float> rv{pose.r(0, 0) * v.x + pose.r(0, 1) * v.y + pose.r(0, 2) * v.z,
                              pose.r(1, 0) * v.x + pose.r(1, 1) * v.y + pose.r(1, 2) * v.z,
                              pose.r(2, 0) * v.x + pose.r(2, 1) * v.y + pose.r(2, 2) * v.z};
    // The order sets the sign: with an identity rotation, v = (1, 0, 0) and w = (0, 0, 2) add (0,
    // -2, 0) to p.
    const BVVector3<float> c = cross(rv, w);
    return {p.x + c.x, p.y + c.y, p.z + c.z};
}

double angleBetweenVectors(const BVVector3<double>& a, const BVVector3<double>& b)
{
    const double la = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    const double lb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    // Dividing by both lengths means the vectors need not be normalised, but neither may be zero.
    // (1, 0, 0) and (1, 1, 0) give 0.707 and so π/4.
    const double c = (a.x * b.x + a.y * b.y + a.z * b.z) / (la * lb);
    // Rounding can push the cosine of (anti)parallel vectors just past ±1.
    return std::acos(std::clamp(c, -1.0, 1.0));
}

// Each sample is undistorted, lifted to a 3D point, moved, and projected back with distortion. For
// an undistorted 640x480 image centred at (320, 240), a depth of 2 and a translation of -1 along z
// double each offset from the centre, leaving 16 x 12 of the 32 x 24 samples inside: 0.25.
float visibleFractionAfterMotion(const KV::Intrinsics& in, const Pose3f& motion, float depth)
{
    Pose3f pose = motion;
    if (pose.m[11] > 0)
        pose = pose.inversed();
    // A pure rotation projects a point to the same pixel at any depth, so 1 serves as well as
    // another value. The inversion above has already used the original tz.
    if (std::isnan(depth)) {
        pose.m[9] = pose.m[10] = pose.m[11] = 0;
        depth = 1;
    }
    if (in.width <= 0 || in.height <= 0)
        return 0.0f;
    // An image narrower than 32 pixels would otherwise get a step of 0, and the loops would never
    // end.
    const int step = std::max(1, in.width / kSamplesPerRow);
    const bool distorted = in.k1 != 0 || in.k2 != 0 || in.p1 != 0 || in.p2 != 0 || in.k3 != 0;
    // Also true without any distortion; the radial factor f is then 1.
    const bool radialOnly = in.k3 == 0 && in.p1 == 0 && in.p2 == 0;
    int visible = 0;
    int total = 0;
    for (int row = 0; row < in.height; row += step) {
        for (int column = 0; column < in.width; column += step) {
            ++total;
            float u = float(column);
            float v = float(row);
            if (distorted)
                KV::Intrinsics::undistortPixel(u, v, in);
            const BVVector3<float> p{(u - in.cx) * depth / in.fx, (v - in.cy) * depth / in.fy,
                                     depth};
            const BVVector3<float> q = pose * p;
            // Points on or behind the camera plane cannot be projected. They already count in
            // total, so they lower the fraction.
            if (!(q.z > 0))
                continue;
            float x = q.x / q.z * in.fx + in.cx;
            float y = q.y / q.z * in.fy + in.cy;
            if (radialOnly) {
                const float xn = q.x / q.z;
                const float yn = q.y / q.z;
                const float r2 = xn * xn + yn * yn;
                const float f = 1 + in.k1 * r2 + in.k2 * r2 * r2;
                x = xn * f * in.fx + in.cx;
                y = yn * f * in.fy + in.cy;
            } else {
                KV::Intrinsics::distortPixel(x, y, in);
            }
            // Truncated towards zero, positions just above −1 fall on pixel 0.
            if (x > -1.0f && y > -1.0f && x < float(in.width) && y < float(in.height))
                ++visible;
        }
    }
    return total > 0 ? float(visible) / float(total) : 0.0f;
}

Pose3f toAffine3x4(const KV::Matrix4& matrix)
{
    Pose3f pose = Pose3f::identity();
    // The source columns are four values apart and the target columns three, so the translation
    // moves from m[12] to m[14] into m[9] to m[11].
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 3; ++row)
            pose.m[3 * c + row] = matrix.m[4 * c + row];
    return pose;
}
