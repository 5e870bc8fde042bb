// Built with -mssse3 -msse4.1: the block paths of the colour conversions.

#include "frames/kernels/ColorConversionBlocks.h"
#include "frames/kernels/ColorConversionLanes.h"

#include <smmintrin.h>
#include <tmmintrin.h>

#include <cstring>

namespace {

// pshufb masks that gather byte k of 16 three-byte pixels out of each of the three 16-byte chunks
// (0x80 clears the lane); a constant table, so reading it costs no initialisation test.
struct ThreeByteMasks {
    // The alignment is required by the aligned load in mask3, which faults on other addresses.
    alignas(16) uint8_t m[3][3][16]; // [byte in the pixel][chunk][lane]
    constexpr ThreeByteMasks() : m{}
    {
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 16; ++i) {
                    // b is the byte's offset in the 48 bytes of 16 pixels, so b / 16 is its chunk
                    // and b % 16 its place there. For k = 1 and i = 5, b is 16: chunk 1 supplies
                    // its byte 0, and the masks of chunks 0 and 2 clear that lane.
                    const int b = 3 * i + k;
                    m[k][j][i] = b / 16 == j ? uint8_t(b % 16) : 0x80;
                }
    }
};

constexpr ThreeByteMasks kThreeByteMasks{};

__m128i mask3(int k, int j)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kThreeByteMasks.m[k][j]));
}

// Byte k of 16 pixels from three chunks with the masks of that byte.
__m128i gather3(const __m128i chunks[3], const __m128i masks[3])
{
    // A plain OR merges the chunks because each lane is filled from exactly one of them and is
    // zero in the other two.
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(chunks[0], masks[0]), _mm_shuffle_epi8(chunks[1], masks[1])),
                        _mm_shuffle_epi8(chunks[2], masks[2]));
}

// Cb | Cr << 8 of eight 2×2 means.
__m128i chromaPairs(__m128i r, __m128i g, __m128i b)
{
    // As a bit pattern this is the 32768 of the fixed-point formulas. The 16-bit arithmetic wraps,
    // but the finished sums lie between 128 and 65,408, so read as unsigned they are exact. For a
    // mean of pure blue, Cb is 65408 >> 8 = 255 and Cr is 27413 >> 8 = 107.
    const __m128i base = _mm_set1_epi16(short(-32768));
    __m128i cb = _mm_sub_epi16(base, _mm_mullo_epi16(r, _mm_set1_epi16(43)));
    cb = _mm_sub_epi16(cb, _mm_mullo_epi16(g, _mm_set1_epi16(85)));
    cb = _mm_add_epi16(cb, _mm_slli_epi16(b, 7));
    __m128i cr = _mm_add_epi16(base, _mm_slli_epi16(r, 7));
    cr = _mm_sub_epi16(cr, _mm_mullo_epi16(g, _mm_set1_epi16(107)));
    cr = _mm_sub_epi16(cr, _mm_mullo_epi16(b, _mm_set1_epi16(21)));
    // The shift has to be logical: sums of 32,768 and more have the sign bit set, and an
    // arithmetic shift would smear it into the upper byte that is combined below.
    cb = _mm_srli_epi16(cb, 8);
    cr = _mm_srli_epi16(cr, 8);
    // Words are stored low byte first, so Cb lands on the even address and Cr on the odd one.
    return _mm_or_si128(cb, _mm_slli_epi16(cr, 8));
}

// The luma of 16 pixels and per channel the sums of their eight horizontal pairs (16-bit lanes).
// The luma sum 77R + 29B comes from byte pairs (R, B) multiplied and added at once, 150G is added
// in 16 bits (the total never exceeds 65,280, so the wrapping sum is the exact one); the pair sums
// come from multiplying and adding byte pairs by one.
inline void lumaAndPairs(__m128i r, __m128i g, __m128i b, uint8_t* luma, __m128i& rPairs,
                         __m128i& gPairs, __m128i& bPairs)
{
    const __m128i zero = _mm_setzero_si128();
    // maddubs takes its second operand as signed bytes. 77 and 29 fit, while 150 doesn't, which is
    // why green is widened and multiplied separately. The red and blue sum is at most 27,030,
    // below the limit where maddubs saturates.
    const __m128i redBlue = _mm_set1_epi16(short(77 | (29 << 8)));
    const __m128i green = _mm_set1_epi16(150);
    const __m128i yl = _mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(r, b), redBlue),
                                     _mm_mullo_epi16(_mm_unpacklo_epi8(g, zero), green));
    const __m128i yh = _mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(r, b), redBlue),
                                     _mm_mullo_epi16(_mm_unpackhi_epi8(g, zero), green));
    // White sums to 65,280, negative as a signed word, so the shift is logical. Afterwards the
    // words are at most 255 and the pack doesn't clamp.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma),
                     _mm_packus_epi16(_mm_srli_epi16(yl, 8), _mm_srli_epi16(yh, 8)));
    // The channel bytes must be the first operand, the one maddubs reads as unsigned; a pair sum
    // reaches at most 510.
    const __m128i ones = _mm_set1_epi8(1);
    rPairs = _mm_maddubs_epi16(r, ones);
    gPairs = _mm_maddubs_epi16(g, ones);
    bPairs = _mm_maddubs_epi16(b, ones);
}

