#pragma once

// H.264 and H.265 coding of YCbCr 4:2:0 colour streams through libavcodec (x264 and x265 encode,
// FFmpeg's own decoders decode). A stream is coded without reordering: every frame handed to the
// encoder comes out at once as one access unit, and the decoder gives back one image for every
// access unit, so a recording keeps one frame per colour packet. A keyframe starts the stream, a
// size change and every kKeyframeInterval-th frame.
//
// The libavcodec types stay inside the implementation; an encoder or a decoder serves one stream
// and is used by one thread at a time (each guards itself with a mutex all the same).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class YCbCrImage;

// Codec numbers as recordings carry them.
enum ColorVideoCodec : int32_t {
    kColorVideoH264 = 0,
    kColorVideoH265 = 3,
};

// Whether codec names one of the video codecs above.
bool isColorVideoCodec(int32_t codec);
// The codec's text for messages ("H.264", "H.265").
const char* colorVideoCodecName(int32_t codec);

// One coded frame: the access unit's bytes and whether it can be decoded on its own.
struct ColorVideoPacket {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
    // Position in the stream since its last (re)start; a keyframe (re)starts at 0.
    int64_t sequence = 0;
};

class ColorVideoEncoder
{
public:
    static constexpr int kKeyframeInterval = 30;

    // Null, with the reason in error, when libavcodec has no encoder for codec.
    static std::shared_ptr<ColorVideoEncoder> create(int32_t codec, std::string* error = nullptr);
    // Whether create would find an encoder for codec; the reason in error when not.
    static bool available(int32_t codec, std::string* error = nullptr);
    // The libavcodec encoder that codes codec from now on ("libx264" and "libx265" by default;
    // null restores the default).
    static void setEncoderName(int32_t codec, const char* name);

    ~ColorVideoEncoder();
    ColorVideoEncoder(const ColorVideoEncoder&) = delete;
    ColorVideoEncoder& operator=(const ColorVideoEncoder&) = delete;

    int32_t codec() const { return m_codec; }

    // Codes one image (luma plane and interleaved Cb, Cr plane at half size). Width and height
    // must be even and positive. False when the encoder refuses the image or gives no access
    // unit for it (packet is then left empty).
    bool encode(const uint8_t* luma, int64_t lumaStride, const uint8_t* chroma,
                int64_t chromaStride, int32_t width, int32_t height, ColorVideoPacket& packet);

private:
    struct Impl;
    explicit ColorVideoEncoder(int32_t codec);

    int32_t m_codec;
    std::unique_ptr<Impl> m_impl;
};

class ColorVideoDecoder
{
public:
    // Null, with the reason in error, when libavcodec has no decoder for codec.
    static std::shared_ptr<ColorVideoDecoder> create(int32_t codec, std::string* error = nullptr);

    ~ColorVideoDecoder();
    ColorVideoDecoder(const ColorVideoDecoder&) = delete;
    ColorVideoDecoder& operator=(const ColorVideoDecoder&) = delete;

    // Decodes one access unit into image, which must be allocated at the expected size; false
    // when the bytes do not decode to exactly one image of that size.
    bool decode(const uint8_t* bytes, uint64_t size, YCbCrImage& image);

private:
    struct Impl;
    explicit ColorVideoDecoder(int32_t codec);

    int32_t m_codec;
    std::unique_ptr<Impl> m_impl;
};
