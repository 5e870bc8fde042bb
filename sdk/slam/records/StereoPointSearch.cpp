/*
 * Finds where a first-image pixel reappears in the second image, and separately triangulates a
 * pair of pixels into a depth. searchStereoPoint and lineEndpointDepth don't call each other: a
 * caller may adjust the match in between, and passes lineEndpointDepth the transform that
 * secondToFirstTransform prepared. No state is kept between calls, and NaN carries failure out of
 * both.
 */
#include "slam/records/StereoPointSearch.h"

#include "frames/images/CameraImage.h"
#include "slam/records/ImageSampling.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace bv {
namespace slam {

namespace {

constexpr float kNaNPixel = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kPatchSamples = 2 * kStereoPatchHalfWidth + 1;
constexpr double kFlatParabola = 1e-10;
constexpr double kParallelRays = 1e-10;
constexpr double kMaxRayGap = 1e-4;

PixelPoint noMatch()
{
    return {kNaNPixel, kNaNPixel};
}

// The second-image pixel of the first-image pixel's ray point at depth z.
PixelPoint projectAtDepth(const KV::Intrinsics& k1, const KV::Intrinsics& k2, const Pose3d& pose,
                          PixelPoint p, double z)
{
    // z is the depth along the camera axis, not the length of the ray. If y.z comes out as zero
    // the pixel is not finite, which the caller's span test catches.
    const BVVector3<double> x{(double(p.x) - k1.cx) * z / k1.fx, (double(p.y) - k1.cy) * z / k1.fy,
                              z};
    const BVVector3<double> y = pose * x;
    return {float(k2.fx * y.x / y.z + k2.cx), float(k2.fy * y.y / y.z + k2.cy)};
}

// The pixel undistorted through the camera when it has distortion (NaN counts as distortion).
PixelPoint undistortedIfNeeded(const KV::Intrinsics& k, PixelPoint p)
{
    if (k.k1k2k3p1p2AreZero())
        return p;
    KV::Intrinsics::undistortPixel(p.x, p.y, k);
    return p;
}

} // namespace

PixelPoint searchStereoPoint(const CameraImage& first, const CameraImage& second,
                             const Pose3d& secondFromFirst, PixelPoint p)
{
    const KV::Intrinsics& k1 = first.metadata.intrinsics;
    const KV::Intrinsics& k2 = second.metadata.intrinsics;
    const PixelPoint nearEnd = projectAtDepth(k1, k2, secondFromFirst, p, kStereoSearchNearDepth);
    const PixelPoint farEnd = projectAtDepth(k1, k2, secondFromFirst, p, kStereoSearchFarDepth);
    // Only the horizontal distance counts. The search stays on nearEnd.y throughout, which
    // presumes epipolar lines that run along the image rows.
    const float span = std::abs(farEnd.x - nearEnd.x);
    if (!std::isfinite(span) || !std::isfinite(p.x) || !std::isfinite(p.y))
        return noMatch();
    const float d = nearEnd.x < farEnd.x ? 1.0f : -1.0f;
    const float h = float(kStereoPatchHalfWidth);

    // Every read must lie in the sampling area: both ends of the first patch, the start of the
    // search and its far end. The positions are counted up from the span, so the last patch may
    // reach up to a pixel beyond the far end: its last sample is checked as well.
    if (!containsSamplePoint(first, p.x - h, p.y) || !containsSamplePoint(first, p.x + h, p.y) ||
        !containsSamplePoint(second, nearEnd.x - h * d, nearEnd.y) ||
        !containsSamplePoint(second, farEnd.x + h * d, farEnd.y))
        return noMatch();
    // A span of 20.4 gives 22 positions at offsets 0 to 21, the last 0.6 pixels past the far end;
    // its patch reaches offset 24.
    const int64_t positions = int64_t(std::ceil(span)) + 1;
    const float lastSample = nearEnd.x + float(positions - 1 + kStereoPatchHalfWidth) * d;
    if (!containsSamplePoint(second, lastSample, nearEnd.y))
        return noMatch();

    std::array<float, kPatchSamples> patch;
    // The first patch is read in direction d like the second row, so equal indices compare the
    // same side. With d = -1 both start 3 pixels to the right of their centre.
    for (int32_t k = 0; k < kPatchSamples; ++k)
        patch[size_t(k)] = sampleBilinear(first, p.x + float(k - kStereoPatchHalfWidth) * d, p.y);
    // The second row's samples from un − 3d to the last position's + 3d, one per pixel.
    std::vector<float> row(static_cast<size_t>(positions + kPatchSamples - 1));
    // Sampled once and shared: position i compares row[i] to row[i + 6], so neighbouring positions
    // overlap in six samples.
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = sampleBilinear(second, nearEnd.x + (float(j) - h) * d, nearEnd.y);

    std::vector<float> costs(static_cast<size_t>(positions));
    int64_t best = 0;
    for (int64_t i = 0; i < positions; ++i) {
        float sum = 0.0f;
        for (int32_t k = 0; k < kPatchSamples; ++k)
            sum += std::abs(patch[size_t(k)] - row[size_t(i + k)]);
        costs[size_t(i)] = sum / float(kPatchSamples);
        // The strict comparison keeps the first of equal costs, the one closest to the near-depth
        // end.
        if (costs[size_t(i)] < costs[size_t(best)])
            best = i;
    }
    // Also guarantees that both neighbours read below exist; with fewer than three positions the
    // search always ends here.
    if (best == 0 || best == positions - 1)
        return noMatch();
    const double before = costs[size_t(best - 1)];
    const double centre = costs[size_t(best)];
    const double after = costs[size_t(best + 1)];
    const double w = (after + before - 2.0 * centre) / 2.0;
    if (w < kFlatParabola)
        return noMatch();
    // Vertex of the parabola, in steps from the near end. Costs 4, 2, 3 give w = 1.5 and a shift
    // of +0.17 towards the cheaper neighbour. As the centre is the minimum, the shift stays within
    // half a step.
    const double s = double(best) - ((after - before) / 2.0) / 2.0 / w;
    return {float(nearEnd.x + double(d) * s), nearEnd.y};
}

SecondToFirstTransform secondToFirstTransform(const Pose3d& secondFromFirst)
{
    const Pose3d inverse = secondFromFirst.inversed();
    SecondToFirstTransform out;
    for (int i = 0; i < 9; ++i)
        out.rotation[i] = float(inverse.m[i]);
    for (int i = 0; i < 3; ++i)
        out.translation[i] = float(inverse.m[9 + i]);
    return out;
}

float lineEndpointDepth(const KV::Intrinsics& firstIntrinsics,
                        const KV::Intrinsics& secondIntrinsics,
                        const SecondToFirstTransform& transform, PixelPoint p, PixelPoint q)
{
    const KV::Intrinsics& k1 = firstIntrinsics;
    const KV::Intrinsics& k2 = secondIntrinsics;
    const PixelPoint a = undistortedIfNeeded(k1, p);
    const PixelPoint b = undistortedIfNeeded(k2, q);
    // With z = 1 the factor lambda found below is directly the depth along the first camera's
    // axis.
    const BVVector3<double> d1{(double(a.x) - k1.cx) / k1.fx, (double(a.y) - k1.cy) / k1.fy, 1.0};
    const BVVector3<double> n2{(double(b.x) - k2.cx) / k2.fx, (double(b.y) - k2.cy) / k2.fy, 1.0};

    Pose3f pose = Pose3f::identity();
    for (int i = 0; i < 9; ++i)
        pose.m[i] = transform.rotation[i];
    // Runs before the translation is filled in, so the translation reaches the triangulation as it
    // was given.
    pose.orthonormalize();
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = transform.translation[i];
    const Pose3d rigid = pose.toPose3d();
    const BVVector3<double> t = rigid.translation();
    // A ray direction must only be rotated; the translation t, the second camera's centre in
    // first-camera coordinates, enters the equations separately.
    Pose3d rotationOnly = rigid;
    rotationOnly.m[9] = rotationOnly.m[10] = rotationOnly.m[11] = 0.0;
    const BVVector3<double> d2 = rotationOnly * n2;

    const auto dot = [](const BVVector3<double>& u, const BVVector3<double>& v) {
        return u.x * v.x + u.y * v.y + u.z * v.z;
    };
    const double aa = dot(d1, d1);
    const double bb = dot(d1, d2);
    const double cc = dot(d2, d2);
    const double det = bb * bb - aa * cc;
    // Written as a negated comparison so that a NaN determinant is rejected too; the gap test
    // below does the same.
    if (!(std::abs(det) >= kParallelRays))
        return kNaNPixel;
    // λ·d1 and t + μ·d2 closest: a·λ − b·μ = d1·t and b·λ − c·μ = d2·t.
    const double p1 = dot(d1, t);
    const double p2 = dot(d2, t);
    // With d1 = (0, 0, 1), t = (0.1, 0, 0) and d2 = (-0.05, 0, 1), det is -0.0025 and p2 is
    // -0.005, so lambda and mu are both 2 and the rays meet at depth 2.
    const double lambda = (bb * p2 - cc * p1) / det;
    const double mu = (aa * p2 - bb * p1) / det;
    const double gx = lambda * d1.x - (t.x + mu * d2.x);
    const double gy = lambda * d1.y - (t.y + mu * d2.y);
    const double gz = lambda * d1.z - (t.z + mu * d2.z);
    if (!(std::sqrt(gx * gx + gy * gy + gz * gz) <= kMaxRayGap))
        return kNaNPixel;
    return float(lambda);
}

} // namespace slam
} // namespace bv