// The chroma pairs of eight 2 x 2 blocks from the pair sums of their two rows (integer additions
// in another order than pairs of rows first, the same values).
inline void storeChroma(uint8_t* chroma, __m128i r0, __m128i g0, __m128i b0, __m128i r1, __m128i g1,
                        __m128i b1)
{
    // The rows are added before the shift so that only one floor is taken. Row sums 1 and 3 give 4
    // >> 2 = 1; halving each row first would give 0 and 1, and then a mean of 0.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma),
                     chromaPairs(_mm_srli_epi16(_mm_add_epi16(r0, r1), 2),
                                 _mm_srli_epi16(_mm_add_epi16(g0, g1), 2),
                                 _mm_srli_epi16(_mm_add_epi16(b0, b1), 2)));
}

// One row of 16 three-byte pixels: its luma and pair sums.
inline void forwardRow3(const uint8_t* p, const __m128i masks[3][3], uint8_t* luma, __m128i& rPairs,
                        __m128i& gPairs, __m128i& bPairs)
{
    // The three loads cover exactly the 48 bytes of the 16 pixels, so the last block reads nothing
    // beyond them.
    const __m128i chunks[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32))};
    // Index 0 of masks is R, 1 is G and 2 is B whatever the byte order in memory, so the code
    // after this point needs no case for BGR.
    lumaAndPairs(gather3(chunks, masks[0]), gather3(chunks, masks[1]), gather3(chunks, masks[2]), luma,
                 rPairs, gPairs, bPairs);
}

// The 128-bit operations of the lane arithmetic; four-byte pixels take one register a lane.
struct SsseOps {
    using V = __m128i;
    // The aligned load relies on the alignas(16) of the LaneShuffles arrays and of the array of
    // ones.
    static V broadcast(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
    static V shuffle(V a, V mask) { return _mm_shuffle_epi8(a, mask); }
    static V maddubs(V a, V weights) { return _mm_maddubs_epi16(a, weights); }
    // The addition has to wrap, not saturate. For white both halves of the luma are 32,640; their
    // sum 65,280 overflows a signed word, but its bits are right and the logical shift by 8 gives
    // 255.
    static V hadd(V a, V b) { return _mm_hadd_epi16(a, b); }
    static V add(V a, V b) { return _mm_add_epi16(a, b); }
    template <int N>
    static V srli(V a) { return _mm_srli_epi16(a, N); }
    // Chroma words are signed here, centred on 0, so they need the arithmetic shift; luma and the
    // means use the logical one.
    template <int N>
    static V srai(V a) { return _mm_srai_epi16(a, N); }
};

using FourByteRegs = LaneArithmetic<SsseOps>;

__m128i loadPixels4(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m128i chromaBytes(__m128i c0, __m128i c1)
{
    // The words lie between -128 and 127, so the signed pack doesn't clamp. Flipping the top bit
    // then adds the offset of 128: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    return _mm_xor_si128(_mm_packs_epi16(c0, c1), _mm_set1_epi8(char(0x80)));
}

// The block columns of a row pair of four-byte pixels: 16 pixels a step, then a last block of 8.
void forwardBlocks4(const PixelLayout& l, const uint8_t* row0, const uint8_t* row1, uint8_t* luma0,
                    uint8_t* luma1, uint8_t* chroma, int32_t columns)
{
    // The shuffles and weights are built once for the row pair and used for both rows and the last
    // block.
    const FourByteRegs k(l);
    int32_t x = 0;
    for (; x + 16 <= columns; x += 16) {
        const uint8_t* p = row0 + 4 * x;
        const uint8_t* q = row1 + 4 * x;
        const __m128i a0 = loadPixels4(p), a1 = loadPixels4(p + 16), a2 = loadPixels4(p + 32),
                      a3 = loadPixels4(p + 48);
        const __m128i b0 = loadPixels4(q), b1 = loadPixels4(q + 16), b2 = loadPixels4(q + 32),
                      b3 = loadPixels4(q + 48);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x),
                         _mm_packus_epi16(k.lumaOf(a0, a1), k.lumaOf(a2, a3)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x),
                         _mm_packus_epi16(k.lumaOf(b0, b1), k.lumaOf(b2, b3)));
        // Each meansOf covers two blocks as words, so m0 holds the byte means of blocks 0 to 3 and
        // m1 those of blocks 4 to 7. The pack keeps them in column order, which chromaOf relies
        // on.
        const __m128i m0 = _mm_packus_epi16(k.meansOf(a0, b0), k.meansOf(a1, b1));
        const __m128i m1 = _mm_packus_epi16(k.meansOf(a2, b2), k.meansOf(a3, b3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x),
                         chromaBytes(k.chromaOf(m0), k.chromaOf(m1)));
    }
    // One test is enough, since columns is a multiple of 8 and the loop leaves either 0 or 8. With
    // 24 columns, the loop does 0 to 15 and this does 16 to 23.
    if (x + 8 <= columns) {
        const __m128i a0 = loadPixels4(row0 + 4 * x), a1 = loadPixels4(row0 + 4 * x + 16);
        const __m128i b0 = loadPixels4(row1 + 4 * x), b1 = loadPixels4(row1 + 4 * x + 16);
        const __m128i ya = k.lumaOf(a0, a1), yb = k.lumaOf(b0, b1);
        // Only the low 8 bytes are stored, so the columns after the block keep their contents; the
        // second half of the pack is filler.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(luma0 + x), _mm_packus_epi16(ya, ya));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(luma1 + x), _mm_packus_epi16(yb, yb));
        const __m128i c = k.chromaOf(_mm_packus_epi16(k.meansOf(a0, b0), k.meansOf(a1, b1)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + x), chromaBytes(c, c));
    }
}

} // namespace

