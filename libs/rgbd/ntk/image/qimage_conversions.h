#pragma once

// Conversions of OpenCV matrices into 32-bit RGB Qt images (alpha always 255), reusing the
// target image when its size already fits. Each returns whether the image was reallocated.

#include <opencv2/core/mat.hpp>

class QImage;

namespace ntk {

// 8-bit, one channel: each byte v becomes the grey pixel (v, v, v).
bool matToQImageGray(QImage& image, const cv::Mat1b& m);
// Single-precision float, one channel, mapped linearly from [lo, hi] to 0..255 (clamped); the
// range is the matrix's own minimum and maximum unless both bounds are given. lo == hi: black.
bool matToQImageFloat(QImage& image, const cv::Mat1f& m, const double* lo = nullptr,
                      const double* hi = nullptr);
// 8-bit, three channels in blue, green, red order.
bool matToQImageBgr(QImage& image, const cv::Mat3b& m);

} // namespace ntk
