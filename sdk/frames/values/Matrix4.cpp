/*
 * Implements a 4 × 4 float matrix for rigid poses, camera views and projections. Entries are
 * stored column by column, so row r of column c is m[4 * c + r] and a translation sits in m[12] to
 * m[14]. Rotation work goes through quaternions: the upper left block is extracted, converted,
 * combined and put back by rigid(). Methods that return a matrix leave the object as it was, while
 * the two from... methods overwrite it. Nothing checks that a matrix really is a rigid pose, so
 * methods that rely on this leave it to the caller.
 */
#include <KV/Matrix4.h>

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"
#include "base/geometry/Rotations.h"
#include "frames/geometry/PoseGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace KV {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// Relative tolerance of isApprox (squared in the comparison).
constexpr float kApproxPrecision = 1e-5f;

// Copies the upper left 3 × 3 block as it is; any scale in the matrix stays in it.
BVMatrix3<float> rotationBlock(const Matrix4& a)
{
    BVMatrix3<float> r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = a.m[4 * c + row];
    return r;
}

// Sets all sixteen entries, including the bottom row 0, 0, 0, 1, so nothing of the default
// identity remains.
Matrix4 rigid(const BVMatrix3<float>& r, float tx, float ty, float tz)
{
    Matrix4 out;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            out.m[4 * c + row] = r(row, c);
    out.m[3] = out.m[7] = out.m[11] = 0;
    out.m[12] = tx;
    out.m[13] = ty;
    out.m[14] = tz;
    out.m[15] = 1;
    return out;
}

BVVector4<float> toBV(const Vector4& q) { return {q.x, q.y, q.z, q.w}; }
Vector4 fromBV(const BVVector4<float>& q) { return {q.x, q.y, q.z, q.w}; }

// The product a ⊗ b with w last. As rotations, b acts first and then a, so swapping the arguments
// changes the result: x times y gives +z, y times x gives −z.
BVVector4<float> hamilton(const BVVector4<float>& a, const BVVector4<float>& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// qa⁻¹ ⊗ qb, the relative rotation of two matrices' rotation blocks.
BVVector4<float> relativeQuaternion(const Matrix4& a, const Matrix4& b)
{
    const BVVector4<float> qa = quaternionFromRotationMatrix3f(rotationBlock(a));
    const BVVector4<float> qb = quaternionFromRotationMatrix3f(rotationBlock(b));
    // Dividing the conjugate by the squared length gives the true inverse even when qa is not
    // exactly of unit length. A zero quaternion keeps a zero inverse, which avoids dividing by 0.
    const float n = qa.x * qa.x + qa.y * qa.y + qa.z * qa.z + qa.w * qa.w;
    BVVector4<float> inverse{0, 0, 0, 0};
    if (n != 0)
        inverse = {-qa.x / n, -qa.y / n, -qa.z / n, qa.w / n};
    return hamilton(inverse, qb);
}

float squaredNorm(const Matrix4& a)
{
    float s = 0;
    for (float v : a.m)
        s += v * v;
    return s;
}

} // namespace

Matrix4::Matrix4()
{
    // The diagonal entries are 0, 5, 10 and 15, the multiples of 5.
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// The values are taken in storage order, column by column, so a translation belongs in elements 12
// to 14.
Matrix4::Matrix4(const std::array<float, 16>& values)
{
    std::copy(values.begin(), values.end(), m);
}

Matrix4 Matrix4::identity() { return Matrix4(); }

Matrix4 Matrix4::nan()
{
    Matrix4 out;
    const float value = bv::unsetFloat();
    for (float& v : out.m)
        v = value;
    return out;
}

bool Matrix4::hasNan() const
{
    for (float v : m)
        if (std::isnan(v))
            return true;
    return false;
}

bool Matrix4::isZero() const
{
    // Written as a negated comparison so that NaN counts as not zero. Negative zero counts as
    // zero.
    for (float v : m)
        if (!(v == 0))
            return false;
    return true;
}

// Compares the squared distance with the squared tolerance, which saves the square roots. The
// smaller norm sets the scale: two identity matrices have squared norm 4, so they may differ by
// 4e-10 squared, or 2e-5. A zero matrix is close only to another zero matrix, and any NaN gives
// false.
bool Matrix4::isApprox(const Matrix4& other) const
{
    float difference = 0;
    for (int i = 0; i < 16; ++i)
        difference += (m[i] - other.m[i]) * (m[i] - other.m[i]);
    return difference <=
           kApproxPrecision * kApproxPrecision * std::min(squaredNorm(*this), squaredNorm(other));
}

std::string Matrix4::toString() const
{
    // The angles are printed in degrees in the order x, y, z, followed by the translation.
    const Vector3<float> e = rotationAsZYXEuler();
    char text[256];
    std::snprintf(text, sizeof(text), "R [%.3f %.3f %.3f] T [%.4f %.4f %.4f]",
                  e.x * kDegreesPerRadian, e.y * kDegreesPerRadian, e.z * kDegreesPerRadian,
                  double(m[12]), double(m[13]), double(m[14]));
    return text;
}

Matrix4 Matrix4::operator*(const Matrix4& rhs) const
{
    // The result is built in a separate matrix, so either operand may also be the target of the
    // assignment. The right-hand matrix acts first on a vector.
    Matrix4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += m[4 * k + r] * rhs.m[4 * c + k];
            out.m[4 * c + r] = sum;
        }
    return out;
}

