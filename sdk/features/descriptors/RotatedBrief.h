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

// Number of points in each 31-pixel pattern table, and the tables (x, y, x, y, …): the learned
// pattern published with ORB, and the alternative table of gravity-aligned extraction. Both hold
// 256 pairs with coordinates in −13 … 12.
constexpr int32_t kOrbPattern31Points = 512;
extern const int32_t kOrbPattern31[kOrbPattern31Points * 2];
extern const int32_t kAlternativePattern31[kOrbPattern31Points * 2];

// Appends the sampling pattern to `pattern` (pass it empty). The pool of 512 candidates is, for
// patch size 31, the learned table (alternative 0) or the alternative table (non-zero); for any
// other patch size 512 points in −(p/2) … p/2 from a fixed-seed generator. Tuple size 2 takes the
// pool in order; any other size fills 4 × descriptorBytes tuples of distinct pool points drawn
// with a second fixed-seed generator. The same arguments always give the same pattern. Throws
// bv::exception naming the argument when the pool holds fewer distinct points than a tuple needs
// (patch sizes below 2), where no such tuple exists.
void makeDescriptorPattern(int32_t alternative, int32_t patchSize, int32_t tupleSize,
                           int32_t descriptorBytes, std::vector<PatternPoint>& pattern);

// How far from the rounded keypoint position a descriptor with this pattern reads, turned any
// way, in pixels along each axis.
int32_t descriptorPatternReach(const std::vector<PatternPoint>& pattern);

// Writes descriptorBytes bytes of the keypoint's descriptor (x, y and angle in degrees of the
// keypoint, in pixels of `image`). Reads the pattern's extent, turned, around the rounded
// position without bounds checks. A tuple size other than 2, 3 or 4 throws bv::exception.
void computeRotatedBriefDescriptor(const KeyPoint& keypoint, const CameraImage& image,
                                   const std::vector<PatternPoint>& pattern, uint8_t* descriptor,
                                   int32_t descriptorBytes, uint32_t tupleSize);

} // namespace bv
