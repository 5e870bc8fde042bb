#include "frames/codecs/ImageCodec.h"

#include "frames/kernels/ColorConversion.h"

#include <lodepng.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct TurboHandle {
    tjhandle handle;
    explicit TurboHandle(tjhandle h) : handle(h) {}
    ~TurboHandle()
    {
        if (handle)
            tjDestroy(handle);
    }
};

// Takes over a block that a third-party coder allocated with malloc.
void adoptMalloc(ByteBuffer& output, unsigned char* block, size_t size)
{
    output.adopt(block, size, size);
}

bool isJpeg(const uint8_t* d, uint64_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8; }
bool isPng(const uint8_t* d, uint64_t n)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return n >= 8 && std::memcmp(d, kSignature, 8) == 0;
}
bool isBmp(const uint8_t* d, uint64_t n) { return n >= 2 && d[0] == 'B' && d[1] == 'M'; }

bool decodeJpegToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                      ByteBuffer& rgba)
{
    if (size > 0xFFFFFFFFu)
        return false;
    TurboHandle tj(tjInitDecompress());
    if (!tj.handle)
        return false;
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.handle, data, static_cast<unsigned long>(size), &w, &h,
                            &subsampling, &colorspace) != 0)
        return false;
    if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxDecodedPixels)
        return false;
    if (!rgba.resize(uint64_t(w) * uint64_t(h) * 4, ByteBuffer::kDiscardContents))
        return false;
    if (tjDecompress2(tj.handle, data, static_cast<unsigned long>(size), rgba.data(), w, w * 4,
                      h, TJPF_RGBA, 0) != 0)
        return false;
    width = w;
    height = h;
    return true;
}

bool decodePngToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     ByteBuffer& rgba)
{
    unsigned w = 0, h = 0;
    LodePNGState state;
    lodepng_state_init(&state);
    const unsigned inspectError = lodepng_inspect(&w, &h, &state, data, size);
    lodepng_state_cleanup(&state);
    if (inspectError != 0 || w == 0 || h == 0 || uint64_t(w) * uint64_t(h) > kMaxDecodedPixels)
        return false;
    unsigned char* out = nullptr;
    if (lodepng_decode32(&out, &w, &h, data, size) != 0) {
        std::free(out);
        return false;
    }
    adoptMalloc(rgba, out, size_t(w) * size_t(h) * 4);
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

bool decodeToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                  ByteBuffer& rgba)
{
    if (!data || size == 0)
        return false;
    if (isJpeg(data, size))
        return decodeJpegToRgba(data, size, width, height, rgba);
    if (isPng(data, size))
        return decodePngToRgba(data, size, width, height, rgba);
    if (isBmp(data, size))
        return decodeBmpToRgba(data, size, width, height, rgba);
    return false;
}

bool encodeJpeg(const uint8_t* pixels, ImagePixelKind kind, int32_t width, int32_t height,
                float quality, ByteBuffer& output)
{
    TurboHandle tj(tjInitCompress());
    if (!tj.handle)
        return false;
    int format = TJPF_RGB;
    int subsampling = TJSAMP_420;
    if (kind == kPixelGray8) {
        format = TJPF_GRAY;
        subsampling = TJSAMP_GRAY;
    } else if (kind == kPixelRgba8) {
        format = TJPF_RGBA;
    }
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    if (tjCompress2(tj.handle, pixels, width, width * bytesPerPixel(kind), height, format, &jpeg,
                    &jpegSize, subsampling, jpegQualityFromFloat(quality), TJFLAG_ACCURATEDCT) !=
        0) {
        tjFree(jpeg);
        return false;
    }
    // tjFree is free() for buffers the library allocated; copy to stay on one allocator.
    const bool ok = output.resize(jpegSize, ByteBuffer::kDiscardContents);
    if (ok)
        std::memcpy(output.data(), jpeg, jpegSize);
    tjFree(jpeg);
    return ok;
}

