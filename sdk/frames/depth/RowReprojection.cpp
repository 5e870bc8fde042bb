// Row-by-row rotation of a depth image: the rolling-shutter correction's image work. The row
// rotations themselves come from the trackers' gyroscope data (see the tracking module).

#include "base/utilities/FillValues.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DepthFrameData.h"

#include <algorithm>
#include <cmath>

void DepthImage::reprojectRowsRotationOnly(DepthImage& target, const Pose3f* rowTransforms) const
{
    if (!rowTransforms || target.width <= 0 || target.height <= 0 ||
        target.pixels.size() < uint64_t(target.stride) * uint64_t(target.height))
        return;
    const KV::Intrinsics& in = metadata.recordedIntrinsics;
    if (in.width != width || in.height != height || width <= 0 || height <= 0)
        return;
    const std::shared_ptr<const UndistortionMap> map = UndistortionMapCache::instance().mapFor(in, true);
    const KV::Intrinsics& t = target.metadata.recordedIntrinsics;
    const float targetWidth = float(target.width), targetHeight = float(target.height);
    for (int32_t i = 0; i < height; ++i) {
        const float* R = rowTransforms[i].m;
        const float* d = row(i);
        const float* ray = map->rays.data() + size_t(i) * size_t(width) * 3;
        for (int32_t j = 0; j < width; ++j) {
            const float depth = d[j];
            if (std::isnan(depth))
                continue;
            const float x = ray[3 * j], y = ray[3 * j + 1];
            const float rx = R[0] * x + R[3] * y + R[6];
            const float ry = R[1] * x + R[4] * y + R[7];
            const float rz = R[2] * x + R[5] * y + R[8];
            // A ray turned onto or behind the image plane has no pixel.
            if (!(rz > 0.0f))
                continue;
            const float u = t.fx * rx / rz + t.cx;
            const float v = t.fy * ry / rz + t.cy;
            // Truncation toward zero: (−1, 0) still lands in column or row 0. The range test comes
            // before the conversion, so no out-of-range or non-finite value is converted.
            if (!(u > -1.0f && v > -1.0f && u < targetWidth && v < targetHeight))
                continue;
            target.row(int32_t(v))[int32_t(u)] = rz * depth;
        }
    }
}

bool DepthFrameData::reprojectRows(const std::vector<Pose3f>& rowTransforms, DepthFrameData& target,
                                   float thresholdPixels)
{
    if (&target == this || !prepareMillimeters())
        return false;
    const DepthImage& source = millimeterImage;
    if (rowTransforms.size() != size_t(std::max(source.height, 0)) || rowTransforms.empty())
        return false;
    for (const Pose3f& transform : rowTransforms)
        if (transform.hasNaN())
            return false;
    // How far the last row's transform moves the optical-axis point at 1 m, in pixels.
    const Pose3f& last = rowTransforms.back();
    const KV::Intrinsics& in = source.metadata.recordedIntrinsics;
    const float dx = (last.r(0, 2) + last.m[9]) * in.fx;
    const float dy = (last.r(1, 2) + last.m[10]) * in.fy;
    if (thresholdPixels > std::max(std::fabs(dx), std::fabs(dy)))
        return false;

    target.prepareFromImages(metadata, millimeterImage, shiftImage);
    target.hasStoredShiftImage = false;
    target.hasStoredMillimeterImage = false;
    DepthImage& out = target.millimeterImage;
    bv::fillFloats(out.pixels.data(), out.pixels.data() + out.stride * out.height, bv::kFloatNaNBits);
    source.reprojectRowsRotationOnly(out, rowTransforms.data());
    // The shift-scale image follows the new millimetres through the frame's conversion; depths
    // outside its range become NaN there.
    target.computeShiftImage();
    target.markChanged();
    return true;
}
