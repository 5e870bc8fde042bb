#pragma once

// Sub-pixel colour sampling of 8-bit three-channel images (vertex colouring, texture mapping).

#include <opencv2/core/mat.hpp>

namespace marv {

// The colour of `image` at row `y`, column `x` (row first), blended bilinearly from the pixel at
// the truncated, clamped position and its right, lower and diagonal neighbours; a neighbour
// outside the image is replaced by that first pixel. Rounded to the nearest byte (ties to even).
cv::Vec3b bilinearColorAt(const cv::Mat3b& image, float y, float x);

} // namespace marv
