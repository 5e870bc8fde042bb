#include "features/pyramid/LinearShrinking.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define BV_SHRINKING_SSE2 1
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BV_SHRINKING_SHUFFLES 1
#endif

namespace bv {

namespace {

constexpr float kWeightScale = 2048.0f; // 11-bit fixed-point weights
constexpr int kRowShift = 4;            // weighted row sums kept in 16 bits

// A weight in fixed point, rounded halves to even as the float-to-short conversion does.
int16_t fixedWeight(float w)
{
    return int16_t(std::lrint(w * kWeightScale));
}

struct Taps {
    int32_t first;  // index of the first source pixel (or row)
    int32_t second; // the next one, clamped into the image
    int16_t firstWeight;
    int16_t secondWeight;
};

// Source taps of every output index along an axis of `sourceSize` shrunk to `size`.
std::vector<Taps> tapsAlong(int32_t sourceSize, int32_t size)
{
    const double scale = 1.0 / (double(size) / double(sourceSize));
    std::vector<Taps> taps(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) {
        float f = float((i + 0.5) * scale - 0.5);
        int32_t s = int32_t(std::floor(f));
        f -= float(s);
        if (s < 0) {
            s = 0;
            f = 0.0f;
        }
        if (s >= sourceSize - 1) {
            s = sourceSize - 1;
            f = 0.0f;
        }
        Taps& t = taps[static_cast<size_t>(i)];
        t.first = s;
        t.second = std::min(s + 1, sourceSize - 1);
        t.firstWeight = fixedWeight(1.0f - f);
        t.secondWeight = fixedWeight(f);
    }
    return taps;
}

void weighColumns(const uint8_t* row, const Taps* columns, size_t from, size_t to, int16_t* out)
{
    for (size_t x = from; x < to; ++x) {
        const Taps& t = columns[x];
        out[x] = int16_t((row[t.first] * t.firstWeight + row[t.second] * t.secondWeight) >>
                         kRowShift);
    }
}

// Blocks of eight neighbouring output columns whose source bytes lie in one 16-byte load from
// the block's first source index: each block's two byte shuffles put the first and second source
// byte of every column into the two 16-bit halves of its 32-bit lane, which are then multiplied
// by the column's two weights and summed. The tables hold the blocks in pairs, so that 256-bit
// code weighs two blocks with one shuffle each: for pair p, part j (columns 4j to 4j + 3) of its
// first block comes before that of its second.
constexpr size_t kShrinkBlockColumns = 8;
constexpr int32_t kShrinkBlockBytes = 16;

struct ColumnBlocks {
    std::vector<int32_t> base;     // first source index of each block, or −1: weighed one by one
    std::vector<uint8_t> shuffles; // 64 bytes per pair of blocks
    std::vector<int32_t> weights;  // 16 per pair of blocks, each first | second << 16
    std::vector<size_t> loose;     // the blocks weighed one column at a time

    // Offsets of part j of block k in the two tables.
    static size_t shuffleAt(size_t k, size_t j) { return (k / 2) * 64 + j * 32 + (k % 2) * 16; }
    static size_t weightAt(size_t k, size_t j) { return (k / 2) * 16 + j * 8 + (k % 2) * 4; }
};

ColumnBlocks blocksOf(const std::vector<Taps>& columns, int32_t sourceWidth)
{
    ColumnBlocks b;
    const size_t count = columns.size() / kShrinkBlockColumns;
    const size_t pairs = (count + 1) / 2;
    b.base.assign(count, -1);
    b.shuffles.assign(pairs * 64, 0x80);
    b.weights.assign(pairs * 16, 0);
    for (size_t k = 0; k < count; ++k) {
        const Taps* t = columns.data() + k * kShrinkBlockColumns;
        const int32_t base = t[0].first;
        if (base + kShrinkBlockBytes > sourceWidth ||
            t[kShrinkBlockColumns - 1].second - base >= kShrinkBlockBytes) {
            b.loose.push_back(k);
            continue;
        }
        b.base[k] = base;
        for (size_t c = 0; c < kShrinkBlockColumns; ++c) {
            uint8_t* shuffle = b.shuffles.data() + ColumnBlocks::shuffleAt(k, c / 4) + 4 * (c % 4);
            shuffle[0] = uint8_t(t[c].first - base);
            shuffle[2] = uint8_t(t[c].second - base);
            b.weights[ColumnBlocks::weightAt(k, c / 4) + c % 4] =
                int32_t(uint32_t(uint16_t(t[c].firstWeight)) |
                        (uint32_t(uint16_t(t[c].secondWeight)) << 16));
        }
    }
    return b;
}

#if defined(BV_SHRINKING_SHUFFLES)
// One part of a block: four columns weighed and shifted, in 32-bit lanes.
__attribute__((target("ssse3"))) inline __m128i weighPart(__m128i bytes, const ColumnBlocks& b,
                                                          size_t k, size_t j)
{
    const __m128i shuffle = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(b.shuffles.data() + ColumnBlocks::shuffleAt(k, j)));
    const __m128i weights = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(b.weights.data() + ColumnBlocks::weightAt(k, j)));
    return _mm_srai_epi32(_mm_madd_epi16(_mm_shuffle_epi8(bytes, shuffle), weights), kRowShift);
}

