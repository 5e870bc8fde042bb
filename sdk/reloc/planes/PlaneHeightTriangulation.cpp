/*
 * Turns a pixel match between two posed cameras into a world point, and repeats that under pose
 * noise to judge how well the height is known. triangulateHeightPair undistorts and normalises
 * both pixels, then passes a back-end routine either pixels with projection matrices or rays with
 * camera centres. collectJitteredHeights uses the linear method alone and appends to the caller's
 * list, which meanAndSampleVariance can then reduce to two floats. Failure travels as NaN or as a
 * missing list entry, so callers must test for it.
 */
#include "reloc/planes/PlaneHeightTriangulation.h"

#include "frames/camera/CameraModel.h"

#include <cmath>
#include <limits>

namespace bv {
namespace planes {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pixel, undistorted when the camera has distortion.
TwoViewObservation undistorted(const KV::Intrinsics& in, PixelPoint p)
{
    // Starting from the raw pixel lets a camera without distortion pass through unchanged.
    float x = p[0], y = p[1];
    if (!in.k1k2k3p1p2AreZero())
        ::Intrinsics::undistortPixel(in, p[0], p[1], x, y);
    return {double(x), double(y)};
}

// Inverts the pinhole model, giving the point on the plane z = 1 of the camera frame. With cx =
// 320 and fx = 500, pixel x = 570 becomes 0.5.
TwoViewObservation normalised(const KV::Intrinsics& in, const TwoViewObservation& pixel)
{
    return {(pixel[0] - in.cx) / in.fx, (pixel[1] - in.cy) / in.fy};
}

// Rotates (n[0], n[1], 1) into the world and scales it to length one. The third rotation column is
// added unscaled because z is 1, which also keeps the length above zero for a proper rotation.
TwoViewPoint unitWorldRay(const Pose3d& pose, const TwoViewObservation& n)
{
    TwoViewPoint d;
    for (int r = 0; r < 3; ++r)
        d[size_t(r)] = pose.r(r, 0) * n[0] + pose.r(r, 1) * n[1] + pose.r(r, 2);
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double& v : d)
        v /= length;
    return d;
}

// The pose maps camera to world, so its translation, stored after the nine rotation entries, is
// the camera centre itself.
TwoViewPoint centreOf(const Pose3d& pose)
{
    return {pose.m[9], pose.m[10], pose.m[11]};
}

} // namespace

TwoViewPoint triangulateHeightPair(int32_t method, const Pose3d& pose1, const KV::Intrinsics& in1,
                                   PixelPoint pixel1, const Pose3d& pose2, const KV::Intrinsics& in2,
                                   PixelPoint pixel2)
{
    const TwoViewObservation u1 = undistorted(in1, pixel1), u2 = undistorted(in2, pixel2);
    const TwoViewObservation n1 = normalised(in1, u1), n2 = normalised(in2, u2);
    TwoViewPoint out{kNaN, kNaN, kNaN};
    bool ok = false;
    switch (method) {
    case kTriangulateLinear:
        // The projection matrices include the intrinsics, so this case takes undistorted pixels
        // and not normalised points. They project from world to camera, hence the inverted poses.
        ok = triangulateLinear(projectionMatrix(in1, pose1.inversed()),
                               projectionMatrix(in2, pose2.inversed()), u1, u2, out);
        break;
    case kTriangulateRayMidpoint:
        ok = midpointOfRays(centreOf(pose1), centreOf(pose2), unitWorldRay(pose1, n1),
                            unitWorldRay(pose2, n2), out);
        break;
    case kTriangulateRayLeastSquares:
        ok = intersectRaysLeastSquares(centreOf(pose1), centreOf(pose2), unitWorldRay(pose1, n1),
                                       unitWorldRay(pose2, n2), out);
        break;
    case kTriangulateNormalised:
        // Takes the normalised points unrotated, along with the poses, where the two ray cases
        // above rotate them first.
        ok = triangulateMidpoint(pose1, pose2, centreOf(pose1), centreOf(pose2), n1, n2, out);
        break;
    default:
        break;
    }
    // Overwrites whatever a failed method left in out, so a partial result cannot pass for a
    // point.
    if (!ok)
        out = {kNaN, kNaN, kNaN};
    return out;
}

void collectJitteredHeights(std::mt19937& generator, const Pose3f& poseA, const KV::Intrinsics& inA,
                            PixelPoint pixelA, const Pose3f& poseB, const KV::Intrinsics& inB,
                            PixelPoint pixelB, std::vector<double>& heights)
{
    std::normal_distribution<double> noise(0.0, kCentreNoise);
    // The unjittered poses are kept and copied afresh in each trial, so noise never accumulates
    // from one trial to the next.
    const Pose3d a0 = poseA.toPose3d(), b0 = poseB.toPose3d();
    const TwoViewObservation xa{double(pixelA[0]), double(pixelA[1])};
    const TwoViewObservation xb{double(pixelB[0]), double(pixelB[1])};
    for (int32_t trial = 0; trial < kHeightTrials; ++trial) {
        Pose3d a = a0, b = b0;
        // The draw order is part of the result: with a given generator state, another order would
        // put the same random numbers on other coordinates.
        for (Pose3d* pose : {&a, &b})
            for (int k = 2; k >= 0; --k)
                pose->m[9 + k] += noise(generator);
        TwoViewPoint X{kNaN, kNaN, kNaN};
        if (triangulateLinear(projectionMatrix(inA, a.inversed()), projectionMatrix(inB, b.inversed()),
                              xa, xb, X) &&
            !std::isnan(X[0]) &&
            !std::isnan(X[1]) && !std::isnan(X[2]))
            heights.push_back(X[1]);
    }
}

HeightEstimate meanAndSampleVariance(const std::vector<double>& values)
{
    constexpr float kUnset = std::numeric_limits<float>::quiet_NaN();
    // One guard covers two divisions: by the count, zero for an empty list, and by the count less
    // one, zero for a single value.
    if (values.size() < 2)
        return {kUnset, kUnset};
    double mean = 0;
    for (double v : values)
        mean += v;
    mean /= double(values.size());
    double squares = 0;
    for (double v : values)
        squares += (v - mean) * (v - mean);
    // Sums stay in double until here. Values 1, 2, 3 have mean 2 and squared deviations adding to
    // 2, so the variance is 2 / 2 = 1.
    return {float(mean), float(squares / double(values.size() - 1))};
}

} // namespace planes
} // namespace bv
