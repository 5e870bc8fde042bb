/*
 * Refits a 3-D segment's extent to several views while keeping its infinite line fixed.
 * updateLineSegmentExtent passes over the views twice: the first pass pools one interval of line
 * parameters from the observed ends, the second projects the new segment back and compares
 * lengths. The endpoints are written between the passes, so a false result alone does not tell
 * whether they changed. backProjectPixel and sampleVariance stand apart from that path, and
 * nothing keeps state between calls.
 */
#include "slam/geometry/LineSegmentExtent.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/geometry/CameraProjection.h"
#include "slam/geometry/LineGeometry.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv {

namespace {

using Vector3f = Eigen::Vector3f;
using Matrix3f = Eigen::Matrix3f;

// Eigen maps are column-major by default, so m[0..2] is read as the first column; the translation
// follows the nine rotation values.
Matrix3f rotationOf(const Pose3f& pose)
{
    return Eigen::Map<const Matrix3f>(pose.m);
}

Vector3f translationOf(const Pose3f& pose) { return Vector3f(pose.m[9], pose.m[10], pose.m[11]); }

// The rotation block made orthonormal.
Matrix3f nearestRotationOf(const Pose3f& pose)
{
    BVMatrix3<float> rotation = pose.rotation();
    orthonormalizeRotation3f(rotation);
    return Eigen::Map<const Matrix3f>(rotation.m);
}

// The pinhole projection of a camera-frame point followed by the lens distortion.
Eigen::Vector2f projectDistorted(const Vector3f& x, const KV::Intrinsics& k)
{
    const PixelPoint p = projectPointDistorted({x.x(), x.y(), x.z()}, k, true);
    return {p.x, p.y};
}

float length2d(float du, float dv) { return std::sqrt(du * du + dv * dv); }

} // namespace

bool updateLineSegmentExtent(Eigen::Vector3f& p, Eigen::Vector3f& q,
                             const std::vector<Eigen::Vector2f>& firstObserved,
                             const std::vector<Eigen::Vector2f>& secondObserved,
                             const std::vector<KV::Intrinsics>& intrinsics,
                             const std::vector<Pose3f>& cameraFromLandmark)
{
    const size_t views = cameraFromLandmark.size();
    // Checked before any indexing or writing, so a throw leaves P and Q untouched. Longer lists
    // pass and their extra entries are ignored.
    if (firstObserved.size() < views || secondObserved.size() < views ||
        intrinsics.size() < views)
        throw std::out_of_range("updateLineSegmentExtent: fewer observations or intrinsics than "
                                "poses");

    // Not normalised, so τ counts old segment lengths: τ = 0 is the old P and τ = 1 the old Q.
    const Vector3f d = q - p;
    constexpr float kLargest = std::numeric_limits<float>::max();
    float tMin = kLargest;
    float tMax = -kLargest;
    if (views == 0)
        return false;

    for (size_t i = 0; i < views; ++i) {
        const KV::Intrinsics& k = intrinsics[i];
        const Pose3f& pose = cameraFromLandmark[i];
        const Vector3f centre = -(rotationOf(pose).transpose() * translationOf(pose));
        const Matrix3f nearest = nearestRotationOf(pose);
        // Both ends feed the same interval, so the order in which a view lists its two ends has no
        // effect on the refit.
        for (const Eigen::Vector2f* pixel : {&firstObserved[i], &secondObserved[i]}) {
            float u = pixel->x();
            float v = pixel->y();
            if (!k.k1k2k3p1p2AreZero())
                KV::Intrinsics::undistortPixel(u, v, k);
            const Vector3f ray = nearest.transpose() * Vector3f((u - k.cx) / k.fx,
                                                                (v - k.cy) / k.fy, 1.0f);
            float s = 0.0f;
            float tau = 0.0f;
            const float distance = closestPointsBetweenLines(centre, ray, p, d, &s, &tau);
            if (!std::isnan(distance) && s > 0.0f) {
                tMin = std::min(tMin, tau);
                tMax = std::max(tMax, tau);
            }
        }
    }
    // Untouched start values mean that no ray qualified; equal bounds would collapse the segment
    // to a point.
    if (tMin == kLargest || tMax == -kLargest || tMin == tMax)
        return false;

    // Q must be measured from the old P, which the next line overwrites. With tMin = -0.5 and tMax
    // = 1.25, P moves back half an old length and Q ends a quarter beyond its old place.
    const Vector3f start = p;
    p = start + tMin * d;
    q = start + tMax * d;

    for (size_t i = 0; i < views; ++i) {
        const KV::Intrinsics& k = intrinsics[i];
        const Pose3f& pose = cameraFromLandmark[i];
        const Matrix3f r = rotationOf(pose);
        const Vector3f t = translationOf(pose);
        Vector3f pc = r * p + t;
        Vector3f qc = r * q + t;
        if (pc.z() <= 0.0f && qc.z() <= 0.0f)
            continue;
        clipSegmentToNearPlane(pc, qc, kExtentNearPlane);
        const Eigen::Vector2f pp = projectDistorted(pc, k);
        const Eigen::Vector2f qp = projectDistorted(qc, k);
        const float projected = length2d(qp.x() - pp.x(), qp.y() - pp.y());
        const float observed = length2d(secondObserved[i].x() - firstObserved[i].x(),
                                        secondObserved[i].y() - firstObserved[i].y());
        // One-sided, because a view may see just part of the pooled extent: 120 px observed
        // against 100 px projected rejects, 50 px against 100 px passes.
        if (double(observed) > kExtentMaxObservedRatio * double(projected))
            return false;
    }
    return true;
}

Eigen::Vector3d backProjectPixel(double u, double v, const KV::Intrinsics& intrinsics,
                                 double depth, bool undistort)
{
    float x = float(u);
    float y = float(v);
    if (undistort && !intrinsics.k1k2k3p1p2AreZero())
        KV::Intrinsics::undistortPixel(x, y, intrinsics);
    return {(double(x) - intrinsics.cx) * depth / intrinsics.fx,
            (double(y) - intrinsics.cy) * depth / intrinsics.fy, depth};
}

double sampleVariance(const std::vector<double>& values)
{
    const size_t n = values.size();
    // Also keeps n - 1 from being zero, or from wrapping around for an empty list. As an example,
    // {2, 4, 6} has mean 4 and squares 8, giving 8 / 2 = 4.
    if (n < 2)
        return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (double x : values)
        sum += x;
    const double mean = sum / double(n);
    double squares = 0.0;
    for (double x : values)
        squares += (x - mean) * (x - mean);
    return squares / double(n - 1);
}

} // namespace bv
