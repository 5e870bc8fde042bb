#include "calibration/kernels/Demosaic.h"

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "calibration/kernels/CameraKernelsBlocks.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Colour-difference threshold of the gradient-corrected green.
constexpr int kActivityThreshold = 35;

int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Samples with coordinates clamped into the image.
struct Mosaic {
    const uint8_t* s;
    int32_t w, h;
    int at(int x, int y) const
    {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        return s[size_t(y) * size_t(w) + size_t(x)];
    }
};

struct Rgb {
    uint8_t* p;
    int32_t w, h;
    uint8_t* px(int x, int y)
    {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        return p + (size_t(y) * size_t(w) + size_t(x)) * 3;
    }
    int at(int x, int y, int c) { return px(x, y)[c]; }
};

// Even row, even column: blue; odd row, odd column: red; others green.
bool isBlue(int x, int y) { return y % 2 == 0 && x % 2 == 0; }
bool isRed(int x, int y) { return y % 2 == 1 && x % 2 == 1; }

void bilinearPixel(const uint8_t* above, const uint8_t* row, const uint8_t* below, int x,
                   bool evenRow, uint8_t* out)
{
    const int own = row[x];
    const int horizontal = (row[x - 1] + row[x + 1] + 1) >> 1;
    const int vertical = (above[x] + below[x] + 1) >> 1;
    const int cross = (above[x] + below[x] + row[x - 1] + row[x + 1] + 2) >> 2;
    const int diagonal = (above[x - 1] + above[x + 1] + below[x - 1] + below[x + 1] + 2) >> 2;
    const bool evenColumn = x % 2 == 0;
    int r, g, b;
    if (evenRow) {
        if (evenColumn) { // blue
            r = diagonal, g = cross, b = own;
        } else { // green in a blue row
            r = vertical, g = own, b = horizontal;
        }
    } else {
        if (evenColumn) { // green in a red row
            r = horizontal, g = own, b = vertical;
        } else { // red
            r = own, g = cross, b = diagonal;
        }
    }
    out[0] = uint8_t(r);
    out[1] = uint8_t(g);
    out[2] = uint8_t(b);
}

void bilinearRow(const uint8_t* mosaic, uint8_t* rgb, int32_t w, int32_t y, bool simd)
{
    const uint8_t* row = mosaic + size_t(y) * size_t(w);
    uint8_t* out = rgb + size_t(y) * size_t(w) * 3;
    const bool evenRow = y % 2 == 0;
    int32_t x = simd ? bilinearRowBlocks(row - w, row, row + w, out, w, evenRow) : 1;
    for (; x + 1 < w; ++x)
        bilinearPixel(row - w, row, row + w, x, evenRow, out + 3 * x);
    std::memcpy(out, out + 3, 3);
    std::memcpy(out + 3 * (w - 1), out + 3 * (w - 2), 3);
}

void bilinear(const uint8_t* mosaic, uint8_t* rgb, int32_t w, int32_t h, bool simd)
{
    if (w < 3 || h < 3)
        return;
    if (simd)
        cxx_dispatch_apply(0, h - 2, cxx_dispatch_get_global_queue(),
                           [&](uint64_t begin, uint64_t end, uint64_t) {
                               for (uint64_t r = begin; r < end; ++r)
                                   bilinearRow(mosaic, rgb, w, int32_t(r) + 1, true);
                           });
    else
        for (int32_t y = 1; y + 1 < h; ++y)
            bilinearRow(mosaic, rgb, w, y, false);
    const size_t rowBytes = size_t(w) * 3;
    std::memcpy(rgb, rgb + rowBytes, rowBytes);
    std::memcpy(rgb + size_t(h - 1) * rowBytes, rgb + size_t(h - 2) * rowBytes, rowBytes);
}

int guidedInterpolate(int g1, int g0, int g2, int x1, int x2)
{
    int x;
    if ((g1 < g0 && g0 < g2) || (g2 < g0 && g0 < g1))
        x = x1 + (x2 - x1) * (g0 - g1) / (g2 - g1);
    else
        x = ((x1 + x2) >> 1) + (2 * g0 - g1 - g2) / 4;
    return clamp255(x);
}

