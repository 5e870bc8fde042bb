/*
 * Moves images between files or encoded bytes and image objects, leaving the coding itself to the
 * image codec. Readers load the whole file, decode it into a temporary DecodedFile, check that the
 * block is large enough and only then move it into the caller's image, so a failed read leaves
 * that image alone. Writers first check that the rows lie inside the pixel block, since strides
 * may include padding; the PNG writers then pack the rows through PackedRows, while the PGM writer
 * steps through them by stride.
 */
#include "frames/codecs/ImageFiles.h"

#include "frames/codecs/ImageCodec.h"
#include "frames/images/CameraImage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// True when a decoded block holds width × height pixels of bytesPerPixel bytes.
bool decodedBlockHolds(const ByteBuffer& block, int32_t width, int32_t height,
                       int32_t bytesPerPixel)
{
    // The sign tests come first because a negative size would become a huge unsigned number in the
    // product.
    return width > 0 && height > 0 &&
           block.size() >= uint64_t(width) * uint64_t(height) * uint64_t(bytesPerPixel);
}

// True when rows of rowBytes at stride lie inside the pixel block of height rows.
bool blockHoldsRows(const ByteBuffer& pixels, int64_t stride, int64_t rowBytes, int32_t height)
{
    if (height < 0 || rowBytes < 0 || stride < rowBytes)
        return false;
    // Besides accepting empty images, this keeps height - 1 below from wrapping round for a height
    // of 0.
    if (height == 0 || rowBytes == 0)
        return true;
    // The last row needs no padding after it: 50 rows of 100 bytes at stride 128 need 128 × 49 +
    // 100 = 6372 bytes, not 6400.
    return pixels.size() >= uint64_t(stride) * uint64_t(height - 1) + uint64_t(rowBytes);
}

// The rows of an image packed tightly (rowBytes each): the pixels themselves when already packed,
// else a packed copy.
class PackedRows
{
public:
    // Expects rows already checked with blockHoldsRows, as it tests no bounds itself. When the
    // stride equals rowBytes it only borrows the pixels, so the buffer must outlive it and stay
    // unchanged.
    PackedRows(const ByteBuffer& pixels, int64_t stride, int64_t rowBytes, int32_t height)
        : m_size(uint64_t(rowBytes) * uint64_t(height))
    {
        if (stride == rowBytes) {
            m_data = pixels.data();
            return;
        }
        m_copy.resize(m_size);
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(m_copy.data() + int64_t(y) * rowBytes,
                        pixels.data() + int64_t(y) * stride, size_t(rowBytes));
        m_data = m_copy.data();
    }
    // A copied object would have m_data pointing into the m_copy of its source, so copying is
    // ruled out.
    PackedRows(const PackedRows&) = delete;
    PackedRows& operator=(const PackedRows&) = delete;

    const uint8_t* data() const { return m_data; }
    uint64_t size() const { return m_size; }

private:
    const uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    std::vector<uint8_t> m_copy;
};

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
    // Holds the encoded bytes only until the decoder returns. An empty file counts as a failure,
    // and so does a decoder that succeeds with too small a block; callers then discard decoded.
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
    // Relies on decodeImageFile having checked the block against the size; nothing is verified
    // again here. The stride is computed in 64 bits.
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
            // kImagePng is only a placeholder argument: decodeImage goes by the bytes, so JPEG and
            // BMP files are read here too. The 0 asks for packed rows.
            return decodeImage(kImagePng, file.data(), file.size(), kPixelRgba8, out.width,
                               out.height, out.pixels, 0);
        }))
        return false;
    takeDecodedPixels(image, decoded, 4);
    // Clears what an earlier frame may have left in a reused image, as the file supplies no
    // metadata.
    image.metadata = ImageMetadata();
    return true;
}

