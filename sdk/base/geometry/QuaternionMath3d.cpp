/*
 * Provides quaternion and 3-vector arithmetic on plain arrays, with quaternions ordered x, y, z,
 * w. Product, inverse and slerp are templates behind thin float and double wrappers. Results go to
 * an array supplied by the caller, whose pointer is returned so that calls can be nested. Inputs
 * are read before the elements they feed are overwritten, so the output may be the same array as
 * an input.
 */
#include "base/geometry/QuaternionMath3d.h"

#include <cmath>
#include <limits>

namespace bv {

namespace {

// Hamilton product: as rotations, q acts first and p second. For example (1, 0, 0, 0) times (0, 1,
// 0, 0) is (0, 0, 1, 0).
template <typename T>
T* productOfQuaternions(const T p[4], const T q[4], T out[4])
{
    const T x = p[0] * q[3] + p[3] * q[0] + p[1] * q[2] - p[2] * q[1];
    const T y = p[3] * q[1] + p[1] * q[3] + p[2] * q[0] - p[0] * q[2];
    const T z = p[2] * q[3] + p[3] * q[2] + p[0] * q[1] - p[1] * q[0];
    const T w = p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
    return out;
}

template <typename T>
T* inverseOfQuaternion(const T q[4], T out[4])
{
    const T n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // A zero quaternion has no inverse and yields all zeros; the negated test sends a NaN norm the
    // same way.
    if (!(n > T(0))) {
        out[0] = out[1] = out[2] = out[3] = T(0);
        return out;
    }
    // Dividing by the squared norm makes this hold for any length: (0, 0, 0, 2) gives w = 2 / 4 =
    // 0.5.
    const T x = -q[0] / n, y = -q[1] / n, z = -q[2] / n, w = q[3] / n;
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
    return out;
}

// Weights 1 − t and t when |a·b| ≥ linearDot, else the spherical ones; the second weight is
// negated for a negative dot product so that the shorter arc is taken.
template <typename T>
T* slerpOfQuaternions(const T a[4], const T b[4], T t, T linearDot, T out[4])
{
    const T d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    const T absD = std::fabs(d);
    T wa, wb;
    // Near-parallel inputs must avoid the other branch, where sinTheta tends to zero and rounding
    // that lifts absD above 1 would make acos return NaN.
    if (absD >= linearDot) {
        wa = T(1) - t;
        wb = t;
    } else {
        const T theta = std::acos(absD);
        const T sinTheta = std::sin(theta);
        // Halfway from (0, 0, 0, 1) to (0, 0, 0.7071, 0.7071), theta is 45 degrees and both
        // weights are 0.541, giving (0, 0, 0.383, 0.924), a 45 degree turn about z.
        wa = std::sin((T(1) - t) * theta) / sinTheta;
        wb = std::sin(t * theta) / sinTheta;
    }
    if (d < T(0))
        wb = -wb;
    for (int i = 0; i < 4; ++i)
        out[i] = wa * a[i] + wb * b[i];
    return out;
}

} // namespace

double* quaternionProduct3d(const double p[4], const double q[4], double out[4])
{
    return productOfQuaternions(p, q, out);
}

double* quaternionInverse3d(const double q[4], double out[4])
{
    return inverseOfQuaternion(q, out);
}

double* quaternionNormalize3d(double q[4])
{
    // Unlike the inverse, this has no branch for a zero quaternion: 0 / 0 makes it NaN.
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; ++i)
        q[i] /= norm;
    return q;
}

double* rotateByQuaternion3d(const double q[4], const double v[3], double out[3])
{
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // This matrix is a rotation for a unit q, so normalise first. A quarter turn about z takes (1,
    // 0, 0) to (0, 1, 0).
    const double r00 = 1 - 2 * (y * y + z * z), r01 = 2 * (x * y - z * w), r02 = 2 * (x * z + y * w);
    const double r10 = 2 * (x * y + z * w), r11 = 1 - 2 * (x * x + z * z), r12 = 2 * (y * z - x * w);
    const double r20 = 2 * (x * z - y * w), r21 = 2 * (y * z + x * w), r22 = 1 - 2 * (x * x + y * y);
    const double a = v[0], b = v[1], c = v[2];
    out[0] = r00 * a + r01 * b + r02 * c;
    out[1] = r10 * a + r11 * b + r12 * c;
    out[2] = r20 * a + r21 * b + r22 * c;
    return out;
}

double* quaternionSlerp3d(const double a[4], const double b[4], double t, double out[4])
{
    return slerpOfQuaternions(a, b, t, 1.0 - std::numeric_limits<double>::epsilon(), out);
}

float* quaternionProduct3f(const float p[4], const float q[4], float out[4])
{
    return productOfQuaternions(p, q, out);
}

float* quaternionInverse3f(const float q[4], float out[4])
{
    return inverseOfQuaternion(q, out);
}

float* quaternionSlerp3f(const float a[4], const float b[4], float t, float out[4])
{
    // As a float the limit rounds to 1 - 2^-23, one float epsilon below 1, matching the double
    // version.
    return slerpOfQuaternions(a, b, t, 0.9999999f, out);
}

double* scaleVector3d(const double v[3], double s, double out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = v[i] * s;
    return out;
}

double* subtractVector3d(const double a[3], const double b[3], double out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = a[i] - b[i];
    return out;
}

double* divideVector3d(const double v[3], double s, double out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = v[i] / s;
    return out;
}

double* divideVector3dInPlace(double v[3], double s)
{
    // Works because divideVector3d reads and writes element by element.
    return divideVector3d(v, s, v);
}

double* addVector3dInPlace(double a[3], const double b[3])
{
    for (int i = 0; i < 3; ++i)
        a[i] += b[i];
    return a;
}

double vectorNorm3d(const double v[3])
{
    // The squares are not rescaled, so components beyond about 1e154 overflow to infinity.
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double* matrix3fToMatrix3d(const float in[9], double out[9])
{
    // Element order is kept, so row or column storage carries over unchanged.
    for (int i = 0; i < 9; ++i)
        out[i] = in[i];
    return out;
}

} // namespace bv