// Samples read without clamping, for pixels at least two away from every edge.
struct RawMosaic {
    const uint8_t* s;
    int32_t w;
    int at(int x, int y) const { return s[size_t(y) * size_t(w) + size_t(x)]; }
};

struct RawRgb {
    uint8_t* p;
    int32_t w;
    uint8_t* px(int x, int y) { return p + (size_t(y) * size_t(w) + size_t(x)) * 3; }
    int at(int x, int y, int c) { return px(x, y)[c]; }
};

// Directional green at one sample: the sample itself at green sites; at blue and red sites the
// estimate along the direction of least change (up, right, left, down; ties keep the first).
template <class Samples>
int directionalGreen(const Samples& S, int x, int y)
{
    const int C = S.at(x, y);
    if (!isBlue(x, y) && !isRed(x, y))
        return C;
    const int H = std::abs(S.at(x - 1, y) - S.at(x + 1, y));
    const int V = std::abs(S.at(x, y - 1) - S.at(x, y + 1));
    int cost = 2 * std::abs(S.at(x, y - 2) - C) + V;
    int estimate = (3 * S.at(x, y - 1) + S.at(x, y + 1) + C - S.at(x, y - 2)) / 4;
    const int right = 2 * std::abs(C - S.at(x + 2, y)) + H;
    if (right < cost) {
        cost = right;
        estimate = (3 * S.at(x + 1, y) + S.at(x - 1, y) + C - S.at(x + 2, y)) / 4;
    }
    const int left = 2 * std::abs(S.at(x - 2, y) - C) + H;
    if (left < cost) {
        cost = left;
        estimate = (3 * S.at(x - 1, y) + S.at(x + 1, y) + C - S.at(x - 2, y)) / 4;
    }
    const int down = 2 * std::abs(C - S.at(x, y + 2)) + V;
    if (down < cost)
        estimate = (3 * S.at(x, y + 1) + S.at(x, y - 1) + C - S.at(x, y + 2)) / 4;
    return clamp255(estimate);
}

// Red and blue at one pixel, guided by the green of the first pass.
template <class Samples, class Image>
void directionalRedBlue(const Samples& S, Image& d, int x, int y)
{
    const int C = S.at(x, y);
    auto G = [&](int gx, int gy) { return d.at(gx, gy, 1); };
    uint8_t* out = d.px(x, y);
    if (!isBlue(x, y) && !isRed(x, y)) {
        const int vertical = guidedInterpolate(G(x, y - 1), G(x, y), G(x, y + 1), S.at(x, y - 1),
                                               S.at(x, y + 1));
        const int horizontal = guidedInterpolate(G(x - 1, y), G(x, y), G(x + 1, y),
                                                 S.at(x - 1, y), S.at(x + 1, y));
        const bool blueRow = y % 2 == 0;
        out[0] = uint8_t(blueRow ? vertical : horizontal);
        out[2] = uint8_t(blueRow ? horizontal : vertical);
        return;
    }
    const int a = std::abs(C - S.at(x + 2, y + 2)) + std::abs(S.at(x - 2, y - 2) - C) +
                  std::abs(S.at(x - 1, y - 1) - S.at(x + 1, y + 1)) +
                  std::abs(G(x - 1, y - 1) - G(x, y)) + std::abs(G(x, y) - G(x + 1, y + 1));
    const int b = std::abs(C - S.at(x + 2, y - 2)) + std::abs(S.at(x - 2, y + 2) - C) +
                  std::abs(S.at(x - 1, y + 1) - S.at(x + 1, y - 1)) +
                  std::abs(G(x - 1, y + 1) - G(x, y)) + std::abs(G(x, y) - G(x + 1, y - 1));
    const int other = a >= b ? guidedInterpolate(G(x - 1, y + 1), G(x, y), G(x + 1, y - 1),
                                                  S.at(x - 1, y + 1), S.at(x + 1, y - 1))
                             : guidedInterpolate(G(x - 1, y - 1), G(x, y), G(x + 1, y + 1),
                                                  S.at(x - 1, y - 1), S.at(x + 1, y + 1));
    if (isBlue(x, y)) {
        out[2] = uint8_t(C);
        out[0] = uint8_t(other);
    } else {
        out[0] = uint8_t(C);
        out[2] = uint8_t(other);
    }
}

