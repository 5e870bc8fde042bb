/*
 * Converts between interleaved colour and 4:2:0 planes by splitting rows at a block boundary:
 * whole blocks go to vector kernels, the remaining columns to plain loops. The RGB-family entry
 * points all end in forward, which walks row pairs, or inverse, which walks single rows. The
 * scalar ones run the same drivers with simd false, so the leading columns take fixed-point loops
 * that have to give the kernels' bytes. A change to a coefficient, rounding step or block size
 * must therefore be made on both sides. The YUYV conversion has its own split of the same kind.
 */
#include "frames/kernels/ColorConversion.h"

#include "frames/images/CameraImage.h"
#include "frames/images/YCbCrImage.h"
#include "frames/kernels/ColorConversionBlocks.h"

#include <cstring>

namespace {

constexpr int32_t kBlockPixels = 16;
constexpr int32_t kFourByteBlockPixels = 8;

// The bounds are the first and last enumerator values of PixelOrder, so a new order has to widen
// them as well as extend layoutOf.
bool knownOrder(PixelOrder order)
{
    const int v = static_cast<int>(order);
    return v >= 0 && v <= 3;
}

// Gives the bytes per pixel, then the offsets of R, G and B inside a pixel. The zero layout is not
// reached from this file: forward and inverse get either a constant order or one that passed
// knownOrder.
PixelLayout layoutOf(PixelOrder order)
{
    switch (order) {
    case PixelOrder::RGB: return {3, 0, 1, 2};
    case PixelOrder::BGR: return {3, 2, 1, 0};
    case PixelOrder::RGBA: return {4, 0, 1, 2};
    case PixelOrder::BGRA: return {4, 2, 1, 0};
    }
    return {0, 0, 0, 0};
}

// Rounds to single precision, then clamps and truncates to a byte.
uint8_t clampTruncate(double value)
{
    // The narrowing matters before the truncation: a double sum a hair below 255 becomes 255.0f
    // and yields 255, where truncating the double itself would yield 254.
    const float f = float(value);
    if (f >= 255.0f)
        return 255;
    if (f <= 0.0f)
        return 0;
    return uint8_t(f);
}

uint8_t clampInt(double value)
{
    const int v = int(value); // toward zero
    return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

uint8_t saturate(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// One 2×2 block by the fixed-point formulas of the block path.
void forwardBlockFixed(const PixelLayout& l, const uint8_t* p[4], uint8_t* y[4], uint8_t* c)
{
    // The luma weights add up to 256, so white gives 65,280 and still fits the uint16_t. The
    // chroma weights cancel, so any grey gives 32768 >> 8 = 128, and the extremes 128 and 65,408
    // fit too. Four pure red pixels give Y = 19635 >> 8 = 76, Cb = 21803 >> 8 = 85 and Cr = 65408
    // >> 8 = 255.
    int sum[3] = {0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const int R = p[i][l.r], G = p[i][l.g], B = p[i][l.b];
        *y[i] = uint8_t(uint16_t(77 * R + 150 * G + 29 * B) >> 8);
        sum[0] += R;
        sum[1] += G;
        sum[2] += B;
    }
    // The shift drops the fraction of the mean, as the vector kernels do; rounding here would
    // break their byte equality.
    const int R = sum[0] >> 2, G = sum[1] >> 2, B = sum[2] >> 2;
    c[0] = uint8_t(uint16_t(32768 - 43 * R - 85 * G + 128 * B) >> 8);
    c[1] = uint8_t(uint16_t(32768 + 128 * R - 107 * G - 21 * B) >> 8);
}

// One 2×2 block by the exact JFIF coefficients (the tail).
void forwardBlockFloat(const PixelLayout& l, const uint8_t* p[4], uint8_t* y[4], uint8_t* c)
{
    // Unlike the fixed-point form, this keeps the quarters of the mean. For four pure red pixels
    // Cb is 128 - 43.03 = 84.97, truncated to 84, while the block formulas give 85.
    float sum[3] = {0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const float R = p[i][l.r], G = p[i][l.g], B = p[i][l.b];
        *y[i] = clampTruncate(0.299 * R + 0.587 * G + 0.114 * B);
        sum[0] += R;
        sum[1] += G;
        sum[2] += B;
    }
    const float R = sum[0] * 0.25f, G = sum[1] * 0.25f, B = sum[2] * 0.25f;
    c[0] = clampTruncate(128 - 0.168736 * R - 0.331264 * G + 0.5 * B);
    c[1] = clampTruncate(0.5 * R + 128 - 0.418688 * G - 0.081312 * B);
}

void forwardColumns(const PixelLayout& l, const uint8_t* s0, const uint8_t* s1, uint8_t* y0,
                    uint8_t* y1, uint8_t* c, int32_t from, int32_t to, int32_t width, bool fixed)
{
    // The second condition leaves an odd last column untouched: with width 7 the blocks start at
    // 0, 2 and 4. A Cb, Cr pair takes two bytes for two columns, so the chroma offset is x itself,
    // and from has to be even to land on a Cb byte.
    for (int32_t x = from; x < to && x + 1 < width; x += 2) {
        const uint8_t* p[4] = {s0 + x * l.bytes, s0 + (x + 1) * l.bytes, s1 + x * l.bytes,
                               s1 + (x + 1) * l.bytes};
        uint8_t* y[4] = {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1};
        if (fixed)
            forwardBlockFixed(l, p, y, c + x);
        else
            forwardBlockFloat(l, p, y, c + x);
    }
}

void inversePixelFixed(const PixelLayout& l, int Y, int cb, int cr, uint8_t* p)
{
    // The factors are in 64ths, for example 90 / 64 = 1.406 for the 1.402 of the exact form. A
    // negative sum stays negative after the shift and saturates to 0. With Y = 76 and cr = 127, R
    // is (4864 + 11430) >> 6 = 254.
    p[l.r] = saturate((64 * Y + 90 * cr) >> 6);
    p[l.g] = saturate((64 * Y - 46 * cr - 22 * cb) >> 6);
    p[l.b] = saturate((64 * Y + 113 * cb) >> 6);
    if (l.bytes == 4)
        p[3] = 255;
}

void inversePixelFloat(const PixelLayout& l, double Y, double cb, double cr, uint8_t* p)
{
    p[l.r] = clampInt(Y + 1.402 * cr);
    p[l.g] = clampInt(Y - 0.71414 * cr - 0.34414 * cb);
    p[l.b] = clampInt(Y + 1.772 * cb);
    if (l.bytes == 4)
        p[3] = 255;
}

void inverseColumns(const PixelLayout& l, const uint8_t* yr, const uint8_t* cr, uint8_t* out,
                    int32_t from, int32_t to, int32_t width, bool fixed)
{
    for (int32_t x = from; x < to && x + 1 < width; x += 2) {
        // One chroma pair serves both pixels of the step; inverse passes the same chroma row for
        // two luma rows, which completes the 2×2 replication.
        const int cb = int(cr[x]) - 128, crv = int(cr[x + 1]) - 128;
        for (int i = 0; i < 2; ++i) {
            uint8_t* p = out + (x + i) * l.bytes;
            if (fixed)
                inversePixelFixed(l, yr[x + i], cb, crv, p);
            else
                inversePixelFloat(l, yr[x + i], cb, crv, p);
        }
    }
}

void forward(const ColorConversionJob& job, PixelOrder order, bool simd)
{
    if (job.width <= 0 || job.height <= 0)
        return;
    const PixelLayout l = layoutOf(order);
    // Both block sizes are even, so the tail starts on a Cb byte. At width 30, RGB has 16 block
    // columns and a tail of 14, RGBA 24 and a tail of 6.
    const int32_t n = blockColumns(job.width, order);
    // The AVX2 form of the block path where the processor has it (the same bytes), otherwise
    // the SSSE3/SSE4.1 path.
    const auto blocks = processorHasAvx2() ? forwardBlocksAvx2 : forwardBlocksSimd;
    // r counts row pairs, and a pair is taken only when its second row exists: height 5 converts
    // rows 0 to 3.
    for (int32_t r = 0; 2 * r + 1 < job.height; ++r) {
        const uint8_t* s0 = job.rgb + 2 * r * job.rgbStride;
        const uint8_t* s1 = s0 + job.rgbStride;
        uint8_t* y0 = job.luma + 2 * r * job.lumaStride;
        uint8_t* y1 = y0 + job.lumaStride;
        uint8_t* c = job.chroma + r * job.chromaStride;
        if (simd)
            blocks(l, s0, s1, y0, y1, c, n);
        else
            forwardColumns(l, s0, s1, y0, y1, c, 0, n, job.width, true);
        // The tail is in floating point for the scalar reference too, so both variants agree over
        // the whole row.
        forwardColumns(l, s0, s1, y0, y1, c, n, job.width, job.width, false);
    }
}

void inverse(const ColorConversionJob& job, PixelOrder order, bool simd)
{
    if (job.width <= 0 || job.height <= 0)
        return;
    const PixelLayout l = layoutOf(order);
    // This doesn't use blockColumns, because inverseBlocksSimd steps by 16 pixels for every
    // layout. At RGBA width 24 blockColumns gives 24, and columns 16 to 23 would then be written
    // by neither the kernel nor the tail.
    const int32_t n = (job.width / kBlockPixels) * kBlockPixels;
    for (int32_t y = 0; y < job.height; ++y) {
        const uint8_t* yr = job.luma + y * job.lumaStride;
        const uint8_t* cr = job.chroma + (y / 2) * job.chromaStride;
        uint8_t* out = job.rgb + y * job.rgbStride;
        if (simd)
            inverseBlocksSimd(l, yr, cr, out, n);
        else
            inverseColumns(l, yr, cr, out, 0, n, job.width, true);
        inverseColumns(l, yr, cr, out, n, job.width, job.width, false);
    }
}

void yuyvColumns(const uint8_t* a, const uint8_t* b, uint8_t* y0, uint8_t* y1, uint8_t* c,
                 int32_t from, int32_t to)
{
    for (int32_t x = from; x < to; ++x) {
        y0[x] = a[2 * x];
        y1[x] = b[2 * x];
        // The added 1 rounds halves up, as _mm_avg_epu8 does in the block path: 100 and 101 give
        // 101. Since the source chroma already alternates along the row, copying by column index
        // gives the interleaved chroma row.
        c[x] = uint8_t((a[2 * x + 1] + b[2 * x + 1] + 1) >> 1);
    }
}

// Testing a row's start is enough, since the blocks advance by 16 bytes in each target and keep
// its alignment.
bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

} // namespace

int32_t blockColumns(int32_t width, PixelOrder order)
{
    // BGRA also has four bytes a pixel but counts in blocks of 16. At width 24 RGBA has no tail,
    // while BGRA converts its last 8 columns in floating point.
    const int32_t b = (order == PixelOrder::RGBA) ? kFourByteBlockPixels : kBlockPixels;
    return width > 0 ? (width / b) * b : 0;
}

// These eight fix the pixel order by name and don't read job.order; only run, runInverse and the
// scalar references select by it.
void rgbToYCbCr420(const ColorConversionJob& job) { forward(job, PixelOrder::RGB, true); }
void bgrToYCbCr420(const ColorConversionJob& job) { forward(job, PixelOrder::BGR, true); }
void rgbaToYCbCr420(const ColorConversionJob& job) { forward(job, PixelOrder::RGBA, true); }
void bgraToYCbCr420(const ColorConversionJob& job) { forward(job, PixelOrder::BGRA, true); }
void yCbCr420ToRgb(const ColorConversionJob& job) { inverse(job, PixelOrder::RGB, true); }
void yCbCr420ToBgr(const ColorConversionJob& job) { inverse(job, PixelOrder::BGR, true); }
void yCbCr420ToRgba(const ColorConversionJob& job) { inverse(job, PixelOrder::RGBA, true); }
void yCbCr420ToBgra(const ColorConversionJob& job) { inverse(job, PixelOrder::BGRA, true); }

void forwardConversionScalar(const ColorConversionJob& job)
{
    // An order outside the enumerators leaves the targets unwritten, which matches run and
    // runInverse, whose switches have no default.
    if (knownOrder(job.order))
        forward(job, job.order, false);
}

void inverseConversionScalar(const ColorConversionJob& job)
{
    if (knownOrder(job.order))
        inverse(job, job.order, false);
}

void ColorConversionJob::run() const
{
    switch (order) {
    case PixelOrder::RGBA: rgbaToYCbCr420(*this); break;
    case PixelOrder::RGB: rgbToYCbCr420(*this); break;
    case PixelOrder::BGR: bgrToYCbCr420(*this); break;
    case PixelOrder::BGRA: bgraToYCbCr420(*this); break;
    }
}

void ColorConversionJob::runInverse() const
{
    switch (order) {
    case PixelOrder::RGB: yCbCr420ToRgb(*this); break;
    case PixelOrder::BGR: yCbCr420ToBgr(*this); break;
    case PixelOrder::RGBA: yCbCr420ToRgba(*this); break;
    case PixelOrder::BGRA: yCbCr420ToBgra(*this); break;
    }
}

void yuyvToYCbCr420(int32_t width, int32_t height, const uint8_t* source, int64_t sourceStride,
                    uint8_t* luma, uint8_t* chroma, int64_t lumaStride, int64_t chromaStride)
{
    if (width <= 0)
        return;
    const int32_t n = (width / kBlockPixels) * kBlockPixels;
    // Alignment is tested again for each row pair, because a stride that isn't a multiple of 16
    // changes it from row to row.
    for (int32_t y = 0; y + 1 < height; y += 2) {
        const uint8_t* a = source + y * sourceStride;
        const uint8_t* b = a + sourceStride;
        uint8_t* y0 = luma + y * lumaStride;
        uint8_t* y1 = y0 + lumaStride;
        uint8_t* c = chroma + (y / 2) * chromaStride;
        // Non-temporal stores need aligned targets; others take ordinary stores.
        const bool streaming = aligned16(y0) && aligned16(y1) && aligned16(c);
        yuyvBlocksSimd(a, b, y0, y1, c, n, streaming);
        yuyvColumns(a, b, y0, y1, c, n, width);
    }
}

void yuyvToYCbCr420Scalar(int32_t width, int32_t height, const uint8_t* source,
                          int64_t sourceStride, uint8_t* luma, uint8_t* chroma,
                          int64_t lumaStride, int64_t chromaStride)
{
    for (int32_t y = 0; width > 0 && y + 1 < height; y += 2) {
        const uint8_t* a = source + y * sourceStride;
        uint8_t* y0 = luma + y * lumaStride;
        yuyvColumns(a, a + sourceStride, y0, y0 + lumaStride, chroma + (y / 2) * chromaStride, 0,
                    width);
    }
}

void copyImageTile(const uint8_t* source, int64_t tileBytes, int32_t rowCount,
                   int64_t sourceStride, int32_t tileIndex, uint8_t* target)
{
    if (rowCount <= 0 || tileBytes <= 0)
        return;
    // Tiles are selected along the row only, so each source row must hold at least tileBytes *
    // (tileIndex + 1) bytes. With tileBytes 640 and tileIndex 2, bytes 1280 to 1919 of each row
    // are copied.
    for (int32_t row = 0; row < rowCount; ++row)
        std::memcpy(target + row * tileBytes, source + row * sourceStride + tileBytes * tileIndex,
                    size_t(tileBytes));
}

void convertCameraImageToYCbCr(const CameraImage& image, YCbCrImage& target)
{
    // Allocation comes first because the job below takes the target's plane pointers and strides.
    target.allocate(image.width, image.height);
    // When holdsRows returns false for four bytes a pixel, the conversion is skipped, yet the
    // metadata is still handed over.
    if (image.holdsRows(int64_t(image.width) * 4)) {
        ColorConversionJob job;
        job.width = image.width;
        job.height = image.height;
        // The job has one pointer type for both directions; the cast is sound because the forward
        // conversion only reads rgb.
        job.rgb = const_cast<uint8_t*>(image.pixels.data());
        job.rgbStride = image.stride;
        job.luma = target.luma.pixels.data();
        job.lumaStride = target.luma.stride;
        job.chroma = target.chroma.pixels.data();
        job.chromaStride = target.chroma.stride;
        job.order = PixelOrder::RGBA;
        rgbaToYCbCr420(job);
    }
    target.setMetadata(image.metadata);
}

// The casts are sound because the inverse only reads the planes. Each output row takes three bytes
// a pixel, so rgbStride has to cover 3 * width.
void convertYCbCrToRgb(int32_t width, int32_t height, const uint8_t* luma, int64_t lumaStride,
                       const uint8_t* chroma, int64_t chromaStride, uint8_t* rgb,
                       int64_t rgbStride)
{
    ColorConversionJob job;
    job.width = width;
    job.height = height;
    job.rgb = rgb;
    job.rgbStride = rgbStride;
    job.luma = const_cast<uint8_t*>(luma);
    job.lumaStride = lumaStride;
    job.chroma = const_cast<uint8_t*>(chroma);
    job.chromaStride = chromaStride;
    job.order = PixelOrder::RGB;
    job.runInverse();
}

void convertRgbToYCbCr(int32_t width, int32_t height, const uint8_t* rgb, int64_t rgbStride,
                       PixelOrder order, uint8_t* luma, int64_t lumaStride, uint8_t* chroma,
                       int64_t chromaStride)
{
    ColorConversionJob job;
    job.width = width;
    job.height = height;
    job.rgb = const_cast<uint8_t*>(rgb);
    job.rgbStride = rgbStride;
    job.luma = luma;
    job.lumaStride = lumaStride;
    job.chroma = chroma;
    job.chromaStride = chromaStride;
    job.order = order;
    // run dispatches on the order given by the caller; an unknown value writes neither plane.
    job.run();
}
