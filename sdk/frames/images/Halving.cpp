/*
 * Reduces image planes to half width and height, by mean or by picking one sample. The plane
 * functions work on raw pointers and trust the caller for sizes and strides; the image overloads
 * size the output, check that the input buffer covers its rows, then call them. Metadata is
 * handled apart from pixels: halveGrayDecimate rescales the intrinsics itself, while the averaging
 * overloads leave metadata to their callers.
 */
#include "frames/images/Halving.h"

#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <cstring>

void averageGrey2x2(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                    uint8_t* out, int64_t outStride)
{
    // Integer division drops an odd last column or row: 7 × 5 becomes 3 × 2, and the highest input
    // indices read are column 5 and row 3.
    const int32_t w = width / 2;
    const int32_t h = height / 2;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* r0 = in + 2 * y * inStride;
        const uint8_t* r1 = r0 + inStride;
        uint8_t* o = out + y * outStride;
        // The bytes are summed as int, at most 1020, so nothing overflows before the shift.
        // Samples 10, 11, 11, 11 sum to 43 and give 10.
        for (int32_t x = 0; x < w; ++x)
            o[x] = uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
    }
}

void halveGrayRounded(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                      uint8_t* out, int64_t outStride)
{
    const int32_t w = width / 2;
    const int32_t h = height / 2;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* r0 = in + 2 * y * inStride;
        const uint8_t* r1 = r0 + inStride;
        uint8_t* o = out + y * outStride;
        for (int32_t x = 0; x < w; ++x) {
            // The sum is at most 1020 and exact in a float. Samples 10, 11, 11, 11 give 10.75 +
            // 0.5 = 11.25, so 11 where averageGrey2x2 gives 10; exact halves round up.
            const float sum = float(r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]);
            o[x] = uint8_t(int(sum * 0.25f + 0.5f));
        }
    }
}

void averageChromaPairs2x2(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                           uint8_t* out, int64_t outStride)
{
    const int32_t w = width / 2;
    const int32_t h = height / 2;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* r0 = in + 2 * y * inStride;
        const uint8_t* r1 = r0 + inStride;
        uint8_t* o = out + y * outStride;
        // An output pair covers two input pairs, four bytes, per row. For x = 1, c = 1 bytes 5 and
        // 7 of both rows are averaged into output byte 3, so the two channels never mix.
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 2; ++c)
                o[2 * x + c] = uint8_t((r0[4 * x + c] + r0[4 * x + 2 + c] + r1[4 * x + c] +
                                        r1[4 * x + 2 + c]) >> 2);
    }
}

namespace {
template <int Channels>
void halveFloats(const float* in, int32_t width, int32_t height, int64_t inStride, float* out,
                 int64_t outStride)
{
    const int32_t w = width / 2;
    const int32_t h = height / 2;
    // Strides count bytes, not floats, so rows are located through byte pointers and cast back.
    const uint8_t* inBytes = reinterpret_cast<const uint8_t*>(in);
    uint8_t* outBytes = reinterpret_cast<uint8_t*>(out);
    for (int32_t y = 0; y < h; ++y) {
        const float* r0 = reinterpret_cast<const float*>(inBytes + 2 * y * inStride);
        const float* r1 = reinterpret_cast<const float*>(inBytes + (2 * y + 1) * inStride);
        float* o = reinterpret_cast<float*>(outBytes + y * outStride);
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < Channels; ++c) {
                // Index of the block's left sample of channel c; the right one lies Channels
                // further. With three channels, x = 1 and c = 2, inputs 8 and 11 of both rows go
                // to output 5.
                const int a = 2 * x * Channels + c;
                o[x * Channels + c] = (r0[a] + r0[a + Channels] + r1[a] + r1[a + Channels]) * 0.25f;
            }
    }
}
} // namespace

void halveFloatPlane(const float* in, int32_t width, int32_t height, int64_t inStride,
                     float* out, int64_t outStride)
{
    halveFloats<1>(in, width, height, inStride, out, outStride);
}

void halveFloat3Plane(const float* in, int32_t width, int32_t height, int64_t inStride,
                      float* out, int64_t outStride)
{
    halveFloats<3>(in, width, height, inStride, out, outStride);
}

void decimatePlane2x2(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                      uint8_t* out, int64_t outStride, int32_t sampleBytes)
{
    const int32_t w = width / 2;
    const int32_t h = height / 2;
    for (int32_t y = 0; y < h; ++y) {
        // Only even rows are read. With sampleBytes = 4 and x = 1, input bytes 8 to 11 go to
        // output bytes 4 to 7; memcpy keeps this independent of sample type and alignment.
        const uint8_t* r = in + 2 * y * inStride;
        uint8_t* o = out + y * outStride;
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(o + x * sampleBytes, r + 2 * x * sampleBytes, size_t(sampleBytes));
    }
}

void halveGrayRounded(const CameraImage& input, CameraImage& output)
{
    output.allocate8bit(input.width / 2, input.height / 2);
    // The output has its new size by now, but its pixels are not written when the input's rows do
    // not fit its buffer.
    if (!input.holdsRows(input.width))
        return;
    halveGrayRounded(input.pixels.data(), input.width, input.height, input.stride,
                     output.pixels.data(), output.stride);
}

void halveGrayDecimate(const CameraImage& input, CameraImage& output)
{
    output.allocate8bit(input.width / 2, input.height / 2);
    if (input.holdsRows(input.width))
        decimatePlane2x2(input.pixels.data(), input.width, input.height, input.stride,
                         output.pixels.data(), output.stride, 1);
    // Done even when no pixels were copied; the other metadata fields of the output are left
    // alone.
    output.metadata.intrinsics = KV::Intrinsics::scaledToSize(input.metadata.intrinsics,
                                                              output.width, output.height, 0);
}

void halveFloatImage(const DepthImage& input, DepthImage& output)
{
    output.allocate(input.width / 2, input.height / 2);
    // Asks for height × stride bytes, so the last row must include its padding as well, which is
    // stricter than the check DepthImage uses for decimation.
    if (input.pixels.size() < uint64_t(input.height) * uint64_t(input.stride) ||
        input.stride < int64_t(input.width) * 4)
        return;
    halveFloatPlane(reinterpret_cast<const float*>(input.pixels.data()), input.width,
                    input.height, input.stride, reinterpret_cast<float*>(output.pixels.data()),
                    output.stride);
}

// The output must already have its final size, because that size is the target of the rescaling.
void copyScaledCameraMetadata(const CameraImage& input, CameraImage& output)
{
    if (!input.metadata.intrinsics.isValid())
        return;
    // The whole record is copied first and the two camera models are then overwritten from the
    // input; in the reverse order the copy would undo the rescaling.
    output.metadata = input.metadata;
    output.metadata.intrinsics = KV::Intrinsics::scaledToSize(input.metadata.intrinsics,
                                                              output.width, output.height, 1);
    output.metadata.kannalaBrandt = scaleFisheyeIntrinsics(input.metadata.kannalaBrandt,
                                                           output.width, output.height, 1);
}