// Pixels this far from every edge read no sample outside the image.
constexpr int kDirectionalReach = 2;

bool isInteriorRow(int y, int h) { return y >= kDirectionalReach && y < h - kDirectionalReach; }

#if defined(__SSE2__)
// Eight lanes of the directional green (the same integer arithmetic as directionalGreen, the
// division by four truncating towards zero) for the interior pixels x … x + 7 of row y.
__m128i widen8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

__m128i absDiff16(__m128i a, __m128i b) { return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b)); }

__m128i quarterTowardZero(__m128i v)
{
    const __m128i bias = _mm_and_si128(_mm_srai_epi16(v, 15), _mm_set1_epi16(3));
    return _mm_srai_epi16(_mm_add_epi16(v, bias), 2);
}

__m128i select16(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// (3·near + far + C − beyond) / 4, the estimate of one direction.
__m128i directionEstimate(__m128i nearSample, __m128i farSample, __m128i C, __m128i beyond)
{
    const __m128i three = _mm_add_epi16(_mm_slli_epi16(nearSample, 1), nearSample);
    return quarterTowardZero(_mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(three, farSample), C), beyond));
}

void directionalGreenBlock(const uint8_t* mosaicRow, int32_t w, int x, __m128i greenLanes,
                           uint8_t* out8)
{
    const uint8_t* c = mosaicRow + x;
    const ptrdiff_t row = w;
    const __m128i C = widen8(c);
    const __m128i L1 = widen8(c - 1), R1 = widen8(c + 1), L2 = widen8(c - 2), R2 = widen8(c + 2);
    const __m128i U1 = widen8(c - row), U2 = widen8(c - 2 * row);
    const __m128i D1 = widen8(c + row), D2 = widen8(c + 2 * row);
    const __m128i H = absDiff16(L1, R1);
    const __m128i V = absDiff16(U1, D1);
    __m128i cost = _mm_add_epi16(_mm_slli_epi16(absDiff16(U2, C), 1), V);
    __m128i estimate = directionEstimate(U1, D1, C, U2);
    const __m128i right = _mm_add_epi16(_mm_slli_epi16(absDiff16(C, R2), 1), H);
    __m128i m = _mm_cmplt_epi16(right, cost);
    cost = select16(m, right, cost);
    estimate = select16(m, directionEstimate(R1, L1, C, R2), estimate);
    const __m128i left = _mm_add_epi16(_mm_slli_epi16(absDiff16(L2, C), 1), H);
    m = _mm_cmplt_epi16(left, cost);
    cost = select16(m, left, cost);
    estimate = select16(m, directionEstimate(L1, R1, C, L2), estimate);
    const __m128i down = _mm_add_epi16(_mm_slli_epi16(absDiff16(C, D2), 1), V);
    m = _mm_cmplt_epi16(down, cost);
    estimate = select16(m, directionEstimate(D1, U1, C, D2), estimate);
    estimate = select16(greenLanes, C, estimate);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out8), _mm_packus_epi16(estimate, estimate));
}

// q = trunc(n / d) of eight 16-bit lanes through float: |n| < 2¹⁶ and 0 < |d| < 2⁸ make the
// correctly rounded float quotient truncate to the exact integer quotient.
__m128i truncatedQuotient(__m128i n1, __m128i n2, __m128i d)
{
    auto low = [](__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); };
    auto high = [](__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); };
    auto quotient = [](__m128i a, __m128i b, __m128i c) {
        const __m128 n = _mm_mul_ps(_mm_cvtepi32_ps(a), _mm_cvtepi32_ps(b));
        return _mm_cvttps_epi32(_mm_div_ps(n, _mm_cvtepi32_ps(c)));
    };
    return _mm_packs_epi32(quotient(low(n1), low(n2), low(d)), quotient(high(n1), high(n2), high(d)));
}