// Encodes with the file's colour type equal to the raw one: no automatic reduction, so a
// four-channel image stays four channels and 16-bit grey stays 16 bits.
bool encodePngExactly(const uint8_t* pixels, int32_t width, int32_t height,
                      LodePNGColorType type, unsigned bitDepth, ByteBuffer& output)
{
    LodePNGState state;
    lodepng_state_init(&state);
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = bitDepth;
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = bitDepth;
    state.encoder.auto_convert = 0;
    unsigned char* png = nullptr;
    size_t pngSize = 0;
    const unsigned error =
        lodepng_encode(&png, &pngSize, pixels, unsigned(width), unsigned(height), &state);
    lodepng_state_cleanup(&state);
    if (error != 0) {
        std::free(png);
        return false;
    }
    adoptMalloc(output, png, pngSize);
    return true;
}

bool encodePng(const uint8_t* pixels, ImagePixelKind kind, int32_t width, int32_t height,
               ByteBuffer& output)
{
    LodePNGColorType type = LCT_RGB;
    if (kind == kPixelGray8)
        type = LCT_GREY;
    else if (kind == kPixelRgba8)
        type = LCT_RGBA;
    return encodePngExactly(pixels, width, height, type, 8, output);
}

} // namespace

int32_t bytesPerPixel(ImagePixelKind kind)
{
    switch (kind) {
    case kPixelGray8:
    case kPixelFirstChannel8:
        return 1;
    case kPixelRgb8:
        return 3;
    case kPixelRgba8:
        return 4;
    case kPixelGray16:
        return 2;
    }
    return 0;
}

int32_t jpegQualityFromFloat(float quality)
{
    const float scaled = quality * 100.0f;
    if (!(scaled >= 1.0f))
        return 1;
    if (scaled >= 100.0f)
        return 100;
    return int32_t(scaled);
}

bool decodeImage(ImageFileType, const uint8_t* data, uint64_t size, ImagePixelKind kind,
                 int32_t& width, int32_t& height, ByteBuffer& pixels, int64_t rowBytes)
{
    ByteBuffer rgba;
    int32_t w = 0, h = 0;
    if (!decodeToRgba(data, size, w, h, rgba))
        return false;
    // Only the 8-bit kinds are produced here; others succeed without pixels.
    int32_t bpp = 0;
    if (kind == kPixelGray8 || kind == kPixelFirstChannel8 || kind == kPixelRgb8 ||
        kind == kPixelRgba8)
        bpp = bytesPerPixel(kind);
    const uint64_t packed = uint64_t(w) * uint64_t(h) * uint64_t(bpp);
    uint64_t total = rowBytes > 0 ? uint64_t(h) * uint64_t(rowBytes) : packed;
    if (total < packed)
        total = packed;
    if (!pixels.resize(total, ByteBuffer::kDiscardContents))
        return false;
    if (total > 0)
        std::memset(pixels.data(), 0, total);
    const uint8_t* in = rgba.data();
    uint8_t* out = pixels.data();
    const uint64_t count = uint64_t(w) * uint64_t(h);
    for (uint64_t i = 0; i < count && bpp > 0; ++i) {
        const uint8_t* p = in + 4 * i;
        switch (kind) {
        case kPixelGray8:
            out[i] = uint8_t(int(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]));
            break;
        case kPixelFirstChannel8:
            out[i] = p[2];
            break;
        case kPixelRgb8:
            std::memcpy(out + 3 * i, p, 3);
            break;
        default:
            std::memcpy(out + 4 * i, p, 4);
            break;
        }
    }
    width = w;
    height = h;
    return true;
}

bool encodeImageToByteBuffer(ImageFileType fileType, const uint8_t* pixels, uint64_t size,
                             ImagePixelKind kind, int32_t width, int64_t, int32_t height,
                             ByteBuffer& output, float quality)
{
    output.clear();
    if (kind == kPixelGray16)
        return encodeGray16Png(pixels, size, width, height, output);
    if (kind != kPixelGray8 && kind != kPixelRgb8 && kind != kPixelRgba8)
        return false;
    if (!pixels || width <= 0 || height <= 0)
        return false;
    // The rows are read packed, whatever the row bytes say: refuse fewer bytes than that.
    const uint64_t needed = uint64_t(width) * uint64_t(height) * uint64_t(bytesPerPixel(kind));
    if (size < needed)
        return false;
    bool ok = false;
    switch (fileType) {
    case kImageJpeg:
        ok = encodeJpeg(pixels, kind, width, height, quality, output);
        break;
    case kImagePng:
        ok = encodePng(pixels, kind, width, height, output);
        break;
    case kImageBmp:
        ok = encodeBmp(pixels, kind, width, height, output);
        break;
    }
    if (!ok)
        output.clear();
    return ok;
}