__attribute__((target("ssse3"))) inline void weighBlock(const uint8_t* row, const ColumnBlocks& b,
                                                        size_t k, int16_t* out)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + b.base[k]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * kShrinkBlockColumns),
                     _mm_packs_epi32(weighPart(bytes, b, k, 0), weighPart(bytes, b, k, 1)));
}

// Weighs the columns of the blocks that fit, one block at a time.
__attribute__((target("ssse3"))) void weighBlocks(const uint8_t* row, const ColumnBlocks& b,
                                                  int16_t* out)
{
    for (size_t k = 0; k < b.base.size(); ++k)
        if (b.base[k] >= 0)
            weighBlock(row, b, k, out);
}

// The same, two blocks at a time where both fit.
__attribute__((target("avx2"))) void weighBlocksWide(const uint8_t* row, const ColumnBlocks& b,
                                                     int16_t* out)
{
    const size_t count = b.base.size();
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        if (b.base[k] < 0 || b.base[k + 1] < 0) {
            for (size_t i = k; i < k + 2; ++i)
                if (b.base[i] >= 0)
                    weighBlock(row, b, i, out);
            continue;
        }
        const __m256i bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + b.base[k]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + b.base[k + 1])), 1);
        __m256i parts[2];
        for (size_t j = 0; j < 2; ++j) {
            const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                b.shuffles.data() + ColumnBlocks::shuffleAt(k, j)));
            const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                b.weights.data() + ColumnBlocks::weightAt(k, j)));
            parts[j] = _mm256_srai_epi32(
                _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, shuffle), weights), kRowShift);
        }
        // Each 128-bit half packs one block's two parts, in column order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * kShrinkBlockColumns),
                            _mm256_packs_epi32(parts[0], parts[1]));
    }
    if (k < count && b.base[k] >= 0)
        weighBlock(row, b, k, out);
}

bool cpuHasShuffles()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#else
void weighBlocks(const uint8_t*, const ColumnBlocks&, int16_t*) {}
void weighBlocksWide(const uint8_t*, const ColumnBlocks&, int16_t*) {}

bool cpuHasShuffles()
{
    return false;
}
#endif

int32_t combineRowsScalar(const int16_t* a, const int16_t* b, int16_t wa, int16_t wb,
                          int32_t from, int32_t width, uint8_t* out)
{
    for (int32_t x = from; x < width; ++x) {
        const int32_t v = (((a[x] * wa) >> 16) + ((b[x] * wb) >> 16) + 2) >> 2;
        out[x] = uint8_t(std::clamp(v, 0, 255));
    }
    return width;
}

#if defined(BV_SHRINKING_SHUFFLES)
__attribute__((target("avx2"))) inline __m256i combinedLanes16(const int16_t* a, const int16_t* b,
                                                               __m256i wa, __m256i wb)
{
    const __m256i sum = _mm256_add_epi16(
        _mm256_mulhi_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), wa),
        _mm256_mulhi_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), wb));
    return _mm256_srai_epi16(_mm256_adds_epi16(sum, _mm256_set1_epi16(2)), 2);
}

// Output columns 32 at a time; returns the columns done.
__attribute__((target("avx2"))) int32_t combineRowsWide(const int16_t* a, const int16_t* b,
                                                        int16_t wa, int16_t wb, int32_t width,
                                                        uint8_t* out)
{
    const __m256i va = _mm256_set1_epi16(wa);
    const __m256i vb = _mm256_set1_epi16(wb);
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        // The pack works within 128-bit halves; the permute puts the 64-bit quarters in order.
        const __m256i packed = _mm256_packus_epi16(combinedLanes16(a + x, b + x, va, vb),
                                                   combinedLanes16(a + x + 16, b + x + 16, va, vb));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return x;
}

bool cpuHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
int32_t combineRowsWide(const int16_t*, const int16_t*, int16_t, int16_t, int32_t, uint8_t*)
{
    return 0;
}

bool cpuHasAvx2()
{
    return false;
}
#endif

#if defined(BV_SHRINKING_SSE2)
// Output columns 16 at a time from `from` on; returns the columns done.
int32_t combineRowsVector(const int16_t* a, const int16_t* b, int16_t wa, int16_t wb,
                          int32_t from, int32_t width, uint8_t* out)
{
    const __m128i va = _mm_set1_epi16(wa);
    const __m128i vb = _mm_set1_epi16(wb);
    const __m128i two = _mm_set1_epi16(2);
    const auto lanes = [&](int32_t x) {
        const __m128i sum = _mm_add_epi16(
            _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)), va),
            _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)), vb));
        return _mm_srai_epi16(_mm_adds_epi16(sum, two), 2);
    };
    int32_t x = from;
    for (; x + 16 <= width; x += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(lanes(x), lanes(x + 8)));
    return x;
}
#else
int32_t combineRowsVector(const int16_t*, const int16_t*, int16_t, int16_t, int32_t from, int32_t,
                          uint8_t*)
{
    return from;
}
#endif

} // namespace

