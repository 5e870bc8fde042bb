#pragma once

// Small shared image helpers: 8-bit three-channel conversion for display and image files, and
// power-of-two sizes for textures and volumes.

#include <opencv2/core/mat.hpp>

namespace ntk {

// `input` as an 8-bit three-channel image. An 8-bit three-channel input is shared (no copy); a
// single-channel one becomes 8-bit (values rounded and saturated to 0..255, no scaling) and grey
// BGR; other three-channel depths are converted the same way; four channels drop alpha (BGRA to
// BGR) after that conversion; two channels keep the first one as grey. Returns `output`.
cv::Mat3b& toMat3b(cv::Mat3b& output, const cv::Mat& input);

// The smallest power of two that is at least `x` (1 for x <= 1). Saturates at 2^30.
int nextPowerOfTwo(double x);

} // namespace ntk
