/*
 * Finds corners in an 8-bit image rectangle by comparing each candidate with a small ring of
 * pixels around it, then scores, thins and optionally refines them. The public entry points check
 * their input, clamp the threshold and pick one instantiation of detectFastCombination through a
 * function pointer. That function walks the rows with three rotating score rows and corner lists,
 * detecting in row i and emitting the corners of row i − 1, because suppression and the peak fit
 * need the rows above and below. On the 16-pixel ring the vector path runs 32-column steps, then
 * 16-column blocks, then the scalar test, each resuming at the column where the one before
 * stopped. Working memory is kept per thread and per instantiation, so repeated calls reuse it.
 */
#include "features/keypoints/FastCorners.h"

#include "base/Exception.h"
#include "features/keypoints/KeypointList.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_FAST_SSE2 1
#else
// Must be defined as 0 rather than left undefined: detectFastCorners also uses the macro as a
// value in an ordinary expression.
#define KV_FAST_SSE2 0
#endif
// A 32-column quick test where the processor has AVX2 (chosen at run time).
#if KV_FAST_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// Needs GCC-style extensions: the target attribute on fastVectorRow32 and __builtin_cpu_supports
// in fastHasAvx2.
#define KV_FAST_AVX2 1
#else
#define KV_FAST_AVX2 0
#endif

namespace bv {

namespace {

// The capacity a detection list starts with, so that a typical level never regrows it.
constexpr size_t kFastInitialCapacity = 2000;
// Rows and columns of the border that the ring does not fit in.
constexpr int32_t kFastBorder = 3;

// Rings as (dx, dy), dy downwards, entry 0 first.
constexpr int8_t kFastRing16[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},  {3, 0},   {3, -1},
                                        {2, -2}, {1, -3},  {0, -3},  {-1, -3}, {-2, -2}, {-3, -1},
                                        {-3, 0}, {-3, 1},  {-2, 2},  {-1, 3}};
// Reaches only two pixels from the centre, and the 8-pixel ring only one, yet kFastBorder stays 3
// for them too, so all patterns examine the same columns and rows.
constexpr int8_t kFastRing12[12][2] = {{0, 2},  {1, 2},  {2, 1},   {2, 0},  {2, -1}, {1, -2},
                                        {0, -2}, {-1, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-1, 2}};
constexpr int8_t kFastRing8[8][2] = {{0, 1},  {1, 1},   {1, 0},  {1, -1},
                                      {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};

// Differences v − ring value along the walk, padded for the eight-lane loads.
struct FastRingDifferences {
    // Entries 0 … 24 follow the ring cyclically, while 25 … 31 repeat entries 0 … 6 and so do not
    // continue the cycle. Arc code must stay at or below index 24; the furthest read here is 23
    // (start 15 plus 8 on the 16-pixel ring).
    alignas(16) int16_t d[32];
};

void fastRingDifferences(const uint8_t* centre, const ptrdiff_t (&walk)[kFastRingWalk],
                         FastRingDifferences& out)
{
    const int v = centre[0];
    // Differences lie in -255 … 255, so they fit 16 bits but not 8. Positive means the ring pixel
    // is darker than the centre.
    for (int k = 0; k < kFastRingWalk; ++k)
        out.d[k] = int16_t(v - centre[walk[k]]);
    for (int k = kFastRingWalk; k < 32; ++k)
        out.d[k] = out.d[k - kFastRingWalk];
}

// Threshold score by the definition: every arc start, dark and bright, eight lanes at a time.
template <int N>
int32_t fastArcScoreLanes(const FastRingDifferences& r)
{
    // An arc is a start plus K further pixels, so K + 1 long: 9 of 16, 7 of 12 or 5 of 8.
    constexpr int K = N / 2;
    // Two blocks give 16 starts. On the 12-pixel ring starts 12 … 15 repeat starts 0 … 3, which
    // cannot change a maximum.
    constexpr int blocks = N == 8 ? 1 : 2;
#if KV_FAST_SSE2
    // Lies below any possible strength (at least -255), so the first block always replaces it.
    __m128i best = _mm_set1_epi16(-1000);
    for (int b = 0; b < blocks; ++b) {
        const int16_t* d = r.d + 8 * b;
        __m128i mn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        __m128i mx = mn;
        // After step j each lane holds the minimum and maximum of j + 1 consecutive differences,
        // its lane number being the arc start within the block.
        for (int j = 1; j <= K; ++j) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + j));
            mn = _mm_min_epi16(mn, x);
            mx = _mm_max_epi16(mx, x);
        }
        // An arc's darkening strength is its smallest difference; its brightening strength is the
        // smallest of the negated differences, which equals minus the largest.
        best = _mm_max_epi16(best, _mm_max_epi16(mn, _mm_sub_epi16(_mm_setzero_si128(), mx)));
    }
    // Folds eight lanes into lane 0 by halves: 4 … 7 onto 0 … 3, then 2 and 3 onto 0 and 1, then 1
    // onto 0. The zeros shifted in enter at the top and never reach lane 0, so a negative result
    // survives.
    best = _mm_max_epi16(best, _mm_srli_si128(best, 8));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 4));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 2));
    return int32_t(int16_t(_mm_cvtsi128_si32(best))) - 1;