bool shrinksPyramidRows(int32_t sourceWidth, int32_t sourceHeight, int32_t width, int32_t height)
{
    if (sourceWidth < 1 || sourceHeight < 1 || width < 1 || height < 1)
        return false;
    if (width > sourceWidth || height > sourceHeight)
        return false;
    return !(int64_t(width) * 2 == sourceWidth && int64_t(height) * 2 == sourceHeight);
}

// What a resampling of given sizes needs before any row: the taps along both axes and the
// vector code's column blocks.
struct PyramidShrink::Plan {
    int32_t sourceWidth = 0;
    int32_t sourceHeight = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool allowVector = true;
    bool blocked = false; // the column blocks are used; without them every column is weighed alone
    bool wide = false;
    std::vector<Taps> columns;
    std::vector<Taps> rows;
    ColumnBlocks blocks;
};

PyramidShrink::PyramidShrink(int32_t sourceWidth, int32_t sourceHeight, int32_t width,
                             int32_t height, bool allowVector)
{
    if (!shrinksPyramidRows(sourceWidth, sourceHeight, width, height))
        return;
    auto plan = std::make_shared<Plan>();
    plan->sourceWidth = sourceWidth;
    plan->sourceHeight = sourceHeight;
    plan->width = width;
    plan->height = height;
    plan->allowVector = allowVector;
    plan->columns = tapsAlong(sourceWidth, width);
    plan->rows = tapsAlong(sourceHeight, height);
    plan->blocked = allowVector && cpuHasShuffles();
    plan->wide = allowVector && cpuHasAvx2();
    if (plan->blocked)
        plan->blocks = blocksOf(plan->columns, sourceWidth);
    m_plan = std::move(plan);
}

int32_t PyramidShrink::height() const
{
    return m_plan ? m_plan->height : 0;
}

void PyramidShrink::shrinkRows(const uint8_t* source, int64_t sourceStride, uint8_t* destination,
                               int64_t destinationStride, int32_t rowBegin, int32_t rowEnd) const
{
    if (!m_plan)
        return;
    const Plan& p = *m_plan;
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, p.height);
    if (rowBegin >= rowEnd)
        return;
    const int32_t width = p.width;
    const std::vector<Taps>& columns = p.columns;
    const std::vector<Taps>& rows = p.rows;
    const ColumnBlocks& blocks = p.blocks;
    const bool blocked = p.blocked;
    const bool wide = p.wide;
    const bool allowVector = p.allowVector;
    const size_t w = static_cast<size_t>(width);
    const auto weighRow = [&](const uint8_t* row, int16_t* out) {
        size_t done = 0;
        if (blocked) {
            if (wide)
                weighBlocksWide(row, blocks, out);
            else
                weighBlocks(row, blocks, out);
            for (const size_t k : blocks.loose)
                weighColumns(row, columns.data(), k * kShrinkBlockColumns,
                             (k + 1) * kShrinkBlockColumns, out);
            done = blocks.base.size() * kShrinkBlockColumns;
        }
        weighColumns(row, columns.data(), done, w, out);
    };
    // The weighted source rows the current output row reads, with the index each holds.
    std::vector<int16_t> weighed(2 * w);
    int16_t* slot[2] = {weighed.data(), weighed.data() + w};
    int32_t held[2] = {-1, -1};
    // The slot holding row r, weighed into it first when neither holds it; the slot `keep`
    // (the other row of the same output row) is never the one overwritten.
    const auto weighedRow = [&](int32_t r, int keep) -> int {
        for (int k = 0; k < 2; ++k)
            if (held[k] == r)
                return k;
        const int k = keep >= 0 ? 1 - keep : (held[0] <= held[1] ? 0 : 1);
        const uint8_t* row = source + int64_t(r) * sourceStride;
        weighRow(row, slot[k]);
        held[k] = r;
        return k;
    };
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        const Taps& t = rows[static_cast<size_t>(y)];
        const int first = weighedRow(t.first, -1);
        const int16_t* a = slot[first];
        const int16_t* b = slot[weighedRow(t.second, first)];
        uint8_t* out = destination + int64_t(y) * destinationStride;
        int32_t done = 0;
        if (allowVector) {
            if (wide)
                done = combineRowsWide(a, b, t.firstWeight, t.secondWeight, width, out);
            done = combineRowsVector(a, b, t.firstWeight, t.secondWeight, done, width, out);
        }
        combineRowsScalar(a, b, t.firstWeight, t.secondWeight, done, width, out);
    }
}

} // namespace bv
