/*
 * Converts a depth range into the block matcher's disparity range, and a row of fixed-point
 * disparities back into depth. Both follow disparity = −fx·baseline/depth, so near points have the
 * most negative disparities. The row conversion works on four values at a time with SSE and
 * finishes the rest singly.
 */
#include "calibration/stereo/StereoMatchConfig.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The block matcher wants a disparity count that is a multiple of this.
constexpr float kDisparityGranularity = 16.0f;
// Disparities carry four fractional bits.
constexpr float kDisparityUnit = 1.0f / 16.0f;

} // namespace

bool StereoMatchConfig::isValid() const
{
    return minDisparity < maxDisparity && scale > 0 && blockSize > 0 && width > 0 && height > 0;
}

void StereoMatchConfig::setDisparityRangeFromDepth(float minimum, float maximum, float fx,
                                                   float baseline)
{
    const float c = fx * baseline;
    const std::int32_t a = std::int32_t(-c / maximum);
    const std::int32_t b = std::int32_t(-c / minimum);
    minDisparity = std::min(a, b);
    const std::int32_t m = std::max(a, b);
    const float g = float(m - minDisparity + 1);
    // Raises the upper end until the count is a multiple of 16. With c = 30000 and depths 60 to
    // 140 the ends are −500 and −214, so g = 287, rounded up to 288, and the maximum becomes −213.
    maxDisparity = std::int32_t(std::ceil(g / kDisparityGranularity) * kDisparityGranularity - g +
                                float(m));
}

void disparityRowToDepth(const std::int16_t* disparity, float* depth, std::int32_t count, float k,
                         std::int32_t minDisparity)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The matcher's rejected value, minDisparity − 1, falls below this, and so does minDisparity
    // itself.
    const float threshold = float(minDisparity) + 0.5f;
    std::int32_t x = 0;
    const __m128 unit = _mm_set1_ps(-kDisparityUnit);
    const __m128 kk = _mm_set1_ps(k);
    const __m128 limit = _mm_set1_ps(-threshold);
    const __m128 nans = _mm_set1_ps(nan);
    for (; x + 4 <= count; x += 4) {
        const __m128 negD = _mm_mul_ps(_mm_setr_ps(disparity[x], disparity[x + 1],
                                                   disparity[x + 2], disparity[x + 3]),
                                       unit);
        const __m128 value = _mm_mul_ps(kk, _mm_rcp_ps(negD));
        // Unmatched where d < threshold, that is −d > −threshold.
        const __m128 unmatched = _mm_cmpgt_ps(negD, limit);
        _mm_storeu_ps(depth + x,
                      _mm_or_ps(_mm_and_ps(unmatched, nans), _mm_andnot_ps(unmatched, value)));
    }
    // The remainder uses the same approximate reciprocal, not a division, to agree with the vector
    // loop.
    for (; x < count; ++x) {
        const float d = float(disparity[x]) * kDisparityUnit;
        depth[x] = d < threshold ? nan : k * _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(-d)));
    }
}