#else
    int best = -1000;
    for (int s = 0; s < 8 * blocks; ++s) {
        int mn = r.d[s], mx = r.d[s];
        for (int j = 1; j <= K; ++j) {
            mn = std::min<int>(mn, r.d[s + j]);
            mx = std::max<int>(mx, r.d[s + j]);
        }
        best = std::max(best, std::max(mn, -mx));
    }
    return best - 1;
#endif
}

// Which of the twelve detector combinations keeps which scratch block.
struct FastScratch {
    std::unique_ptr<uint8_t[]> block;
    size_t size = 0;

    // At least bytes bytes; grows (never shrinks) to exactly that size.
    uint8_t* atLeast(size_t bytes)
    {
        if (size < bytes) {
            // Old contents are dropped and the new bytes are uninitialised. size is set only after
            // the allocation succeeded, so a std::bad_alloc leaves the old block and its size in
            // agreement.
            block.reset(new uint8_t[bytes]);
            size = bytes;
        }
        return block.get();
    }
};

template <int Pattern, int ScoreKind, bool Vector>
FastScratch& fastScratchOf()
{
    // One block per thread and per template combination, so concurrent detections never share
    // rows. The pointer handed out stays valid until the same thread asks the same combination for
    // more, or ends.
    thread_local FastScratch scratch;
    return scratch;
}

// The segment test of the scalar path at one pixel.
template <int N>
bool fastSegmentTest(const uint8_t* p, const ptrdiff_t (&e)[kFastRingWalk], const uint8_t* tab,
                     int t)
{
    constexpr int K = N / 2;
    const int v = p[0];
    // Shifts the table so that a raw ring value indexes it directly: c[x] is tab[255 + x − v].
    // With v = 100 and x = 130 this reads tab[285], the class of a difference of +30. The classes
    // are bits: 1 darker, 2 brighter, 0 within t.
    const uint8_t* c = tab + 255 - v;
    // On the 16-pixel ring entries k and k + 8 are opposite, and nine contiguous pixels hold at
    // least one of each opposite pair. A class bit missing from a pair therefore rules out that
    // kind of arc, and most flat pixels leave after two reads.
    int m = c[p[e[0]]] | c[p[e[8]]];
    if (m == 0)
        return false;
    m &= (c[p[e[2]]] | c[p[e[10]]]) & (c[p[e[4]]] | c[p[e[12]]]) & (c[p[e[6]]] | c[p[e[14]]]);
    if (m == 0)
        return false;
    m &= (c[p[e[1]]] | c[p[e[9]]]) & (c[p[e[3]]] | c[p[e[11]]]) & (c[p[e[5]]] | c[p[e[13]]]) &
         (c[p[e[7]]] | c[p[e[15]]]);
    // A surviving bit says only that such an arc is possible; the run still has to be counted.
    // Both bits can survive, so a failed dark count falls through to the bright one.
    if (m & 1) {
        // May be negative, and v + t below may exceed 255. Kept as int, such a bound simply
        // matches no pixel instead of wrapping.
        const int vt = v - t;
        int count = 0;
        // Goes past the end of the ring so that a run crossing entry 0 is seen whole. For N = 16
        // this is 25 entries, exactly the length of the walk; an arc starting at 15 ends at entry
        // 23.
        for (int k = 0; k < N + K + 1; ++k) {
            if (p[e[k]] < vt) {
                if (++count > K)
                    return true;
            } else {
                count = 0;
            }
        }
    }
    if (m & 2) {
        const int vt = v + t;
        int count = 0;
        for (int k = 0; k < N + K + 1; ++k) {
            if (p[e[k]] > vt) {
                if (++count > K)
                    return true;
            } else {
                count = 0;
            }
        }
    }
    return false;
}

// Expects a pixel that passed the segment test. The threshold score is then between t and 254 and
// the mean at most 255, so the byte conversion loses nothing; an untested pixel could give -1,
// which would wrap to 255.
template <int N, int ScoreKind, bool Vector>
uint8_t fastScoreAt(const uint8_t* p, const ptrdiff_t (&e)[kFastRingWalk], int t)
{
    if constexpr (ScoreKind == 1)
        return uint8_t(meanRingDifference<N>(p, e));
    else if constexpr (Vector)
        return uint8_t(fastCornerScoreVector<N>(p, e, t));
    else
        return uint8_t(fastCornerScore<N>(p, e, t));
}

