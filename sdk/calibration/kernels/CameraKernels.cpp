/*
 * Converts, filters and colour-balances camera pixels on the CPU. The conversions, filters and
 * gain routines come in pairs: a plain scalar loop, and a fast version that gives the bulk of the
 * data to a block routine and finishes the remainder with scalar code. The spike filter and the
 * mosaic gains also spread their rows over the global dispatch queue. The white-balance functions
 * sum red and blue, let chooseWhiteBalanceGains search for a temperature in the blackBodyColor
 * table, and pass the resulting gains to the matching apply function.
 */
#include "calibration/kernels/CameraKernels.h"

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "calibration/kernels/CameraKernelsBlocks.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The white-balance search: colour temperatures in kelvin, stop width 1 K.
constexpr float kLowTemperature = 2700.0f;
constexpr float kHighTemperature = 10000.0f;
// Numerators of the three gains: each is divided by its channel of the black-body colour at the
// temperature being tried.
constexpr float kRedReference = 1.5618814f;
constexpr float kGreenReference = 0.4449749f;
constexpr float kBlueReference = 0.18650897f * 1.8883288f;

// Scales one value, drops the fraction and clamps to a byte: 100 at gain 1.5 gives 150, 200 gives
// 300 and so 255. A NaN product becomes 0, because std::max returns its first argument when the
// comparison fails.
uint8_t gainByte(float value, float gain)
{
    const float v = std::max(0.0f, value * gain);
    return uint8_t(std::min(255, int(v)));
}

// Half-open byte ranges: buffers that merely touch, such as bytes 0 to 9 and 10 to 19, do not
// overlap.
bool overlaps(const void* a, size_t aBytes, const void* b, size_t bBytes)
{
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    return pa < pb + bBytes && pb < pa + aBytes;
}

void applyMosaicRows(const uint8_t* source, uint8_t* target, int32_t width, int32_t from,
                     int32_t to, const WhiteBalanceGains& g, bool simd)
{
    // y is the row within the whole image, not within the chunk, because its parity selects the
    // colours. Likewise the scalar tail counts x from the row start, so its colours fit wherever
    // the blocks stopped.
    for (int32_t y = from; y < to; ++y) {
        const uint8_t* s = source + size_t(y) * size_t(width);
        uint8_t* t = target + size_t(y) * size_t(width);
        // Even rows: blue, green; odd rows: green, red.
        const float even = (y % 2 == 0) ? g[2] : g[1];
        const float odd = (y % 2 == 0) ? g[1] : g[0];
        size_t x = simd ? mosaicGainBlocks(s, t, size_t(width), even, odd) : 0;
        for (; x < size_t(width); ++x)
            t[x] = gainByte(s[x], x % 2 == 0 ? even : odd);
    }
}

} // namespace

void tenBitToEightBitScalar(const uint16_t* in, uint8_t* out, size_t count)
{
    // Keeps the upper eight of ten bits: 1023 becomes 255 and 7 becomes 1. Inputs must stay below
    // 1024, since 1024 would wrap to 0.
    for (size_t i = 0; i < count; ++i)
        out[i] = uint8_t(in[i] >> 2);
}

void tenBitToEightBit(const uint16_t* in, uint8_t* out, size_t count)
{
    size_t done = 0;
    // Short or overlapping buffers take the scalar loop. When both start at the same address, that
    // loop writes byte i after reading bytes 2i and 2i + 1, so it never overwrites a value it has
    // yet to read.
    if (count >= 32 && !overlaps(in, count * 2, out, count))
        done = tenBitBlocks(in, out, count);
    tenBitToEightBitScalar(in + done, out + done, count - done);
}

void swapRedBlueScalar(const uint8_t* source, uint8_t* target, size_t pixels)
{
    for (size_t p = 0; p < pixels; ++p) {
        // All three bytes are read before any is written, so source and target may be the same
        // buffer here.
        const uint8_t r = source[3 * p], g = source[3 * p + 1], b = source[3 * p + 2];
        target[3 * p] = b;
        target[3 * p + 1] = g;
        target[3 * p + 2] = r;
    }
}

