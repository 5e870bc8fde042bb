#include "tracking/dense/policies/ViewOverlap.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// Samples per image width.
constexpr int32_t kSamplesAcross = 32;
// Half a pixel: samples sit at pixel centres.
constexpr double kPixelCentre = 0.5;

} // namespace

double viewOverlap(const PolicyIntrinsics& intrinsics, int32_t width, int32_t height,
                   const Pose3f& relative, float depth)
{
    if (width <= 0 || height <= 0 || relative.hasNaN() || intrinsics.fx == 0.0 ||
        intrinsics.fy == 0.0)
        return 0.0;
    const int32_t step = std::max(1, width / kSamplesAcross);
    const bool withDepth = !std::isnan(depth);
    int64_t inside = 0;
    int64_t total = 0;
    for (int32_t row = 0; row < height; row += step) {
        for (int32_t column = 0; column < width; column += step) {
            ++total;
            const double rx = (column + kPixelCentre - intrinsics.cx) / intrinsics.fx;
            const double ry = (row + kPixelCentre - intrinsics.cy) / intrinsics.fy;
            const double scale = withDepth ? depth : 1.0;
            const double p[3] = {rx * scale, ry * scale, scale};
            double q[3];
            for (int r = 0; r < 3; ++r) {
                q[r] = relative.r(r, 0) * p[0] + relative.r(r, 1) * p[1] + relative.r(r, 2) * p[2];
                if (withDepth)
                    q[r] += relative.m[9 + r];
            }
            if (q[2] <= 0.0)
                continue;
            const double u = intrinsics.fx * q[0] / q[2] + intrinsics.cx;
            const double v = intrinsics.fy * q[1] / q[2] + intrinsics.cy;
            if (u >= 0.0 && u < width && v >= 0.0 && v < height)
                ++inside;
        }
    }
    return static_cast<double>(inside) / static_cast<double>(total);
}

} // namespace bv
