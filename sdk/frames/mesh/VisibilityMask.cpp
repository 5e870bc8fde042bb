#include "frames/mesh/VisibilityMask.h"

#include "frames/images/DepthImage.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace bv {

namespace {

constexpr uint8_t kHidden = 255;
constexpr int32_t kNoOwner = -1;
constexpr float kMetresPerMillimetre = 0.001f;
// Owners pack the row above bit 16 and the column below it.
constexpr int32_t kMaxMaskSide = 0xFFFF;

bool needsFullDistortion(const KV::Intrinsics& in)
{
    // NaN compares unequal to 0, so a NaN coefficient also takes the full model.
    return in.k3 != 0.0f || in.p1 != 0.0f || in.p2 != 0.0f;
}

} // namespace

bool rasterizeMaskImage(VisibilityMaskWork& work, const DepthImage& depth,
                        const KV::Intrinsics& sourceIntrinsics, const Pose3f& targetFromSource,
                        const KV::Intrinsics& targetIntrinsics, int32_t downscale)
{
    const int32_t width = std::max(depth.width, 0);
    const int32_t height = std::max(depth.height, 0);
    work.mask.allocate8bit(width, height);
    for (int32_t r = 0; r < height; ++r)
        std::memset(work.mask.pixels.data() + r * work.mask.stride, 0, size_t(width));
    if (downscale < 1 || width > kMaxMaskSide || height > kMaxMaskSide ||
        !depth.pixels.data() || depth.stride < int64_t(width) * 4 ||
        (height > 0 && depth.pixels.size() < uint64_t(depth.stride) * uint64_t(height - 1) +
                                                 uint64_t(width) * 4))
        return false;

    const int32_t gridWidth = std::max(targetIntrinsics.width, 0) / downscale;
    const int32_t gridHeight = std::max(targetIntrinsics.height, 0) / downscale;
    work.owners.resize(gridWidth, gridHeight);
    work.depths.resize(gridWidth, gridHeight);
    std::fill(work.owners.values.begin(), work.owners.values.end(), kNoOwner);
    std::fill(work.depths.values.begin(), work.depths.values.end(),
              std::numeric_limits<float>::quiet_NaN());

    KV::Intrinsics target = targetIntrinsics;
    const float s = targetIntrinsics.width > 0 ? float(gridWidth) / float(targetIntrinsics.width) : 0.0f;
    target.fx *= s;
    target.fy *= s;
    target.cx *= s;
    target.cy *= s;
    const bool fullDistortion = needsFullDistortion(target);

    // The undistorted pixel centres depend on the depth camera only: computed once per camera.
    const KV::Intrinsics& source = sourceIntrinsics;
    if (work.undistortedCentres.width != width || work.undistortedCentres.height != height ||
        std::memcmp(&work.undistortedFor, &source, sizeof source) != 0) {
        work.undistortedCentres.resize(width, height);
        for (int32_t r = 0; r < height; ++r)
            for (int32_t i = 0; i < width; ++i) {
                float x = float(i) + 0.5f;
                float y = float(r) + 0.5f;
                KV::Intrinsics::undistortPixel(x, y, source);
                work.undistortedCentres.at(i, r) = {x, y};
            }
        work.undistortedFor = source;
    }

    uint8_t* mask = work.mask.pixels.data();
    const int64_t maskStride = work.mask.stride;
    for (int32_t r = 0; r < height; ++r) {
        const float* row = depth.row(r);
        uint8_t* maskRow = mask + r * maskStride;
        for (int32_t i = 0; i < width; ++i) {
            const float z = row[i] * kMetresPerMillimetre;
            // No measurement: NaN, and 0 or below (a depth camera reports 0 for no return).
            if (!(z > 0.0f))
                continue;
            const MaskPoint centre = work.undistortedCentres.at(i, r);
            const float x = centre.x, y = centre.y;
            const BVVector3<float> p = {(x - source.cx) * z / source.fx,
                                        (y - source.cy) * z / source.fy, z};
            const BVVector3<float> q = targetFromSource * p;
            // Behind (or on) the target camera's image plane: it cannot see the point.
            if (!(q.z > 0.0f)) {
                maskRow[i] = kHidden;
                continue;
            }
            float u, v;
            if (fullDistortion) {
                u = q.x / q.z * target.fx + target.cx;
                v = q.y / q.z * target.fy + target.cy;
                KV::Intrinsics::distortPixel(u, v, target);
            } else {
                const float xn = q.x / q.z, yn = q.y / q.z;
                const float rho2 = xn * xn + yn * yn;
                const float f = 1.0f + target.k1 * rho2 + target.k2 * rho2 * rho2;
                u = f * xn * target.fx + target.cx;
                v = f * yn * target.fy + target.cy;
            }
            // The pixel holding (u, v). Checked as floats first, so that NaN, infinities and huge
            // values never reach the integer conversion, and so that a point left of or above
            // the grid (−1 < u < 0) is outside rather than truncated into column or row 0.
            if (!(u >= 0.0f && u < float(gridWidth) && v >= 0.0f && v < float(gridHeight))) {
                maskRow[i] = kHidden;
                continue;
            }
            const int32_t column = int32_t(u);
            const int32_t targetRow = int32_t(v);
            float& stored = work.depths.at(column, targetRow);
            if (std::isnan(stored) || stored > q.z) {
                int32_t& owner = work.owners.at(column, targetRow);
                if (owner != kNoOwner)
                    mask[(owner >> 16) * maskStride + (owner & 0xFFFF)] = kHidden;
                owner = (r << 16) | i;
                stored = q.z;
            } else {
                maskRow[i] = kHidden;
            }
        }
    }
    return true;
}

} // namespace bv