// Treats p as a point with w = 1, so the translation applies. The bottom row is not used and
// nothing is divided by w, so a projection needs the Vector4 overload.
Vector3<float> Matrix4::operator*(const Vector3<float>& p) const
{
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
            m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

Vector4 Matrix4::operator*(const Vector4& v) const
{
    return {m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12] * v.w,
            m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13] * v.w,
            m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14] * v.w,
            m[3] * v.x + m[7] * v.y + m[11] * v.z + m[15] * v.w};
}

Matrix4 Matrix4::transposed() const
{
    Matrix4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out.m[4 * c + r] = m[4 * r + c];
    return out;
}

// General inverse by cofactors: inv holds the adjugate, which is then divided by the determinant.
// It does not assume a rigid pose, so it also suits scaled matrices and projections.
Matrix4 Matrix4::inversed() const
{
    const float* a = m;
    float inv[16];
    inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] +
             a[9] * a[7] * a[14] + a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
    inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] -
             a[8] * a[7] * a[14] - a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
    inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] +
             a[8] * a[7] * a[13] + a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
    inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] -
              a[8] * a[6] * a[13] - a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
    inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] -
             a[9] * a[3] * a[14] - a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
    inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] +
             a[8] * a[3] * a[14] + a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
    inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] -
             a[8] * a[3] * a[13] - a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
    inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] +
              a[8] * a[2] * a[13] + a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
    inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] +
             a[5] * a[3] * a[14] + a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
    inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] -
             a[4] * a[3] * a[14] - a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
    inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] +
              a[4] * a[3] * a[13] + a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
    inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] -
              a[4] * a[2] * a[13] - a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
    inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] -
             a[5] * a[3] * a[10] - a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
    inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] +
             a[4] * a[3] * a[10] + a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
    inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] -
              a[4] * a[3] * a[9] - a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
    inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] +
              a[4] * a[2] * a[9] + a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
    // The first row of the adjugate times the first column of the matrix gives the determinant,
    // reusing cofactors that are already there.
    const float det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
    // A singular matrix has determinant 0, and its result then holds infinities or NaN; there is
    // no other sign of failure, so callers have to know that the matrix is invertible.
    const float reciprocal = 1.0f / det;
    Matrix4 out;
    for (int i = 0; i < 16; ++i)
        out.m[i] = inv[i] * reciprocal;
    return out;
}

Matrix4 Matrix4::rotationOnly() const
{
    Matrix4 out = *this;
    // Only the translation is cleared; scale and the bottom row stay.
    out.m[12] = out.m[13] = out.m[14] = 0;
    return out;
}

Vector3<float> Matrix4::translation() const { return {m[12], m[13], m[14]}; }

// Equals a translation matrix multiplied from the left, so the shift is along the outer axes, not
// the rotated ones. Each column gains the shift times its bottom entry; with a bottom row of 0, 0,
// 0, 1 only the last column changes, and m[12] = 2 moved by tx = 1 becomes 3.
Matrix4 Matrix4::translated(float tx, float ty, float tz) const
{
    Matrix4 out = *this;
    for (int c = 0; c < 4; ++c) {
        out.m[4 * c] += tx * m[4 * c + 3];
        out.m[4 * c + 1] += ty * m[4 * c + 3];
        out.m[4 * c + 2] += tz * m[4 * c + 3];
    }
    return out;
}

