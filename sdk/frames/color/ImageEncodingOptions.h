#pragma once

// How the colour serialiser encodes the image of a colour payload, and what a reader keeps from
// one frame of a compressed colour stream to the next.
//
// Options records: (1, 0, −1) is a still image (JPEG), (2, 1, codec) a video stream frame
// (codec 0 H.264, 3 H.265; −1 takes H.264), (0, 0, −1) the record of a closed stream. A video
// record's encoder is shared by every copy of the record, so one record drives one stream.

#include <cstdint>
#include <memory>

class ColorVideoDecoder;
class ColorVideoEncoder;

struct ImageEncodingOptions {
    enum Kind : std::int32_t { kClosed = 0, kStill = 1, kVideo = 2 };

    // The colour run's mode byte for still images: 0 writes the JPEG record, other values only
    // the metadata records.
    std::uint8_t mode = 0;
    std::int32_t kind = kClosed;
    // 1 when frames depend on the previous ones (video).
    std::int32_t interFrame = 0;
    // The recording codec: 0 H.264, 1 JPEG, 3 H.265, −1 unset.
    std::int32_t codec = -1;
    // The video stream's encoder; made by the owner of the stream (the serialiser refuses a
    // video record without one).
    std::shared_ptr<ColorVideoEncoder> encoder;

    static ImageEncodingOptions still(std::int32_t codec = -1)
    {
        ImageEncodingOptions o;
        o.kind = kStill;
        o.codec = codec;
        return o;
    }
    static ImageEncodingOptions video(std::int32_t codec)
    {
        ImageEncodingOptions o;
        o.kind = kVideo;
        o.interFrame = 1;
        o.codec = codec;
        return o;
    }
    static ImageEncodingOptions closed() { return ImageEncodingOptions(); }
    bool isVideo() const { return kind == kVideo; }
};

// The state of one compressed colour stream on the reading side: whether the next frame is the
// first one (a stream must start at a keyframe), the frames decoded, the stream's codec and the
// sequence number of the last decoded frame (−1 for none), and the stream's decoder.
struct ColorDecoderState {
    bool firstFrame = true;
    std::int64_t counter = 0;
    std::int64_t codec = -1;
    std::int64_t lastSequence = -1;
    std::shared_ptr<ColorVideoDecoder> decoder;
};
