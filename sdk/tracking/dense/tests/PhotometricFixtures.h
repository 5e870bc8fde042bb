/*
 * Produces synthetic depth and 8-bit intensity images by evaluating caller-supplied functions at
 * each pixel. Passing one set of intrinsics to both fill functions gives the two images the same
 * size and camera.
 */
#pragma once

// Small depth and intensity images for the photometric keyframe and residual tests.

#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include <cmath>
#include <functional>
#include <memory>

namespace phototest {

inline KV::Intrinsics pinhole(int32_t width, int32_t height, float f)
{
    KV::Intrinsics in;
    in.width = width;
    in.height = height;
    in.fx = in.fy = f;
    in.cx = 0.5f * float(width);
    in.cy = 0.5f * float(height);
    in.k1 = in.k2 = in.p1 = in.p2 = in.k3 = 0.0f;
    return in;
}

// Values are stored as given, with no clamping, and only the two intrinsics in the metadata are
// set.
inline void fillDepth(DepthImage& depth, const KV::Intrinsics& in,
                      const std::function<float(int32_t, int32_t)>& millimetres)
{
    depth.resetTo(in.width, in.height);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x)
            depth.row(y)[x] = millimetres(x, y);
    depth.metadata.intrinsics = in;
    depth.metadata.recordedIntrinsics = in;
}

inline std::shared_ptr<CameraImage> makeIntensity(const KV::Intrinsics& in,
                                                  const std::function<float(float, float)>& grey,
                                                  double timestamp = 1234.0)
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(in.width, in.height);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x) {
            // Grey is sampled at pixel centres, so pixel (0, 0) reads grey(0.5, 0.5), whereas
            // fillDepth passes whole indices.
            const float g = grey(float(x) + 0.5f, float(y) + 0.5f);
            // Rows are stride bytes apart, which need not equal the width. The clamp keeps the
            // narrowing to uint8_t from wrapping, and fmax turns a NaN into 0.
            image->pixels.data()[y * image->stride + x] =
                uint8_t(std::lround(std::fmin(255.0f, std::fmax(0.0f, g))));
        }
    image->metadata.intrinsics = in;
    image->metadata.timestamp = timestamp;
    image->metadata.cameraKind = 0;
    return image;
}

// A smooth texture of grey levels 40 … 210.
inline float smoothTexture(float x, float y)
{
    // The amplitudes add up to 85 around 125, so makeIntensity's clamp never flattens the pattern.
    return 125.0f + 45.0f * std::sin(0.21f * x) + 40.0f * std::cos(0.17f * y + 0.3f * std::sin(0.05f * x));
}

} // namespace phototest