// Also a product from the left: whole rows are scaled, the translation included. With sx = 2,
// m[12] = 3 becomes 6.
Matrix4 Matrix4::scaled(float sx, float sy, float sz) const
{
    Matrix4 out = *this;
    for (int c = 0; c < 4; ++c) {
        out.m[4 * c] *= sx;
        out.m[4 * c + 1] *= sy;
        out.m[4 * c + 2] *= sz;
    }
    return out;
}

Matrix4 Matrix4::rotated(const Vector3<float>& angles) const
{
    // A unit quaternion about one axis needs half the angle, in radians: π about x gives x = 1 and
    // w close to 0.
    auto axisQuaternion = [](float angle, int axis) {
        BVVector4<float> q{0, 0, 0, std::cos(angle / 2)};
        (axis == 0 ? q.x : axis == 1 ? q.y : q.z) = std::sin(angle / 2);
        return q;
    };
    // The order is z ⊗ y ⊗ x, so the x turn acts first. It matches rotationAsZYXEuler, whose
    // result can be passed in here to rebuild a pure rotation.
    const BVVector4<float> q = hamilton(hamilton(axisQuaternion(angles.z, 2),
                                                 axisQuaternion(angles.y, 1)),
                                        axisQuaternion(angles.x, 0));
    return rotated(fromBV(q));
}

Matrix4 Matrix4::rotated(const Vector4& quaternion) const
{
    // Multiplies from the right, unlike translated and scaled, so the turn is about the matrix's
    // own axes and its translation stays unchanged.
    return *this * rigid(rotationMatrixFromQuaternion3f(toBV(quaternion)), 0, 0, 0);
}

Matrix4 Matrix4::lookAt(const Vector3<float>& eye, const Vector3<float>& target,
                        const Vector3<float>& up)
{
    auto normalised = [](Vector3<float> v) {
        // A zero vector gives a division by 0 and NaN entries. This happens when eye and target
        // coincide, or when up is parallel to the viewing direction and the cross product
        // vanishes.
        const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        return Vector3<float>{v.x / l, v.y / l, v.z / l};
    };
    auto cross = [](const Vector3<float>& a, const Vector3<float>& b) {
        return Vector3<float>{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    };
    auto dot = [](const Vector3<float>& a, const Vector3<float>& b) {
        return a.x * b.x + a.y * b.y + a.z * b.z;
    };
    const Vector3<float> f = normalised({target.x - eye.x, target.y - eye.y, target.z - eye.z});
    const Vector3<float> u = normalised(up);
    // f and u need not be perpendicular, so their cross product can be shorter than 1 and is
    // normalised. s and f are perpendicular unit vectors, so u2 needs no such step.
    const Vector3<float> s = normalised(cross(f, u));
    const Vector3<float> u2 = cross(s, f);
    Matrix4 out;
    // These become the rows of the rotation. The third is −f, so the camera looks along its
    // negative z axis.
    const Vector3<float> rows[3] = {s, u2, {-f.x, -f.y, -f.z}};
    for (int r = 0; r < 3; ++r) {
        out.m[r] = rows[r].x;
        out.m[4 + r] = rows[r].y;
        out.m[8 + r] = rows[r].z;
    }
    // The translation is minus the rotation applied to eye, which moves the eye to the origin; the
    // third sign turns positive because that row is already −f. With eye (0, 0, 5) looking at the
    // origin, m[14] is −5, and the target lies 5 in front of the camera.
    out.m[12] = -dot(s, eye);
    out.m[13] = -dot(u2, eye);
    out.m[14] = dot(f, eye);
    out.m[3] = out.m[7] = out.m[11] = 0;
    out.m[15] = 1;
    return out;
}

Matrix4 Matrix4::projection(float fovY, float aspect, float zNear, float zFar,
                            Handedness handedness)
{
    const float e = std::tan(fovY / 2);
    Matrix4 out;
    // The constructor left ones on the diagonal. m[15] has to be 0 so that w depends on depth
    // alone.
    std::memset(out.m, 0, sizeof(out.m));
    // zNear cancels out, leaving 1 / (e · aspect) here and 1 / e below. A vertical field of π/2
    // gives e = 1, so with aspect 2 the entries are 0.5 and 1.
    out.m[0] = zNear / (e * zNear * aspect);
    out.m[5] = zNear / (e * zNear);
    // Maps depth to −1 at the near plane and +1 at the far one. For zNear = 1 and zFar = 3 the
    // entries are −2 and −3: z = −1 gives (2 − 3) / 1 = −1, and z = −3 gives (6 − 3) / 3 = 1.
    out.m[10] = -(zNear + zFar) / (zFar - zNear);
    out.m[11] = -1;
    out.m[14] = -2 * zFar * zNear / (zFar - zNear);
    if (handedness == LeftHanded) {
        // Looking along +z: clip w = +z, and the depth row flips with it so that the near plane
        // still maps to −1 and the far plane to +1.
        out.m[10] = (zFar + zNear) / (zFar - zNear);
        out.m[11] = 1;
    }
    return out;
}

Vector3<float> Matrix4::rotationAsZYXEuler() const
{
    // Yaw is found first and then turned back out of the other columns, so roll and pitch are
    // measured relative to it. At a pitch of a quarter turn m[0] and m[1] vanish and yaw is
    // arbitrary, but roll still fits whichever yaw came out.
    const float yaw = std::atan2(m[1], m[0]);
    const double c = std::cos(double(yaw));
    const double s = std::sin(double(yaw));
    const float roll = float(std::atan2(m[8] * s - m[9] * c, m[5] * c - m[4] * s));
    const float pitch = float(std::atan2(double(-m[2]), m[0] * c + m[1] * s));
    // The order is x, y, z although the turns are named from z to x; toString and rotated depend
    // on it.
    return {roll, pitch, yaw};
}

Vector4 Matrix4::rotationAsQuaternion() const
{
    return fromBV(quaternionFromRotationMatrix3f(rotationBlock(*this)));
}

void Matrix4::fromExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz, float qw)
{
    *this = rigid(rotationMatrixFromQuaternion3f({qx, qy, qz, qw}), tx, ty, tz);
}

