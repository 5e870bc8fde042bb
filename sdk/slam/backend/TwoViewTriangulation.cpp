/*
 * Recovers a 3D point from its observations in two views and measures how well a point fits them.
 * The accepting functions share one path: reject rays that are too close to parallel, solve for
 * the point with a linear, midpoint or least-squares method, then test depth and reprojection in
 * both cameras. Pose direction differs between them: the DLT and error functions take
 * camera-from-world poses, while the midpoint and ray functions take world-from-camera ones.
 * Observations are mostly normalised image coordinates, and thresholds must then be in the same
 * units; the pixel variants convert or project with the intrinsics. Nothing is kept between calls.
 */
#include "slam/backend/TwoViewTriangulation.h"

#include "slam/geometry/CameraProjection.h"

#include "frames/camera/CameraModel.h"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>

namespace bv {

namespace {

using TvVec3 = Eigen::Vector3d;

// The rotation block of a pose (stored column by column, as Eigen's default order).
Eigen::Matrix3d tvRotation(const Pose3d& pose)
{
    return Eigen::Map<const Eigen::Matrix3d>(pose.m);
}

TvVec3 tvTranslation(const Pose3d& pose)
{
    // The translation follows the nine rotation values, at indices 9 to 11.
    return {pose.m[9], pose.m[10], pose.m[11]};
}

TvVec3 tvVec(const TwoViewPoint& p)
{
    return {p[0], p[1], p[2]};
}

TwoViewPoint tvPoint(const TvVec3& v)
{
    return {v.x(), v.y(), v.z()};
}

TvVec3 tvRay(const TwoViewObservation& n)
{
    // The ray has z = 1 and is not of unit length, so a factor along it equals the depth in that
    // camera.
    return {n[0], n[1], 1.0};
}

double tvCosine(const TvVec3& r1, const TvVec3& r2)
{
    return r1.dot(r2) / (r1.norm() * r2.norm());
}

// z of X in the camera of a camera-from-world pose.
double tvDepth(const Pose3d& cameraFromWorld, const TwoViewPoint& X)
{
    const Pose3d& p = cameraFromWorld;
    // Row 2 of the rotation sits at indices 2, 5 and 8 because the matrix is stored by columns.
    return p.m[2] * X[0] + p.m[5] * X[1] + p.m[8] * X[2] + p.m[11];
}

// Depth and reprojection tests shared by the two triangulations with acceptance tests.
bool tvPassesDepthAndReprojection(const Pose3d& cameraFromWorld1, const Pose3d& cameraFromWorld2,
                                const TwoViewObservation& n1, const TwoViewObservation& n2,
                                double threshold1, double threshold2, const TwoViewPoint& X)
{
    // Written as negated comparisons so that a NaN depth is rejected too. Depth goes first because
    // reprojectionDistance divides by it and would also give a small distance for a point behind
    // the camera.
    if (!(tvDepth(cameraFromWorld1, X) > 0.0) || !(tvDepth(cameraFromWorld2, X) > 0.0))
        return false;
    if (reprojectionDistance(cameraFromWorld1, X, n1) > threshold1)
        return false;
    return !(reprojectionDistance(cameraFromWorld2, X, n2) > threshold2);
}

// The value rounded to single precision. Kept behind a volatile store: the optimiser has been
// seen to drop a plain double-float-double round trip here.
double tvRoundedToFloat(double value)
{
    volatile float rounded = static_cast<float>(value);
    return rounded;
}

} // namespace

// Only the rotation part of the poses is used, and it must turn camera rays into the common frame.
// The result nears 1 as the rays become parallel: with equal rotations, (0, 0) and (0.1, 0) give
// 1/√1.01 ≈ 0.995, about 5.7 degrees.
double parallaxCosine(const Pose3d& rotation1, const Pose3d& rotation2, const TwoViewObservation& n1,
                      const TwoViewObservation& n2)
{
    return tvCosine(tvRotation(rotation1) * tvRay(n1), tvRotation(rotation2) * tvRay(n2));
}

// The distance is in normalised image units. With an identity pose, X = (1, 2, 4) projects to
// (0.25, 0.5), and an observation at (0.28, 0.54) is 0.05 away. The sign of the depth is left to
// the caller.
double reprojectionDistance(const Pose3d& cameraFromWorld, const TwoViewPoint& X,
                            const TwoViewObservation& n)
{
    const Pose3d& p = cameraFromWorld;
    const double z = tvDepth(p, X);
    const double inverseZ = 1.0 / z;
    const double u = (p.m[0] * X[0] + p.m[3] * X[1] + p.m[6] * X[2] + p.m[9]) * inverseZ;
    const double v = (p.m[1] * X[0] + p.m[4] * X[1] + p.m[7] * X[2] + p.m[10]) * inverseZ;
    return std::sqrt((n[0] - u) * (n[0] - u) + (n[1] - v) * (n[1] - v));
}

ProjectionMatrix projectionMatrix(const KV::Intrinsics& intrinsics, const Pose3d& cameraFromWorld)
{
    // Naming the type makes Eigen copy the values within this statement; with auto it would keep a
    // lazy expression that refers to the memory behind the call's result.
    const Eigen::Matrix4d camera =
        Eigen::Map<const Eigen::Matrix4f>(::Intrinsics::toCameraMatrix4f(intrinsics).m).cast<double>();
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = tvRotation(cameraFromWorld);
    pose.topRightCorner<3, 1>() = tvTranslation(cameraFromWorld);
    return (camera * pose).topRows<3>();
}

bool triangulateLinear(const ProjectionMatrix& projection1, const ProjectionMatrix& projection2,
                       const TwoViewObservation& x1, const TwoViewObservation& x2,
                       TwoViewPoint& out)
{
    // From x = (P0·X)/(P2·X) follows (x·P2 - P0)·X = 0, and likewise for y, so two views give four
    // equations. With P1 = [I | 0], P2 = [I | (-1, 0, 0)], x1 = (0.25, 0) and x2 = (0, 0), the
    // solution is (1, 0, 4, 1) up to scale. Observations must be in the units the projections
    // produce.
    Eigen::Matrix4d a;
    a.row(0) = x1[0] * projection1.row(2) - projection1.row(0);
    a.row(1) = x1[1] * projection1.row(2) - projection1.row(1);
    a.row(2) = x2[0] * projection2.row(2) - projection2.row(0);
    a.row(3) = x2[1] * projection2.row(2) - projection2.row(1);
    const Eigen::JacobiSVD<Eigen::Matrix4d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Eigen sorts singular values in decreasing order, so the last column of V minimises |A·h|
    // over unit vectors.
    const Eigen::Vector4d h = svd.matrixV().col(3);
    // A tiny fourth component means a point near infinity, where the division would blow up. The
    // negated form also catches NaN, and `out` stays untouched on this path.
    if (!(std::abs(h[3]) >= kMinHomogeneousScale))
        return false;
    out = {h[0] / h[3], h[1] / h[3], h[2] / h[3]};
    return true;
}

bool triangulateLinear(const Pose3d& cameraFromWorld1, const Pose3d& cameraFromWorld2,
                       const TwoViewObservation& n1, const TwoViewObservation& n2,
                       TwoViewPoint& out)
{
    // The 3x4 matrix [R | t] of a pose.
    const auto rt = [](const Pose3d& p) {
        ProjectionMatrix m;
        m.leftCols<3>() = tvRotation(p);
        m.col(3) = tvTranslation(p);
        return m;
    };
    // Without intrinsics in the matrices, the observations have to be normalised coordinates.
    return triangulateLinear(rt(cameraFromWorld1), rt(cameraFromWorld2), n1, n2, out);
}

bool triangulateTwoViewsDlt(const Pose3d& cameraFromWorld1, const Pose3d& cameraFromWorld2,
                            const TwoViewObservation& n1, const TwoViewObservation& n2,
                            double cosMax, double threshold1, double threshold2,
                            TwoViewPoint& out)
{
    // The poses are camera-from-world, so the transposed rotations turn the rays into world
    // directions. A larger cosine means a smaller angle, which is why reaching cosMax rejects the
    // pair before the costlier SVD.
    const double c =
        tvCosine(tvRotation(cameraFromWorld1).transpose() * tvRay(n1),
                     tvRotation(cameraFromWorld2).transpose() * tvRay(n2));
    if (c >= cosMax)
        return false;
    if (!triangulateLinear(cameraFromWorld1, cameraFromWorld2, n1, n2, out))
        return false;
    // By now `out` holds the candidate, so after a false result its content must not be used.
    return tvPassesDepthAndReprojection(cameraFromWorld1, cameraFromWorld2, n1, n2, threshold1,
                                      threshold2, out);
}

bool triangulatePixelPair(const KV::Intrinsics& intrinsics1, const Pose3d& cameraFromWorld1,
                          const TwoViewObservation& pixel1, const KV::Intrinsics& intrinsics2,
                          const Pose3d& cameraFromWorld2, const TwoViewObservation& pixel2,
                          double cosMax, double pixelThreshold, TwoViewPoint& out)
{
    const auto normalise = [](const KV::Intrinsics& k, const TwoViewObservation& pixel) {
        // Only the pixel is rounded to single precision; the subtraction and division then run in
        // double.
        const double u = tvRoundedToFloat(pixel[0]);
        const double v = tvRoundedToFloat(pixel[1]);
        return TwoViewObservation{(u - double(k.cx)) / double(k.fx),
                                  (v - double(k.cy)) / double(k.fy)};
    };
    return triangulateTwoViewsDlt(cameraFromWorld1, cameraFromWorld2, normalise(intrinsics1, pixel1),
                                  normalise(intrinsics2, pixel2), cosMax,
                                  pixelThreshold / double(intrinsics1.fx),
                                  pixelThreshold / double(intrinsics2.fx), out);
}

bool triangulateTwoViews(const Pose3d& worldFromCamera1, const Pose3d& worldFromCamera2,
                         const TwoViewObservation& n1, const TwoViewObservation& n2, double cosMax,
                         double threshold1, double threshold2, TwoViewPoint& out, bool midpoint)
{
    if (parallaxCosine(worldFromCamera1, worldFromCamera2, n1, n2) >= cosMax)
        return false;
    // In a world-from-camera pose the translation is the camera centre, where the ray starts.
    const TwoViewPoint c1 = tvPoint(tvTranslation(worldFromCamera1));
    const TwoViewPoint c2 = tvPoint(tvTranslation(worldFromCamera2));
    bool found = false;
    if (midpoint) {
        found = triangulateMidpoint(worldFromCamera1, worldFromCamera2, c1, c2, n1, n2, out);
    } else {
        // Unit length is required here, because intersectRaysLeastSquares builds its projections
        // as I - d·dᵀ. The midpoint branch has no such need.
        const TvVec3 d1 = (tvRotation(worldFromCamera1) * tvRay(n1)).normalized();
        const TvVec3 d2 = (tvRotation(worldFromCamera2) * tvRay(n2)).normalized();
        found = intersectRaysLeastSquares(c1, c2, tvPoint(d1), tvPoint(d2), out);
    }
    if (!found)
        return false;
    // The shared tests expect camera-from-world poses, hence the inversions. For the least-squares
    // branch this is also where points behind a camera are dropped.
    return tvPassesDepthAndReprojection(worldFromCamera1.inversed(), worldFromCamera2.inversed(), n1,
                                      n2, threshold1, threshold2, out);
}

bool triangulateMidpoint(const Pose3d& rotation1, const Pose3d& rotation2, const TwoViewPoint& c1,
                         const TwoViewPoint& c2, const TwoViewObservation& n1,
                         const TwoViewObservation& n2, TwoViewPoint& out)
{
    const TvVec3 d1 = tvRotation(rotation1) * tvRay(n1);
    const TvVec3 d2 = tvRotation(rotation2) * tvRay(n2);
    return midpointOfRays(c1, c2, tvPoint(d1), tvPoint(d2), out);
}

// Finds the closest points o1 + s1·r1 and o2 + s2·r2 of two rays and returns their middle. The
// directions may have any non-zero length, since a and c carry it. For o1 = 0, o2 = (1, 0, 0), r1
// = (0.25, 0, 1) and r2 = (0, 0, 1), the determinant is 0.0625, s1 = s2 = 4 and the point is (1,
// 0, 4).
bool midpointOfRays(const TwoViewPoint& c1, const TwoViewPoint& c2, const TwoViewPoint& d1,
                    const TwoViewPoint& d2, TwoViewPoint& out)
{
    const TvVec3 o1 = tvVec(c1), o2 = tvVec(c2), r1 = tvVec(d1), r2 = tvVec(d2);
    const double a = r1.dot(r1), b = r1.dot(r2), c = r2.dot(r2);
    const double w = 1.0 / (a * c - b * b);
    const TvVec3 r = o2 - o1;
    const double p = r1.dot(r), q = r2.dot(r);
    const double s1 = (c * p - b * q) * w;
    const double s2 = (b * p - a * q) * w;
    out = tvPoint(((o1 + s1 * r1) + (o2 + s2 * r2)) * 0.5);
    // Positive factors mean the point lies ahead on both rays. For parallel rays the determinant
    // is 0, and a zero numerator times infinity gives NaN, which fails these comparisons. `out` is
    // written in either case.
    return s1 > 0.0 && s2 > 0.0 && !std::isnan(out[0]);
}

// Minimises the sum of squared distances to the two lines: I - d·dᵀ removes the part along the
// ray, which leads to (M1 + M2)·X = M1·c1 + M2·c2. Lines have no front or back here, so a true
// result does not imply positive depth.
bool intersectRaysLeastSquares(const TwoViewPoint& c1, const TwoViewPoint& c2,
                               const TwoViewPoint& d1, const TwoViewPoint& d2, TwoViewPoint& out)
{
    const TvVec3 r1 = tvVec(d1), r2 = tvVec(d2);
    const Eigen::Matrix3d m1 = Eigen::Matrix3d::Identity() - r1 * r1.transpose();
    const Eigen::Matrix3d m2 = Eigen::Matrix3d::Identity() - r2 * r2.transpose();
    // Homogeneous form: [M1 + M2, −b; 0, 1]·(X, 1) = 0 written as A·(X, w) = (0, 0, 0, 1).
    Eigen::Matrix4d a = Eigen::Matrix4d::Zero();
    a.topLeftCorner<3, 3>() = m1 + m2;
    a.topRightCorner<3, 1>() = -(m1 * tvVec(c1) + m2 * tvVec(c2));
    a(3, 3) = 1.0;
    // For parallel rays M1 + M2 is singular. This decomposition does not report that, so the NaN
    // test on the result has to catch it.
    const Eigen::Vector4d h = a.partialPivLu().solve(Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
    out = {h[0] / h[3], h[1] / h[3], h[2] / h[3]};
    return !std::isnan(out[0]);
}

// Shifts both observations slightly so that they satisfy h1ᵀ·E·h2 = 0; E therefore takes view 2
// points to lines in view 1. For E with rows (0, 0, 0), (0, 0, -1), (0, 1, 0), the constraint is
// y2 = y1: heights 0.10 and 0.12 give c = 0.02 and lambda = 0.01, and both end at 0.11.
void correctObservationsOptimal(const EssentialMatrix& E, const TwoViewObservation& x1,
                                const TwoViewObservation& x2, TwoViewObservation& corrected1,
                                TwoViewObservation& corrected2)
{
    const Eigen::Map<const Eigen::Matrix3d> e(E.data());
    const Eigen::Matrix2d eTilde = e.topLeftCorner<2, 2>();
    const TvVec3 h1(x1[0], x1[1], 1.0), h2(x2[0], x2[1], 1.0);
    Eigen::Vector2d n1 = (e * h2).head<2>();
    Eigen::Vector2d n2 = (e.transpose() * h1).head<2>();
    const double a = n1.dot(eTilde * n2);
    const double b = 0.5 * (n1.dot(n1) + n2.dot(n2));
    const double c = h1.dot(e * h2);
    const double d = std::sqrt(b * b - a * c);
    // This is the smaller root of a·λ² - 2b·λ + c = 0. Written this way it avoids cancellation and
    // still works when a is 0, as in pure sideways motion.
    double lambda = c / (b + d);
    const Eigen::Vector2d delta1 = lambda * n1, delta2 = lambda * n2;
    const Eigen::Vector2d newN1 = n1 - eTilde * delta2;
    const Eigen::Vector2d newN2 = n2 - eTilde.transpose() * delta1;
    n1 = newN1;
    n2 = newN2;
    lambda = lambda * 2.0 * d / (n1.dot(n1) + n2.dot(n2));
    // The shift starts from the original observations; the first step only served to refine the
    // directions and lambda.
    corrected1 = {x1[0] - lambda * n1[0], x1[1] - lambda * n1[1]};
    corrected2 = {x2[0] - lambda * n2[0], x2[1] - lambda * n2[1]};
}

// After the correction the two rays meet up to rounding, so the midpoint is their intersection.
// That holds only if E matches the given rotations and centres.
bool triangulateOptimal(const EssentialMatrix& E, const Pose3d& rotation1, const Pose3d& rotation2,
                        const TwoViewPoint& c1, const TwoViewPoint& c2,
                        const TwoViewObservation& x1, const TwoViewObservation& x2,
                        TwoViewPoint& out)
{
    TwoViewObservation y1, y2;
    correctObservationsOptimal(E, x1, x2, y1, y2);
    return triangulateMidpoint(rotation1, rotation2, c1, c2, y1, y2, out);
}

double squaredPixelErrorInCamera(const KV::Intrinsics& intrinsics, const TwoViewPoint& cameraPoint,
                                 const TwoViewObservation& pixel, bool distort)
{
    // Projection runs in single precision, and only the differences are formed in double. No depth
    // test is made here.
    const PixelPoint p = projectPointDistorted(
        BVVector3<float>{float(cameraPoint[0]), float(cameraPoint[1]), float(cameraPoint[2])},
        intrinsics, distort);
    const double du = double(p.x) - pixel[0];
    const double dv = double(p.y) - pixel[1];
    return du * du + dv * dv;
}

// The result is squared, so compare it with a squared pixel limit.
double squaredPixelError(const Pose3d& cameraFromWorld, const KV::Intrinsics& intrinsics,
                         const TwoViewPoint& X, const TwoViewObservation& pixel, bool distort)
{
    const BVVector3<double> c = cameraFromWorld * BVVector3<double>{X[0], X[1], X[2]};
    return squaredPixelErrorInCamera(intrinsics, {c.x, c.y, c.z}, pixel, distort);
}

double squaredPixelErrorTwoViews(const Pose3d& cameraFromWorld1, const Pose3d& cameraFromWorld2,
                                 const KV::Intrinsics& intrinsics1,
                                 const KV::Intrinsics& intrinsics2, const TwoViewPoint& X,
                                 const TwoViewObservation& pixel1,
                                 const TwoViewObservation& pixel2, bool distort)
{
    // Errors of 3 and 4 pixels give 9 + 16 = 25, so a limit has to cover both views together.
    return squaredPixelError(cameraFromWorld1, intrinsics1, X, pixel1, distort) +
           squaredPixelError(cameraFromWorld2, intrinsics2, X, pixel2, distort);
}

} // namespace bv
