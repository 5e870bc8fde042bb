#pragma once

// The two 5-tap blurs of the pyramid levels on 8-bit grey rows, in 16-bit integer lanes. With
// integer taps every sum is exact: 1 4 6 4 1 gives at most 255 · 256, 1 2 3 2 1 at most 255 · 81.
// The results are those the pyramid's blur has always given:
// - binomial (/ 256): columns below the last multiple of four round halves to even, the last
//   width % 4 columns round halves up;
// - triangle (/ 81): the nearest integer (a sum of ninths of ninths never lies halfway).
// Edges are mirrored without repeating the edge pixel (…dcb|abcd|cba…).

#include <cstdint>

namespace bv {

// Blurs width × height pixels from source into destination, whose rows are the given strides
// apart in bytes; the two must not overlap. Nothing happens when either size is below 1. With
// allowWide false the 8-lane code runs even where the CPU has 16-lane integer vectors (a test
// compares the two).
void smoothPyramidRows(bool triangleKernel, const uint8_t* source, int64_t sourceStride,
                       int32_t width, int32_t height, uint8_t* destination,
                       int64_t destinationStride, bool allowWide = true);

} // namespace bv
