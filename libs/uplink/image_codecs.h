#pragma once

// Image codecs of a connection: the lossless codec of the device's 11-bit depth shifts and JPEG
// for colour, in a table indexed by the codec id that the session settings name per stream.

#include "uplink/image.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace uplink {

// The largest shift value the depth codec carries (11 bits).
constexpr uint16_t kMaxDepthShift = 2047;
// JPEG quality of compressed colour images.
constexpr int kJpegQuality = 81;

// Depth codec, bits written most significant first; the previous value starts at 0:
//   00             one more copy of the previous value
//   010 + 5 bits n n + 5 copies (5 to 36)
//   0110 + 1 bit   previous - 2 (0) or + 2 (1)
//   0111 + 11 bits the value itself
//   10 / 11        previous - 1 / + 1
// Encodes `count` values into `out` (room for `capacity` bytes); returns the bytes written, or 0
// when a value exceeds 11 bits or the room runs out. At most 15 bits per value are written, so
// a capacity of 2 * count bytes always suffices.
size_t encodeDepthShifts(const uint16_t* values, size_t count, uint8_t* out, size_t capacity);

// Decodes exactly `count` values from `size` bytes. A run is cut at the end of the output, and
// decoding stops at the end of the input: values it does not reach are 0. Never reads or writes
// out of bounds.
void decodeDepthShifts(const uint8_t* bytes, size_t size, uint16_t* values, size_t count);
// As decodeDepthShifts; returns how many of the `count` values the input held (the values after
// them are 0).
size_t decodeAvailableDepthShifts(const uint8_t* bytes, size_t size, uint16_t* values, size_t count);
// The most values `size` bytes of the depth codec can hold: 36 a byte, all in runs.
constexpr size_t maxDepthShiftsIn(size_t size) { return size * 36; }

// RGB pixels (3 bytes each, no row padding) to JPEG at kJpegQuality and back. Decoding fails when
// the JPEG's size is not width x height.
bool encodeJpeg(const uint8_t* rgb, int width, int height, std::vector<uint8_t>& jpeg);
bool decodeJpeg(const uint8_t* jpeg, size_t size, int width, int height, std::vector<uint8_t>& rgb);

// The codec table of one endpoint: 0 depth codec (format 1 <-> 2), 1 JPEG (4 <-> 6), 2 none
// (format 7, no functions).
class ImageCodecs
{
public:
    using CodecFunction = bool (*)(void* context, const Image& input, Image& output);
    using ContextFactory = void* (*)();
    using ContextReleaser = void (*)(void* context);

    struct Direction
    {
        CodecFunction function = nullptr;
        int inputFormat = ImageFormat_Invalid;
        int outputFormat = ImageFormat_Invalid;
        void* context = nullptr;
        ContextFactory makeContext = nullptr;
        ContextReleaser releaseContext = nullptr;
    };
    struct Entry
    {
        Direction compression;
        Direction decompression;
    };

    ImageCodecs();
    ~ImageCodecs();
    ImageCodecs(const ImageCodecs&) = delete;
    ImageCodecs& operator=(const ImageCodecs&) = delete;

    // A codec applies when its id is valid, it has a function for that direction and the image
    // has the direction's input format.
    bool canCompress(const Image& image, int codecId) const;
    bool canDecompress(const Image& image, int codecId) const;

    // The output takes the input's size and camera info, the codec's output format and a new
    // buffer of its own. False when the codec does not apply or fails.
    bool compress(const Image& input, Image& output, int codecId);
    bool decompress(const Image& input, Image& output, int codecId);

    // Releases the codec contexts; the next use makes them again.
    void releaseContexts();

private:
    bool run(Direction& direction, const Image& input, Image& output);
    void makeContexts();
    Entry entries_[ImageCodecId_HowMany];
    // The sender thread compresses while the receiver thread decompresses; only the contexts are
    // shared between them.
    std::mutex contextsMutex_;
    bool contextsMade_ = false;
};

} // namespace uplink
