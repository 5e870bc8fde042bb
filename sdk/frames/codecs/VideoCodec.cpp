/*
 * Codes single YCbCr pictures into H.264 or H.265 access units and back, calling libavcodec
 * through the function table that avcodecLibrary() returns. The create functions check that the
 * table is there, and later calls through av() rely on that. An encoder opens its context at the
 * first picture and again after a size change or a failed call, while a decoder opens its context
 * in create and keeps it. Each object's mutex guards the context, frame and packet that its calls
 * reuse; the encoder names are shared by the whole process under a mutex of their own.
 */
#include "frames/codecs/VideoCodec.h"

#include "frames/codecs/AvcodecLibrary.h"
#include "frames/images/YCbCrImage.h"

#include <cstring>
#include <mutex>

namespace {

// What libavcodec may add to an expected picture's sides when it checks a picture's size: rows
// aligned for its vector code, and coded sizes rounded to macroblocks or coding blocks.
constexpr int64_t kPictureWidthPadding = 64;
constexpr int64_t kPictureHeightPadding = 64;

// The loaded libraries: called only where an encoder or a decoder exists, or once
// avcodecLibrary() has answered, which both need them loaded.
const AvcodecLibrary& av()
{
    return *avcodecLibrary();
}

std::mutex g_encoderNamesMutex;
// Slot 0 is H.264 and slot 1 is H.265. The codec numbers are 0 and 3, so they must be mapped and
// never used as the index.
std::string g_encoderNames[2] = {"libx264", "libx265"};

// Returns a copy made under the lock, so a later setEncoderName cannot change the text a caller is
// using. Any number other than H.265 gives the H.264 slot, so callers check the codec first.
std::string encoderName(int32_t codec)
{
    std::lock_guard<std::mutex> lock(g_encoderNamesMutex);
    return g_encoderNames[codec == kColorVideoH265 ? 1 : 0];
}

AVCodecID decoderId(int32_t codec)
{
    return codec == kColorVideoH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

// x264 and x265 report their set-up on the library's log; keep only errors unless the program
// chose a level of its own.
void quietenCodecLog()
{
    // The level is looked at once per process, so a program that sets AV_LOG_INFO after that keeps
    // it.
    static std::once_flag once;
    std::call_once(once, [] {
        if (av().av_log_get_level() == AV_LOG_INFO)
            av().av_log_set_level(AV_LOG_ERROR);
    });
}

struct FrameDeleter {
    // av_frame_free takes the pointer's address and nulls it. Here that is only the parameter; the
    // unique_ptr lets go of its own copy itself.
    void operator()(AVFrame* frame) const { av().av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av().av_packet_free(&packet); }
};
struct ContextDeleter {
    void operator()(AVCodecContext* context) const { av().avcodec_free_context(&context); }
};

using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;

} // namespace

bool isColorVideoCodec(int32_t codec)
{
    return codec == kColorVideoH264 || codec == kColorVideoH265;
}

const char* colorVideoCodecName(int32_t codec)
{
    return codec == kColorVideoH265 ? "H.265" : codec == kColorVideoH264 ? "H.264" : "unknown";
}

// ---------------------------------------------------------------------------------------------
// Encoder

struct ColorVideoEncoder::Impl {
    std::mutex mutex;
    // Set by create, which discards the encoder when the lookup fails, so it is not null once
    // encode can be called. Reopening uses this same codec.
    const AVCodec* codec = nullptr;
    // Null means that the next encode has to open a new stream; error paths reset it for exactly
    // that purpose.
    ContextPtr context;
    FramePtr frame;
    PacketPtr packet;
    // The size the context was opened for, stored only after open has succeeded.
    int32_t width = 0;
    int32_t height = 0;
    int64_t frameIndex = 0;