// guidedInterpolate on eight lanes (before its clamp, which the final pack does).
__m128i guidedInterpolate8(__m128i g1, __m128i g0, __m128i g2, __m128i x1, __m128i x2)
{
    const __m128i monotonic =
        _mm_or_si128(_mm_and_si128(_mm_cmplt_epi16(g1, g0), _mm_cmplt_epi16(g0, g2)),
                     _mm_and_si128(_mm_cmplt_epi16(g2, g0), _mm_cmplt_epi16(g0, g1)));
    // Lanes that do not divide get a divisor of one.
    const __m128i divisor = select16(monotonic, _mm_sub_epi16(g2, g1), _mm_set1_epi16(1));
    const __m128i along =
        _mm_add_epi16(x1, truncatedQuotient(_mm_sub_epi16(x2, x1), _mm_sub_epi16(g0, g1), divisor));
    const __m128i curvature = _mm_sub_epi16(_mm_sub_epi16(_mm_slli_epi16(g0, 1), g1), g2);
    const __m128i mean = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(x1, x2), 1), quarterTowardZero(curvature));
    return select16(monotonic, along, mean);
}

// The red and blue of the interior pixels x … x + 7 of row y. s points at the mosaic sample
// (x, y); g0 at the green of (x, y) in a copy of row y's green, gUp and gDown in copies of rows
// y − 1 and y + 1.
void directionalRedBlueBlock(const uint8_t* s, int32_t w, const uint8_t* gUp, const uint8_t* g0,
                             const uint8_t* gDown, bool blueRow, __m128i greenLanes, uint8_t* red8,
                             uint8_t* blue8)
{
    const ptrdiff_t row = w;
    const __m128i C = widen8(s);
    const __m128i G = widen8(g0);
    const __m128i gl = widen8(g0 - 1), gr = widen8(g0 + 1), gu = widen8(gUp), gd = widen8(gDown);
    const __m128i sl = widen8(s - 1), sr = widen8(s + 1), su = widen8(s - row), sd = widen8(s + row);
    // Green sites.
    const __m128i vertical = guidedInterpolate8(gu, G, gd, su, sd);
    const __m128i horizontal = guidedInterpolate8(gl, G, gr, sl, sr);
    // Blue and red sites: along the diagonal of least change.
    const __m128i sul = widen8(s - row - 1), sur = widen8(s - row + 1);
    const __m128i sdl = widen8(s + row - 1), sdr = widen8(s + row + 1);
    const __m128i gul = widen8(gUp - 1), gur = widen8(gUp + 1), gdl = widen8(gDown - 1), gdr = widen8(gDown + 1);
    const __m128i a = _mm_add_epi16(
        _mm_add_epi16(_mm_add_epi16(absDiff16(C, widen8(s + 2 * row + 2)), absDiff16(widen8(s - 2 * row - 2), C)),
                      absDiff16(sul, sdr)),
        _mm_add_epi16(absDiff16(gul, G), absDiff16(G, gdr)));
    const __m128i b = _mm_add_epi16(
        _mm_add_epi16(_mm_add_epi16(absDiff16(C, widen8(s - 2 * row + 2)), absDiff16(widen8(s + 2 * row - 2), C)),
                      absDiff16(sdl, sur)),
        _mm_add_epi16(absDiff16(gdl, G), absDiff16(G, gur)));
    const __m128i antiDiagonal = _mm_xor_si128(_mm_cmplt_epi16(a, b), _mm_set1_epi16(-1)); // a >= b
    const __m128i other = guidedInterpolate8(select16(antiDiagonal, gdl, gul), G,
                                             select16(antiDiagonal, gur, gdr),
                                             select16(antiDiagonal, sdl, sul),
                                             select16(antiDiagonal, sur, sdr));
    const __m128i greenRed = blueRow ? vertical : horizontal;
    const __m128i greenBlue = blueRow ? horizontal : vertical;
    const __m128i red = select16(greenLanes, greenRed, blueRow ? other : C);
    const __m128i blue = select16(greenLanes, greenBlue, blueRow ? C : other);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(red8), _mm_packus_epi16(red, red));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blue8), _mm_packus_epi16(blue, blue));
}