#if KV_FAST_SSE2
// The strongest arc of 9 contiguous pixels of the 16-pixel ring in each of 16 lanes, given the
// ring's per-pixel strengths s[k] (darkenings or brightenings, 0 where the other way): the
// largest over the 16 arc starts of the arc's smallest strength. Every arc holds pixel 8 (starts
// 0 … 8) or else pixel 0 (starts 9 … 15); an arc holding a pixel is the smallest of a run from
// it backwards and one from it forwards, so running minima both ways from those two pixels give
// all sixteen arcs.
inline __m128i fastStrongestArc16(const __m128i (&s)[16])
{
    // Starts 0 … 8: forward[b] = min s[8 … 8 + b], then backward runs s[8 − a … 8].
    __m128i forward[9];
    forward[0] = s[8];
#pragma GCC unroll 8
    // The index wraps at b = 8, where 8 + 8 becomes pixel 0.
    for (int b = 1; b <= 8; ++b)
        forward[b] = _mm_min_epu8(forward[b - 1], s[(8 + b) & 15]);
    __m128i backward = s[8];
    // The arc starting at pixel 8 needs no backward part: it is pixels 8 … 15 and 0.
    __m128i best = forward[8];
#pragma GCC unroll 8
    for (int a = 1; a <= 8; ++a) {
        backward = _mm_min_epu8(backward, s[8 - a]);
        // Start 8 − a joins s[8 − a … 8] with s[8 … 16 − a], nine pixels sharing pixel 8. For a =
        // 3 these are 5 … 8 and 8 … 13, that is arc 5 … 13.
        best = _mm_max_epu8(best, _mm_min_epu8(backward, forward[8 - a]));
    }
    // Starts 9 … 15 (16 − a for a = 1 … 7): runs s[0 … b] forwards and s[16 − a … 15], s[0].
    __m128i fromZero[8];
    fromZero[0] = s[0];
#pragma GCC unroll 7
    for (int b = 1; b <= 7; ++b)
        fromZero[b] = _mm_min_epu8(fromZero[b - 1], s[b]);
    backward = s[0];
#pragma GCC unroll 7
    // Stops at 7 because a = 8 would be start 8, already covered above. For a = 3 the arc is
    // pixels 13, 14, 15 followed by 0 … 5.
    for (int a = 1; a <= 7; ++a) {
        backward = _mm_min_epu8(backward, s[16 - a]);
        best = _mm_max_epu8(best, _mm_min_epu8(backward, fromZero[8 - a]));
    }
    return best;
}

