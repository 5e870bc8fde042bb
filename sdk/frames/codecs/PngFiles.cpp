/*
 * Packs float, 16-bit, grey and RGB rows into one tight block each and hands it to saveImageFile
 * as a PNG, and in the other direction turns a PNG file into luma and chroma planes. Each writer
 * refuses null pixels, empty sizes and row distances shorter than a row before it allocates, so
 * its loops can index without further checks. The reader goes from file bytes to RGBA pixels to
 * planes. Nothing is shared between calls.
 */
#include "frames/codecs/PngFiles.h"

#include "frames/codecs/ImageCodec.h"
#include "frames/images/YCbCrImage.h"
#include "frames/kernels/ColorConversion.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Must pass before the sizes are cast to size_t, where a negative side would turn into a huge
// allocation.
bool validSize(int32_t width, int32_t height) { return width > 0 && height > 0; }

} // namespace

bool savePngFromFloatImage(const float* samples, int32_t width, int32_t height, int64_t rowBytes,
                           const std::string& path)
{
    // The product is formed in 64 bits, so a very wide image cannot overflow it. Padding after
    // each row is allowed.
    if (!samples || !validSize(width, height) || rowBytes < int64_t(width) * 4)
        return false;
    std::vector<uint16_t> packed(size_t(width) * size_t(height));
    // rowBytes counts bytes, not samples, so rows are stepped through a byte pointer.
    const uint8_t* base = reinterpret_cast<const uint8_t*>(samples);
    for (int32_t y = 0; y < height; ++y) {
        const float* row = reinterpret_cast<const float*>(base + int64_t(y) * rowBytes);
        for (int32_t x = 0; x < width; ++x) {
            const float v = row[x];
            uint16_t out = 0;
            // The range is tested before the cast, because converting a float outside the target's
            // range is undefined. NaN fails both comparisons and keeps the 0: 1234.9 gives 1234,
            // -3 gives 0 and 70000 gives 65535.
            if (v >= 65535.0f)
                out = 65535;
            else if (v > 0.0f)
                out = uint16_t(v);
            packed[size_t(y) * width + x] = out;
        }
    }
    return saveImageFile(kImagePng, reinterpret_cast<const uint8_t*>(packed.data()),
                         packed.size() * 2, kPixelGray16, width, int64_t(width) * 2, height, path,
                         1.0f);
}

bool savePngFromUint16Image(const uint16_t* samples, int32_t width, int32_t height,
                            int64_t rowBytes, const std::string& path)
{
    if (!samples || !validSize(width, height) || rowBytes < int64_t(width) * 2)
        return false;
    std::vector<uint16_t> packed(size_t(width) * size_t(height));
    const uint8_t* base = reinterpret_cast<const uint8_t*>(samples);
    // Copying row by row drops the padding, so the block matches the row distance of width * 2
    // passed below.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(&packed[size_t(y) * width], base + int64_t(y) * rowBytes, size_t(width) * 2);
    return saveImageFile(kImagePng, reinterpret_cast<const uint8_t*>(packed.data()),
                         packed.size() * 2, kPixelGray16, width, int64_t(width) * 2, height, path,
                         1.0f);
}

bool savePngFromGrayImage(const uint8_t* grey, int32_t width, int32_t height, int64_t rowBytes,
                          const std::string& path)
{
    if (!grey || !validSize(width, height) || rowBytes < width)
        return false;
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            p[0] = p[1] = p[2] = grey[int64_t(y) * rowBytes + x];
            p[3] = 255;
        }
    return saveImageFile(kImagePng, rgba.data(), rgba.size(), kPixelRgba8, width,
                         int64_t(width) * 4, height, path, 1.0f);
}

bool savePngFromRgbImage(const uint8_t* rgb, int32_t width, int32_t height, int64_t rowBytes,
                         const std::string& path)
{
    if (!rgb || !validSize(width, height) || rowBytes < int64_t(width) * 3)
        return false;
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* s = rgb + int64_t(y) * rowBytes + x * 3;
            uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            p[0] = s[0];
            p[1] = s[1];
            p[2] = s[2];
            p[3] = 255;
        }
    return saveImageFile(kImagePng, rgba.data(), rgba.size(), kPixelRgba8, width,
                         int64_t(width) * 4, height, path, 1.0f);
}

bool loadPngAsYCbCr(const std::string& path, YCbCrImage& image)
{
    // Emptied before anything can fail, so both early returns leave no earlier picture behind.
    image.allocate(0, 0);
    ByteBuffer file;
    if (!readFileToByteBuffer(path, file))
        return false;
    int32_t width = 0, height = 0;
    ByteBuffer rgba;
    if (!decodeImage(kImagePng, file.data(), file.size(), kPixelRgba8, width, height, rgba, 0))
        return false;
    // The 4:2:0 planes cover whole 2×2 blocks.
    const int32_t w = width & ~1;
    // Clearing the lowest bit rounds down: a 641 × 481 file becomes 640 × 480.
    const int32_t h = height & ~1;
    image.allocate(w, h);
    // The source row distance uses the unrounded width. For 641 pixels it is 2564 bytes, which
    // steps over the dropped last column; 640 * 4 would shear the picture.
    convertRgbToYCbCr(w, h, rgba.data(), int64_t(width) * 4, PixelOrder::RGBA,
                      image.luma.pixels.data(), image.luma.stride, image.chroma.pixels.data(),
                      image.chroma.stride);
    return true;
}
