#pragma once

// Sub-pixel reads of 8-bit grey camera images for the stereo search and the profile matchers:
// bilinear samples with pixel centres at +0.5, the region in which such a sample reads only
// pixels of the image, and an edge-clamped sample for points along the border.

#include "frames/images/CameraImage.h"

#include <cmath>
#include <cstdint>

namespace bv {
namespace slam {

// True when a bilinear sample at (x, y) reads only pixels of the image:
// 0.5 ≤ x ≤ width − 1 and 0.5 ≤ y ≤ height − 1 (NaN is outside).
inline bool containsSamplePoint(const CameraImage& image, double x, double y)
{
    return x >= 0.5 && y >= 0.5 && x <= double(image.width) - 1.0 && y <= double(image.height) - 1.0;
}

// The grey value at (x, y) with pixel centres at +0.5: with x′ = x − 0.5, y′ = y − 0.5,
// i = trunc(x′), j = trunc(y′), a = x′ − i, b = y′ − j, the blend
// (1−a)(1−b)·I(j,i) + a(1−b)·I(j,i+1) + (1−a)b·I(j+1,i) + ab·I(j+1,i+1), I(row, column) the byte at
// row·stride + column. No bounds test: the caller keeps (x, y) where containsSamplePoint holds.
inline float sampleBilinear(const CameraImage& image, float x, float y)
{
    const float xs = x - 0.5f;
    const float ys = y - 0.5f;
    const int32_t i = static_cast<int32_t>(xs);
    const int32_t j = static_cast<int32_t>(ys);
    const float a = xs - float(i);
    const float b = ys - float(j);
    const uint8_t* row = image.pixels.data() + int64_t(j) * image.stride + i;
    const uint8_t* below = row + image.stride;
    return (1.0f - a) * (1.0f - b) * float(row[0]) + a * (1.0f - b) * float(row[1]) +
           (1.0f - a) * b * float(below[0]) + a * b * float(below[1]);
}

// The same blend for a point anywhere in [0, width − 1) × [0, height − 1), the half pixel along
// the left and top edges included: with i = floor(x′), j = floor(y′) the base pixel (i, j) is
// clamped into the image and a neighbour that falls outside is replaced by the base pixel, so
// the edge rows and columns are held constant instead of extrapolated. (x, y) must be finite.
inline float sampleBilinearClamped(const CameraImage& image, float x, float y)
{
    const float xs = x - 0.5f;
    const float ys = y - 0.5f;
    const float xf = std::floor(xs);
    const float yf = std::floor(ys);
    const float a = xs - xf;
    const float b = ys - yf;
    const int32_t i = static_cast<int32_t>(xf);
    const int32_t j = static_cast<int32_t>(yf);
    const auto clampInto = [](int32_t v, int32_t size) {
        return v < 0 ? 0 : (v >= size ? size - 1 : v);
    };
    const int32_t i0 = clampInto(i, image.width);
    const int32_t j0 = clampInto(j, image.height);
    const int32_t i1 = (i + 1 >= 0 && i + 1 < image.width) ? i + 1 : i0;
    const int32_t j1 = (j + 1 >= 0 && j + 1 < image.height) ? j + 1 : j0;
    const uint8_t* top = image.pixels.data() + int64_t(j0) * image.stride;
    const uint8_t* bottom = image.pixels.data() + int64_t(j1) * image.stride;
    return (1.0f - a) * (1.0f - b) * float(top[i0]) + a * (1.0f - b) * float(top[i1]) +
           (1.0f - a) * b * float(bottom[i0]) + a * b * float(bottom[i1]);
}

} // namespace slam
} // namespace bv
