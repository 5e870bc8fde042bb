#include "frames/codecs/ImageCodec.h"

#include <cstring>

namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}

} // namespace

bool encodeBmp(const uint8_t* pixels, ImagePixelKind kind, int32_t width, int32_t height,
               ByteBuffer& output)
{
    output.clear();
    if (width <= 0 || height <= 0 ||
        (kind != kPixelGray8 && kind != kPixelRgb8 && kind != kPixelRgba8))
        return false;
    const int32_t inBytes = bytesPerPixel(kind);
    const uint32_t outBytes = kind == kPixelRgba8 ? 4 : 3;
    const uint64_t rowBytes = (uint64_t(width) * outBytes + 3) & ~uint64_t(3);
    const uint64_t imageBytes = rowBytes * uint64_t(height);
    const uint64_t total = kFileHeaderBytes + kInfoHeaderBytes + imageBytes;
    if (total > 0xFFFFFFFFu || !output.resize(total, ByteBuffer::kDiscardContents))
        return false;
    uint8_t* o = output.data();
    std::memset(o, 0, kFileHeaderBytes + kInfoHeaderBytes);
    o[0] = 'B';
    o[1] = 'M';
    put32(o + 2, uint32_t(total));
    put32(o + 10, kFileHeaderBytes + kInfoHeaderBytes);
    uint8_t* info = o + kFileHeaderBytes;
    put32(info, kInfoHeaderBytes);
    put32(info + 4, uint32_t(width));
    put32(info + 8, uint32_t(height)); // positive: bottom-up rows
    put16(info + 12, 1);
    put16(info + 14, uint16_t(outBytes * 8));
    put32(info + 16, kBiRgb);
    put32(info + 20, uint32_t(imageBytes));
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = pixels + uint64_t(height - 1 - y) * uint64_t(width) * inBytes;
        uint8_t* row = o + kFileHeaderBytes + kInfoHeaderBytes + uint64_t(y) * rowBytes;
        std::memset(row, 0, rowBytes);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = in + uint64_t(x) * inBytes;
            uint8_t* q = row + uint64_t(x) * outBytes;
            if (kind == kPixelGray8) {
                q[0] = q[1] = q[2] = p[0];
            } else {
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                if (outBytes == 4)
                    q[3] = p[3];
            }
        }
    }
    return true;
}

bool decodeBmpToRgba(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     ByteBuffer& rgba)
{
    if (!data || size < kFileHeaderBytes + kInfoHeaderBytes || data[0] != 'B' || data[1] != 'M')
        return false;
    const uint32_t pixelOffset = get32(data + 10);
    const uint8_t* info = data + kFileHeaderBytes;
    const uint32_t infoSize = get32(info);
    if (infoSize < kInfoHeaderBytes || kFileHeaderBytes + uint64_t(infoSize) > size)
        return false;
    const int32_t w = int32_t(get32(info + 4));
    const int32_t rawHeight = int32_t(get32(info + 8));
    const uint16_t bits = get16(info + 14);
    const uint32_t compression = get32(info + 16);
    if (w <= 0 || rawHeight == 0 || rawHeight == INT32_MIN)
        return false;
    const bool topDown = rawHeight < 0;
    const int32_t h = topDown ? -rawHeight : rawHeight;
    if (uint64_t(w) * uint64_t(h) > kMaxDecodedPixels)
        return false;
    if (!((bits == 24 && compression == kBiRgb) ||
          (bits == 32 && (compression == kBiRgb || compression == kBiBitfields))))
        return false;
    const uint32_t inBytes = bits / 8;
    const uint64_t rowBytes = (uint64_t(w) * inBytes + 3) & ~uint64_t(3);
    if (pixelOffset > size || (size - pixelOffset) / rowBytes < uint64_t(h))
        return false;
    if (!rgba.resize(uint64_t(w) * uint64_t(h) * 4, ByteBuffer::kDiscardContents))
        return false;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t sourceRow = topDown ? y : h - 1 - y;
        const uint8_t* in = data + pixelOffset + uint64_t(sourceRow) * rowBytes;
        uint8_t* out = rgba.data() + uint64_t(y) * uint64_t(w) * 4;
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = in + uint64_t(x) * inBytes;
            out[4 * x] = p[2];
            out[4 * x + 1] = p[1];
            out[4 * x + 2] = p[0];
            out[4 * x + 3] = inBytes == 4 ? p[3] : 255;
        }
    }
    width = w;
    height = h;
    return true;
}