// The 16-column block at column j of a row, on the 16-pixel ring, whose quick test passed
// somewhere: appends its corners' columns (and scores). bright and dark: whether arcs of that
// kind may exceed t (computing a kind that cannot changes nothing).
//
// Corners are decided by arc strengths: with darkenings max(0, v − ring) and brightenings
// max(0, ring − v) per ring pixel, a lane is a corner exactly when its strongest arc (of either
// kind) exceeds t, since every pixel of that arc then lies beyond t. Its threshold score is that
// strength minus one: the largest arc strength of the definition is above t for a corner, so
// clamping the strengths at 0 changes no maximum.
template <int ScoreKind>
inline void fastBlock16(const uint8_t* row, int32_t j, const ptrdiff_t (&e)[kFastRingWalk], int t,
                        bool bright, bool dark, bool nonMax, uint8_t* scores, int32_t* corners,
                        int32_t& count)
{
    const uint8_t* p = row + j;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i tv = _mm_set1_epi8(char(uint8_t(t)));
    const auto load = [&](int k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e[k]));
    };
    __m128i strongest = _mm_setzero_si128();
    __m128i ring[16];
    if (bright) {
#pragma GCC unroll 16
        // The saturating subtraction yields max(0, ring − v) directly, so darker pixels count as
        // strength 0 and break any bright arc.
        for (int k = 0; k < 16; ++k)
            ring[k] = _mm_subs_epu8(load(k), v0);
        strongest = fastStrongestArc16(ring);
    }
    if (dark) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k)
            ring[k] = _mm_subs_epu8(v0, load(k));
        strongest = _mm_max_epu8(strongest, fastStrongestArc16(ring));
    }
    // SSE2 has no unsigned byte comparison: strongest − t saturates to 0 exactly when strongest is
    // at most t.
    const __m128i notCorner = _mm_cmpeq_epi8(_mm_subs_epu8(strongest, tv), _mm_setzero_si128());
    int cornerMask = ~_mm_movemask_epi8(notCorner) & 0xFFFF;
    if (cornerMask == 0)
        return;
    // The subtraction below wraps to 255 in lanes of strength 0, but those are never corners and
    // the mask clears them. A corner has strength at least t + 1, so it never wraps. The 16-byte
    // store stays inside the row because callers keep j below width − 19.
    if constexpr (ScoreKind == 0) {
        if (nonMax) {
            // Nothing else writes these columns of the row's scores: the blocks decided
            // here never overlap.
            const __m128i score = _mm_andnot_si128(
                notCorner, _mm_sub_epi8(strongest, _mm_set1_epi8(1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(scores + j), score);
        }
    }
    // Takes the lowest set bit first, so columns are appended in ascending order, as the output
    // order requires.
    while (cornerMask) {
        const int lane = __builtin_ctz(unsigned(cornerMask));
        cornerMask &= cornerMask - 1;
        const int32_t column = j + lane;
        corners[count++] = column;
        if constexpr (ScoreKind != 0) {
            if (nonMax)
                scores[column] = fastScoreAt<16, ScoreKind, true>(row + column, e, t);
        }
    }
}

// Blocks of 16 columns of one row from column j on: appends the corners' columns (and scores)
// and returns the first column not tested.
template <int ScoreKind>
int32_t fastVectorRow16(const uint8_t* row, const ptrdiff_t (&e)[kFastRingWalk], int t,
                        int32_t width, bool nonMax, uint8_t* scores, int32_t* corners,
                        int32_t& count, int32_t j)
{
    // The SSE2 byte comparison is signed. Flipping the top bit maps 0 … 255 onto -128 … 127
    // without changing the order, provided that pixels and bounds are both flipped.
    const __m128i sign = _mm_set1_epi8(char(0x80));
    const __m128i tv = _mm_set1_epi8(char(uint8_t(t)));
    // The last block starts at width − 20 at most. Its ring loads then reach column j + 15 + 3 =
    // width − 2, still inside the row; the columns left over go to the scalar loop.
    for (; j < width - 16 - kFastBorder; j += 16) {
        const uint8_t* p = row + j;
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bounds moved into the signed range for the comparisons.
        const __m128i up = _mm_xor_si128(_mm_adds_epu8(v0, tv), sign);
        const __m128i lo = _mm_xor_si128(_mm_subs_epu8(v0, tv), sign);
        const auto load = [&](int k) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e[k]));
        };
        const __m128i x0 = _mm_xor_si128(load(0), sign), x1 = _mm_xor_si128(load(4), sign),
                      x2 = _mm_xor_si128(load(8), sign), x3 = _mm_xor_si128(load(12), sign);
        // Saturated bounds keep the test exact: with v = 250 and t = 10 the upper bound becomes
        // 255, which no byte exceeds, just as none exceeds 260.
        const __m128i b0 = _mm_cmpgt_epi8(x0, up), b1 = _mm_cmpgt_epi8(x1, up),
                      b2 = _mm_cmpgt_epi8(x2, up), b3 = _mm_cmpgt_epi8(x3, up);
        const __m128i d0 = _mm_cmpgt_epi8(lo, x0), d1 = _mm_cmpgt_epi8(lo, x1),
                      d2 = _mm_cmpgt_epi8(lo, x2), d3 = _mm_cmpgt_epi8(lo, x3);
        // Two neighbours in the cycle 0-4-8-12 beyond the bound: (0 or 8) and (4 or 12).
        const int brightMask =
            _mm_movemask_epi8(_mm_and_si128(_mm_or_si128(b0, b2), _mm_or_si128(b1, b3)));
        const int darkMask =
            _mm_movemask_epi8(_mm_and_si128(_mm_or_si128(d0, d2), _mm_or_si128(d1, d3)));
        // A necessary condition only: nine contiguous ring pixels always include two neighbours of
        // 0, 4, 8 and 12, for example 4 and 8 in arc 1 … 9. Lanes that pass are still decided by
        // fastBlock16.
        const int passMask = brightMask | darkMask;
        if (passMask == 0)
            continue;
        // Only the upper eight lanes passed, so the first eight columns are finished. From j = 3
        // this gives -5, and the loop's 16 makes 11; nothing was stored for this block, so decided
        // blocks still do not overlap.
        if ((passMask & 0xFF) == 0) {
            j -= 8; // the loop adds 16: the next block starts at j + 8, this one untested
            continue;
        }
        fastBlock16<ScoreKind>(row, j, e, t, brightMask != 0, darkMask != 0, nonMax, scores,
                               corners, count);
    }
    return j;
}
#endif