void swapRedBlue(const uint8_t* source, uint8_t* target, size_t pixels)
{
    const size_t done = swapRedBlueBlocks(source, target, pixels);
    swapRedBlueScalar(source + 3 * done, target + 3 * done, pixels - done);
}

void swapRedBlue(const CameraImage& source, CameraImage& target)
{
    // A target of another size or with padded rows is allocated anew; a matching one keeps its
    // memory.
    if (target.width != source.width || target.height != source.height ||
        target.stride != int64_t(source.width) * 3)
        target.allocate(source.width, source.height, 3);
    // Copied before the pixel checks, so the target receives the metadata even when the function
    // then returns without writing pixels.
    target.metadata = source.metadata;
    const int64_t rowBytes = int64_t(source.width) * 3;
    if (!source.holdsRows(rowBytes) || !target.holdsRows(rowBytes))
        return;
    for (int32_t y = 0; y < source.height; ++y) {
        const uint8_t* s = source.pixels.data() + y * source.stride;
        uint8_t* t = target.pixels.data() + y * target.stride;
        const size_t done = swapRedBlueBlocks(s, t, size_t(source.width));
        swapRedBlueScalar(s + 3 * done, t + 3 * done, size_t(source.width) - done);
    }
}

void chromaGainScalar(const uint8_t* source, uint8_t* target, float factor, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        // Scales the distance from the neutral value 128, which itself stays put. With factor 2,
        // 200 gives 272 and is clamped to 255, while 28 gives -72 and is clamped to 0.
        const float v = float(int(source[i]) - 128) * factor + 128.0f;
        target[i] = uint8_t(std::min(255, int(std::max(0.0f, v))));
    }
}

void chromaGain(const uint8_t* source, uint8_t* target, float factor, size_t count)
{
    const size_t done = chromaGainBlocks(source, target, factor, count);
    chromaGainScalar(source + done, target + done, factor, count - done);
}

namespace {

// Limits each value to the range of its four direct neighbours: with neighbours 10, 12, 11 and 13,
// a value of 200 becomes 13, and 12 stays. `from` must be at least 1, because the left neighbour
// is read; the last column is never written.
void spikeRow(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint8_t* out,
              int32_t from, int32_t rowLength)
{
    for (int32_t x = from; x + 1 < rowLength; ++x) {
        const uint8_t n[4] = {row[x - 1], row[x + 1], above[x], below[x]};
        const uint8_t lo = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
        const uint8_t hi = std::max(std::max(n[0], n[1]), std::max(n[2], n[3]));
        out[x] = std::min(std::max(row[x], lo), hi);
    }
}

// The unfiltered input when source and target are one buffer; reused by the calling thread.
const uint8_t* unfilteredCopy(const uint8_t* source, uint8_t* target, size_t bytes)
{
    // A partial overlap needs the copy as well: without it a row would be compared with neighbours
    // that are already filtered. The returned copy lasts only until the same thread's next call
    // that needs one.
    if (!overlaps(source, bytes, target, bytes))
        return source;
    thread_local std::vector<uint8_t> copy;
    copy.assign(source, source + bytes);
    return copy.data();
}

} // namespace

void spikeFilterScalar(const uint8_t* source, uint8_t* target, int32_t rowLength, int32_t rowCount)
{
    // Without an inner row and column there is nothing to filter, and the target is left
    // untouched. For larger images the border rows and columns of the target are likewise not
    // written.
    if (rowLength < 3 || rowCount < 3)
        return;
    const uint8_t* in = unfilteredCopy(source, target, size_t(rowLength) * size_t(rowCount));
    for (int32_t y = 1; y + 1 < rowCount; ++y) {
        const uint8_t* row = in + size_t(y) * size_t(rowLength);
        spikeRow(row - rowLength, row, row + rowLength, target + size_t(y) * size_t(rowLength), 1,
                 rowLength);
    }
}

