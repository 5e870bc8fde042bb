#pragma once

// False-colour depth pictures for the user interface and debug views.

#include <opencv2/core/mat.hpp>

namespace ntk {

// Number of entries of the ramp: black, then near white -> red -> yellow -> green -> cyan -> blue
// -> dark blue.
constexpr int kDepthColorRampSize = 1531;

// Fills `table` (kDepthColorRampSize x 3 bytes, blue, green, red) with the ramp.
void buildDepthColorRamp(unsigned char* table);

// Maps each depth through the ramp: index = trunc((d - min) * 1530 / (max - min)) clamped to
// 0..1530 (NaN and below-range depth give black). Both bounds are taken from the image (all
// pixels) unless both are given. `depth` is a continuous CV_32FC1 image; `out` becomes CV_8UC3.
void colorizeDepthImage(const unsigned char* table, const cv::Mat& depth, cv::Mat& out,
                        const double* minDepth, const double* maxDepth);

// A ramp table built at construction.
class DepthColorRamp
{
public:
    DepthColorRamp();

    const unsigned char* table() const { return m_table; }
    // colorizeDepthImage with this table.
    void colorize(const cv::Mat& depth, cv::Mat& out, const double* minDepth = nullptr,
                  const double* maxDepth = nullptr) const;

private:
    unsigned char m_table[kDepthColorRampSize * 3];
};

} // namespace ntk
