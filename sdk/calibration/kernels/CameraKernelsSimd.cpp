// Built with -mssse3 -msse4.1: the block paths of the camera image kernels.

#include "calibration/kernels/CameraKernelsBlocks.h"

#include <smmintrin.h>
#include <tmmintrin.h>

namespace {

// pshufb masks that exchange bytes 0 and 2 of each pixel of 16 three-byte pixels: output chunk j
// takes lanes from input chunks j − 1, j and j + 1.
struct SwapMasks {
    // A lane byte of 0x80 makes pshufb write zero. For each output byte exactly one of the three
    // input chunks has a real lane index, so OR-ing the three shuffles assembles the chunk.
    alignas(16) uint8_t m[3][3][16]; // [output chunk][input chunk][lane]
    SwapMasks()
    {
        for (int j = 0; j < 3; ++j)
            for (int c = 0; c < 3; ++c)
                for (int i = 0; i < 16; ++i) {
                    const int b = 16 * j + i;
                    // Mirrors byte b within its own pixel. Output byte 15 (chunk 0, lane 15)
                    // starts pixel 5, so its source is 15 + 2 = 17, which is chunk 1, lane 1.
                    const int source = 3 * (b / 3) + (2 - b % 3);
                    m[j][c][i] = source / 16 == c ? uint8_t(source % 16) : 0x80;
                }
    }
};

const SwapMasks& swapMasks()
{
    // The language runs this initialisation once even if several threads arrive together, and the
    // masks are const afterwards, so concurrent calls can share them.
    static const SwapMasks masks;
    return masks;
}

// Unaligned access is needed because callers pass addresses such as row + x − 1.
__m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// min(255, trunc(max(0, v))) of four floats as int32 lanes.
__m128i clampTruncate(__m128 v)
{
    // Zero must stay the second operand: maxps returns that one for a NaN, so NaN becomes 0.
    // Values must stay below 2³¹, as larger floats convert to a negative int32 that the minimum
    // with 255 lets through.
    const __m128i t = _mm_cvttps_epi32(_mm_max_ps(v, _mm_setzero_ps()));
    return _mm_min_epi32(t, _mm_set1_epi32(255));
}

// Eight bytes times eight gains (two vectors of four).
__m128i gainEight(__m128i bytes8, __m128 g0, __m128 g1)
{
    const __m128 lo = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes8));
    // The shift brings bytes 4 … 7 into the low lanes, the only ones the widening reads.
    const __m128 hi = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes8, 4)));
    const __m128i a = clampTruncate(_mm_mul_ps(lo, g0));
    const __m128i b = clampTruncate(_mm_mul_ps(hi, g1));
    // Lanes are already 0 … 255, so both packs only narrow. The eight results end up in the low
    // half and again in the high half; callers store the low half.
    const __m128i words = _mm_packus_epi32(a, b);
    return _mm_packus_epi16(words, words);
}

__m128i widen(const uint8_t* p) { return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

} // namespace

size_t tenBitBlocks(const uint16_t* in, uint8_t* out, size_t count)
{
    // Masking before the pack keeps the low eight bits instead of saturating: an input of 1024
    // shifts to 256 and gives 0, where the pack alone would give 255.
    const __m128i low = _mm_set1_epi16(0xFF);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm_and_si128(_mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8 * k)), 2), low);
        store(out + i, _mm_packus_epi16(v[0], v[1]));
        store(out + i + 16, _mm_packus_epi16(v[2], v[3]));
    }
    return i;
}

size_t swapRedBlueBlocks(const uint8_t* source, uint8_t* target, size_t pixels)
{
    const SwapMasks& m = swapMasks();
    size_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        // Sixteen pixels are 48 bytes, the shortest run that is whole in both pixels and 16-byte
        // chunks. Pixels straddle chunk borders, so the chunks are loaded together before any
        // output is built.
        const __m128i in[3] = {load(source + 3 * p), load(source + 3 * p + 16), load(source + 3 * p + 32)};
        for (int j = 0; j < 3; ++j) {
            __m128i out = _mm_setzero_si128();
            for (int c = 0; c < 3; ++c)
                out = _mm_or_si128(out, _mm_shuffle_epi8(in[c], _mm_load_si128(reinterpret_cast<const __m128i*>(m.m[j][c]))));
            store(target + 3 * p + 16 * j, out);
        }
    }
    return p;
}

size_t chromaGainBlocks(const uint8_t* source, uint8_t* target, float factor, size_t count)
{
    const __m128 f = _mm_set1_ps(factor);
    const __m128 centre = _mm_set1_ps(128.0f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i));
        // The gain acts on the signed distance from 128. With factor 1.5, an input of 200 gives 72
        // · 1.5 + 128 = 236, and 20 gives −34, which is clamped to 0.
        const __m128 lo = _mm_sub_ps(_mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes)), centre);
        const __m128 hi = _mm_sub_ps(_mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))), centre);
        const __m128i a = clampTruncate(_mm_add_ps(_mm_mul_ps(lo, f), centre));
        const __m128i b = clampTruncate(_mm_add_ps(_mm_mul_ps(hi, f), centre));
        const __m128i words = _mm_packus_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(words, words));
    }
    return i;
}