// Splits on the pixel size: three-byte pixels are separated into channel registers, and the others
// go through the lane arithmetic. In both, columns must be a whole number of blocks, because what
// is left over is not converted here.
void forwardBlocksSimd(const PixelLayout& l, const uint8_t* row0, const uint8_t* row1,
                       uint8_t* luma0, uint8_t* luma1, uint8_t* chroma, int32_t columns)
{
    if (l.bytes == 3) {
        // The masks of the pixel bytes holding R, G and B, loaded once for the row pair.
        const int order[3] = {l.r, l.g, l.b};
        // The first index is the channel and the second the chunk. For BGR the order is 2, 1, 0,
        // so masks[0] picks byte 2 of each pixel, where R is.
        __m128i masks[3][3];
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 3; ++j)
                masks[c][j] = mask3(order[c], j);
        for (int32_t x = 0; x + 16 <= columns; x += 16) {
            __m128i r0, g0, b0, r1, g1, b1;
            forwardRow3(row0 + 3 * x, masks, luma0 + x, r0, g0, b0);
            forwardRow3(row1 + 3 * x, masks, luma1 + x, r1, g1, b1);
            storeChroma(chroma + x, r0, g0, b0, r1, g1, b1);
        }
        return;
    }
    forwardBlocks4(l, row0, row1, luma0, luma1, chroma, columns);
}