bool decodeGrayImage(const uint8_t* data, uint64_t size, CameraImage& image)
{
    if (!data || size == 0)
        return false;
    int32_t width = 0, height = 0;
    ByteBuffer rgba;
    // Asks for RGBA and not kPixelGray8, which would put every pixel through the weighted sum; the
    // loop below needs the separate channels to spot pixels that are already grey.
    if (!decodeImage(kImagePng, data, size, kPixelRgba8, width, height, rgba, 0) ||
        !decodedBlockHolds(rgba, width, height, 4))
        return false;
    const uint64_t count = uint64_t(width) * uint64_t(height);
    ByteBuffer grey;
    if (!grey.resize(count, ByteBuffer::kDiscardContents))
        return false;
    const uint8_t* in = rgba.data();
    uint8_t* out = grey.data();
    for (uint64_t i = 0; i < count; ++i, in += 4) {
        // Grey pixels keep their value exactly (the weighted sum in floats can fall just short).
        if (in[0] == in[1] && in[1] == in[2])
            out[i] = in[0];
        else
            out[i] = uint8_t(int(0.299f * in[0] + 0.587f * in[1] + 0.114f * in[2]));
    }
    return image.adoptGrayPixels(width, height, std::move(grey));
}

bool saveRgbaPng(const CameraImage& image, const std::string& path)
{
    const int64_t rowBytes = int64_t(image.width) * 4;
    if (image.width <= 0 || image.height <= 0 ||
        !blockHoldsRows(image.pixels, image.stride, rowBytes, image.height))
        return false;
    // The bounds check above has to come first, because packing reads every row.
    const PackedRows rows(image.pixels, image.stride, rowBytes, image.height);
    return saveImageFile(kImagePng, rows.data(), rows.size(), kPixelRgba8, image.width, rowBytes,
                         image.height, path, 1.0f);
}

bool encodeGrayImagePng(ByteBuffer& output, const CameraImage& image)
{
    // Emptied before the image is examined, so output must not be the image's own pixel buffer.
    output.clear();
    if (image.width <= 0 || image.height <= 0 ||
        !blockHoldsRows(image.pixels, image.stride, image.width, image.height))
        return false;
    const PackedRows rows(image.pixels, image.stride, image.width, image.height);
    return encodeImageToByteBuffer(kImagePng, rows.data(), rows.size(), kPixelGray8, image.width,
                                   image.width, image.height, output, 1.0f);
}

bool writePgmFile(const std::string& path, const PixelImage& image)
{
    // Takes one byte per pixel from the start of each row. An image of height 0 passes and gives a
    // file with just the header.
    if (!blockHoldsRows(image.pixels, image.stride, image.width, image.height))
        return false;
    std::string text = "P2\n" + std::to_string(image.width) + " " + std::to_string(image.height) +
                       "\n255\n";
    // At most four characters a value ("255 ") and a line end a row.
    text.reserve(text.size() + (size_t(image.width) * 4 + 1) * size_t(image.height));
    // The longest value, "255 ", takes four characters and the terminator a fifth.
    char digits[8];
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.pixels.data() + int64_t(y) * image.stride;
        for (int32_t x = 0; x < image.width; ++x) {
            // n is the length without the terminator, so a row of 0, 17, 255 becomes "0 17 255 "
            // before its line end.
            const int n = std::snprintf(digits, sizeof digits, "%u ", unsigned(row[x]));
            text.append(digits, size_t(n));
        }
        text.push_back('\n');
    }
    // Writes, then closes, reporting a failure of either.
    return writeByteBufferToFile(path, ByteBuffer::view(text.data(), text.size()));
}

bool convertGrayToRgba(const CameraImage& grey, CameraImage& rgba)
{
    if (!blockHoldsRows(grey.pixels, grey.stride, grey.width, grey.height))
        return false;
    const int64_t rowBytes = int64_t(grey.width) * 4;
    // A destination that already fits keeps its block and its stride, which spares an allocation
    // when the same image is reused for frame after frame.
    if (rgba.width != grey.width || rgba.height != grey.height ||
        !blockHoldsRows(rgba.pixels, rgba.stride, rowBytes, rgba.height))
        rgba.allocate(grey.width, grey.height, 4);
    if (!blockHoldsRows(rgba.pixels, rgba.stride, rowBytes, rgba.height))
        return false; // the allocation failed
    // Each image advances by its own stride, so padding may differ between the two; padding bytes
    // in rgba are not written.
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
