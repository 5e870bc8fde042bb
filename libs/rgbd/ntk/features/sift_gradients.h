#pragma once

// Image gradients of the CPU SIFT engine eight pixels at a time: magnitude sqrt(gx² + gy²) and
// angle atan2(gy, gx) + 2 pi wrapped to [0, 2 pi), of the central differences gx, gy. The angle
// is the platform's single-precision atan2, argument reduction and polynomial evaluated in the
// same order lane by lane; the wide form is only used where a check against the library at
// start-up finds the two equal, so the values never depend on which form ran.

#include <cstddef>

namespace ntk {

// Whether siftAtan2Eight and siftGradientsEight may be called (AVX, and the check passed).
bool siftWideGradientsAvailable();

// out[i] = atan2(y[i], x[i]) for eight lanes, to the bit. Needs siftWideGradientsAvailable().
void siftAtan2Eight(const float* y, const float* x, float* out);

// The gradients of the eight interior pixels i..i+7 of a level `width` samples wide, written as
// (magnitude, angle) pairs from values[2 i]. Needs siftWideGradientsAvailable().
void siftGradientsEight(const float* level, size_t i, size_t width, float* values);

} // namespace ntk