    // (Re)opens the encoder for a width × height stream; the next frame is a keyframe.
    bool open(int32_t codecNumber, int32_t w, int32_t h)
    {
        // Replacing the context also frees the old one with whatever it still held. When open
        // fails, a half-prepared context may stay here, so the caller must reset it.
        context.reset(av().avcodec_alloc_context3(codec));
        frame.reset(av().av_frame_alloc());
        packet.reset(av().av_packet_alloc());
        if (!context || !frame || !packet)
            return false;
        const bool nv12 = codecNumber == kColorVideoH264; // x264 takes the planes as they are
        context->width = w;
        context->height = h;
        // One tick is one frame at a nominal 30 frames a second, which lets the frame index serve
        // as the timestamp.
        context->time_base = AVRational{1, 30};
        context->framerate = AVRational{30, 1};
        context->pix_fmt = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        context->color_range = AVCOL_RANGE_JPEG; // the planes are full-range
        context->gop_size = kKeyframeInterval;
        // B-frames refer to later pictures, so the encoder would have to hold frames back, and
        // encode expects a packet for each frame at once.
        context->max_b_frames = 0;
        context->thread_count = 1;
        // Private options must be set before avcodec_open2, which reads them. The results are
        // ignored, so an encoder that lacks one of these options is still opened.
        av().av_opt_set(context->priv_data, "preset", "ultrafast", 0);
        av().av_opt_set(context->priv_data, "tune", "zerolatency", 0);
        av().av_opt_set(context->priv_data, "crf", "18", 0);
        // Keyframes only on the interval (no scene-cut ones), each carrying the stream headers, so
        // a reader can start at any of them.
        if (!nv12)
            av().av_opt_set(context->priv_data, "x265-params",
                       "log-level=error:repeat-headers=1:scenecut=0", 0);
        else
            av().av_opt_set(context->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
        if (av().avcodec_open2(context.get(), codec, nullptr) < 0)
            return false;
        frame->format = context->pix_fmt;
        frame->width = w;
        frame->height = h;
        // Needs the format and size set above. The library picks the row alignment, so linesize
        // can be larger than the width and every copy has to step by it.
        if (av().av_frame_get_buffer(frame.get(), 0) < 0)
            return false;
        width = w;
        height = h;
        frameIndex = 0;
        return true;
    }
};

ColorVideoEncoder::ColorVideoEncoder(int32_t codec) : m_codec(codec), m_impl(std::make_unique<Impl>())
{
}

ColorVideoEncoder::~ColorVideoEncoder() = default;

bool ColorVideoEncoder::available(int32_t codec, std::string* error)
{
    if (!isColorVideoCodec(codec)) {
        if (error)
            *error = "codec " + std::to_string(codec) + " is not a video codec";
        return false;
    }
    // Has to come before the name lookup, which calls through av() and needs the libraries loaded.
    if (!avcodecLibrary(error))
        return false;
    const std::string name = encoderName(codec);
    if (av().avcodec_find_encoder_by_name(name.c_str()))
        return true;
    if (error)
        *error = "libavcodec has no " + name + " encoder for " + colorVideoCodecName(codec);
    return false;
}

// Affects encoders created afterwards; existing ones keep the codec they found in create, even
// when they reopen for a new size.
void ColorVideoEncoder::setEncoderName(int32_t codec, const char* name)
{
    if (!isColorVideoCodec(codec))
        return;
    const int slot = codec == kColorVideoH265 ? 1 : 0;
    std::lock_guard<std::mutex> lock(g_encoderNamesMutex);
    g_encoderNames[slot] = name ? name : (slot ? "libx265" : "libx264");
}

std::shared_ptr<ColorVideoEncoder> ColorVideoEncoder::create(int32_t codec, std::string* error)
{
    if (!available(codec, error))
        return nullptr;
    quietenCodecLog();
    std::shared_ptr<ColorVideoEncoder> encoder(new ColorVideoEncoder(codec));
    // Looked up a second time because the name can be changed between available() and here, each
    // of which takes the lock separately. The null check below covers that case.
    encoder->m_impl->codec = av().avcodec_find_encoder_by_name(encoderName(codec).c_str());
    if (!encoder->m_impl->codec) {
        if (error)
            *error = "libavcodec has no " + encoderName(codec) + " encoder for " +
                     colorVideoCodecName(codec);
        return nullptr;
    }
    return encoder;
}

bool ColorVideoEncoder::encode(const uint8_t* luma, int64_t lumaStride, const uint8_t* chroma,
                               int64_t chromaStride, int32_t width, int32_t height,
                               ColorVideoPacket& packet)
{
    packet.bytes.clear();
    packet.keyframe = false;
    // The or of both sides has its lowest bit set when either is odd, as with 640 × 481. A chroma
    // row is width / 2 pairs of two bytes, so it needs width bytes as well.
    if (!luma || !chroma || width <= 0 || height <= 0 || (width | height) & 1 ||
        lumaStride < width || chromaStride < width)
        return false;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl& s = *m_impl;
    if (!s.context || s.width != width || s.height != height) {
        if (!s.open(m_codec, width, height)) {
            s.context.reset();
            return false;
        }
    }
    // The encoder may still hold a reference to the buffers of the frame sent last. This gives the
    // frame buffers of its own in that case, so the copies below do not overwrite a picture in
    // use.
    if (av().av_frame_make_writable(s.frame.get()) < 0)
        return false;
    AVFrame* f = s.frame.get();
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(f->data[0] + int64_t(y) * f->linesize[0], luma + y * lumaStride, size_t(width));
    const int32_t halfW = width / 2;
    const int32_t halfH = height / 2;
    if (f->format == AV_PIX_FMT_NV12) {
        for (int32_t y = 0; y < halfH; ++y)
            std::memcpy(f->data[1] + int64_t(y) * f->linesize[1], chroma + y * chromaStride,
                        size_t(width));
    } else {
        // Planar input needs the interleaved pairs split: for x = 5, byte 10 goes to Cb and byte
        // 11 to Cr.
        for (int32_t y = 0; y < halfH; ++y) {
            const uint8_t* in = chroma + y * chromaStride;
            uint8_t* cb = f->data[1] + int64_t(y) * f->linesize[1];
            uint8_t* cr = f->data[2] + int64_t(y) * f->linesize[2];
            for (int32_t x = 0; x < halfW; ++x) {
                cb[x] = in[2 * x];
                cr[x] = in[2 * x + 1];
            }
        }
    }
    packet.sequence = s.frameIndex;
    f->pts = s.frameIndex;
    // Forces a keyframe at indices 0, 30, 60 and so on, counted from the last opening, so the
    // positions follow packet.sequence.
    f->pict_type = s.frameIndex % kKeyframeInterval == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ++s.frameIndex;
    if (av().avcodec_send_frame(s.context.get(), f) < 0) {
        s.context.reset();
        return false;
    }
    const int got = av().avcodec_receive_packet(s.context.get(), s.packet.get());
    if (got < 0) {
        // An encoder that holds the frame back would hand it out with a later one: start the
        // stream again (with a keyframe) at the next frame instead.
        s.context.reset();
        return false;
    }
    // The bytes belong to the library's packet, so they are copied out before the unref releases
    // them.
    packet.bytes.assign(s.packet->data, s.packet->data + s.packet->size);
    packet.keyframe = (s.packet->flags & AV_PKT_FLAG_KEY) != 0;
    av().av_packet_unref(s.packet.get());
    return !packet.bytes.empty();
}

// ---------------------------------------------------------------------------------------------
// Decoder

struct ColorVideoDecoder::Impl {
    std::mutex mutex;
    ContextPtr context;
    FramePtr frame;
    PacketPtr packet;
};

ColorVideoDecoder::ColorVideoDecoder(int32_t codec) : m_codec(codec), m_impl(std::make_unique<Impl>())
{
}

ColorVideoDecoder::~ColorVideoDecoder() = default;

std::shared_ptr<ColorVideoDecoder> ColorVideoDecoder::create(int32_t codec, std::string* error)
{
    if (!isColorVideoCodec(codec)) {
        if (error)
            *error = "codec " + std::to_string(codec) + " is not a video codec";
        return nullptr;
    }
    if (!avcodecLibrary(error))
        return nullptr;
    // A missing decoder is not reported here: the null runs past the next two blocks into the
    // shared error path.
    const AVCodec* found = av().avcodec_find_decoder(decoderId(codec));
    std::shared_ptr<ColorVideoDecoder> decoder(new ColorVideoDecoder(codec));
    Impl& s = *decoder->m_impl;
    if (found) {
        s.context.reset(av().avcodec_alloc_context3(found));
        s.frame.reset(av().av_frame_alloc());
        s.packet.reset(av().av_packet_alloc());
    }
    if (s.context) {
        // One thread: frame threading would hold images back behind later packets.
        s.context->thread_count = 1;
        s.context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    // The order matters: the pointers are tested first, so avcodec_open2 is reached only when all
    // of them exist.
    if (!found || !s.context || !s.frame || !s.packet ||
        av().avcodec_open2(s.context.get(), found, nullptr) < 0) {
        if (error)
            *error = std::string("libavcodec has no decoder for ") + colorVideoCodecName(codec);
        return nullptr;
    }
    quietenCodecLog();
    return decoder;
}

// Copies the bytes into a padded packet, sends it, takes one picture and checks it against image
// before writing. A false result therefore leaves the image's pixels as they were.
bool ColorVideoDecoder::decode(const uint8_t* bytes, uint64_t size, YCbCrImage& image)
{
    // av_new_packet takes an int and adds the padding to it, so the size must leave room for both.
    if (!bytes || size == 0 || size > uint64_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
        return false;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl& s = *m_impl;
    // libavcodec reads up to the padding past the end of the bytes it is given.
    if (av().av_new_packet(s.packet.get(), int(size)) < 0)
        return false;
    std::memcpy(s.packet->data, bytes, size);
    // libavcodec sizes its pictures by the stream's own headers: bounded by the expected image
    // (with the rows' alignment padding), a stream that claims more is refused before anything
    // is allocated for it.
    s.context->max_pixels = (int64_t(image.luma.width) + kPictureWidthPadding) *
                            (int64_t(image.luma.height) + kPictureHeightPadding);
    const int sent = av().avcodec_send_packet(s.context.get(), s.packet.get());
    // Released before the result is checked, so the packet is free for the next call on either
    // path; the decoder keeps its own reference if it needs the data.
    av().av_packet_unref(s.packet.get());
    if (sent < 0)
        return false;
    if (av().avcodec_receive_frame(s.context.get(), s.frame.get()) < 0)
        return false;
    // Releases the picture on every return below, including the size mismatch.
    struct Unref {
        AVFrame* frame;
        ~Unref() { av().av_frame_unref(frame); }
    } unref{s.frame.get()};
    const AVFrame* f = s.frame.get();
    const int32_t width = image.luma.width;
    const int32_t height = image.luma.height;
    const bool planar = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    // Everything the copies rely on is tested here. A 640 × 480 image needs a 320 × 240 chroma
    // plane and blocks that hold all their rows.
    if ((!planar && f->format != AV_PIX_FMT_NV12) || f->width != width || f->height != height ||
        image.chroma.width != width / 2 || image.chroma.height != height / 2 ||
        image.luma.pixels.size() < uint64_t(image.luma.stride) * height ||
        image.chroma.pixels.size() < uint64_t(image.chroma.stride) * (height / 2))
        return false;
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(image.luma.pixels.data() + y * image.luma.stride,
                    f->data[0] + int64_t(y) * f->linesize[0], size_t(width));
    const int32_t halfW = width / 2;
    for (int32_t y = 0; y < height / 2; ++y) {
        uint8_t* out = image.chroma.pixels.data() + y * image.chroma.stride;
        // NV12 already has the interleaved Cb, Cr order of the image, so whole rows are copied;
        // planar pictures are woven together pair by pair.
        if (!planar) {
            std::memcpy(out, f->data[1] + int64_t(y) * f->linesize[1], size_t(2 * halfW));
            continue;
        }
        const uint8_t* cb = f->data[1] + int64_t(y) * f->linesize[1];
        const uint8_t* cr = f->data[2] + int64_t(y) * f->linesize[2];
        for (int32_t x = 0; x < halfW; ++x) {
            out[2 * x] = cb[x];
            out[2 * x + 1] = cr[x];
        }
    }
    return true;
}