// Lanes holding green sites of pixels x … x + 7 of row y (those where x + y is odd).
__m128i greenSiteLanes(int x, int y)
{
    const __m128i oddLanes = _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    return (x + y) % 2 == 0 ? oddLanes : _mm_xor_si128(oddLanes, _mm_set1_epi16(-1));
}
#endif

// The first pass over one row: green everywhere (eight interior pixels at a time with SSE2).
void directionalGreenRow(const uint8_t* mosaic, uint8_t* rgb, int32_t w, int32_t h, int y, bool simd)
{
    const Mosaic clamped{mosaic, w, h};
    Rgb d{rgb, w, h};
    if (!isInteriorRow(y, h) || w <= 2 * kDirectionalReach) {
        for (int x = 0; x < w; ++x)
            d.px(x, y)[1] = uint8_t(directionalGreen(clamped, x, y));
        return;
    }
    const RawMosaic raw{mosaic, w};
    uint8_t* out = rgb + size_t(y) * size_t(w) * 3 + 1;
    int x = 0;
    for (; x < kDirectionalReach; ++x)
        out[3 * x] = uint8_t(directionalGreen(clamped, x, y));
    const int interiorEnd = w - kDirectionalReach;
#if defined(__SSE2__)
    if (simd) {
        constexpr int kLanes = 8;
        const uint8_t* mosaicRow = mosaic + size_t(y) * size_t(w);
        uint8_t block[kLanes];
        for (; x + kLanes <= interiorEnd; x += kLanes) {
            directionalGreenBlock(mosaicRow, w, x, greenSiteLanes(x, y), block);
            for (int i = 0; i < kLanes; ++i)
                out[3 * (x + i)] = block[i];
        }
    }
#else
    (void)simd;
#endif
    for (; x < interiorEnd; ++x)
        out[3 * x] = uint8_t(directionalGreen(raw, x, y));
    for (; x < w; ++x)
        out[3 * x] = uint8_t(directionalGreen(clamped, x, y));
}

// The second pass over one row: red and blue (interior pixels without clamping, eight at a time
// with SSE2 from copies of the three rows' green).
void directionalRedBlueRow(const uint8_t* mosaic, uint8_t* rgb, int32_t w, int32_t h, int y, bool fast)
{
    const Mosaic clamped{mosaic, w, h};
    Rgb d{rgb, w, h};
    if (!fast || !isInteriorRow(y, h) || w <= 2 * kDirectionalReach) {
        for (int x = 0; x < w; ++x)
            directionalRedBlue(clamped, d, x, y);
        return;
    }
    const RawMosaic raw{mosaic, w};
    RawRgb r{rgb, w};
    int x = 0;
    for (; x < kDirectionalReach; ++x)
        directionalRedBlue(clamped, d, x, y);
    const int interiorEnd = w - kDirectionalReach;
#if defined(__SSE2__)
    constexpr int kLanes = 8;
    if (x + kLanes <= interiorEnd) {
        // The green of rows y − 1, y and y + 1, contiguous; kept per worker between rows.
        thread_local std::vector<uint8_t> greenRows;
        greenRows.resize(size_t(w) * 3);
        for (int k = 0; k < 3; ++k) {
            const uint8_t* source = rgb + size_t(y - 1 + k) * size_t(w) * 3 + 1;
            uint8_t* target = greenRows.data() + size_t(k) * size_t(w);
            for (int i = 0; i < w; ++i)
                target[i] = source[3 * i];
        }
        const uint8_t* gUp = greenRows.data();
        const uint8_t* g0 = gUp + w;
        const uint8_t* gDown = g0 + w;
        const uint8_t* mosaicRow = mosaic + size_t(y) * size_t(w);
        uint8_t* out = rgb + size_t(y) * size_t(w) * 3;
        uint8_t red[kLanes], blue[kLanes];
        const bool blueRow = y % 2 == 0;
        for (; x + kLanes <= interiorEnd; x += kLanes) {
            directionalRedBlueBlock(mosaicRow + x, w, gUp + x, g0 + x, gDown + x, blueRow,
                                    greenSiteLanes(x, y), red, blue);
            for (int i = 0; i < kLanes; ++i) {
                out[3 * (x + i)] = red[i];
                out[3 * (x + i) + 2] = blue[i];
            }
        }
    }
#endif
    for (; x < interiorEnd; ++x)
        directionalRedBlue(raw, r, x, y);
    for (; x < w; ++x)
        directionalRedBlue(clamped, d, x, y);
}