int32_t spikeBlocks(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint8_t* out,
                    int32_t rowLength)
{
    int32_t x = 1;
    // The load of right neighbours ends at column x + 16, which must still lie in the row. A
    // length of 18 allows one block and returns 17, the untouched border column; a length of 17
    // allows none and returns 1.
    for (; x + 16 < rowLength; x += 16) {
        const __m128i v = load(row + x);
        // The left load rereads column x − 1, which the previous block has just finished. If out
        // were the same memory as row, this would pick up a filtered value, so the caller must
        // pass an unfiltered copy in that case.
        const __m128i l = load(row + x - 1), r = load(row + x + 1);
        const __m128i u = load(above + x), d = load(below + x);
        const __m128i lo = _mm_min_epu8(_mm_min_epu8(l, r), _mm_min_epu8(u, d));
        const __m128i hi = _mm_max_epu8(_mm_max_epu8(l, r), _mm_max_epu8(u, d));
        // Neighbours 10, 12, 11 and 14 give the range 10 … 14, so a centre of 200 becomes 14 and a
        // centre of 13 is kept.
        store(out + x, _mm_min_epu8(_mm_max_epu8(v, lo), hi));
    }
    return x;
}

size_t mosaicGainBlocks(const uint8_t* source, uint8_t* target, size_t count, float evenGain,
                        float oddGain)
{
    // Blocks start at multiples of eight, so lane parity equals column parity and one vector
    // serves both halves. This holds only if source points at an even column.
    const __m128 g = _mm_setr_ps(evenGain, oddGain, evenGain, oddGain);
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target + i),
                         gainEight(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i)), g, g));
    return i;
}

size_t rgbGainBlocks(const uint8_t* source, uint8_t* target, size_t pixels, const float gains[3])
{
    // The gains of bytes 4k … 4k + 3 repeat every twelve bytes.
    __m128 pattern[3];
    // The three patterns are R G B R, G B R G and B R G B.
    for (int k = 0; k < 3; ++k)
        pattern[k] = _mm_setr_ps(gains[(4 * k) % 3], gains[(4 * k + 1) % 3], gains[(4 * k + 2) % 3],
                                 gains[(4 * k + 3) % 3]);
    size_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        const uint8_t* s = source + 3 * p;
        uint8_t* t = target + 3 * p;
        // Group e covers bytes 8e … 8e + 7, that is quads 2e and 2e + 1, hence the pattern indices
        // modulo 3. Group 1 starts at byte 8, a blue one, and takes pattern 2. After 48 bytes the
        // sequence is back at pattern 0.
        for (int e = 0; e < 6; ++e) { // six groups of eight bytes
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 8 * e));
            const __m128i v = gainEight(bytes, pattern[(2 * e) % 3], pattern[(2 * e + 1) % 3]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(t + 8 * e), v);
        }
    }
    return p;
}

int32_t bilinearRowBlocks(const uint8_t* above, const uint8_t* row, const uint8_t* below,
                          uint8_t* out, int32_t width, bool evenRow)
{
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    // Lane i is column x + i; x starts odd, so even lanes are odd columns.
    const __m128i oddColumn = _mm_setr_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
    alignas(16) uint16_t channel[3][8];
    int32_t x = 1;
    // The right neighbours reach column x + 8, so that column must exist. A width of 10 gives one
    // block and returns 9; a smaller width returns 1. Steps of eight keep x odd, which the column
    // mask relies on.
    for (; x + 9 <= width; x += 8) {
        const __m128i own = widen(row + x);
        const __m128i left = widen(row + x - 1), right = widen(row + x + 1);
        const __m128i up = widen(above + x), down = widen(below + x);
        const __m128i ul = widen(above + x - 1), ur = widen(above + x + 1);
        const __m128i dl = widen(below + x - 1), dr = widen(below + x + 1);
        const __m128i horizontal = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(left, right), one), 1);
        const __m128i vertical = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(up, down), one), 1);
        // Four samples are summed before the single rounding, as in bilinearPixel. Averaging two
        // averages would round twice: 0, 1, 0, 0 would give 1 instead of 0. The largest sum, 1022,
        // fits a 16-bit lane.
        const __m128i cross = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(up, down), _mm_add_epi16(left, right)), two), 2);
        const __m128i diagonal = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(ul, ur), _mm_add_epi16(dl, dr)), two), 2);
        // blendv takes its second operand where the mask is set, so the second source is for odd
        // columns and the first for even ones.
        __m128i r, g, b;
        if (evenRow) {
            // Odd columns green (blue row's other samples horizontal, red vertical); even blue.
            r = _mm_blendv_epi8(diagonal, vertical, oddColumn);
            g = _mm_blendv_epi8(cross, own, oddColumn);
            b = _mm_blendv_epi8(own, horizontal, oddColumn);
        } else {
            // Odd columns red; even columns green (red horizontal, blue vertical).
            r = _mm_blendv_epi8(horizontal, own, oddColumn);
            g = _mm_blendv_epi8(own, cross, oddColumn);
            b = _mm_blendv_epi8(vertical, diagonal, oddColumn);
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(channel[0]), r);
        _mm_store_si128(reinterpret_cast<__m128i*>(channel[1]), g);
        _mm_store_si128(reinterpret_cast<__m128i*>(channel[2]), b);
        // out is the start of the whole output row, so the first pixel written is column 1.
        // bilinearRow fills columns 0 and width − 1 afterwards from their neighbours.
        uint8_t* p = out + 3 * x;
        for (int i = 0; i < 8; ++i, p += 3) {
            p[0] = uint8_t(channel[0][i]);
            p[1] = uint8_t(channel[1][i]);
            p[2] = uint8_t(channel[2][i]);
        }
    }
    return x;
}
