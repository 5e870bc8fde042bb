#pragma once

// Rotated BRIEF descriptors (ORB): intensity comparisons between the points of a fixed sampling
// pattern placed around a keypoint and turned by its angle, with one bit per pair (tuple size 2)
// or two bits naming the brightest point of a triple or quadruple (tuple sizes 3 and 4).

#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <vector>

class CameraImage;

namespace bv {

// One sampling point: offsets in pixels from the keypoint centre, x right, y down.
struct PatternPoint {
    int32_t x;
    int32_t y;
};

// Number of points in the learned 31-pixel pattern, and the pattern itself (x, y, x, y, …).
constexpr int32_t kOrbPattern31Points = 512;
extern const int32_t kOrbPattern31[kOrbPattern31Points * 2];

// Appends the sampling pattern for a patch size and tuple size to `pattern` (pass it empty).
// The pool of candidates is the learned pattern for patch size 31 and otherwise 512 points in
// −(p/2) … p/2 drawn from a fixed-seed generator. Tuple size 2 takes the pool in order; 3 and 4
// draw 4 × descriptorBytes tuples of distinct points from it with a second fixed-seed generator.
// The same arguments always give the same pattern.
void makeDescriptorPattern(int32_t patchSize, int32_t tupleSize, int32_t descriptorBytes,
                           std::vector<PatternPoint>& pattern);

// Writes descriptorBytes bytes of the keypoint's descriptor (x, y and angle in degrees of the
// keypoint, in pixels of `image`). Reads the pattern's extent, turned, around the rounded
// position without bounds checks. A tuple size other than 2, 3 or 4 throws bv::exception.
void computeRotatedBriefDescriptor(const KeyPoint& keypoint, const CameraImage& image,
                                   const std::vector<PatternPoint>& pattern, uint8_t* descriptor,
                                   int32_t descriptorBytes, uint32_t tupleSize);

} // namespace bv
