#include "calibration/kernels/Demosaic.h"

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "calibration/kernels/CameraKernelsBlocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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
    if (w <= 0 || h <= 0)
        return;
    const Mosaic S{mosaic, w, h};
    Rgb D{rgb, w, h};
    // Pass 1 (caller's thread): green everywhere.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int C = S.at(x, y);
            if (!isBlue(x, y) && !isRed(x, y)) {
                D.px(x, y)[1] = uint8_t(C);
                continue;
            }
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
            D.px(x, y)[1] = uint8_t(clamp255(estimate));
        }
    // Pass 2, rows in parallel: red and blue guided by green (green is only read now).
    cxx_dispatch_apply(0, h, cxx_dispatch_get_global_queue(), [&](uint64_t begin, uint64_t end, uint64_t) {
        Rgb d{rgb, w, h};
        for (int y = int(begin); y < int(end); ++y)
            for (int x = 0; x < w; ++x) {
                const int C = S.at(x, y);
                auto G = [&](int gx, int gy) { return d.at(gx, gy, 1); };
                uint8_t* out = d.px(x, y);
                if (!isBlue(x, y) && !isRed(x, y)) {
                    const int vertical = guidedInterpolate(G(x, y - 1), G(x, y), G(x, y + 1),
                                                           S.at(x, y - 1), S.at(x, y + 1));
                    const int horizontal = guidedInterpolate(G(x - 1, y), G(x, y), G(x + 1, y),
                                                             S.at(x - 1, y), S.at(x + 1, y));
                    const bool blueRow = y % 2 == 0;
                    out[0] = uint8_t(blueRow ? vertical : horizontal);
                    out[2] = uint8_t(blueRow ? horizontal : vertical);
                    continue;
                }
                const int a = std::abs(C - S.at(x + 2, y + 2)) + std::abs(S.at(x - 2, y - 2) - C) +
                              std::abs(S.at(x - 1, y - 1) - S.at(x + 1, y + 1)) +
                              std::abs(G(x - 1, y - 1) - G(x, y)) + std::abs(G(x, y) - G(x + 1, y + 1));
                const int b = std::abs(C - S.at(x + 2, y - 2)) + std::abs(S.at(x - 2, y + 2) - C) +
                              std::abs(S.at(x - 1, y + 1) - S.at(x + 1, y - 1)) +
                              std::abs(G(x - 1, y + 1) - G(x, y)) + std::abs(G(x, y) - G(x + 1, y - 1));
                const int other = a >= b
                                      ? guidedInterpolate(G(x - 1, y + 1), G(x, y), G(x + 1, y - 1),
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
    });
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