void inverseBlocksSimd(const PixelLayout& l, const uint8_t* luma, const uint8_t* chroma,
                       uint8_t* out, int32_t columns)
{
    const __m128i zero = _mm_setzero_si128();
    // Each mask doubles four chroma bytes and widens them to words, the 0x80 entries clearing the
    // upper bytes. Pixels 0 and 1 get the pair at bytes 0 and 1, pixels 2 and 3 the pair at bytes
    // 2 and 3, which is the horizontal replication.
    const __m128i evenBytes = _mm_setr_epi8(0, char(0x80), 0, char(0x80), 2, char(0x80), 2, char(0x80), 4,
                                            char(0x80), 4, char(0x80), 6, char(0x80), 6, char(0x80));
    const __m128i oddBytes = _mm_setr_epi8(1, char(0x80), 1, char(0x80), 3, char(0x80), 3, char(0x80), 5,
                                           char(0x80), 5, char(0x80), 7, char(0x80), 7, char(0x80));
    const __m128i bias = _mm_set1_epi16(128);
    // Aligned for the _mm_store_si128 that fills it.
    alignas(16) uint8_t channels[3][16];
    for (int32_t x = 0; x + 16 <= columns; x += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
        const __m128i c8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + x));
        __m128i rgb[3][2];
        for (int half = 0; half < 2; ++half) {
            // For pixels 8 to 15 the upper 8 chroma bytes move down, so the same two masks serve
            // both halves.
            const __m128i c = half == 0 ? c8 : _mm_srli_si128(c8, 8);
            const __m128i cb = _mm_sub_epi16(_mm_shuffle_epi8(c, evenBytes), bias);
            const __m128i cr = _mm_sub_epi16(_mm_shuffle_epi8(c, oddBytes), bias);
            const __m128i y = _mm_slli_epi16(half == 0 ? _mm_cvtepu8_epi16(y8) : _mm_unpackhi_epi8(y8, zero), 6);
            // Every sum stays within a signed word: the largest is 64 * 255 + 113 * 127 = 30,671
            // and the smallest -113 * 128 = -14,464. The arithmetic shift then matches the integer
            // form of the scalar loop.
            rgb[0][half] = _mm_srai_epi16(_mm_add_epi16(y, _mm_mullo_epi16(cr, _mm_set1_epi16(90))), 6);
            __m128i g = _mm_sub_epi16(y, _mm_mullo_epi16(cr, _mm_set1_epi16(46)));
            g = _mm_sub_epi16(g, _mm_mullo_epi16(cb, _mm_set1_epi16(22)));
            rgb[1][half] = _mm_srai_epi16(g, 6);
            rgb[2][half] = _mm_srai_epi16(_mm_add_epi16(y, _mm_mullo_epi16(cb, _mm_set1_epi16(113))), 6);
        }
        // The unsigned pack clamps to 0 to 255, doing the work of saturate in the scalar form.
        for (int c = 0; c < 3; ++c)
            _mm_store_si128(reinterpret_cast<__m128i*>(channels[c]), _mm_packus_epi16(rgb[c][0], rgb[c][1]));
        uint8_t* p = out + int64_t(x) * l.bytes;
        // The channels are interleaved pixel by pixel, so any layout works and nothing is written
        // past the sixteenth pixel.
        for (int i = 0; i < 16; ++i, p += l.bytes) {
            p[l.r] = channels[0][i];
            p[l.g] = channels[1][i];
            p[l.b] = channels[2][i];
            if (l.bytes == 4)
                p[3] = 255;
        }
    }
}

void yuyvBlocksSimd(const uint8_t* row0, const uint8_t* row1, uint8_t* luma0, uint8_t* luma1,
                    uint8_t* chroma, int32_t columns, bool streaming)
{
    // Read as a little-endian word, a luma and chroma byte pair has the luma in its low byte. The
    // mask keeps it and the shift by 8 below keeps the chroma; both leave at most 255, so the
    // packs don't clamp.
    const __m128i lumaMask = _mm_set1_epi16(0x00FF);
    for (int32_t x = 0; x + 16 <= columns; x += 16) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 2 * x));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 2 * x + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 2 * x));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 2 * x + 16));
        const __m128i y0 = _mm_packus_epi16(_mm_and_si128(a0, lumaMask), _mm_and_si128(a1, lumaMask));
        const __m128i y1 = _mm_packus_epi16(_mm_and_si128(b0, lumaMask), _mm_and_si128(b1, lumaMask));
        const __m128i c0 = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
        const __m128i c1 = _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8));
        // This average rounds up, equal to (a + b + 1) >> 1 in yuyvColumns, so the blocks and the
        // tail follow one rule.
        const __m128i c = _mm_avg_epu8(c0, c1);
        __m128i* targets[3] = {reinterpret_cast<__m128i*>(luma0 + x), reinterpret_cast<__m128i*>(luma1 + x),
                               reinterpret_cast<__m128i*>(chroma + x)};
        const __m128i values[3] = {y0, y1, c};
        for (int i = 0; i < 3; ++i) {
            // _mm_stream_si128 faults on a target that isn't 16-byte aligned, so the caller may
            // set streaming only when all three rows are aligned.
            if (streaming)
                _mm_stream_si128(targets[i], values[i]);
            else
                _mm_storeu_si128(targets[i], values[i]);
        }
    }
    // Non-temporal stores are weakly ordered. The fence completes them before any later store, so
    // another thread that sees such a store, for example a ready flag, also sees these rows.
    if (streaming)
        _mm_sfence();
}