void Matrix4::fromRotationVector(const Vector3<float>& rv)
{
    *this = rigid(rotationMatrixFromQuaternion3f(quaternionFromRotationVector3f({rv.x, rv.y, rv.z})),
                  0, 0, 0);
}

// Compares the rotations only; translations are ignored. For a quarter turn both lengths are about
// 0.707, so atan2 gives π/4 and the result is π/2. The range is 0 to π.
float Matrix4::angleBetweenPoses(const Matrix4& other) const
{
    const BVVector4<float> d = relativeQuaternion(*this, other);
    const float vectorLength = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // q and −q are the same rotation: measure from |w| so that equal poses give 0, not 2π.
    return 2.0f * std::atan2(vectorLength, std::fabs(d.w));
}

// The rotation that takes this pose to the other, expressed in this pose's own axes because the
// inverse stands on the left.
Vector3<float> Matrix4::rvecBetweenPoses(const Matrix4& other) const
{
    const BVVector3<float> v = rotationVectorFromQuaternion3f(relativeQuaternion(*this, other));
    return {v.x, v.y, v.z};
}

Matrix4 Matrix4::interpolateBetweenPoses(double alpha, const Matrix4& other) const
{
    const Pose3f p = interpolatePoses(toAffine3x4(*this), toAffine3x4(other), float(alpha));
    // Rebuilding from the pose gives a bottom row of 0, 0, 0, 1 whatever the inputs held there.
    return rigid(p.rotation(), p.m[9], p.m[10], p.m[11]);
}

Matrix4 Matrix4::extrapolatePose(const Vector3<float>& v, const Vector3<float>& a,
                                 const Vector3<float>& w, const Vector3<float>& alpha,
                                 double dtSeconds) const
{
    const float dt = float(dtSeconds);
    // The acceleration term is ½·dt². With v = 1, a = 1 and dt = 2 the position moves by 2 + 2 =
    // 4.
    const float half = 0.5f * dt * dt;
    const BVVector4<float> q = quaternionFromRotationMatrix3f(rotationBlock(*this));
    // Angular velocity and acceleration are merged into one rotation vector for the whole step.
    // The increment is multiplied from the right, so w and alpha are in the pose's own axes, while
    // v and a are added in the axes of the translation.
    const BVVector4<float> increment = quaternionFromRotationVector3f(
        {w.x * dt + alpha.x * half, w.y * dt + alpha.y * half, w.z * dt + alpha.z * half});
    return rigid(rotationMatrixFromQuaternion3f(hamilton(q, increment)),
                 m[12] + v.x * dt + a.x * half, m[13] + v.y * dt + a.y * half,
                 m[14] + v.z * dt + a.z * half);
}

} // namespace KV
