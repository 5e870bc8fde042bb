#pragma once

// In-place operations on keypoint lists between detection and description. Each moves whole
// records and leaves the fields of surviving keypoints unchanged.

#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <vector>

class CameraImage;

namespace bv {

// Keeps the keypoints whose mask byte at row trunc(y + 0.5), column trunc(x + 0.5) is non-zero,
// in order. A mask of no pixels (width × height 0) keeps everything; a keypoint whose rounded
// position lies outside the mask (or is NaN) is dropped. Throws bv::exception when the mask's
// buffer does not hold its rows.
void filterKeypointsByMask(std::vector<KeyPoint>& keypoints, const CameraImage& mask);

// Keeps the keypoints with border <= trunc(x) < width − border and the same for y, in order.
// A border of 0 or less keeps everything; an image no wider or higher than 2 × border keeps none.
void filterKeypointsByBorder(std::vector<KeyPoint>& keypoints, int32_t width, int32_t height,
                             int32_t border);

// Keeps the n strongest keypoints by response plus any further ones whose response equals the
// n-th strongest (their order is not kept). n < 0 or a list of at most n keypoints: unchanged.
void retainBestKeypoints(std::vector<KeyPoint>& keypoints, int32_t n);

// Strongest first; keypoints of equal response may come in any order.
void sortKeypointsByResponse(std::vector<KeyPoint>& keypoints);

} // namespace bv
