/*
 * Scores keypoints by the Harris measure and gives them a direction from the brightness
 * distribution around them. Both work on raw pixel pointers stepped by the image stride, starting
 * from a position rounded by the same helper. The angle path sums two moments over a disc, in a
 * vector or a scalar loop with equal integer results, and passes them to the polynomial
 * arctangent. Scoring and orienting write different fields and do not depend on each other, so
 * they may run in either order.
 */
#include "features/keypoints/KeypointResponse.h"

#include "base/threads/ThreadPool.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bv {

namespace {

// std::lrint follows the current rounding mode; under the default one 2.5 gives 2 and 3.5 gives 4.
inline int32_t roundToNearestEven(float v) { return int32_t(std::lrint(v)); }

// Coefficients of the odd polynomial of fastAtan2Degrees, c·(P1 − c²·(P3 − c²·(P5 − c²·P7))),
// in degrees; c = smaller / larger component.
constexpr float kAtanP1 = 57.283627f;
constexpr float kAtanP3 = 18.667446f;
constexpr float kAtanP5 = 8.9140005f;
constexpr float kAtanP7 = 2.5397246f;
// Keeps the division finite for the zero vector (2^-52).
constexpr float kAtanEpsilon = 2.220446e-16f;

// Expects c in [0, 1]. At c = 1 the nested terms give 57.2836 − (18.6674 − (8.9140 − 2.5397)) ≈
// 44.990, close to the exact 45 degrees.
float atanPolynomial(float c)
{
    const float c2 = c * c;
    return c * (kAtanP1 - c2 * (kAtanP3 - c2 * (kAtanP5 - c2 * kAtanP7)));
}

#if defined(__SSE2__)
// The moments of a disc of radius kCentroidHalfPatch whose rows span at most that radius, sixteen
// columns at a time: each row is read as columns −15 … 0 and 0 … 15 (the second without column
// 0), the columns beyond the row's span masked to zero. Every read lies in the square the scalar
// loop reads rows and columns of, and integer sums in any order are the scalar loop's sums.
void centroidMomentsSse2(const uint8_t* centre, int64_t step, const int32_t* disc, int32_t& m01,
                         int32_t& m10)
{
    constexpr int32_t half = kCentroidHalfPatch;
    static_assert(half == 15, "two sixteen-column halves span the disc");
    const __m128i zero = _mm_setzero_si128();
    // Columns of the left half (u = lane − 15) and of the right half (u = lane).
    const __m128i left = _mm_setr_epi8(-15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3,
                                       -2, -1, 0);
    const __m128i right = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i leftLow = _mm_setr_epi16(-15, -14, -13, -12, -11, -10, -9, -8);
    const __m128i leftHigh = _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0);
    const __m128i rightLow = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i rightHigh = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    __m128i moment10 = zero, moment01 = zero;
    for (int32_t v = 0; v <= half; ++v) {
        // The centre row spans the whole diameter, as in the scalar loop.
        const __m128i d = _mm_set1_epi8(char(v == 0 ? half : disc[v]));
        // SSE2 compares signed bytes with "greater than" only, so −d ≤ u is written as u > −d − 1.
        // With d = 3 the left half keeps columns −3 to 0 and the right half 1 to 3; column 0 is
        // left out on the right so that it is not counted twice.
        const __m128i minusD = _mm_sub_epi8(zero, d);
        // Left: −d ≤ u; right: 0 < u ≤ d.
        const __m128i keepLeft = _mm_cmpgt_epi8(left, _mm_sub_epi8(minusD, _mm_set1_epi8(1)));
        const __m128i keepRight =
            _mm_andnot_si128(_mm_cmpgt_epi8(right, d), _mm_cmpgt_epi8(right, zero));
        const uint8_t* below = centre + v * step;
        const __m128i bl = _mm_and_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(below - half)), keepLeft);
        const __m128i br =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(below)), keepRight);
        // For v = 0 the row above would be the centre row again, so it stays zero and the row
        // counts once.
        __m128i al = zero, ar = zero;
        if (v > 0) {
            const uint8_t* above = centre - v * step;
            al = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(above - half)),
                               keepLeft);
            ar = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(above)),
                               keepRight);
        }
        // Bytes are widened to 16 bits because the sum of two pixels reaches 510 and their
        // difference may be negative.
        const __m128i bl0 = _mm_unpacklo_epi8(bl, zero), bl1 = _mm_unpackhi_epi8(bl, zero);
        const __m128i br0 = _mm_unpacklo_epi8(br, zero), br1 = _mm_unpackhi_epi8(br, zero);
        const __m128i al0 = _mm_unpacklo_epi8(al, zero), al1 = _mm_unpackhi_epi8(al, zero);
        const __m128i ar0 = _mm_unpacklo_epi8(ar, zero), ar1 = _mm_unpackhi_epi8(ar, zero);
        // m10 += u·(below + above); on row 0 "above" is zero and below is the centre row.
        moment10 = _mm_add_epi32(moment10, _mm_madd_epi16(_mm_add_epi16(bl0, al0), leftLow));
        moment10 = _mm_add_epi32(moment10, _mm_madd_epi16(_mm_add_epi16(bl1, al1), leftHigh));
        moment10 = _mm_add_epi32(moment10, _mm_madd_epi16(_mm_add_epi16(br0, ar0), rightLow));
        moment10 = _mm_add_epi32(moment10, _mm_madd_epi16(_mm_add_epi16(br1, ar1), rightHigh));
        if (v > 0) {
            // m01 += v·Σ(below − above).
            const __m128i difference =
                _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(bl0, al0), _mm_sub_epi16(bl1, al1)),
                              _mm_add_epi16(_mm_sub_epi16(br0, ar0), _mm_sub_epi16(br1, ar1)));
            moment01 = _mm_add_epi32(
                moment01, _mm_madd_epi16(difference, _mm_set1_epi16(int16_t(v))));
        }
    }
    // Folds four 32-bit lanes into one: lanes 1, 2, 3, 4 become 4 and 6 in the low half after the
    // first step, then 10 in the lowest lane.
    const auto total = [](__m128i s) {
        s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
        s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
        return int32_t(_mm_cvtsi128_si32(s));
    };
    m01 = total(moment01);
    m10 = total(moment10);
}
#endif