void spikeFilter(const uint8_t* source, uint8_t* target, int32_t rowLength, int32_t rowCount)
{
    if (rowLength < 3 || rowCount < 3)
        return;
    const uint8_t* in = unfilteredCopy(source, target, size_t(rowLength) * size_t(rowCount));
    // Each task writes only its own rows and reads the unfiltered input, so the rows may run in
    // any order. The lambda captures the pointer `in`, so worker threads read the caller's copy
    // rather than a thread-local one of their own.
    cxx_dispatch_apply(1, rowCount - 1, cxx_dispatch_get_global_queue(),
                       [&](uint64_t begin, uint64_t end, uint64_t) {
                           for (uint64_t y = begin; y < end; ++y) {
                               const uint8_t* row = in + y * size_t(rowLength);
                               uint8_t* out = target + y * size_t(rowLength);
                               // The block routine returns the column where the scalar code takes
                               // over.
                               const int32_t x = spikeBlocks(row - rowLength, row, row + rowLength,
                                                             out, rowLength);
                               spikeRow(row - rowLength, row, row + rowLength, out, x, rowLength);
                           }
                       });
}

const std::array<float, 3>& blackBodyColor(int row)
{
    // Knots of the table: rows whose colour is fixed. Between them each channel follows a
    // monotone cubic (Fritsch-Carlson), so the table holds the knots exactly and runs smoothly;
    // red is 1 up to row 55 and blue from row 56.
    struct Table {
        std::array<std::array<float, 3>, kBlackBodyRows> rows;
        // Fills one channel between the first and last knot, both included. It needs at least two
        // knots, in strictly increasing row order, since row differences are divisors.
        static void fill(std::array<std::array<float, 3>, kBlackBodyRows>& out, int channel,
                         const std::vector<std::pair<int, float>>& knots)
        {
            const size_t n = knots.size();
            std::vector<double> slope(n - 1), tangent(n);
            for (size_t i = 0; i + 1 < n; ++i)
                slope[i] = (knots[i + 1].second - knots[i].second) /
                           double(knots[i + 1].first - knots[i].first);
            tangent[0] = slope[0];
            tangent[n - 1] = slope[n - 2];
            // Where the slope changes sign the knot is a peak or a dip, and a level tangent keeps
            // the curve from overshooting it.
            for (size_t i = 1; i + 1 < n; ++i)
                tangent[i] = slope[i - 1] * slope[i] <= 0 ? 0 : (slope[i - 1] + slope[i]) / 2;
            for (size_t i = 0; i + 1 < n; ++i) {
                // A level interval must stay level, and skipping it also avoids the division by
                // its zero slope below.
                if (slope[i] == 0) {
                    tangent[i] = tangent[i + 1] = 0;
                    continue;
                }
                const double a = tangent[i] / slope[i], b = tangent[i + 1] / slope[i];
                const double s = a * a + b * b;
                // Keeps the tangent ratios within a circle of radius 3, which is enough for a
                // monotone cubic. For a = b = 3, s is 18 and t about 0.707, so both ratios shrink
                // to about 2.12.
                if (s > 9) {
                    const double t = 3 / std::sqrt(s);
                    tangent[i] = t * a * slope[i];
                    tangent[i + 1] = t * b * slope[i];
                }
            }
            for (size_t i = 0; i + 1 < n; ++i) {
                const int x0 = knots[i].first, x1 = knots[i + 1].first;
                const double h = x1 - x0, y0 = knots[i].second, y1 = knots[i + 1].second;
                for (int x = x0; x <= x1; ++x) {
                    // The Hermite weights reduce to y0 at t = 0 and y1 at t = 1. An inner knot is
                    // therefore written by both of its intervals with the same value.
                    const double t = (x - x0) / h;
                    const double h00 = 2 * t * t * t - 3 * t * t + 1, h10 = t * t * t - 2 * t * t + t;
                    const double h01 = -2 * t * t * t + 3 * t * t, h11 = t * t * t - t * t;
                    out[size_t(x)][size_t(channel)] =
                        float(h00 * y0 + h10 * h * tangent[i] + h01 * y1 + h11 * h * tangent[i + 1]);
                }
            }
        }
        Table()
        {
            for (int i = 0; i <= 55; ++i)
                rows[size_t(i)][0] = 1;
            for (int i = 56; i < kBlackBodyRows; ++i)
                rows[size_t(i)][2] = 1;
            // Green is filled in two separate pieces, rows 0 to 55 and 56 to 390, so no curve is
            // drawn across the step between rows 55 and 56. The last knot requires kBlackBodyRows
            // to be at least 391.
            fill(rows, 1, {{0, 0.003104f}, {17, 0.132308f}, {40, 0.569171f}, {55, 0.878361f}});
            fill(rows, 2, {{0, 0.0f}, {17, 0.009264f}, {40, 0.339962f}, {55, 0.966885f}});
            fill(rows, 0, {{56, 0.981222f}, {100, 0.268631f}, {390, 0.087711f}});
            fill(rows, 1, {{56, 0.881105f}, {100, 0.416749f}, {390, 0.216083f}});
        }
    };
    // Built once, on the first call; the language makes that initialisation thread-safe. The
    // returned reference stays valid afterwards, and rows out of range are clamped to the first or
    // last.
    static const Table table;
    return table.rows[size_t(std::min(std::max(row, 0), kBlackBodyRows - 1))];
}

