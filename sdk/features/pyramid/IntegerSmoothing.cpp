/*
 * Blurs an 8-bit image with a 5 by 5 separable kernel, using integer sums that are divided once,
 * after the column pass. smoothPyramidRows picks the kernel and the vector width, then smoothRows
 * walks the image downwards, turning source rows into 16-bit horizontal sums and combining five of
 * those per output row. Each pass runs a chain of 16-lane, 8-lane and scalar code in which every
 * stage returns the first column it left undone and the next one starts there. The stages must
 * agree bit for bit, so a change to the weights or rounding of one has to be made in all three.
 */
#include "features/pyramid/IntegerSmoothing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The 16-lane functions carry their own target attribute, so this file builds without AVX2 enabled
// globally; they may run only after cpuHasAvx2 has returned true.
#define BV_SMOOTHING_AVX2 1
#endif

namespace bv {

namespace {

constexpr int32_t kTaps = 5;
constexpr int32_t kRadius = 2;
// Spare elements after each row buffer, so vector loads of a row's last pixels stay inside.
constexpr size_t kRowSlack = 32;
// x / 81 = ((x · 6473) >> 16) >> 3 for every x from 0 to 81 · 255 + 40 (the largest biased
// sum, 20,695); the first x it fails for is 20,978.
constexpr uint32_t kNinthsOfNinthsMultiplier = 6473;
constexpr int kNinthsOfNinthsShift = 3;

// Passed as a template argument, so the choice of weights and divisor is settled at compile time
// and not once per pixel.
enum class Kernel { Binomial, Triangle };

// The mirrored index of i in [0, n), the edge not repeated.
int32_t mirrored(int32_t i, int32_t n)
{
    // With a single pixel the reflections below would swing between 1 and -1 for ever.
    if (n == 1)
        return 0;
    // One reflection is not always enough: for n = 2, index -2 becomes 2, which is still outside,
    // and then 2 * 2 - 2 - 2 = 0. For n = 4, index 5 becomes 1 at once.
    while (i < 0 || i >= n) {
        if (i < 0)
            i = -i;
        if (i >= n)
            i = 2 * n - 2 - i;
    }
    return i;
}

template <Kernel K>
inline uint32_t tapSum(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
    // Used for both passes: on bytes the result is at most 255 * 16 = 4080, on row sums at most
    // 255 * 256 = 65280, so either fits in 16 bits.
    return K == Kernel::Binomial ? a + e + 4u * (b + d) + 6u * c : a + e + 2u * (b + d) + 3u * c;
}

// Divides a two-pass sum by the kernel's total weight, 81 or 256. The flag matters only for the
// binomial kernel: 640 is 2.5 * 256 and gives (640 + 127) >> 8 = 2 with halves to even, but (640 +
// 128) >> 8 = 3 with halves up. An odd integer part adds one more, so 384 (1.5) gives 2 either
// way.
template <Kernel K>
inline uint8_t rounded(uint32_t sum, bool halvesToEven)
{
    if (K == Kernel::Triangle)
        return uint8_t((sum + 40u) / 81u);
    return uint8_t((sum + (halvesToEven ? 127u + ((sum >> 8) & 1u) : 128u)) >> 8);
}

// Horizontal sums of one row from `from` on; padded holds the row with two mirrored pixels at
// each end.
template <Kernel K>
void rowSumsScalar(const uint8_t* padded, int32_t from, int32_t width, uint16_t* out)
{
    for (int32_t x = from; x < width; ++x)
        out[x] = uint16_t(tapSum<K>(padded[x], padded[x + 1], padded[x + 2], padded[x + 3],
                                    padded[x + 4]));
}

// Vertical sums of five rows of horizontal sums, rounded to bytes from `from` on.
template <Kernel K>
void columnSumsScalar(const uint16_t* const rows[kTaps], int32_t from, int32_t width,
                      int32_t evenColumns, uint8_t* out)
{
    // The rounding mode is tested per column because this tail can start below evenColumns and run
    // past it.
    for (int32_t x = from; x < width; ++x)
        out[x] = rounded<K>(tapSum<K>(rows[0][x], rows[1][x], rows[2][x], rows[3][x], rows[4][x]),
                            x < evenColumns);
}

#if defined(__SSE2__)
inline __m128i widened8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

inline __m128i load8(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

template <Kernel K>
inline __m128i tapLanes(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e)
{
    // Lane additions wrap at 16 bits, which is harmless here because no full sum exceeds 65280.
    const __m128i outer = _mm_add_epi16(a, e);
    if (K == Kernel::Binomial) {
        const __m128i inner = _mm_slli_epi16(_mm_add_epi16(b, d), 2);
        // 6c is formed as 4c + 2c, avoiding a multiplication.
        const __m128i centre = _mm_add_epi16(_mm_slli_epi16(c, 2), _mm_slli_epi16(c, 1));
        return _mm_add_epi16(_mm_add_epi16(outer, inner), centre);
    }
    const __m128i inner = _mm_slli_epi16(_mm_add_epi16(b, d), 1);
    const __m128i centre = _mm_add_epi16(_mm_slli_epi16(c, 1), c);
    return _mm_add_epi16(_mm_add_epi16(outer, inner), centre);
}

template <Kernel K>
inline __m128i roundedLanes(__m128i sum)
{
    if (K == Kernel::Triangle) {
        // The bias of 40 is half of 81 rounded down, as in the scalar code; the high half of the
        // product is the shift by 16. The largest sum, 20655, becomes 20695, then 2044, then 255.
        const __m128i biased = _mm_add_epi16(sum, _mm_set1_epi16(40));
        return _mm_srli_epi16(
            _mm_mulhi_epu16(biased, _mm_set1_epi16(static_cast<int16_t>(kNinthsOfNinthsMultiplier))),
            kNinthsOfNinthsShift);
    }
    // Halves to even: + 127, and + 1 more when the integer part is odd.
    const __m128i odd = _mm_and_si128(_mm_srli_epi16(sum, 8), _mm_set1_epi16(1));
    // The shift must be logical: binomial sums above 32767 would count as negative in an
    // arithmetic one. The largest biased value, 65280 + 128, still fits the lane.
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(sum, _mm_set1_epi16(127)), odd), 8);
}

template <Kernel K>
int32_t rowSums8(const uint8_t* padded, int32_t from, int32_t width, uint16_t* out)
{
    int32_t x = from;
    // The last of the five loads ends at padded[x + 11], at most padded[width + 3], which is the
    // final mirrored pixel.
    for (; x + 8 <= width; x += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         tapLanes<K>(widened8(padded + x), widened8(padded + x + 1),
                                     widened8(padded + x + 2), widened8(padded + x + 3),
                                     widened8(padded + x + 4)));
    return x;
}

template <Kernel K>
int32_t columnSums8(const uint16_t* const r[kTaps], int32_t from, int32_t evenColumns,
                    uint8_t* out)
{
    int32_t x = from;
    // The bound is evenColumns, not width, because roundedLanes knows only halves to even;
    // binomial columns beyond it must be left to the scalar code.
    for (; x + 16 <= evenColumns; x += 16) {
        const int32_t h = x + 8;
        const __m128i low = roundedLanes<K>(tapLanes<K>(load8(r[0] + x), load8(r[1] + x),
                                                        load8(r[2] + x), load8(r[3] + x),
                                                        load8(r[4] + x)));
        const __m128i high = roundedLanes<K>(tapLanes<K>(load8(r[0] + h), load8(r[1] + h),
                                                         load8(r[2] + h), load8(r[3] + h),
                                                         load8(r[4] + h)));
        // The pack saturates, but every lane is already at most 255, so no value changes.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
    }
    return x;
}
#else
// Without SSE2, handing back the start index makes the scalar loop take over all remaining
// columns.
template <Kernel K>
int32_t rowSums8(const uint8_t*, int32_t from, int32_t, uint16_t*)
{
    return from;
}

template <Kernel K>
int32_t columnSums8(const uint16_t* const[kTaps], int32_t from, int32_t, uint8_t*)
{
    return from;
}
#endif

#if defined(BV_SMOOTHING_AVX2)
__attribute__((target("avx2"))) inline __m256i widened16(const uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline __m256i load16(const uint16_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <Kernel K>
__attribute__((target("avx2"))) inline __m256i tapLanes16(__m256i a, __m256i b, __m256i c,
                                                           __m256i d, __m256i e)
{
    const __m256i outer = _mm256_add_epi16(a, e);
    if (K == Kernel::Binomial) {
        const __m256i inner = _mm256_slli_epi16(_mm256_add_epi16(b, d), 2);
        const __m256i centre = _mm256_add_epi16(_mm256_slli_epi16(c, 2), _mm256_slli_epi16(c, 1));
        return _mm256_add_epi16(_mm256_add_epi16(outer, inner), centre);
    }
    const __m256i inner = _mm256_slli_epi16(_mm256_add_epi16(b, d), 1);
    const __m256i centre = _mm256_add_epi16(_mm256_slli_epi16(c, 1), c);
    return _mm256_add_epi16(_mm256_add_epi16(outer, inner), centre);
}

// Same arithmetic as roundedLanes on twice the lanes; the two must stay equal, since the CPU
// decides which one handles a column.
template <Kernel K>
__attribute__((target("avx2"))) inline __m256i roundedLanes16(__m256i sum)
{
    if (K == Kernel::Triangle) {
        const __m256i biased = _mm256_add_epi16(sum, _mm256_set1_epi16(40));
        return _mm256_srli_epi16(
            _mm256_mulhi_epu16(biased,
                               _mm256_set1_epi16(static_cast<int16_t>(kNinthsOfNinthsMultiplier))),
            kNinthsOfNinthsShift);
    }
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(1));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(127)), odd),
                             8);
}

