#pragma once

// Block-matching parameters of depth from an infrared stereo pair. Disparities are in pixels and
// negative for a positive focal length and baseline.

#include <cstdint>

struct StereoMatchConfig
{
    std::int32_t minDisparity = -1;
    std::int32_t maxDisparity = -1;
    std::int32_t scale = 1;      // applied to the block size and to the depth numerator
    std::int32_t blockSize = -1; // matching window, also the pre-filter size
    std::int32_t width = 1280;   // one infrared half and the full-resolution depth image
    std::int32_t height = 960;

    bool isValid() const;
    // maxDisparity − minDisparity + 1.
    std::int32_t disparityCount() const { return maxDisparity - minDisparity + 1; }
    // The disparity range seen between minimum and maximum depth (millimetres) for focal length
    // fx (pixels) and baseline (millimetres), widened so that the count is a multiple of 16.
    void setDisparityRangeFromDepth(float minimum, float maximum, float fx, float baseline);
};

// depth[i] = k / (−disparity[i]/16) millimetres through the processor's approximate reciprocal
// (relative error at most 1.5·2⁻¹²), NaN where disparity/16 < minDisparity + 0.5 (unmatched).
void disparityRowToDepth(const std::int16_t* disparity, float* depth, std::int32_t count,
                         float k, std::int32_t minDisparity);