// The one centroid loop: a disc of radius `half` whose row v spans −disc[v] … disc[v].
float centroidAngle(const CameraImage& image, float x, float y, int32_t half,
                    const int32_t* disc)
{
    const int64_t step = image.stride;
    const uint8_t* centre =
        image.pixels.data() + int64_t(roundToNearestEven(y)) * step + roundToNearestEven(x);
    int32_t m01 = 0, m10 = 0;
#if defined(__SSE2__)
    // The vector loop handles radius 15 only, and its byte masks need row half-widths of 0 to 15.
    // The built-in table is recognised by its address, which saves scanning it per keypoint; entry
    // 0 is not checked because both loops take the centre row at full width.
    if (half == kCentroidHalfPatch &&
        (disc == kCentroidDisc || std::all_of(disc + 1, disc + half + 1, [](int32_t d) {
             return d >= 0 && d <= kCentroidHalfPatch;
         }))) {
        centroidMomentsSse2(centre, step, disc, m01, m10);
        return fastAtan2Degrees(float(m01), float(m10));
    }
#endif
    for (int32_t u = -half; u <= half; ++u)
        m10 += u * centre[u];
    // Rows v above and below share the column weight u, so m10 takes their sum and m01 their
    // difference. With v = 2, u = 1, below 200 and above 50, that pixel pair adds 250 to m10 and 2
    // × 150 = 300 to m01.
    for (int32_t v = 1; v <= half; ++v) {
        int32_t vsum = 0;
        const int32_t d = disc[v];
        const uint8_t* below = centre + v * step;
        const uint8_t* above = centre - v * step;
        for (int32_t u = -d; u <= d; ++u) {
            const int32_t b = below[u];
            const int32_t a = above[u];
            vsum += b - a;
            m10 += u * (b + a);
        }
        m01 += v * vsum;
    }
    return fastAtan2Degrees(float(m01), float(m10));
}

} // namespace

void computeHarrisResponses(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                            int32_t blockSize, float k)
{
    if (blockSize <= 0 || keypoints.empty())
        return;
    // The Sobel weights 1 + 2 + 1 let a gradient reach 4 × 255, which this factor scales out along
    // with the block side; blockSize 7 gives 1/7140. The fourth power matches a response made of
    // products of four gradients.
    const float scale = 1.0f / (4.0f * float(blockSize) * 255.0f);
    const float scale4 = ((scale * scale) * scale) * scale;
    const int32_t r = blockSize / 2;
    const int64_t step = image.stride;
    // The stride is the same for the whole image, so the block's pixel offsets are worked out once
    // and reused for every keypoint.
    std::vector<int64_t> offsets(size_t(blockSize) * size_t(blockSize));
    for (int32_t i = 0; i < blockSize; ++i)
        for (int32_t j = 0; j < blockSize; ++j)
            offsets[size_t(i) * size_t(blockSize) + size_t(j)] = int64_t(i) * step + j;

    const uint8_t* base = image.pixels.data();
    for (KeyPoint& kp : keypoints) {
        // Rounding follows the subtraction, and the order matters on ties: x = 10.5 with r = 3
        // gives 7.5 and starts at column 8, while rounding first would give 10 − 3 = 7.
        const int32_t x0 = roundToNearestEven(kp.x - float(r));
        const int32_t y0 = roundToNearestEven(kp.y - float(r));
        const uint8_t* origin = base + int64_t(y0) * step + x0;
        // A squared gradient is at most 1020² = 1040400, so these 32-bit sums hold at full
        // contrast for blocks up to 45 pixels a side.
        int32_t a = 0, b = 0, c = 0;
        for (const int64_t offset : offsets) {
            const uint8_t* p = origin + offset;
            const int32_t ix = (p[1] - p[-1]) * 2 + (p[-step + 1] - p[-step - 1]) +
                               (p[step + 1] - p[step - 1]);
            const int32_t iy = (p[step] - p[-step]) * 2 + (p[step - 1] - p[-step - 1]) +
                               (p[step + 1] - p[-step + 1]);
            a += ix * ix;
            b += iy * iy;
            c += ix * iy;
        }
        const float fa = float(a), fb = float(b), fc = float(c);
        // With positive k, a straight vertical edge has b = c = 0 and scores −k·a², below zero,
        // while a flat block scores 0. Strong gradients in both directions make the first product
        // dominate.
        kp.response = (fa * fb - fc * fc - k * (fa + fb) * (fa + fb)) * scale4;
    }
}

