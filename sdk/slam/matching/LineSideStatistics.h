#pragma once

// The photometric signature of the line segments of one image: for each segment the mean and the
// spread of the grey level in two thin strips, one on each side, stored with the segment as its
// SegmentSideProfile. The segment matchers compare these signatures to tell segments apart.
// The front end computes them right after the line detector, on the grey image in the frame's
// camera model.

#include "features/lines/ImageLineSegment.h"
#include "frames/images/CameraImage.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// Images wider than this get strips three samples wide instead of two.
constexpr int32_t kWideStripImageWidth = 660;
constexpr int32_t kNarrowStripWidth = 2;
constexpr int32_t kWideStripWidth = 3;
// Longest segment that is sampled: float steps along the segment stay exact up to here.
constexpr float kMaxSideSampledLength = 16777216.0f;

// Replaces the side profile of every segment of the list with a freshly computed one. For a
// segment with start s, unit direction d and length L, at each step c = 0, 1, ... with c < L and
// each offset i = 1..n (n = 3 for images wider than 660 pixels, else 2) the first (left) side
// samples s + c·d + i·(d.y, −d.x) and the second side s + c·d − i·(d.y, −d.x); a point is kept
// when 0 ≤ x < width − 1 and 0 ≤ y < height − 1, its value the bilinear grey level (pixel
// centres at +0.5, edges held). Per side: the mean of the k samples (NaN for k = 0) three times,
// and the information matrix diag(v, v, v)⁻¹ by cofactors over the determinant, v the sample
// variance (NaN for k < 2), so a constant strip (v = 0) gives an all-NaN matrix. For a segment
// pointing along +x the first side is the one of smaller y.
// The image must hold 8-bit rows of its width (std::invalid_argument otherwise); a segment whose
// length is infinite or above kMaxSideSampledLength throws std::invalid_argument before any
// segment is changed. A NaN length or direction samples nothing.
void computeLineSideStatistics(const CameraImage& image, std::vector<ImageLineSegment>& segments);

// The statistics of one side from its samples: the mean three times and the inverse of the
// diagonal variance matrix, as computeLineSideStatistics stores them.
void summariseSideSamples(const std::vector<float>& samples, float mean[3], float information[9]);

} // namespace slam
} // namespace bv
