#pragma once

// Image gradients and Gaussian weights of the CPU SIFT engine eight at a time: magnitude
// sqrt(gx² + gy²) and angle atan2(gy, gx) + 2 pi wrapped to [0, 2 pi) of the central differences
// gx, gy, and exp of single floats. Angles and weights are the platform library's single-precision
// atan2 and exp, their argument reductions and polynomials evaluated in the same order lane by
// lane; a wide form is only used where a check against the library at start-up finds the two
// equal, so the values never depend on which form ran.

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ntk {

// Whether siftAtan2Eight and siftGradientsEight may be called (AVX, and the check passed).
bool siftWideGradientsAvailable();

// out[i] = atan2(y[i], x[i]) for eight lanes, to the bit. Needs siftWideGradientsAvailable().
void siftAtan2Eight(const float* y, const float* x, float* out);

// The gradients of the eight interior pixels i..i+7 of a level `width` samples wide, written as
// (magnitude, angle) pairs from values[2 i]. Needs siftWideGradientsAvailable().
void siftGradientsEight(const float* level, size_t i, size_t width, float* values);

// Whether siftExpEight may be called (AVX2 with fused multiply-add, the library's exp taking the
// same path, and the check passed).
bool siftWideExpAvailable();

// out[i] = exp(in[i]) for eight lanes, to the bit. Needs siftWideExpAvailable().
void siftExpEight(const float* in, float* out);

#if defined(__x86_64__) || defined(__i386__)
// The lanes of `ifSet` where `mask` (a comparison's result: every bit of a lane set or clear) is
// set, the lanes of `ifClear` elsewhere: what blendv gives for such masks, in bitwise operations
// (the compiler turns a blendv it can see through into lane-by-lane code in these functions).
inline __attribute__((target("avx"))) __m256 siftSelect(__m256 ifClear, __m256 ifSet, __m256 mask)
{
    return _mm256_or_ps(_mm256_and_ps(mask, ifSet), _mm256_andnot_ps(mask, ifClear));
}
#endif

} // namespace ntk