// Bisects for the temperature at which the gains make the red and blue means equal. Only the
// quotient of the means enters the search, so a common scale factor in both does not matter.
WhiteBalanceGains chooseWhiteBalanceGains(float redMean, float blueMean)
{
    // Zero, subnormal, infinite and NaN means are turned away, so a picture without any red or any
    // blue gets the default gains.
    if (!std::isnormal(redMean) || !std::isnormal(blueMean))
        return kDefaultWhiteBalanceGains;
    float lo = kLowTemperature, hi = kHighTemperature;
    float gainR = 1, gainG = 1, gainB = 1;
    for (;;) {
        const float mid = (lo + hi) / 2;
        // Maps kelvin to a fractional table row: 6350 K, the first midpoint, gives about 53.64, so
        // rows 53 and 54 are blended with weight 0.64. The searched range covers rows 17.04 to
        // 90.2, which keeps the blue divisor away from the 0 in row 0.
        const float index = (mid - 1000.0f) / 39000.0f * 391.0f;
        std::array<float, 3> c;
        if (index < 0) {
            c = blackBodyColor(0);
        } else if (index > 390) {
            c = blackBodyColor(390);
        } else {
            const int i = int(std::floor(index));
            const float w = index - float(i);
            const auto& a = blackBodyColor(i);
            const auto& b = blackBodyColor(std::min(i + 1, 390));
            for (int k = 0; k < 3; ++k)
                c[size_t(k)] = a[size_t(k)] + w * (b[size_t(k)] - a[size_t(k)]);
        }
        gainR = kRedReference / c[0];
        gainG = kGreenReference / c[1];
        gainB = kBlueReference / c[2];
        const float ratio = (redMean * gainR) / (blueMean * gainB);
        // A higher temperature lowers the black-body red or raises its blue, so the ratio grows
        // with temperature. A ratio above 1 therefore moves the upper bound down, and one below 1
        // moves the lower bound up.
        if (ratio > 1) {
            if (mid - lo > 1) {
                hi = mid;
                continue;
            }
            break;
        }
        if (ratio < 1) {
            lo = mid;
            if (hi - lo > 1)
                continue;
        }
        // Reached on an exact match or when the interval is used up. The 7300 K range halves to
        // about 0.89 K in 13 passes, which bounds the loop; the gains of the last midpoint are
        // used.
        break;
    }
    // Scaling by the smallest gain makes that one 1 and the others at least 1, so no channel is
    // darkened; bright values may clip at 255 instead.
    const float smallest = std::min(gainR, std::min(gainG, gainB));
    return {gainR / smallest, gainG / smallest, gainB / smallest};
}

