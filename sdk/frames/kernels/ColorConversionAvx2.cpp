// Built with -mavx2: the forward block path on 256-bit registers, the lane arithmetic of the
// SSE4.1 four-byte path (ColorConversionLanes.h) in each 128-bit lane of four pixels, 32 pixels a
// step.
// Three-byte pixels are loaded four to a lane (12 of the 16 bytes read), so each step reads four
// bytes past its pixels and runs only where the row's block columns go on beyond it.

#include "frames/kernels/ColorConversionBlocks.h"
#include "frames/kernels/ColorConversionLanes.h"

#include <immintrin.h>

namespace {

// The 256-bit operations of the lane arithmetic.
struct Avx2Ops {
    using V = __m256i;
    static V broadcast(const void* p)
    {
        return _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i*>(p)));
    }
    static V shuffle(V a, V mask) { return _mm256_shuffle_epi8(a, mask); }
    static V maddubs(V a, V weights) { return _mm256_maddubs_epi16(a, weights); }
    static V hadd(V a, V b) { return _mm256_hadd_epi16(a, b); }
    static V add(V a, V b) { return _mm256_add_epi16(a, b); }
    template <int N>
    static V srli(V a) { return _mm256_srli_epi16(a, N); }
    template <int N>
    static V srai(V a) { return _mm256_srai_epi16(a, N); }
};

using LaneRegs256 = LaneArithmetic<Avx2Ops>;

// The lanes hold the 4-pixel groups (or their blocks) of 32 pixels in the order 0, 2, 4, 6 |
// 1, 3, 5, 7; this puts them back in row order.
__m256i rowOrder(__m256i v)
{
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Eight pixels, four to a lane.
template <int Bytes>
__m256i loadPixels8(const uint8_t* p)
{
    if (Bytes == 4)
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * Bytes)), 1);
}

// The luma bytes of 32 pixels, in row order.
inline __m256i lumaBytes(__m256i a0, __m256i a1, __m256i a2, __m256i a3, const LaneRegs256& k)
{
    return rowOrder(_mm256_packus_epi16(k.lumaOf(a0, a1), k.lumaOf(a2, a3)));
}

// The 32-pixel steps of a row pair; returns the columns done.
template <int Bytes>
int32_t forwardSteps(const PixelLayout& l, const uint8_t* row0, const uint8_t* row1, uint8_t* luma0,
                     uint8_t* luma1, uint8_t* chroma, int32_t columns)
{
    const LaneRegs256 k(l);
    // Three-byte steps read four bytes past their 32 pixels: they stop while two more remain.
    const int32_t last = Bytes == 4 ? columns : columns - 2;
    int32_t x = 0;
    for (; x + 32 <= last; x += 32) {
        const uint8_t* p = row0 + Bytes * x;
        const uint8_t* q = row1 + Bytes * x;
        const __m256i a0 = loadPixels8<Bytes>(p), a1 = loadPixels8<Bytes>(p + 8 * Bytes),
                      a2 = loadPixels8<Bytes>(p + 16 * Bytes), a3 = loadPixels8<Bytes>(p + 24 * Bytes);
        const __m256i b0 = loadPixels8<Bytes>(q), b1 = loadPixels8<Bytes>(q + 8 * Bytes),
                      b2 = loadPixels8<Bytes>(q + 16 * Bytes), b3 = loadPixels8<Bytes>(q + 24 * Bytes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma0 + x), lumaBytes(a0, a1, a2, a3, k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma1 + x), lumaBytes(b0, b1, b2, b3, k));
        const __m256i m0 = _mm256_packus_epi16(k.meansOf(a0, b0), k.meansOf(a1, b1));
        const __m256i m1 = _mm256_packus_epi16(k.meansOf(a2, b2), k.meansOf(a3, b3));
        const __m256i c = _mm256_packs_epi16(k.chromaOf(m0), k.chromaOf(m1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma + x),
                            _mm256_xor_si256(rowOrder(c), _mm256_set1_epi8(char(0x80))));
    }
    return x;
}

} // namespace

bool processorHasAvx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

void forwardBlocksAvx2(const PixelLayout& l, const uint8_t* row0, const uint8_t* row1,
                       uint8_t* luma0, uint8_t* luma1, uint8_t* chroma, int32_t columns)
{
    const int32_t x = l.bytes == 4 ? forwardSteps<4>(l, row0, row1, luma0, luma1, chroma, columns)
                                   : forwardSteps<3>(l, row0, row1, luma0, luma1, chroma, columns);
    if (x < columns)
        forwardBlocksSimd(l, row0 + int64_t(x) * l.bytes, row1 + int64_t(x) * l.bytes, luma0 + x,
                          luma1 + x, chroma + x, columns - x);
}