#if KV_FAST_AVX2
bool fastHasAvx2()
{
    // Initialised once, on first use, and safely so when several threads arrive together; later
    // calls only read the flag.
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

// The quick test 32 columns at a time from column 3 of a row: from the first column that
// passes, 16 columns are decided as one block and the test resumes after them. Returns the
// first column not tested, for the 16-column form to go on from.
template <int ScoreKind>
__attribute__((target("avx2"))) int32_t
fastVectorRow32(const uint8_t* row, const ptrdiff_t (&e)[kFastRingWalk], int t, int32_t width,
                bool nonMax, uint8_t* scores, int32_t* corners, int32_t& count)
{
    const __m256i sign = _mm256_set1_epi8(char(0x80));
    const __m256i tv = _mm256_set1_epi8(char(uint8_t(t)));
    int32_t j = kFastBorder;
    // Leaves room for the ring loads of the last lane: j + 31 + 3 is at most width − 2.
    while (j < width - 32 - kFastBorder) {
        const uint8_t* p = row + j;
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i up = _mm256_xor_si256(_mm256_adds_epu8(v0, tv), sign);
        const __m256i lo = _mm256_xor_si256(_mm256_subs_epu8(v0, tv), sign);
        // (A lambda would not take this function's target.)
        const __m256i x0 = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e[0])), sign);
        const __m256i x1 = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e[4])), sign);
        const __m256i x2 = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e[8])), sign);
        const __m256i x3 = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e[12])), sign);
        const unsigned brightMask = unsigned(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_or_si256(_mm256_cmpgt_epi8(x0, up), _mm256_cmpgt_epi8(x2, up)),
                             _mm256_or_si256(_mm256_cmpgt_epi8(x1, up), _mm256_cmpgt_epi8(x3, up)))));
        const unsigned darkMask = unsigned(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_or_si256(_mm256_cmpgt_epi8(lo, x0), _mm256_cmpgt_epi8(lo, x2)),
                             _mm256_or_si256(_mm256_cmpgt_epi8(lo, x1), _mm256_cmpgt_epi8(lo, x3)))));
        const unsigned passMask = brightMask | darkMask;
        if (passMask == 0) {
            j += 32;
            continue;
        }
        const int first = __builtin_ctz(passMask);
        const int32_t start = j + first;
        // A 16-column block from here would break the bound that fastBlock16 relies on. Handing
        // back start lets the 16-column form or the scalar loop finish the row without skipping a
        // column.
        if (start >= width - 16 - kFastBorder) {
            j = start; // the columns before it failed the test
            break;
        }
        // A block reaching past these 32 columns may hold arcs of either kind.
        const bool beyond = first > 16;
        fastBlock16<ScoreKind>(row, start, e, t, beyond || (brightMask >> first) != 0,
                               beyond || (darkMask >> first) != 0, nonMax, scores, corners,
                               count);
        // Resumes behind the decided block, not behind the 32 tested columns; those remaining are
        // tested again.
        j = start + 16;
    }
    return j;
}
#endif

template <int Pattern, int ScoreKind, bool Vector>
void detectFastCombination(const uint8_t* origin, ptrdiff_t stride, int32_t W, int32_t H,
                           std::vector<KeyPoint>& keypoints, int t, bool nonMax,
                           bool subPixel, bool requireFit)
{
    constexpr int N = Pattern == 0 ? 8 : Pattern == 1 ? 12 : 16;
    uint8_t table[511];
    // Classifies each possible difference ring − centre. With t = 20, -21 gives 1, -20 … 20 give 0
    // and 21 gives 2, so a difference equal to t does not count.
    for (int d = -255; d <= 255; ++d)
        table[d + 255] = uint8_t(d < -t ? 1 : d > t ? 2 : 0);
    ptrdiff_t e[kFastRingWalk];
    makeFastRingWalk(N, stride, e);

    const size_t w = size_t(W);
    // Holds three score rows of w bytes and three lists of w + 1 four-byte entries: 15 w + 12
    // bytes plus up to 3 for alignment, well within the requested size.
    uint8_t* block = fastScratchOf<Pattern, ScoreKind, Vector>().atLeast(w * 15 + 368);
    uint8_t* scoreRows[3] = {block, block + w, block + 2 * w};
    int32_t* lists[3];
    {
        // Rounds up to a multiple of 4 so that the lists are aligned for int32_t: w = 101 turns
        // 303 into 304.
        const size_t listStart = (3 * w + 3) & ~size_t(3);
        int32_t* first = reinterpret_cast<int32_t*>(block + listStart);
        for (size_t k = 0; k < 3; ++k)
            lists[k] = first + k * (w + 1);
    }
    // The block may hold scores of an earlier call. The first emitted row reads the third score
    // row as its upper neighbour before anything has been written there, so it must be zero.
    std::memset(block, 0, 3 * w);
    if (H - 2 <= kFastBorder)
        return;

    // Runs one row beyond the last detectable one. With H = 10 corners are sought in rows 3 … 6,
    // and i = 7 only supplies an empty row below so that row 6 is emitted.
    for (int32_t i = kFastBorder; i < H - 2; ++i) {
        const uint8_t* row = origin + ptrdiff_t(i) * stride;
        uint8_t* curr = scoreRows[(i - kFastBorder) % 3];
        int32_t* corners = lists[(i - kFastBorder) % 3] + 1;
        // This buffer last served row i − 3; stale scores would suppress corners wrongly. The
        // zeros also serve as the scores of non-corners, and as the response when suppression is
        // off.
        std::memset(curr, 0, w);
        int32_t count = 0;
        if (i < H - 3 && W - kFastBorder > kFastBorder) {
            int32_t j = kFastBorder;
#if KV_FAST_SSE2
            // On the other rings the vector choice affects only how a corner is scored, not how it
            // is found.
            if constexpr (Vector && N == 16) {
#if KV_FAST_AVX2
                if (fastHasAvx2())
                    j = fastVectorRow32<ScoreKind>(row, e, t, W, nonMax, curr, corners, count);
#endif
                j = fastVectorRow16<ScoreKind>(row, e, t, W, nonMax, curr, corners, count, j);
            }
#endif
            for (; j < W - kFastBorder; ++j) {
                const uint8_t* p = row + j;
                if (!fastSegmentTest<N>(p, e, table, t))
                    continue;
                corners[count++] = j;
                if (nonMax)
                    curr[j] = fastScoreAt<N, ScoreKind, Vector>(p, e, t);
            }
        }
        // Slot 0 of the list holds the count, which is why corners starts one entry in.
        corners[-1] = count;
        if (i == kFastBorder)
            continue;

        const uint8_t* prev = scoreRows[(i - 1 - kFastBorder) % 3];
        // The added 3 keeps the remainder from going negative: i = 4 gives index 2 instead of -1.
        // At i = 5 the indices are 2 for curr, 1 for prev and 0 for pprev.
        const uint8_t* pprev = scoreRows[(i - 2 - kFastBorder + 3) % 3];
        const int32_t* prevList = lists[(i - 1 - kFastBorder) % 3];
        const int32_t r = i - 1;
        for (int32_t c = 0; c < prevList[0]; ++c) {
            const int32_t j = prevList[c + 1];
            const int s = prev[j];
            // Neighbours are in range because j lies in 3 … W − 4. The comparison is strict, so
            // two adjacent corners that both score 40 are both dropped, and a corner that scores 0
            // (possible at t = 0) never survives.
            if (nonMax &&
                !(s > prev[j + 1] && s > prev[j - 1] && s > pprev[j - 1] && s > pprev[j] &&
                  s > pprev[j + 1] && s > curr[j - 1] && s > curr[j] && s > curr[j + 1]))
                continue;
            if (!subPixel) {
                keypoints.emplace_back(float(j), float(r), 7.0f, -1.0f, float(s));
                continue;
            }
            float dx = KeyPoint::kUnset, dy = KeyPoint::kUnset;
            PeakFitStatus status = PeakFitStatus::Flat;
            // Scores go in column by column, top to bottom, as fitPeak3x3 expects. With
            // suppression off all nine are 0, the fit is Flat with no offset, and requireFit then
            // drops every corner.
            const float fitted = fitPeak3x3(pprev[j - 1], prev[j - 1], curr[j - 1], pprev[j],
                                            prev[j], curr[j], pprev[j + 1], prev[j + 1],
                                            curr[j + 1], dx, dy, status);
            if (requireFit && status != PeakFitStatus::Interior)
                continue;
            keypoints.emplace_back(float(j) + dx, float(r) + dy, 7.0f, -1.0f, fitted);
        }
    }
}