// Two passes: green on the caller's thread (clamped reads only at the borders, SSE2 blocks
// inside when fast), then red and blue with rows in parallel. The slow form clamps every read.
void directional(const uint8_t* mosaic, uint8_t* rgb, int32_t w, int32_t h, bool fast)
{
    if (w <= 0 || h <= 0)
        return;
    if (fast) {
        for (int y = 0; y < h; ++y)
            directionalGreenRow(mosaic, rgb, w, h, y, true);
    } else {
        const Mosaic clamped{mosaic, w, h};
        Rgb d{rgb, w, h};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                d.px(x, y)[1] = uint8_t(directionalGreen(clamped, x, y));
    }
    // Green is only read from now on.
    cxx_dispatch_apply(0, h, cxx_dispatch_get_global_queue(), [&](uint64_t begin, uint64_t end, uint64_t) {
        for (int y = int(begin); y < int(end); ++y)
            directionalRedBlueRow(mosaic, rgb, w, h, y, fast);
    });
}

} // namespace

void demosaicBilinear(const uint8_t* mosaic, uint8_t* rgb, int32_t width, int32_t height)
{
    bilinear(mosaic, rgb, width, height, true);
}

void demosaicBilinearScalar(const uint8_t* mosaic, uint8_t* rgb, int32_t width, int32_t height)
{
    bilinear(mosaic, rgb, width, height, false);
}

void demosaicDirectional(const uint8_t* mosaic, uint8_t* rgb, int32_t w, int32_t h)
{
    directional(mosaic, rgb, w, h, true);
}

void demosaicDirectionalScalar(const uint8_t* mosaic, uint8_t* rgb, int32_t w, int32_t h)
{
    directional(mosaic, rgb, w, h, false);
}