// Starts at column 0 because it is the first stage of the row chain; a width below 16 returns 0
// and leaves the row to the narrower code.
template <Kernel K>
__attribute__((target("avx2"))) int32_t rowSums16(const uint8_t* padded, int32_t width,
                                                  uint16_t* out)
{
    int32_t x = 0;
    for (; x + 16 <= width; x += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            tapLanes16<K>(widened16(padded + x), widened16(padded + x + 1),
                                          widened16(padded + x + 2), widened16(padded + x + 3),
                                          widened16(padded + x + 4)));
    return x;
}

template <Kernel K>
__attribute__((target("avx2"))) int32_t columnSums16(const uint16_t* const r[kTaps],
                                                     int32_t evenColumns, uint8_t* out)
{
    int32_t x = 0;
    // Two groups of 16 sums make one 32-byte store, so up to 31 columns below evenColumns remain
    // for the later stages.
    for (; x + 32 <= evenColumns; x += 32) {
        const int32_t h = x + 16;
        const __m256i low = roundedLanes16<K>(tapLanes16<K>(load16(r[0] + x), load16(r[1] + x),
                                                            load16(r[2] + x), load16(r[3] + x),
                                                            load16(r[4] + x)));
        const __m256i high = roundedLanes16<K>(tapLanes16<K>(load16(r[0] + h), load16(r[1] + h),
                                                             load16(r[2] + h), load16(r[3] + h),
                                                             load16(r[4] + h)));
        // The pack works within 128-bit halves; the permute puts the 64-bit quarters in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8));
    }
    return x;
}

