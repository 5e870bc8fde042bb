/*
 * Builds the point patterns of rotated binary descriptors and computes a descriptor by comparing
 * image samples around a keypoint. A pattern starts from a pool of points, taken from a table or
 * drawn from a seeded generator; pairs use the pool directly, larger tuples are drawn from it. For
 * each keypoint the pattern is turned by the keypoint's angle, rounded to pixels and sampled, and
 * every tuple then yields one bit (pairs) or a two-bit index of its brightest sample. Pattern and
 * descriptor calls must agree on tuple size and byte count, since the points are consumed in order
 * without any tuple markers.
 */
#include "features/descriptors/RotatedBrief.h"

#include "base/Exception.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <set>
#include <string>
#include <utility>

namespace bv {

namespace {

// Patterns depend on these seeds and on the order of the draws; changing either makes new
// descriptors incomparable with ones already stored.
constexpr uint32_t kPoolSeed = 882399033u;
constexpr uint32_t kTupleSeed = 305419896u;
constexpr int32_t kPoolPoints = kOrbPattern31Points;
constexpr int32_t kTablePatchSize = 31;
constexpr float kRadiansPerDegree = 0.017453292f;
// Most samples of one descriptor read ahead of the comparisons (64 bytes of pairs or quadruples).
constexpr size_t kMaxBufferedSamples = 1024;
// The eight-point sampling loads two points straight into one 16-byte register, which needs this
// layout.
static_assert(sizeof(PatternPoint) == 2 * sizeof(int32_t), "pattern points are packed (x, y) pairs");
// Widest row step whose offsets the eight-point sampling forms in 16-bit lanes.
constexpr int64_t kMaxPairedStep = 32767;

// The 32-bit linear congruential generator of the sampling patterns; draws lie in 0 … 0x7FFF.
struct PatternGenerator {
    uint32_t state;
    int32_t draw()
    {
        // The state wraps modulo 2^32. Dropping its top bit keeps each draw non-negative, so the
        // remainders taken from it are never negative.
        state = state * 214013u + 2531011u;
        return int32_t((state >> 16) & 0x7FFFu);
    }
};

std::vector<PatternPoint> patternPool(int32_t alternative, int32_t patchSize)
{
    std::vector<PatternPoint> pool(kPoolPoints);
    if (patchSize == kTablePatchSize) {
        const int32_t* table = alternative != 0 ? kAlternativePattern31 : kOrbPattern31;
        for (int32_t i = 0; i < kPoolPoints; ++i)
            pool[size_t(i)] = {table[2 * i], table[2 * i + 1]};
        return pool;
    }
    // Both ends are included: patch size 20 gives lo = -10 and hi = 11, so coordinates run from
    // -10 to 10, and patch size 21 gives the same range.
    const int32_t lo = -(patchSize / 2);
    const int32_t hi = patchSize / 2 + 1;
    PatternGenerator generator{kPoolSeed};
    for (PatternPoint& p : pool) {
        // x is drawn before y; swapping the two statements would change every generated pattern.
        p.x = lo + generator.draw() % (hi - lo);
        p.y = lo + generator.draw() % (hi - lo);
    }
    return pool;
}

// Nearest integer, ties to even (the default rounding mode), without a library call.
inline int64_t roundToNearestEven(float v) { return _mm_cvtss_si32(_mm_set_ss(v)); }

} // namespace

void makeDescriptorPattern(int32_t alternative, int32_t patchSize, int32_t tupleSize,
                           int32_t descriptorBytes, std::vector<PatternPoint>& pattern)
{
    const std::vector<PatternPoint> pool = patternPool(alternative, patchSize);
    // Pairs take the pool as it stands, neighbouring points forming a pair, and descriptorBytes
    // plays no part.
    if (tupleSize == 2) {
        pattern.insert(pattern.end(), pool.begin(), pool.end());
        return;
    }
    if (tupleSize <= 0 || descriptorBytes <= 0)
        return;
    // Drawing a tuple of distinct points never ends when the pool has fewer distinct points.
    std::set<std::pair<int32_t, int32_t>> distinct;
    for (const PatternPoint& p : pool)
        distinct.insert({p.x, p.y});
    // Patch size 1, for example, leaves only the point (0, 0), so a triple could never be filled.
    if (distinct.size() < size_t(tupleSize))
        throwNamedException("makeDescriptorPattern",
                            "patch size " + std::to_string(patchSize) + " has too few points for tuples of " +
                                std::to_string(tupleSize));
    // Each tuple gives two bits, hence four tuples a byte: 32 bytes of triples need 4 · 32 · 3 =
    // 384 points.
    pattern.resize(size_t(4) * size_t(descriptorBytes) * size_t(tupleSize));
    PatternGenerator generator{kTupleSeed};
    for (size_t tuple = 0; tuple < size_t(4) * size_t(descriptorBytes); ++tuple) {
        PatternPoint* slots = &pattern[tuple * size_t(tupleSize)];
        for (int32_t k = 0; k < tupleSize; ++k) {
            for (;;) {
                const PatternPoint candidate = pool[size_t(generator.draw() % kPoolPoints)];
                // Coordinates are compared rather than pool indices, because a drawn pool can hold
                // the same point twice. A rejected candidate still uses up a draw.
                bool repeated = false;
                for (int32_t j = 0; j < k; ++j)
                    repeated = repeated || (slots[j].x == candidate.x && slots[j].y == candidate.y);
                if (!repeated) {
                    slots[k] = candidate;
                    break;
                }
            }
        }
    }
}

// The farthest a sample can lie from the centre pixel along either axis. The point (2, 2) has
// radius 2.83 and gives 3: turned by 45° it lands on (0, 2.83), which rounds to (0, 3). An empty
// pattern gives 0.
int32_t descriptorPatternReach(const std::vector<PatternPoint>& pattern)
{
    float radius = 0;
    for (const PatternPoint& p : pattern)
        radius = std::max(radius, std::hypot(float(p.x), float(p.y)));
    // A turned point lies within the radius; rounding keeps it within the radius rounded.
    return int32_t(std::floor(radius + 0.5f));
}

// The keypoint's rounded position must lie at least descriptorPatternReach pixels inside the image
// on every side, as samples are read relative to it without a bounds test. descriptor must have
// room for descriptorBytes bytes.
void computeRotatedBriefDescriptor(const KeyPoint& keypoint, const CameraImage& image,
                                   const std::vector<PatternPoint>& pattern, uint8_t* descriptor,
                                   int32_t descriptorBytes, uint32_t tupleSize)
{
    if (tupleSize < 2 || tupleSize > 4)
        throwBareException();
    const float a = std::cos(keypoint.angle * kRadiansPerDegree);
    const float b = std::sin(keypoint.angle * kRadiansPerDegree);
    const int64_t step = image.stride;
    const uint8_t* centre = image.pixels.data() + roundToNearestEven(keypoint.y) * step +
                            roundToNearestEven(keypoint.x);
    // The samples are read first, the pattern's points turned four at a time (the same products,
    // difference, sum and rounding per lane as one at a time), then compared.
    const size_t sampleCount = size_t(descriptorBytes) * (tupleSize == 3 ? 12 : 16);
    uint8_t buffered[kMaxBufferedSamples];
    // Longer descriptors, or patterns with fewer points than samples, skip the buffer; value()
    // then turns each point on demand with the same arithmetic.
    const bool buffer = sampleCount <= kMaxBufferedSamples && sampleCount <= pattern.size();
    if (buffer) {
        size_t k = 0;
        const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
        // The multiply-add treats the step as a signed 16-bit factor, so wider rows go to the
        // four-point loop, which forms its offsets in 64 bits.
        if (step <= kMaxPairedStep) {
            // Eight points at a time: the pattern's (x, y) pairs split into x and y lanes, and
            // each offset ry·step + rx one multiply-add of 16-bit (rx, ry) by (1, step). The
            // turned points lie within the pattern's reach, far inside 16 bits.
            const __m128i stepPair = _mm_set1_epi32(int32_t(uint32_t(step) << 16 | 1u));
            const auto turned = [&](const PatternPoint* q, __m128i& rx, __m128i& ry) {
                const __m128 p01 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
                const __m128 p23 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2)));
                // The casts only relabel bits so that the float shuffle can pick integers: x0 x1
                // x2 x3 here, y0 y1 y2 y3 below. The conversion to float comes afterwards.
                const __m128 px = _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0))));
                const __m128 py = _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1))));
                rx = _mm_cvtps_epi32(_mm_sub_ps(_mm_mul_ps(px, va), _mm_mul_ps(py, vb)));
                ry = _mm_cvtps_epi32(_mm_add_ps(_mm_mul_ps(px, vb), _mm_mul_ps(py, va)));
            };
            for (; k + 8 <= sampleCount; k += 8) {
                __m128i rx0, ry0, rx1, ry1;
                turned(pattern.data() + k, rx0, ry0);
                turned(pattern.data() + k + 4, rx1, ry1);
                // Interleaving puts rx in the low and ry in the high half of each 32-bit lane,
                // matching (1, step). With rx = -3, ry = 2 and step = 640 the offset is 2 · 640 -
                // 3 = 1277.
                const __m128i rx = _mm_packs_epi32(rx0, rx1), ry = _mm_packs_epi32(ry0, ry1);
                alignas(16) int32_t offsets[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(offsets),
                                _mm_madd_epi16(_mm_unpacklo_epi16(rx, ry), stepPair));
                _mm_store_si128(reinterpret_cast<__m128i*>(offsets + 4),
                                _mm_madd_epi16(_mm_unpackhi_epi16(rx, ry), stepPair));
                for (int l = 0; l < 8; ++l)
                    buffered[k + size_t(l)] = centre[offsets[l]];
            }
        }
        // Takes over at k: all samples when the row step is too wide, otherwise the four left
        // over, as with one byte of triples (12 samples).
        for (; k + 4 <= sampleCount; k += 4) {
            const PatternPoint* q = pattern.data() + k;
            const __m128 px = _mm_setr_ps(float(q[0].x), float(q[1].x), float(q[2].x), float(q[3].x));
            const __m128 py = _mm_setr_ps(float(q[0].y), float(q[1].y), float(q[2].y), float(q[3].y));
            alignas(16) int32_t rx[4], ry[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(rx),
                            _mm_cvtps_epi32(_mm_sub_ps(_mm_mul_ps(px, va), _mm_mul_ps(py, vb))));
            _mm_store_si128(reinterpret_cast<__m128i*>(ry),
                            _mm_cvtps_epi32(_mm_add_ps(_mm_mul_ps(px, vb), _mm_mul_ps(py, va))));
            for (int l = 0; l < 4; ++l)
                buffered[k + size_t(l)] = centre[int64_t(ry[l]) * step + int64_t(rx[l])];
        }
        for (; k < sampleCount; ++k) {
            const float px = float(pattern[k].x), py = float(pattern[k].y);
            buffered[k] = centre[roundToNearestEven(px * b + py * a) * step + roundToNearestEven(px * a - py * b)];
        }
    }
    // Hides from the comparisons below whether a sample was read ahead or has to be fetched now.
    const auto value = [&](size_t index) -> int32_t {
        if (buffer)
            return buffered[index];
        const PatternPoint& p = pattern[index];
        const float px = float(p.x), py = float(p.y);
        const int64_t rx = roundToNearestEven(px * a - py * b);
        const int64_t ry = roundToNearestEven(px * b + py * a);
        return centre[ry * step + rx];
    };
    if (buffer && tupleSize == 2) {
        // Sixteen samples make a byte: bit k is sample 2k below sample 2k + 1.
        const __m128i low = _mm_set1_epi16(0xFF);
        for (int32_t i = 0; i < descriptorBytes; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffered + size_t(i) * 16));
            // Each 16-bit lane holds an even sample in its low byte and the following odd one in
            // its high byte. Widened to 16 bits both are non-negative, so the signed comparison
            // orders them correctly; packing and the move mask then leave one bit per pair.
            const __m128i less = _mm_cmplt_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));
            descriptor[i] = uint8_t(_mm_movemask_epi8(_mm_packs_epi16(less, _mm_setzero_si128())));
        }
        return;
    }
    for (int32_t i = 0; i < descriptorBytes; ++i) {
        uint32_t byte = 0;
        if (tupleSize == 2) {
            const size_t first = size_t(i) * 16;
            for (uint32_t k = 0; k < 8; ++k)
                byte |= uint32_t(value(first + 2 * k) < value(first + 2 * k + 1)) << k;
        } else if (tupleSize == 3) {
            const size_t first = size_t(i) * 12;
            for (uint32_t g = 0; g < 4; ++g) {
                const int32_t t0 = value(first + 3 * g), t1 = value(first + 3 * g + 1),
                              t2 = value(first + 3 * g + 2);
                // Index of the largest of three, the lowest index winning ties: (5, 9, 9) gives 1
                // and (7, 7, 7) gives 0. Code 3 does not occur.
                const uint32_t code = t2 > t1 ? (t2 > t0 ? 2u : 0u) : (t1 > t0 ? 1u : 0u);
                byte |= code << (2 * g);
            }
        } else {
            const size_t first = size_t(i) * 16;
            for (uint32_t g = 0; g < 4; ++g) {
                const int32_t t0 = value(first + 4 * g), t1 = value(first + 4 * g + 1),
                              t2 = value(first + 4 * g + 2), t3 = value(first + 4 * g + 3);
                const uint32_t u = t1 > t0 ? 1u : 0u;
                const int32_t m01 = t1 > t0 ? t1 : t0;
                const uint32_t w = t3 > t2 ? 3u : 2u;
                const int32_t m23 = t3 > t2 ? t3 : t2;
                // Within each half a tie goes to the lower index, but between halves to the upper
                // one: (9, 4, 9, 2) has m01 = m23 = 9 and gives 2, not 0. Relaxing the comparison
                // to >= would change descriptors.
                byte |= (m01 > m23 ? u : w) << (2 * g);
            }
        }
        descriptor[i] = uint8_t(byte);
    }
}

} // namespace bv