using FastCombination = void (*)(const uint8_t*, ptrdiff_t, int32_t, int32_t,
                                 std::vector<KeyPoint>&, int, bool, bool, bool);

// Any non-zero scoreKind selects the mean; detectFastCorners has already turned away values other
// than 0 and 1.
template <int Pattern>
FastCombination fastCombinationOf(int32_t scoreKind, bool vector)
{
    if (scoreKind == 0)
        return vector ? &detectFastCombination<Pattern, 0, true>
                      : &detectFastCombination<Pattern, 0, false>;
    return vector ? &detectFastCombination<Pattern, 1, true>
                  : &detectFastCombination<Pattern, 1, false>;
}

[[noreturn]] void rejectFastInput(const std::string& message)
{
    throwNamedException("FastCornerDetector", message);
}

} // namespace

void makeFastRingWalk(int32_t ringSize, ptrdiff_t stride, ptrdiff_t (&walk)[kFastRingWalk])
{
    const int8_t(*ring)[2] = ringSize == 8    ? kFastRing8
                             : ringSize == 12 ? kFastRing12
                                              : kFastRing16;
    const int n = ringSize == 8 || ringSize == 12 ? ringSize : 16;
    // Offsets depend on the stride, so a walk fits only images with that stride. With a stride of
    // 640 entry 0 of the 16-pixel ring, (0, 3), becomes 1920, and entry 16 repeats it.
    for (int k = 0; k < kFastRingWalk; ++k)
        walk[k] = ptrdiff_t(ring[k % n][0]) + ptrdiff_t(ring[k % n][1]) * stride;
}

template <int N>
int32_t fastCornerScore(const uint8_t* centre, const ptrdiff_t (&walk)[kFastRingWalk],
                        int32_t threshold)
{
    constexpr int K = N / 2;
    FastRingDifferences r;
    fastRingDifferences(centre, walk, r);
    const int16_t* d = r.d;
    int a0 = threshold;
    // Starts s and s + 1 share the K differences d[s + 1 … s + K]; the first adds d[s], the second
    // d[s + K + 1]. One shared minimum thus serves two arcs, and if it does not exceed a0 neither
    // arc can.
    for (int s = 0; s < N; s += 2) {
        int a = d[s + 1];
        for (int k = s + 2; k <= s + K; ++k)
            a = std::min<int>(a, d[k]);
        if (a <= a0)
            continue;
        a0 = std::max(a0, std::min<int>(a, d[s]));
        a0 = std::max(a0, std::min<int>(a, d[s + K + 1]));
    }
    // The bright search begins at the best dark strength, mirrored in sign, so only a stronger
    // brightening lowers b0 further.
    int b0 = -a0;
    for (int s = 0; s < N; s += 2) {
        int b = d[s + 1];
        for (int k = s + 2; k <= s + K; ++k)
            b = std::max<int>(b, d[k]);
        if (b >= b0)
            continue;
        b0 = std::min(b0, std::max<int>(b, d[s]));
        b0 = std::min(b0, std::max<int>(b, d[s + K + 1]));
    }
    // With t = 20, a strongest dark arc of 35 and no stronger bright one, b0 stays -35 and the
    // score is 34, the largest threshold that this arc still exceeds.
    return -b0 - 1;
}

