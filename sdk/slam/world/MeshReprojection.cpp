/*
 * Casts a ray through each keypoint at the mesh to get a depth, then carries the keypoint at that
 * depth into the second camera and measures its pixel distance from the match. The error pass runs
 * the depth pass itself and takes its result through a local vector. Both passes size their output
 * to the keypoints and fill it with NaN before checking the input, so an early return or a skipped
 * keypoint reads as "no value".
 */
#include "slam/world/MeshReprojection.h"

#include "frames/mesh/BigMesh.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// Farthest mesh hit taken, metres.
constexpr double kMaxMeshDepth = 100.0;

bool usable(const KV::Intrinsics& k)
{
    // The focal lengths are divisors when a pixel is turned into a ray, so zero is refused along
    // with NaN and infinity.
    return std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) &&
           std::isfinite(k.cy) && k.fx != 0.0f && k.fy != 0.0f;
}

} // namespace

void meshDepthsOfRecord(const SparseConfig& /*config*/, const BigMesh& mesh,
                        const FrameImageData& record, std::vector<double>& depths)
{
    const std::vector<KeyPoint>& keypoints = record.detectedKeypoints.keypoints;
    depths.assign(keypoints.size(), std::numeric_limits<double>::quiet_NaN());
    const KV::Intrinsics& k = record.primaryIntrinsics;
    if (!usable(k) || record.cameraPose.hasNaN() || record.inverseCameraPose.hasNaN() ||
        !mesh.hasFaces())
        return;
    const Pose3d& worldFromCamera = record.cameraPose;
    const BVVector3<double> centre = worldFromCamera.translation();
    for (size_t i = 0; i < keypoints.size(); ++i) {
        // The far end of the segment is the pixel's ray at z = kMaxMeshDepth. With fx 500 and cx
        // 320, a keypoint at x = 420 gives (420 - 320) / 500 * 100 = 20 m sideways at 100 m ahead.
        const BVVector3<double> farPoint = worldFromCamera * BVVector3<double>{
            (keypoints[i].x - k.cx) / k.fx * kMaxMeshDepth,
            (keypoints[i].y - k.cy) / k.fy * kMaxMeshDepth, kMaxMeshDepth};
        BigMesh::Point3 hit{};
        if (!mesh.intersectSegment({float(centre.x), float(centre.y), float(centre.z)},
                                   {float(farPoint.x), float(farPoint.y), float(farPoint.z)},
                                   hit))
            continue;
        // The hit is in world coordinates. The depth is its z in the camera's frame, not the
        // length of the ray.
        depths[i] = (record.inverseCameraPose * BVVector3<double>{hit.x, hit.y, hit.z}).z;
    }
}

void meshReprojectionErrors(const SparseConfig& config, const BigMesh* mesh,
                            const FrameImageData& record, std::vector<double>& errors)
{
    const std::vector<KeyPoint>& keypoints = record.detectedKeypoints.keypoints;
    const std::vector<KeyPoint>& matches = record.detectedKeypoints.secondaryKeypoints;
    std::vector<double> depths;
    if (mesh)
        meshDepthsOfRecord(config, *mesh, record, depths);
    errors.assign(keypoints.size(), std::numeric_limits<double>::quiet_NaN());
    const KV::Intrinsics& k1 = record.primaryIntrinsics;
    const KV::Intrinsics& k2 = record.secondaryIntrinsics;
    // Without a mesh the depths stay empty, so the size test also ends that case and leaves the
    // errors NaN.
    if (depths.size() != keypoints.size() || !usable(k1) || !usable(k2) ||
        record.secondaryFromPrimary.hasNaN())
        return;
    for (size_t i = 0; i < keypoints.size() && i < matches.size(); ++i) {
        const double d = depths[i];
        // Written as a negated comparison so that a NaN depth is skipped together with zero and
        // negative ones.
        if (std::isnan(matches[i].x) || !(d > 0.0))
            continue;
        const BVVector3<double> x{(keypoints[i].x - k1.cx) * d / k1.fx,
                                  (keypoints[i].y - k1.cy) * d / k1.fy, d};
        const BVVector3<double> y = record.secondaryFromPrimary * x;
        const double u = k2.fx * y.x / y.z + k2.cx;
        const double v = k2.fy * y.y / y.z + k2.cy;
        // A projection 3 pixels off in u and 4 in v gives an error of 5.
        errors[i] = std::hypot(u - matches[i].x, v - matches[i].y);
    }
}

} // namespace slam
} // namespace bv
