/*
 * Computes, in single precision, the pixel mapping that a plane induces between two cameras, and
 * keeps double-precision quadrics that sum squared plane distances. A quadric starts from one
 * plane, grows by adding others and may be weighted by scaling. It can then be evaluated at a
 * given point or solved for its best point, and the solve can fail.
 */
#include "slam/geometry/PlaneGeometry.h"

#include "base/geometry/PoseHelpers.h"

#include <Eigen/Core>
#include <Eigen/LU>

#include <cmath>

namespace bv {

namespace {

using Matrix3 = Eigen::Matrix3f;

Matrix3 fromColumns(const float* nine) { return Eigen::Map<const Matrix3>(nine); }

// Q at (x, y, z) in double precision, from the lower triangle of A.
double quadricAt(const PlaneQuadric& q, double x, double y, double z)
{
    // The off-diagonal terms are doubled to stand for the upper triangle too, which is right only
    // while A stays symmetric.
    const double* A = q.a;
    return A[0] * x * x + 2 * A[3] * x * y + 2 * A[6] * x * z + A[4] * y * y + 2 * A[7] * y * z +
           A[8] * z * z + 2 * q.b[0] * x + 2 * q.b[1] * y + 2 * q.b[2] * z + q.c;
}

} // namespace

Matrix3Columns& planeInducedHomography(Matrix3Columns& out, const PoseColumns& sourcePose,
                                       const PoseColumns& targetPose, const Matrix3Columns& sourceK,
                                       const Matrix3Columns& targetK, const std::array<float, 4>& plane)
{
    const Matrix3 Rs = fromColumns(sourcePose.data());
    const Matrix3 Rt = fromColumns(targetPose.data());
    const Eigen::Vector3f ts(sourcePose[9], sourcePose[10], sourcePose[11]);
    const Eigen::Vector3f tt(targetPose[9], targetPose[10], targetPose[11]);
    // Relative motion from the source camera to the target camera.
    BVMatrix3<float> rotation;
    Eigen::Map<Matrix3>(rotation.m) = Rt.transpose() * Rs;
    orthonormalizeRotation3f(rotation);
    const Matrix3 R = Eigen::Map<const Matrix3>(rotation.m);
    const Eigen::Vector3f t = Rt.transpose() * (ts - tt);
    const Eigen::Vector3f n(plane[0], plane[1], plane[2]);
    // Points on the plane satisfy −n·X/d = 1, so R·X + t equals (R − t·nᵀ/d)·X and one matrix
    // carries both rotation and translation.
    const Matrix3 M = R - (1.0f / plane[3]) * (t * n.transpose());
    Eigen::Map<Matrix3>(out.data()) = fromColumns(targetK.data()) * M * fromColumns(sourceK.data()).inverse();
    return out;
}

PlaneQuadric PlaneQuadric::fromPlane(const float p[3], const float n[3])
{
    // For p = (0, 0, 2) and n = (0, 0, 1), d is −2, b is (0, 0, −2) and c is 4, so Q at (0, 0, 5)
    // is 25 − 20 + 4 = 9, the squared distance.
    const float dSingle = -(n[1] * p[1] + n[0] * p[0] + n[2] * p[2]);
    const double d = dSingle;
    const double nd[3] = {n[0], n[1], n[2]};
    PlaneQuadric q;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            q.a[3 * i + j] = nd[i] * nd[j];
        q.b[i] = d * nd[i];
    }
    q.c = d * d;
    return q;
}

double PlaneQuadric::evaluate(const float point[3]) const
{
    return quadricAt(*this, point[0], point[1], point[2]);
}

bool PlaneQuadric::optimalPoint(float point[3], double& error) const
{
    const Eigen::Matrix3d A = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(a);
    // Negated so that a NaN determinant is refused as well. The limit is absolute, and scaling a
    // quadric by 0.1 divides its determinant by 1000.
    if (!(std::abs(A.determinant()) >= kSingularDeterminant))
        return false;
    // The minimum is where the gradient 2·A·v + 2·b vanishes.
    const Eigen::Vector3d v = -(A.inverse() * Eigen::Vector3d(b[0], b[1], b[2]));
    // Taken at the double-precision solution, so evaluating the returned float point can give a
    // slightly different value.
    error = quadricAt(*this, v[0], v[1], v[2]);
    for (int i = 0; i < 3; ++i)
        point[i] = float(v[i]);
    return true;
}

void PlaneQuadric::add(const PlaneQuadric& other)
{
    // The default c of −1 is a marker and not a distance term; summing onto it would leave c too
    // small by 1.
    if (c < kEmptyMark) {
        *this = other;
        return;
    }
    for (int i = 0; i < 9; ++i)
        a[i] += other.a[i];
    for (int i = 0; i < 3; ++i)
        b[i] += other.b[i];
    c += other.c;
}

void PlaneQuadric::scale(double s)
{
    for (double& v : a)
        v *= s;
    for (double& v : b)
        v *= s;
    c *= s;
}

} // namespace bv