bool cpuHasAvx2()
{
    // The CPU is queried once, on the first call; initialisation of a local static is thread-safe,
    // so concurrent blurs may get here together.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
template <Kernel K>
int32_t rowSums16(const uint8_t*, int32_t, uint16_t*)
{
    return 0;
}

template <Kernel K>
int32_t columnSums16(const uint16_t* const[kTaps], int32_t, uint8_t*)
{
    return 0;
}

bool cpuHasAvx2()
{
    return false;
}
#endif

template <Kernel K>
void smoothRows(const uint8_t* source, int64_t sourceStride, int32_t width, int32_t height,
                uint8_t* destination, int64_t destinationStride, bool wide)
{
    const size_t w = static_cast<size_t>(width);
    const size_t rowSpan = w + kRowSlack;
    // Source pixel i sits at padded[i + 2], so the taps of output column x are padded[x] to
    // padded[x + 4] and the loops need no edge cases.
    std::vector<uint8_t> padded(w + 2 * kRadius + kRowSlack, 0);
    // The horizontal sums of the source rows around the output row, source row r in slot r % 5:
    // every row an output row reads lies within two rows of it, mirrored or not.
    std::vector<uint16_t> sums(kTaps * rowSpan, 0);
    // Binomial sums round halves to even in the columns below this one.
    const int32_t evenColumns = K == Kernel::Binomial ? (width & ~3) : width;
    // The next source row to be summed. It only grows, so each source row is read and summed once.
    int32_t summedRows = 0;
    for (int32_t y = 0; y < height; ++y) {
        // Output row y needs rows up to y + 2, so the first pass sums up to three rows and later
        // ones at most one. Summing row y + 2 overwrites the slot of row y - 3, which is no longer
        // read; running further ahead would destroy a row still in use.
        for (const int32_t last = std::min(height - 1, y + kRadius); summedRows <= last;
             ++summedRows) {
            const uint8_t* row = source + static_cast<int64_t>(summedRows) * sourceStride;
            for (int32_t i = -kRadius; i < 0; ++i)
                padded[static_cast<size_t>(i + kRadius)] = row[mirrored(i, width)];
            std::memcpy(padded.data() + kRadius, row, w);
            for (int32_t i = width; i < width + kRadius; ++i)
                padded[static_cast<size_t>(i + kRadius)] = row[mirrored(i, width)];
            uint16_t* out = sums.data() + static_cast<size_t>(summedRows % kTaps) * rowSpan;
            // Each stage resumes where the wider one stopped: for width 45 with AVX2, columns 0 to
            // 31, then 32 to 39, then 40 to 44 one by one.
            const int32_t done =
                rowSums8<K>(padded.data(), wide ? rowSums16<K>(padded.data(), width, out) : 0,
                            width, out);
            rowSumsScalar<K>(padded.data(), done, width, out);
        }
        const uint16_t* rows[kTaps];
        // Rows are mirrored by index, without copies: with height 9, output row 8 reads rows 6, 7,
        // 8, 7, 6 from slots 1, 2, 3, 2, 1.
        for (int32_t j = 0; j < kTaps; ++j)
            rows[j] = sums.data() +
                      static_cast<size_t>(mirrored(y + j - kRadius, height) % kTaps) * rowSpan;
        uint8_t* out = destination + static_cast<int64_t>(y) * destinationStride;
        // For a binomial width of 39 with AVX2, evenColumns is 36: columns 0 to 31 are done wide,
        // the 8-lane code finds no full 16, and the scalar code rounds 32 to 35 to even and 36 to
        // 38 up.
        const int32_t done = columnSums8<K>(rows, wide ? columnSums16<K>(rows, evenColumns, out) : 0,
                                            evenColumns, out);
        columnSumsScalar<K>(rows, done, width, evenColumns, out);
    }
}

} // namespace

void smoothPyramidRows(bool triangleKernel, const uint8_t* source, int64_t sourceStride,
                       int32_t width, int32_t height, uint8_t* destination,
                       int64_t destinationStride, bool allowWide)
{
    // Must come before smoothRows, which turns the width into an unsigned buffer size.
    if (width <= 0 || height <= 0)
        return;
    const bool wide = allowWide && cpuHasAvx2();
    if (triangleKernel)
        smoothRows<Kernel::Triangle>(source, sourceStride, width, height, destination,
                                     destinationStride, wide);
    else
        smoothRows<Kernel::Binomial>(source, sourceStride, width, height, destination,
                                     destinationStride, wide);
}

} // namespace bv