void applyMosaicGainsScalar(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                            const WhiteBalanceGains& gains)
{
    if (width > 0 && height > 0)
        applyMosaicRows(source, target, width, 0, height, gains, false);
}

void applyMosaicGains(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                      const WhiteBalanceGains& gains)
{
    if (width <= 0 || height <= 0)
        return;
    // Whole row pairs per chunk; an odd last row is its own pair.
    const int32_t pairs = (height + 1) / 2;
    // A height of 5 gives 3 pairs; the last one would end at row 6, and the minimum with the
    // height stops it at 5.
    cxx_dispatch_apply(0, pairs, cxx_dispatch_get_global_queue(),
                       [&](uint64_t begin, uint64_t end, uint64_t) {
                           applyMosaicRows(source, target, width, int32_t(2 * begin),
                                           std::min(int32_t(2 * end), height), gains, true);
                       });
}

void applyRgbGainsScalar(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                         const WhiteBalanceGains& gains)
{
    const size_t count = width > 0 && height > 0 ? size_t(width) * size_t(height) * 3 : 0;
    for (size_t i = 0; i < count; ++i)
        target[i] = gainByte(source[i], gains[i % 3]);
}

void applyRgbGains(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                   const WhiteBalanceGains& gains)
{
    if (width <= 0 || height <= 0)
        return;
    const size_t pixels = size_t(width) * size_t(height);
    const size_t done = rgbGainBlocks(source, target, pixels, gains.data());
    // Starts at a whole pixel, so i % 3 still names the channel.
    for (size_t i = done * 3; i < pixels * 3; ++i)
        target[i] = gainByte(source[i], gains[i % 3]);
}

void whiteBalanceMosaic(const uint8_t* source, uint8_t* target, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return;
    uint64_t red = 0, blue = 0;
    // Walks whole 2 x 2 cells, with blue at the top left and red at the bottom right. An odd last
    // row or column is left out of the sums but still receives the gains.
    for (int32_t y = 0; y + 1 < height; y += 2) {
        const uint8_t* even = source + size_t(y) * size_t(width);
        const uint8_t* odd = even + width;
        for (int32_t x = 0; x + 1 < width; x += 2) {
            blue += even[x];
            red += odd[x + 1];
        }
    }
    // The number of cells when both sides are even: 4 x 4 pixels give 4. With an odd side it is
    // slightly larger than the cells summed, but it divides both means alike and leaves their
    // quotient unchanged.
    const float quarter = float(width) * float(height) / 4;
    applyMosaicGains(source, target, width, height,
                     chooseWhiteBalanceGains(float(red) / quarter, float(blue) / quarter));
}

void whiteBalanceRgb(const uint8_t* source, uint8_t* target, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return;
    uint64_t red = 0, blue = 0;
    const int32_t blocks = width / 16;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = source + size_t(y) * size_t(width) * 3;
        // Sums only whole groups of 16 pixels. The columns to their right affect neither sum, and
        // the common divisor below cancels out in the search. A row narrower than 16 pixels gives
        // zero sums and hence the default gains.
        for (int32_t x = 0; x < blocks * 16; ++x) {
            red += row[3 * x];
            blue += row[3 * x + 2];
        }
    }
    const float pixels = float(width) * float(height);
    applyRgbGains(source, target, width, height,
                  chooseWhiteBalanceGains(float(red) / pixels, float(blue) / pixels));
}