bool encodeGray16Png(const uint8_t* pixels, uint64_t size, int32_t width, int32_t height,
                     ByteBuffer& output)
{
    output.clear();
    if (!pixels || width <= 0 || height <= 0 ||
        size != uint64_t(width) * uint64_t(height) * 2)
        return false;
    std::vector<uint8_t> bigEndian(size);
    for (uint64_t i = 0; i < size; i += 2) {
        uint16_t v;
        std::memcpy(&v, pixels + i, 2);
        bigEndian[i] = uint8_t(v >> 8);
        bigEndian[i + 1] = uint8_t(v);
    }
    return encodePngExactly(bigEndian.data(), width, height, LCT_GREY, 16, output);
}

bool decodeGray16Png(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     ByteBuffer& samples)
{
    if (!data || !isPng(data, size))
        return false;
    unsigned w = 0, h = 0;
    LodePNGState state;
    lodepng_state_init(&state);
    const unsigned inspectError = lodepng_inspect(&w, &h, &state, data, size);
    lodepng_state_cleanup(&state);
    if (inspectError != 0 || w == 0 || h == 0 || uint64_t(w) * uint64_t(h) > kMaxDecodedPixels)
        return false;
    unsigned char* out = nullptr;
    if (lodepng_decode_memory(&out, &w, &h, data, size, LCT_GREY, 16) != 0) {
        std::free(out);
        return false;
    }
    const size_t count = size_t(w) * size_t(h);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = uint16_t((out[2 * i] << 8) | out[2 * i + 1]);
        std::memcpy(out + 2 * i, &v, 2);
    }
    adoptMalloc(samples, out, count * 2);
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

bool saveImageFile(ImageFileType fileType, const uint8_t* pixels, uint64_t size,
                   ImagePixelKind kind, int32_t width, int64_t rowBytes, int32_t height,
                   const std::string& path, float quality)
{
    ByteBuffer encoded;
    if (!encodeImageToByteBuffer(fileType, pixels, size, kind, width, rowBytes, height, encoded,
                                 quality))
        return false;
    return writeByteBufferToFile(path, encoded);
}

bool saveRgbaImageAsJpeg(const uint8_t* pixels, int32_t width, int64_t rowBytes, int32_t height,
                         const std::string& path, float quality)
{
    if (rowBytes < 0 || height < 0)
        return false;
    return saveImageFile(kImageJpeg, pixels, uint64_t(rowBytes) * uint64_t(height), kPixelRgba8,
                         width, rowBytes, height, path, quality);
}

bool encodeYCbCrImageAsJpeg(const uint8_t* luma, const uint8_t* chroma, int32_t width,
                            int32_t height, int64_t lumaRowBytes, int64_t chromaRowBytes,
                            ByteBuffer& output, float quality)
{
    output.clear();
    if (!luma || !chroma || width <= 0 || height <= 0)
        return false;
    const uint64_t rgbBytes = uint64_t(width) * uint64_t(height) * 3;
    ByteBuffer rgb;
    if (!rgb.resize(rgbBytes, ByteBuffer::kDiscardContents))
        return false;
    std::memset(rgb.data(), 0, rgbBytes);
    convertYCbCrToRgb(width, height, luma, lumaRowBytes, chroma, chromaRowBytes, rgb.data(),
                      int64_t(width) * 3);
    return encodeImageToByteBuffer(kImageJpeg, rgb.data(), rgbBytes, kPixelRgb8, width,
                                   int64_t(width) * 3, height, output, quality);
}