float fastAtan2Degrees(float y, float x)
{
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    // Dividing the smaller component by the larger keeps the ratio within the polynomial's range;
    // steeper vectors are measured from the 90 degree axis instead.
    float a = ax >= ay ? atanPolynomial(ay / (ax + kAtanEpsilon))
                       : 90.0f - atanPolynomial(ax / (ay + kAtanEpsilon));
    // The x mirror must come before the y mirror. For (−1, −1) the angle goes from 44.99 to 135.01
    // and then to 224.99.
    if (x < 0)
        a = 180.0f - a;
    if (y < 0)
        a = 360.0f - a;
    return a;
}

const int32_t kCentroidDisc[kCentroidHalfPatch + 1] = {15, 15, 15, 15, 14, 14, 14, 13,
                                                       13, 12, 11, 10, 9,  8,  6,  3};

std::vector<int32_t> makeCircleTable(int32_t halfPatchSize)
{
    if (halfPatchSize < 0)
        return {};
    // The extra last entry lets the run search below look one past the current row without leaving
    // the table.
    std::vector<int32_t> umax(size_t(halfPatchSize) + 2, 0);
    const double half = double(halfPatchSize);
    const int32_t vmax = int32_t(std::floor(half * std::sqrt(2.0) / 2 + 1));
    const int32_t vmin = int32_t(std::ceil(half * std::sqrt(2.0) / 2));
    const double half2 = half * half;
    // Rows up to about 45 degrees come straight from the circle equation. For radius 0 the loop
    // still reaches v = 1, where the clamp avoids the root of a negative number.
    for (int32_t v = 0; v <= vmax && v <= halfPatchSize + 1; ++v)
        umax[size_t(v)] = int32_t(std::lrint(std::sqrt(std::max(0.0, half2 - double(v) * v))));
    // Make the disc symmetric under exchanging rows and columns.
    for (int32_t v = halfPatchSize, v0 = 0; v >= vmin; --v) {
        // Each remaining row takes the last index of a run of equal widths. For radius 15, rows 0
        // to 3 all hold 15, so row 15 gets 3; rows 4 to 6 hold 14, so row 14 gets 6.
        while (size_t(v0) + 2 < umax.size() && umax[size_t(v0)] == umax[size_t(v0) + 1])
            ++v0;
        umax[size_t(v)] = v0;
        ++v0;
    }
    return umax;
}

float intensityCentroidAngle(const CameraImage& image, float x, float y)
{
    return centroidAngle(image, x, y, kCentroidHalfPatch, kCentroidDisc);
}

float intensityCentroidAngle(const CameraImage& image, float x, float y, int32_t halfPatchSize,
                             const std::vector<int32_t>& circle)
{
    // The returned 0 is also a valid direction, so a caller cannot tell a rejected table from a
    // centroid along +x.
    if (halfPatchSize < 0 || circle.size() < size_t(halfPatchSize) + 1)
        return 0.0f; // no disc of that radius: the caller's table does not describe one
    return centroidAngle(image, x, y, halfPatchSize, circle.data());
}

void computeKeypointAngles(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                           int32_t halfPatchSize, int32_t /*unused*/, ThreadPool* pool)
{
    if (halfPatchSize != kCentroidHalfPatch || keypoints.empty())
        return;
    KeyPoint* list = keypoints.data();
    const auto orient = [&image, list](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            list[i].angle = intensityCentroidAngle(image, list[i].x, list[i].y);
    };
    // The pool is given 32-bit bounds, so a longer list is processed on the calling thread.
    if (!pool || keypoints.size() > size_t(INT32_MAX)) {
        orient(0, int64_t(keypoints.size()));
        return;
    }
    // Capturing orient by reference relies on enqueue returning only once the shares are done.
    // Workers write only the angles in their own range, so they need no lock, but the list must
    // not be resized meanwhile.
    pool->enqueue(0, int32_t(keypoints.size()),
                  [&orient](int64_t, int64_t begin, int64_t end) { orient(begin, end); });
}

} // namespace bv
