#include "frames/kernels/ColorConversion.h"

namespace {

struct Layout {
    int bytes; // per pixel
    int r, g, b;
};

Layout layoutOf(PixelOrder order)
{
    switch (order) {
    case PixelOrder::RGB:
        return {3, 0, 1, 2};
    case PixelOrder::BGR:
        return {3, 2, 1, 0};
    case PixelOrder::RGBA:
        return {4, 0, 1, 2};
    case PixelOrder::BGRA:
        return {4, 2, 1, 0};
    }
    return {0, 0, 0, 0};
}

bool knownOrder(PixelOrder order)
{
    const int v = static_cast<int>(order);
    return v >= 0 && v <= 3;
}

// Rounds to single precision, then clamps and truncates to a byte.
uint8_t clampTruncate(double value)
{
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

} // namespace

void ColorConversionJob::run() const
{
    if (width <= 0 || height <= 0 || !knownOrder(order))
        return;
    const Layout l = layoutOf(order);
    for (int32_t r = 0; 2 * r + 1 < height; ++r) {
        const uint8_t* s0 = rgb + 2 * r * rgbStride;
        const uint8_t* s1 = s0 + rgbStride;
        uint8_t* y0 = luma + 2 * r * lumaStride;
        uint8_t* y1 = y0 + lumaStride;
        uint8_t* c = chroma + r * chromaStride;
        for (int32_t x = 0; x + 1 < width; x += 2) {
            float sum[3] = {0, 0, 0};
            const uint8_t* px[4] = {s0 + x * l.bytes, s0 + (x + 1) * l.bytes, s1 + x * l.bytes,
                                    s1 + (x + 1) * l.bytes};
            uint8_t* out[4] = {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1};
            for (int i = 0; i < 4; ++i) {
                const float R = px[i][l.r];
                const float G = px[i][l.g];
                const float B = px[i][l.b];
                *out[i] = clampTruncate(0.299 * R + 0.587 * G + 0.114 * B);
                sum[0] += R;
                sum[1] += G;
                sum[2] += B;
            }
            const float R = sum[0] * 0.25f;
            const float G = sum[1] * 0.25f;
            const float B = sum[2] * 0.25f;
            c[x] = clampTruncate(128 - 0.168736 * R - 0.331264 * G + 0.5 * B);
            c[x + 1] = clampTruncate(0.5 * R + 128 - 0.418688 * G - 0.081312 * B);
        }
    }
}

void ColorConversionJob::runInverse() const
{
    if (width <= 0 || height <= 0 || !knownOrder(order))
        return;
    const Layout l = layoutOf(order);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* yr = luma + y * lumaStride;
        const uint8_t* cr = chroma + (y / 2) * chromaStride;
        uint8_t* out = rgb + y * rgbStride;
        for (int32_t x = 0; x + 1 < width; x += 2) {
            const double cb = double(cr[x]) - 128;
            const double crv = double(cr[x + 1]) - 128;
            for (int i = 0; i < 2; ++i) {
                const double Y = yr[x + i];
                uint8_t* p = out + (x + i) * l.bytes;
                p[l.r] = clampInt(Y + 1.402 * crv);
                p[l.g] = clampInt(Y - 0.71414 * crv - 0.34414 * cb);
                p[l.b] = clampInt(Y + 1.772 * cb);
                if (l.bytes == 4)
                    p[3] = 255;
            }
        }
    }
}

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
    job.run();
}
