#pragma once

// The separable Gaussian of the CPU SIFT engine: each row of `src` (width x height floats) is
// convolved with `kernel` (2 half + 1 taps, the row's end samples replicated) and written as a
// column of `dst` (height x width): dst[x * height + y] = sum over i of kernel[i + half] ·
// src(clamp(x + i), y), summed in tap order from zero. Running it twice smooths in both directions
// and restores the layout.

#include <vector>

namespace ntk {

// Four columns at a time from a padded copy of each row, sixteen rows per transposed write;
// `scratch` is reused between calls. Equal bit for bit to the reference.
void convolveRowsTransposed(float* dst, const float* src, int width, int height, const float* kernel,
                            int half, std::vector<float>& scratch);
// One tap at a time with clamped reads.
void convolveRowsTransposedReference(float* dst, const float* src, int width, int height,
                                     const float* kernel, int half);

} // namespace ntk