void demosaicToYCbCr(const uint8_t* mosaic, uint8_t* work, uint8_t* luma, uint8_t* chroma,
                     int32_t w, int32_t h)
{
    if (w < 2 || h < 2)
        return;
    const Mosaic S{mosaic, w, h};
    Rgb W{work, w, h};
    // 1. Green at blue and red samples; the raw samples into their channels.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int C = S.at(x, y);
            uint8_t* p = W.px(x, y);
            if (!isBlue(x, y) && !isRed(x, y)) {
                p[1] = uint8_t(C);
                continue;
            }
            const int ah = std::abs(2 * C - S.at(x - 2, y) - S.at(x + 2, y)) +
                           std::abs(S.at(x - 1, y) - S.at(x + 1, y));
            const int av = std::abs(2 * C - S.at(x, y - 2) - S.at(x, y + 2)) +
                           std::abs(S.at(x, y - 1) - S.at(x, y + 1));
            int g;
            if (ah + kActivityThreshold < av)
                g = ((S.at(x - 1, y) + S.at(x + 1, y)) >> 1) + (2 * C - S.at(x - 2, y) - S.at(x + 2, y)) / 4;
            else if (av + kActivityThreshold < ah)
                g = ((S.at(x, y - 1) + S.at(x, y + 1)) >> 1) + (2 * C - S.at(x, y - 2) - S.at(x, y + 2)) / 4;
            else
                g = ((S.at(x, y - 1) + S.at(x - 1, y) + S.at(x, y + 1) + S.at(x + 1, y)) >> 2) +
                    (4 * C - S.at(x - 2, y) - S.at(x + 2, y) - S.at(x, y - 2) - S.at(x, y + 2)) / 8;
            p[1] = uint8_t(clamp255(g));
            p[isBlue(x, y) ? 2 : 0] = uint8_t(C);
        }
    // 2. Red and blue at the green sample of each blue row. Reads past the edge mirror about it,
    // so they stay on samples of the colour they ask for (the nearest pixel inside would be a green
    // sample whose red and blue are not known yet).
    auto reflect = [](int i, int n) { return i < 0 ? std::min(-i, n - 1) : (i >= n ? std::max(2 * (n - 1) - i, 0) : i); };
    auto diff = [&](int x, int y, int c) {
        x = reflect(x, w);
        y = reflect(y, h);
        return W.at(x, y, c) - W.at(x, y, 1);
    };
    for (int y = 0; y < h; y += 2)
        for (int x = 1; x < w; x += 2) {
            const int g = W.at(x, y, 1);
            const int r = g + (diff(x - 2, y - 1, 0) + diff(x + 2, y - 1, 0) + diff(x - 2, y + 1, 0) +
                               diff(x + 2, y + 1, 0)) / 8 +
                          (diff(x, y - 1, 0) + diff(x, y + 1, 0)) / 4;
            const int b = g + (diff(x - 1, y - 2, 2) + diff(x + 1, y - 2, 2) + diff(x - 1, y + 2, 2) +
                               diff(x + 1, y + 2, 2)) / 8 +
                          (diff(x - 1, y, 2) + diff(x + 1, y, 2)) / 4;
            uint8_t* p = W.px(x, y);
            p[0] = uint8_t(clamp255(r));
            p[2] = uint8_t(clamp255(b));
        }
    // 3. Chroma of each 2×2 block from its top-right pixel.
    const int blocksX = w / 2, blocksY = h / 2;
    auto byteOrSaturated = [](int v) { return uint8_t(v < 0 || v > 255 ? 255 : v); };
    for (int m = 0; m < blocksY; ++m)
        for (int n = 0; n < blocksX; ++n) {
            const uint8_t* p = W.px(2 * n + 1, 2 * m);
            const int R = p[0], G = p[1], B = p[2];
            uint8_t* c = chroma + size_t(m) * size_t(w) + size_t(2 * n);
            c[0] = byteOrSaturated(((32768 * B - 21710 * G - 11058 * R + 32768) >> 16) + 128);
            c[1] = byteOrSaturated(((32768 * R - 27439 * G - 5329 * B + 32768) >> 16) + 128);
        }
    // 4. Luma of the four pixels of each block with the neighbouring chroma.
    auto cb = [&](int n, int m) {
        return int(chroma[size_t(std::min(m, blocksY - 1)) * size_t(w) + size_t(2 * std::min(n, blocksX - 1))]);
    };
    auto cr = [&](int n, int m) {
        return int(chroma[size_t(std::min(m, blocksY - 1)) * size_t(w) + size_t(2 * std::min(n, blocksX - 1)) + 1]);
    };
    for (int m = 0; m < blocksY; ++m)
        for (int n = 0; n < blocksX; ++n) {
            const int x = 2 * n, y = 2 * m;
            uint8_t* top = luma + size_t(y) * size_t(w);
            uint8_t* bottom = top + w;
            const uint8_t* blue = W.px(x, y);
            const uint8_t* green0 = W.px(x + 1, y);
            const uint8_t* green1 = W.px(x, y + 1);
            const uint8_t* red = W.px(x + 1, y + 1);
            top[x] = uint8_t(clamp255((10656 * blue[2] + 54880 * blue[1] +
                                       19595 * (cr(n, m) + cr(n, m + 1)) - 4983552) >> 16));
            top[x + 1] = uint8_t(clamp255((19595 * green0[0] + 38470 * green0[1] + 7471 * green0[2] + 32768) >> 16));
            bottom[x] = uint8_t(clamp255(
                (65536 * green1[1] + 5636 * (cb(n, m) + cb(n, m + 1) + cb(n + 1, m) + cb(n + 1, m + 1)) +
                 11698 * (cr(n, m) + cr(n, m + 1) + cr(n + 1, m) + cr(n + 1, m + 1)) - 8842240) >> 16));
            bottom[x + 1] = uint8_t(clamp255(
                (22118 * red[0] + 43418 * red[1] + 7471 * (cb(n, m) + cb(n + 1, m)) - 1879808) >> 16));
        }
}
