#pragma once

// The equidistant fisheye (Kannala-Brandt) camera model: θd = θ·(1 + k1·θ² + k2·θ⁴ + k3·θ⁶ +
// k4·θ⁸) with θ the angle of the ray to the optical axis; focal lengths and principal point in
// pixels. A 40-byte record, laid out as in the image metadata and the serialised mesh.

#include <cstdint>
#include <limits>

struct FisheyeIntrinsics {
    float fx = std::numeric_limits<float>::quiet_NaN();
    float fy = std::numeric_limits<float>::quiet_NaN();
    float cx = std::numeric_limits<float>::quiet_NaN();
    float cy = std::numeric_limits<float>::quiet_NaN();
    float k1 = std::numeric_limits<float>::quiet_NaN();
    float k2 = std::numeric_limits<float>::quiet_NaN();
    float k3 = std::numeric_limits<float>::quiet_NaN();
    float k4 = std::numeric_limits<float>::quiet_NaN();
    int32_t width = 0;
    int32_t height = 0;

    // Size and focal lengths positive and the eight parameters finite.
    bool isValid() const;
};

static_assert(sizeof(FisheyeIntrinsics) == 40, "FisheyeIntrinsics is a 40-byte record");

// The record rescaled to width × height (single-precision ratios; k1..k4 kept). Mode 1 scales
// focal lengths and principal point; mode 0 does so with a +0.25 principal-point shift only for a
// reduction by 2 or more and otherwise keeps them; other modes keep them. Invalid input gives
// eight NaN and size 0 × 0; the same size gives the record unchanged.
FisheyeIntrinsics scaleFisheyeIntrinsics(const FisheyeIntrinsics& record, int32_t width,
                                         int32_t height, int mode);
