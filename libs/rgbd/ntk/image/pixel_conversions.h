#pragma once

// Small pixel conversions used around the image files and the debug views.

#include <opencv2/core/mat.hpp>

namespace ntk {

// One-channel float input is shared unchanged; multi-channel float input is shared as one channel
// (columns times channels); anything else is converted element by element to float, channels kept.
cv::Mat toFloatImage(const cv::Mat& image);

// Min-max normalisation into 0..255, 8-bit, same channel count.
cv::Mat normalizeToGray8(const cv::Mat& image);

// 8-bit gray to three-channel BGR.
cv::Mat grayToBgr(const cv::Mat& gray);

// Image of 4-byte pixels to 8-bit three channels holding the value's bytes 0, 1, 2.
cv::Mat packIntImageToRgb(const cv::Mat& image);

// 8-bit three channels to 8-bit four channels: the three bytes, then 255.
cv::Mat unpackRgbToIntImage(const cv::Mat& image);

// Sets each 4-byte pixel of `image` to 0 where `mask` (8-bit, same size) is 0. An empty mask
// changes nothing.
void zeroOutsideMask(cv::Mat& image, const cv::Mat& mask);

} // namespace ntk