template <int N>
int32_t fastCornerScoreVector(const uint8_t* centre, const ptrdiff_t (&walk)[kFastRingWalk],
                              int32_t)
{
    FastRingDifferences r;
    fastRingDifferences(centre, walk, r);
    return fastArcScoreLanes<N>(r);
}

// The whole ring is averaged, including pixels outside the arc, so the result can be below the
// detection threshold: a sum of 250 over 16 pixels gives 15.
template <int N>
int32_t meanRingDifference(const uint8_t* centre, const ptrdiff_t (&walk)[kFastRingWalk])
{
    const int v = centre[0];
    int sum = 0;
    for (int k = 0; k < N; ++k)
        sum += std::abs(v - int(centre[walk[k]]));
    return sum / N;
}

// The template bodies live in this source file, so other translation units can link only against
// the sizes instantiated here.
template int32_t fastCornerScore<8>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk], int32_t);
template int32_t fastCornerScore<12>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk], int32_t);
template int32_t fastCornerScore<16>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk], int32_t);
template int32_t fastCornerScoreVector<8>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk],
                                          int32_t);
template int32_t fastCornerScoreVector<12>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk],
                                           int32_t);
template int32_t fastCornerScoreVector<16>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk],
                                           int32_t);
template int32_t meanRingDifference<8>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk]);
template int32_t meanRingDifference<12>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk]);
template int32_t meanRingDifference<16>(const uint8_t*, const ptrdiff_t (&)[kFastRingWalk]);

float fitPeak3x3(int32_t s00, int32_t s01, int32_t s02, int32_t s10, int32_t s11, int32_t s12,
                 int32_t s20, int32_t s21, int32_t s22, float& dx, float& dy,
                 PeakFitStatus& status)
{
    const int32_t S0 = s00 + s01 + s02, S1 = s10 + s11 + s12, S2 = s20 + s21 + s22;
    const int32_t R0 = s00 + s10 + s20, R1 = s01 + s11 + s21, R2 = s02 + s12 + s22;
    // The coefficients are 18 times those of the surface, which keeps them integers and makes the
    // determinant test exact. For 10 in the centre, 6 to its right and 0 elsewhere, c1 = -42, c2 =
    // -96, c3 = 18 and c6 = 124, giving dx of about 0.21 and a value of about 7.0, less than the
    // centre score.
    const int32_t c1 = 3 * (S0 - 2 * S1 + S2);
    const int32_t c2 = 3 * (R0 - 2 * R1 + R2);
    const int32_t c3 = 3 * (S2 - S0);
    const int32_t c4 = 3 * (R2 - R0);
    const int32_t c5 = 4 * (s00 - s02 - s20 + s22);
    const int32_t c6 =
        2 * (5 * s11 + 2 * (s01 + s10 + s12 + s21) - (s00 + s02 + s20 + s22));
    const int32_t H = 4 * c1 * c2 - c5 * c5;
    const auto surface = [&](float x, float y) {
        return (float(c1) * x * x + float(c2) * y * y + float(c3) * x + float(c4) * y +
                float(c5) * x * y + float(c6)) /
               18.0f;
    };
    // Must come before the divisions by H. Nine equal scores s end here, with c6 = 18 s, so the
    // value returned is s itself.
    if (H == 0) {
        dx = 0;
        dy = 0;
        status = PeakFitStatus::Flat;
        return float(c6) / 18.0f;
    }
    // A positive determinant forces c1 and c2 to share a sign, so c1 < 0 makes both negative: the
    // surface has a maximum, and the divisions by 2 * c1 and 2 * c2 below cannot be by zero.
    if (H > 0 && c1 < 0) {
        dx = float(2 * c2 * c3 - c4 * c5) / float(-H);
        dy = float(2 * c1 * c4 - c3 * c5) / float(-H);
        if (!(dx > 1 || dx < -1 || dy > 1 || dy < -1)) {
            status = PeakFitStatus::Interior;
            return surface(dx, dy);
        }
        status = PeakFitStatus::Edge;
        // Each offset outside the window gives one candidate: that coordinate is fixed at the
        // border and the other is the clamped maximum along it. If only one offset is outside, the
        // other candidate stays at the centre (0, 0). A tie takes the second.
        float ax = 0, ay = 0, bx = 0, by = 0;
        if (dx > 1) {
            ax = 1;
            ay = std::clamp(-float(c4 + c5) / float(2 * c2), -1.0f, 1.0f);
        } else if (dx < -1) {
            ax = -1;
            ay = std::clamp(-float(c4 - c5) / float(2 * c2), -1.0f, 1.0f);
        }
        if (dy > 1) {
            bx = std::clamp(-float(c3 + c5) / float(2 * c1), -1.0f, 1.0f);
            by = 1;
        } else if (dy < -1) {
            bx = std::clamp(-float(c3 - c5) / float(2 * c1), -1.0f, 1.0f);
            by = -1;
        }
        const float va = surface(ax, ay), vb = surface(bx, by);
        if (va > vb) {
            dx = ax;
            dy = ay;
            return va;
        }
        dx = bx;
        dy = by;
        return vb;
    }
    status = PeakFitStatus::Corner;
    // At a window corner x² and y² are 1, so c1 + c2 + c6 is common to all four and only these
    // terms need comparing. The first one wins a tie.
    const int32_t t[4] = {c3 + c4 + c5, -c3 + c4 - c5, c3 - c4 - c5, -c3 - c4 + c5};
    const float cx[4] = {1, -1, 1, -1}, cy[4] = {1, 1, -1, -1};
    int best = 0;
    for (int k = 1; k < 4; ++k)
        if (t[k] > t[best])
            best = k;
    dx = cx[best];
    dy = cy[best];
    return float(t[best] + c1 + c2 + c6) / 18.0f;
}

