#pragma once

// Small pixel conversions used around the image files and the debug views.

#include <opencv2/core/mat.hpp>

namespace ntk {

// One-channel float input is shared unchanged; multi-channel float input is shared as one channel
// (columns times channels); anything else is converted element by element to float, channels kept.
cv::Mat toFloatImage(const cv::Mat& image);

// Image of 4-byte pixels to 8-bit three channels holding the value's bytes 0, 1, 2.
cv::Mat packIntImageToRgb(const cv::Mat& image);

} // namespace ntk
