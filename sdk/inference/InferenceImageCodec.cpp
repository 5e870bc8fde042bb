/*
 * Turns byte images into PNG files and back, and reads a PNG's size without decoding it. Encoding
 * spreads each grey byte over three equal RGB samples; decoding yields one byte per pixel again,
 * with the rows packed whatever stride they were encoded from. A caller can look at pngDimensions
 * first and then hand decodeToGrayImage a pixel limit that fits.
 */
#include "inference/InferenceImageCodec.h"

#include "base/ByteBuffer.h"
#include "frames/codecs/ImageCodec.h"

#include <cstring>

namespace bv {
namespace inference {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Signature, then the header chunk's length and type, then its width and height.
constexpr size_t kPngHeaderBytes = 24;

// PNG stores its numbers most significant byte first: 00 00 01 40 gives 320. The casts come before
// the shifts because a byte of 0x80 or more, shifted by 24 as an int, would overflow.
uint32_t bigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

std::vector<uint8_t> encodeGrayPng(const uint8_t* pixels, int width, int height, size_t stride)
{
    if (!pixels || width <= 0 || height <= 0)
        return {};
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    uint8_t* out = rgb.data();
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + size_t(y) * stride;
        for (int x = 0; x < width; ++x, out += 3)
            out[0] = out[1] = out[2] = row[x];
    }
    ByteBuffer png;
    if (!encodeImageToByteBuffer(kImagePng, rgb.data(), rgb.size(), kPixelRgb8, width,
                                 int64_t(width) * 3, height, png, 1.0f))
        return {};
    return std::vector<uint8_t>(png.data(), png.data() + png.size());
}

bool pngDimensions(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height)
{
    if (size < kPngHeaderBytes || std::memcmp(bytes, kPngSignature, sizeof(kPngSignature)) != 0 ||
        std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return false;
    width = bigEndian32(bytes + 16);
    height = bigEndian32(bytes + 20);
    return true;
}

bool decodeToGrayImage(const uint8_t* bytes, size_t size, std::vector<uint8_t>& pixels,
                       int& width, int& height, uint64_t maxPixels)
{
    pixels.clear();
    width = height = 0;
    int32_t decodedWidth = 0, decodedHeight = 0;
    ByteBuffer grey;
    if (!bytes || size == 0 ||
        !decodeGray8Png(bytes, size, maxPixels, decodedWidth, decodedHeight, grey) ||
        decodedWidth <= 0 || decodedHeight <= 0)
        return false;
    // The count is computed in size_t, and the buffer must hold that many bytes before assign
    // copies them. The outputs are set only after this check.
    const size_t count = size_t(decodedWidth) * size_t(decodedHeight);
    if (grey.size() < count)
        return false;
    pixels.assign(grey.data(), grey.data() + count);
    width = decodedWidth;
    height = decodedHeight;
    return true;
}

} // namespace inference
} // namespace bv
