/*
 * Computes 3 × 3 Sobel gradients row by row, into two separate images or one image of interleaved
 * pairs. Each public function picks the fast or the scalar form through a template flag, and
 * separate or interleaved then sizes and zeroes the output, checks the source and hands raw
 * pointers to run. run visits only interior pixels, so the zeroed border is what gives the outer
 * rows and columns their value. Both forms must produce identical numbers, so a change to
 * scalarPixel has to be matched in block.
 */
#include "calibration/kernels/SobelGradients.h"

#include "frames/images/CameraImage.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int kBlock = 8;
// The block layout reads columns 0 … 9 of a row, so narrower images are done pixel by pixel.
constexpr int kMinBlockWidth = 10;

// Sizes target to width × height pixels of bytesPerPixel (keeping its buffer when the size
// matches) and zeroes it.
void prepare(PixelImage& target, int32_t width, int32_t height, int32_t bytesPerPixel)
{
    // The zeroing below is needed even when the buffer is kept: run never writes the border, so
    // values from an earlier frame would stay there.
    target.allocate(width, height, bytesPerPixel);
    if (target.pixels.size() > 0)
        std::memset(target.pixels.data(), 0, target.pixels.size());
}

bool sourceUsable(const CameraImage& source)
{
    // Rows may carry padding, so the stride can exceed the width but must not be less. run relies
    // on this check before it forms row pointers.
    return source.width > 0 && source.height > 0 && source.stride >= source.width &&
           source.holdsRows(source.width);
}

// Writes gx, gy of pixel x of row y (interior) to outX[x·step], outY[x·step].
inline void scalarPixel(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int x,
                        int16_t* outX, int16_t* outY, int step)
{
    // Each weighted column sum is at most 4 · 255 = 1020, so the difference fits the int16_t it is
    // narrowed to. With a right column of 255 and a left column of 0, gx is 1020.
    const int gx = (up[x + 1] + 2 * mid[x + 1] + down[x + 1]) - (up[x - 1] + 2 * mid[x - 1] + down[x - 1]);
    const int gy = (down[x - 1] + 2 * down[x] + down[x + 1]) - (up[x - 1] + 2 * up[x] + up[x + 1]);
    outX[x * step] = int16_t(gx);
    outY[x * step] = int16_t(gy);
}

inline __m128i load8(const uint8_t* p)
{
    // Interleaving with zero bytes widens the samples to unsigned 16-bit lanes, since the weighted
    // sums exceed a byte. Exactly eight bytes are read, with no alignment requirement.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

// gx, gy of the eight pixels at columns x … x + 7.
inline void block(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int x, __m128i& gx,
                  __m128i& gy)
{
    // The eight loads together read columns x − 1 … x + 8, so x must be at least 1 and at most
    // width − 9.
    const __m128i ul = load8(up + x - 1), uc = load8(up + x), ur = load8(up + x + 1);
    const __m128i ml = load8(mid + x - 1), mr = load8(mid + x + 1);
    const __m128i dl = load8(down + x - 1), dc = load8(down + x), dr = load8(down + x + 1);
    const __m128i right = _mm_add_epi16(_mm_add_epi16(ur, dr), _mm_slli_epi16(mr, 1));
    const __m128i left = _mm_add_epi16(_mm_add_epi16(ul, dl), _mm_slli_epi16(ml, 1));
    const __m128i bottom = _mm_add_epi16(_mm_add_epi16(dl, dr), _mm_slli_epi16(dc, 1));
    const __m128i top = _mm_add_epi16(_mm_add_epi16(ul, ur), _mm_slli_epi16(uc, 1));
    gx = _mm_sub_epi16(right, left);
    gy = _mm_sub_epi16(bottom, top);
}

// Block starts of an interior row: 1, then 8, 16, … while they start before the last block,
// then W − 9. Blocks may overlap; overlapping pixels get the same values.
template <typename Store>
void forEachBlock(int width, Store store)
{
    store(1);
    // For width 20 last is 11, and the starts are 1, 8 and 11. The final block reads up to column
    // 19 and writes columns 11 … 18, leaving the border column alone. For width 9 last would be 0
    // and the block would read column −1, hence the minimum width.
    const int last = width - 1 - kBlock;
    for (int x = kBlock; x < last; x += kBlock)
        store(x);
    store(last);
}

// rowValues counts int16_t values per output row, not bytes or pixels: the width for separate
// images, twice that for interleaved ones. Output rows are packed, while source rows advance by
// stride.
template <bool kInterleaved, bool kScalar>
void run(const CameraImage& source, int16_t* gxBase, int16_t* gyBase, int64_t rowValues)
{
    const int width = source.width, height = source.height;
    const int step = kInterleaved ? 2 : 1;
    const uint8_t* base = source.pixels.data();
    for (int y = 1; y + 1 < height; ++y) {
        const uint8_t* up = base + (y - 1) * source.stride;
        const uint8_t* mid = up + source.stride;
        const uint8_t* down = mid + source.stride;
        int16_t* outX = gxBase + y * rowValues;
        int16_t* outY = gyBase + y * rowValues;
        if (kScalar || width < kMinBlockWidth) {
            for (int x = 1; x + 1 < width; ++x)
                scalarPixel(up, mid, down, x, outX, outY, step);
            continue;
        }
        forEachBlock(width, [&](int x) {
            __m128i gx, gy;
            block(up, mid, down, x, gx, gy);
            if (kInterleaved) {
                // The low unpack holds gx, gy pairs for pixels x … x + 3 and the high one those
                // for x + 4 … x + 7, which start eight values later. outY goes unused here because
                // both gradients travel through outX.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + 2 * x),
                                 _mm_unpacklo_epi16(gx, gy));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + 2 * x + kBlock),
                                 _mm_unpackhi_epi16(gx, gy));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + x), gx);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + x), gy);
            }
        });
    }
}

template <bool kScalar>
void separate(const CameraImage& source, PixelImage& gx, PixelImage& gy)
{
    prepare(gx, source.width, source.height, 2);
    prepare(gy, source.width, source.height, 2);
    // This follows prepare on purpose: an unusable source, or one too small to have interior
    // pixels, still leaves a zeroed output instead of stale data.
    if (!sourceUsable(source) || source.height <= 2 || source.width <= 2)
        return;
    run<false, kScalar>(source, reinterpret_cast<int16_t*>(gx.pixels.data()),
                        reinterpret_cast<int16_t*>(gy.pixels.data()), source.width);
}

template <bool kScalar>
void interleaved(const CameraImage& source, PixelImage& target)
{
    prepare(target, source.width, source.height, 4);
    if (!sourceUsable(source) || source.height <= 2 || source.width <= 2)
        return;
    int16_t* base = reinterpret_cast<int16_t*>(target.pixels.data());
    // Starting gy one value after gx, with a step of 2, lets scalarPixel write alternating values
    // without knowing the layout.
    run<true, kScalar>(source, base, base + 1, int64_t(source.width) * 2);
}

} // namespace

void sobelGradients(const CameraImage& source, PixelImage& gx, PixelImage& gy)
{
    separate<false>(source, gx, gy);
}

void sobelGradientsInterleaved(const CameraImage& source, PixelImage& target)
{
    interleaved<false>(source, target);
}

void sobelGradientsScalar(const CameraImage& source, PixelImage& gx, PixelImage& gy)
{
    separate<true>(source, gx, gy);
}

void sobelGradientsInterleavedScalar(const CameraImage& source, PixelImage& target)
{
    interleaved<true>(source, target);
}
