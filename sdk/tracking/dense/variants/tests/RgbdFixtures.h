#pragma once

// RGB-D frames for the RGB-D dense tracker tests: depth frames and intensity images from the
// textured room (kvtest::RoomFrames) or from depth and grey functions, registered to each other,
// with mid-exposure times as given.

#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace rgbdtest {

struct RgbdInput {
    DepthFrameData depth;
    std::shared_ptr<CameraImage> intensity;
};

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

// Depth in millimetres (NaN none) and an intensity image of the same registered camera at time t.
inline void makeInput(RgbdInput& input, const DepthImage& millimetres, const CameraImage& grey,
                      const KV::Intrinsics& in, double t)
{
    input.depth.reset();
    input.depth.metadata = DepthImageMetadata::forIntrinsics(in, t);
    input.depth.metadata.recordedExposureDuration = 0.0;
    const float sameCamera[7] = {0, 0, 0, 0, 0, 0, 1};
    input.depth.metadata.setReference(0, sameCamera, true);
    input.depth.millimeterImage.assign(millimetres);
    input.depth.millimeterImage.metadata = input.depth.metadata;
    input.intensity = std::make_shared<CameraImage>(grey);
    input.intensity->metadata.intrinsics = in;
    input.intensity->metadata.cameraKind = 0;
    input.intensity->metadata.timestamp = t;
}

inline void makeInput(RgbdInput& input, const KV::Intrinsics& in, double t,
                      const std::function<float(int32_t, int32_t)>& millimetresAt,
                      const std::function<float(float, float)>& greyAt)
{
    DepthImage depth;
    depth.resetTo(in.width, in.height);
    CameraImage grey;
    grey.allocate8bit(in.width, in.height);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x) {
            depth.row(y)[x] = millimetresAt(x, y);
            const float g = greyAt(float(x) + 0.5f, float(y) + 0.5f);
            grey.pixels.data()[y * grey.stride + x] = uint8_t(std::lround(std::fmin(255.f, std::fmax(0.f, g))));
        }
    makeInput(input, depth, grey, in, t);
}

// A smooth texture of grey levels 40 … 210.
inline float texture(float x, float y)
{
    return 125.0f + 45.0f * std::sin(0.21f * x) + 40.0f * std::cos(0.17f * y + 0.3f * std::sin(0.05f * x));
}

// A camera's blur: `passes` 3 × 3 box filters (border pixels kept).
inline void blur(CameraImage& image, int passes)
{
    std::vector<uint8_t> copy;
    for (int p = 0; p < passes; ++p) {
        copy.assign(image.pixels.data(), image.pixels.data() + image.stride * image.height);
        for (int32_t y = 1; y + 1 < image.height; ++y)
            for (int32_t x = 1; x + 1 < image.width; ++x) {
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        sum += copy[size_t((y + dy) * image.stride + x + dx)];
                image.pixels.data()[y * image.stride + x] = uint8_t((sum + 4) / 9);
            }
    }
}

// The room seen from `cameraToWorld` at time t, without depth faults unless asked, its intensity
// blurred as a camera's optics would: the room's surfaces are flat colours with hard checker
// edges, on which a photometric alignment has almost nothing to hold but one-pixel steps.
inline void roomInput(RgbdInput& input, const Pose3f& cameraToWorld, double t, bool faults = false,
                      const KV::Intrinsics& in = kvtest::roomCameraIntrinsics(), int blurPasses = 3)
{
    kvtest::RoomFrameOptions options;
    options.noise = options.quantise = options.edgeHoles = faults;
    kvtest::RoomRgbdFrame frame;
    kvtest::renderRoomFrame(frame, cameraToWorld, options, in);
    blur(frame.intensity, blurPasses);
    makeInput(input, frame.depth, frame.intensity, in, t);
}

// Angle of a rotation in degrees and the length of a translation.
inline double rotationDegrees(const Pose3f& p)
{
    const double c = (double(p.m[0]) + p.m[4] + p.m[8] - 1.0) / 2.0;
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * 180.0 / M_PI;
}

inline double translationLength(const Pose3f& p)
{
    return std::sqrt(double(p.m[9]) * p.m[9] + double(p.m[10]) * p.m[10] + double(p.m[11]) * p.m[11]);
}

} // namespace rgbdtest
