#include "slam/world/PatchWarping.h"

#include "frames/camera/CameraModel.h"

#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// The pinhole halves of backProjectForPatch and projectForPatch.
inline BVVector3<double> pinholeBackProjection(const KV::Intrinsics& camera, float x, float y,
                                               double depth)
{
    return {(x - camera.cx) * depth / camera.fx, (y - camera.cy) * depth / camera.fy, depth};
}

inline PatchOffset pinholeProjection(const KV::Intrinsics& camera, const BVVector3<double>& point)
{
    return {static_cast<float>(camera.fx * point.x / point.z + camera.cx),
            static_cast<float>(camera.fy * point.y / point.z + camera.cy)};
}

} // namespace

void distortForPatch(const KV::Intrinsics& camera, float& x, float& y)
{
    if (camera.k1k2k3p1p2AreZero())
        return;
    if (!camera.k3p1p2AreZero()) {
        float outX = x, outY = y;
        ::Intrinsics::distortPixel(camera, x, y, outX, outY);
        x = outX;
        y = outY;
        return;
    }
    const double u = (x - camera.cx) / camera.fx;
    const double v = (y - camera.cy) / camera.fy;
    const double q = u * u + v * v;
    const double factor = 1.0 + camera.k1 * q + camera.k2 * q * q;
    x = static_cast<float>(factor * u * camera.fx + camera.cx);
    y = static_cast<float>(factor * v * camera.fy + camera.cy);
}

BVVector3<double> backProjectForPatch(const KV::Intrinsics& camera, float x, float y,
                                      double depth)
{
    if (!camera.k1k2k3p1p2AreZero()) {
        float ux = x, uy = y;
        ::Intrinsics::undistortPixel(camera, x, y, ux, uy);
        x = ux;
        y = uy;
    }
    return pinholeBackProjection(camera, x, y, depth);
}

PatchOffset projectForPatch(const KV::Intrinsics& camera, const BVVector3<double>& point)
{
    PatchOffset pixel = pinholeProjection(camera, point);
    distortForPatch(camera, pixel.first, pixel.second);
    return pixel;
}

void warpPatchOffsets(int32_t halfSize, const PatchCandidate& candidate,
                      const KV::Intrinsics& referenceIntrinsics, PatchOffset predicted,
                      const Pose3d& liveFromReference, double depth,
                      const KV::Intrinsics& liveIntrinsics, PatchLevelRecord& level)
{
    if (halfSize < 0)
        throw std::invalid_argument("patch half size is negative");
    const float s = candidate.levelScale;
    level.livePosition = {predicted.first / s, predicted.second / s};
    level.referencePosition = {candidate.keypoint.x / s, candidate.keypoint.y / s};
    const size_t side = 2 * static_cast<size_t>(halfSize) + 1;
    level.warpedOffsets.clear();
    level.warpedOffsets.reserve(side * side);
    // The distortion tests once per patch, not once per sample.
    const bool referenceDistorted = !referenceIntrinsics.k1k2k3p1p2AreZero();
    const bool liveDistorted = !liveIntrinsics.k1k2k3p1p2AreZero();
    for (int32_t row = -halfSize; row <= halfSize; ++row) {
        const float y = (row + level.referencePosition.second) * s;
        for (int32_t column = -halfSize; column <= halfSize; ++column) {
            const float x = (column + level.referencePosition.first) * s;
            const BVVector3<double> p =
                liveFromReference * (referenceDistorted
                                         ? backProjectForPatch(referenceIntrinsics, x, y, depth)
                                         : pinholeBackProjection(referenceIntrinsics, x, y, depth));
            PatchOffset live = pinholeProjection(liveIntrinsics, p);
            if (liveDistorted)
                distortForPatch(liveIntrinsics, live.first, live.second);
            level.warpedOffsets.emplace_back(live.first / s - level.livePosition.first,
                                             live.second / s - level.livePosition.second);
        }
    }
}

PatchAlignmentResult& alignPatch(PatchAlignmentResult& result, int32_t halfSize,
                                 const PatchCandidate& candidate,
                                 const KV::Intrinsics& referenceIntrinsics, PatchOffset predicted,
                                 PatchOffset initialOffset, const Pose3d& liveFromReference,
                                 double depth, const CameraImage& liveImage,
                                 const KV::Intrinsics& liveIntrinsics,
                                 const PatchAlignerSettings& settings, PatchLevelRecord& level)
{
    warpPatchOffsets(halfSize, candidate, referenceIntrinsics, predicted, liveFromReference,
                     depth, liveIntrinsics, level);
    result.reset(initialOffset.first, initialOffset.second);
    alignPatchTranslation(result, candidate, level, liveImage, settings);
    if (result.converged) {
        level.livePosition.first += static_cast<float>(result.offsetX);
        level.livePosition.second += static_cast<float>(result.offsetY);
    }
    const float s = candidate.levelScale;
    level.livePosition = {level.livePosition.first * s, level.livePosition.second * s};
    level.referencePosition = {level.referencePosition.first * s,
                               level.referencePosition.second * s};
    return result;
}

} // namespace slam
} // namespace bv
