#pragma once

// Small numeric helpers on plain arrays shared by the trackers and the geometry code: a 3-vector
// is three values x, y, z; a quaternion four values x, y, z, w (vector part first); a 3x3 matrix
// nine values column by column. Each writes into a caller-supplied output and returns it (the
// in-place ones return their argument). None allocates or reports an error.

namespace bv {

// Hamilton product p ⊗ q (q applied first when both are rotations). out may alias p or q.
double* quaternionProduct3d(const double p[4], const double q[4], double out[4]);
// (−x, −y, −z, w) / |q|²; all four zero when |q|² is not positive (also when it is NaN).
double* quaternionInverse3d(const double q[4], double out[4]);
// Divides each component by |q|; no guard for a zero quaternion.
double* quaternionNormalize3d(double q[4]);
// R(q)·v with the rotation matrix of q taken as a unit quaternion (a zero quaternion gives the
// identity and returns v). out may alias v.
double* rotateByQuaternion3d(const double q[4], const double v[3], double out[3]);
// Spherical interpolation from a (t = 0) to b (t = 1) along the shorter arc; linear weights when
// the two are nearly parallel (|a·b| ≥ 1 − machine epsilon). The result is not renormalised.
double* quaternionSlerp3d(const double a[4], const double b[4], double t, double out[4]);

// The same in single precision; the slerp blends linearly from |a·b| ≥ 0.9999999 on.
float* quaternionProduct3f(const float p[4], const float q[4], float out[4]);
float* quaternionInverse3f(const float q[4], float out[4]);
float* quaternionSlerp3f(const float a[4], const float b[4], float t, float out[4]);

double* scaleVector3d(const double v[3], double s, double out[3]);
double* subtractVector3d(const double a[3], const double b[3], double out[3]);
double* divideVector3d(const double v[3], double s, double out[3]);
double* divideVector3dInPlace(double v[3], double s);
double* addVector3dInPlace(double a[3], const double b[3]);
double vectorNorm3d(const double v[3]);
double* matrix3fToMatrix3d(const float in[9], double out[9]);

} // namespace bv
