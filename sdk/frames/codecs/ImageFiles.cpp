#include "frames/codecs/ImageFiles.h"

#include "base/ByteBuffer.h"
#include "frames/codecs/ImageCodec.h"
#include "frames/images/CameraImage.h"

#include <cstdint>
#include <string>

namespace {

// True when a decoded block holds width × height pixels of bytesPerPixel bytes.
bool decodedBlockHolds(const ByteBuffer& block, int32_t width, int32_t height,
                       int32_t bytesPerPixel)
{
    return width > 0 && height > 0 &&
           block.size() >= uint64_t(width) * uint64_t(height) * uint64_t(bytesPerPixel);
}

// True when rows of rowBytes at stride lie inside the pixel block of height rows.
bool blockHoldsRows(const ByteBuffer& pixels, int64_t stride, int64_t rowBytes, int32_t height)
{
    if (height < 0 || rowBytes < 0 || stride < rowBytes)
        return false;
    if (height == 0 || rowBytes == 0)
        return true;
    return pixels.size() >= uint64_t(stride) * uint64_t(height - 1) + uint64_t(rowBytes);
}

// A file's decoded pixels, packed.
struct DecodedFile {
    ByteBuffer pixels;
    int32_t width = 0;
    int32_t height = 0;
};

// Reads the whole file at path and decodes it; true when it decoded into a block that holds
// width × height pixels of bytesPerPixel bytes.
template <typename Decoder>
bool decodeImageFile(const std::string& path, int32_t bytesPerPixel, DecodedFile& decoded,
                     Decoder decode)
{
    ByteBuffer file;
    if (!readFileToByteBuffer(path, file) || file.empty())
        return false;
    return decode(file, decoded) &&
           decodedBlockHolds(decoded.pixels, decoded.width, decoded.height, bytesPerPixel);
}

// The image takes the decoded block over, packed.
template <typename Image>
void takeDecodedPixels(Image& image, DecodedFile& decoded, int32_t bytesPerPixel)
{
    image.pixels = std::move(decoded.pixels);
    image.width = decoded.width;
    image.height = decoded.height;
    image.stride = int64_t(decoded.width) * bytesPerPixel;
}

} // namespace

bool readGray16ImageFile(const std::string& path, PixelImage& image)
{
    DecodedFile decoded;
    if (!decodeImageFile(path, 2, decoded, [](const ByteBuffer& file, DecodedFile& out) {
            return decodeGray16Png(file.data(), file.size(), out.width, out.height, out.pixels);
        }))
        return false;
    takeDecodedPixels(image, decoded, 2);
    return true;
}

bool readRgbaImageFile(const std::string& path, CameraImage& image)
{
    DecodedFile decoded;
    if (!decodeImageFile(path, 4, decoded, [](const ByteBuffer& file, DecodedFile& out) {
            return decodeImage(kImagePng, file.data(), file.size(), kPixelRgba8, out.width,
                               out.height, out.pixels, 0);
        }))
        return false;
    takeDecodedPixels(image, decoded, 4);
    image.metadata = ImageMetadata();
    return true;
}

bool convertGrayToRgba(const CameraImage& grey, CameraImage& rgba)
{
    if (!blockHoldsRows(grey.pixels, grey.stride, grey.width, grey.height))
        return false;
    const int64_t rowBytes = int64_t(grey.width) * 4;
    if (rgba.width != grey.width || rgba.height != grey.height ||
        !blockHoldsRows(rgba.pixels, rgba.stride, rowBytes, rgba.height))
        rgba.allocate(grey.width, grey.height, 4);
    if (!blockHoldsRows(rgba.pixels, rgba.stride, rowBytes, rgba.height))
        return false; // the allocation failed
    for (int32_t y = 0; y < grey.height; ++y) {
        const uint8_t* in = grey.pixels.data() + int64_t(y) * grey.stride;
        uint8_t* out = rgba.pixels.data() + int64_t(y) * rgba.stride;
        for (int32_t x = 0; x < grey.width; ++x, out += 4) {
            out[0] = out[1] = out[2] = in[x];
            out[3] = 255;
        }
    }
    rgba.metadata = grey.metadata;
    return true;
}