void detectFastCorners(const CameraImage& image, const PixelRect& rect,
                       std::vector<KeyPoint>& keypoints, int32_t threshold, bool nonMaxSuppression,
                       bool useVectorPath, int32_t pattern, int32_t scoreKind,
                       bool subPixelRefinement, bool requireSubPixelFit)
{
    // Comes before the list is cleared, which is what leaves it untouched for an unsupported
    // setting.
    if ((scoreKind != 0 && scoreKind != 1) || pattern < 0 || pattern > 2)
        return;
    // The sums are taken in 64 bits so that a large offset plus width cannot overflow and slip
    // past the check. A rejected rectangle also leaves the list as it was.
    if (rect.x < 0 || rect.y < 0 || rect.width < 0 || rect.height < 0 ||
        int64_t(rect.x) + rect.width > image.width || int64_t(rect.y) + rect.height > image.height)
        rejectFastInput("the rectangle (" + std::to_string(rect.x) + ", " + std::to_string(rect.y) +
                        ", " + std::to_string(rect.width) + ", " + std::to_string(rect.height) +
                        ") does not lie inside the " + std::to_string(image.width) + " x " +
                        std::to_string(image.height) + " image");
    keypoints.clear();
    if (keypoints.capacity() < kFastInitialCapacity)
        keypoints.reserve(kFastInitialCapacity);
    const int32_t W = rect.width, H = rect.height;
    // Pixels are read only when some candidate exists.
    if (H <= 2 * kFastBorder || W <= 2 * kFastBorder)
        return;
    // Reached only after the list was cleared, so this failure leaves it empty. Rectangles too
    // small for a candidate returned earlier, without the buffer being checked.
    if (!image.pixels.data() || image.stride < image.width || !image.holdsRows(image.width))
        rejectFastInput("the image's buffer does not hold its rows");
    // Runs before any pixel is read, and the origin pointer is taken only afterwards.
    if (image.preReadCallback)
        image.preReadCallback();
    // The vector code stores t in a byte. At 255 nothing is found, since no difference exceeds
    // 255.
    const int t = std::clamp(threshold, 0, 255);
    // Points at the rectangle's top-left pixel while the stride stays that of the image. The
    // border is counted from the rectangle's edges, so rings never read outside it.
    const uint8_t* origin =
        image.pixels.data() + ptrdiff_t(rect.y) * ptrdiff_t(image.stride) + rect.x;
    const bool vector = useVectorPath && KV_FAST_SSE2;
    const FastCombination run = pattern == 0   ? fastCombinationOf<0>(scoreKind, vector)
                                : pattern == 1 ? fastCombinationOf<1>(scoreKind, vector)
                                               : fastCombinationOf<2>(scoreKind, vector);
    run(origin, ptrdiff_t(image.stride), W, H, keypoints, t, nonMaxSuppression,
        subPixelRefinement, requireSubPixelFit);
}

void FastCornerDetector::detect(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                                const CameraImage& mask) const
{
    detectFastCorners(image, PixelRect{0, 0, image.width, image.height}, keypoints, threshold,
                      nonMaxSuppression, useVectorPath, pattern, scoreKind, subPixelRefinement,
                      requireSubPixelFit);
    // The mask is applied to the finished list, after suppression and refinement, so a corner that
    // it removes has already suppressed its weaker neighbours.
    if (mask.pixels.size() != 0)
        filterKeypointsByMask(keypoints, mask);
}

void FastCornerDetector::detectInRect(const CameraImage& image, const PixelRect& rect,
                                      std::vector<KeyPoint>& keypoints) const
{
    detectFastCorners(image, rect, keypoints, threshold, nonMaxSuppression, useVectorPath,
                      pattern, scoreKind, subPixelRefinement, requireSubPixelFit);
}

} // namespace bv
