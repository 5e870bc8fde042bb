#pragma once

// FAST corners (segment test on the 16-pixel ring of radius 3: 9 contiguous pixels all brighter
// than centre + t or all darker than centre − t) of an 8-bit image.

#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <vector>

class CameraImage;

namespace bv {

// Replaces the list by the corners of the image's rows and columns 3 … size − 4, row by row from
// the top: x, y the pixel's column and row, size 7, angle −1, octave 0. With non-maximum
// suppression only strict 3 × 3 maxima of the corner score (the largest threshold at which the
// pixel still passes, minus one) remain and the score is the response; without it every corner
// comes with response 0. The threshold is clamped to 0 … 255. An image smaller than 7 × 7 gives
// no corners.
void detectFastCorners(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                       int32_t threshold, bool nonMaxSuppression);

} // namespace bv
