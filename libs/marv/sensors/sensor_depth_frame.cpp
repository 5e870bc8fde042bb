/*
 * Walks a depth packet once, chunk by chunk, and unpacks the depth image in it. deserialize clears
 * all fields first and stores a chunk's values only if its payload is long enough, so an absent or
 * short chunk leaves the reset value. Both image chunks need the width and height of an intrinsics
 * chunk that came earlier, which makes the chunk order matter.
 */
#include "sensor_depth_frame.h"

#include <uplink/image_codecs.h>

#include <cstring>
#include <limits>

namespace marv {

namespace {

constexpr uint32_t kIntrinsicsChunk = 1;
constexpr uint32_t kShiftChunk = 2;
constexpr uint32_t kPixelSizeChunk = 4;
constexpr uint32_t kOffsetChunk = 5;
constexpr uint32_t kTimestampChunk = 6;
constexpr uint32_t kDepthChunk = 7;
constexpr uint32_t kRecordedOffsetChunk = 8;
constexpr uint32_t kMillimetreChunk = 10;

// Byte position of the depth offset inside chunk 5.
constexpr size_t kOffsetPosition = 56;

// Copies bytes because a chunk's payload may lie at an unaligned address, where reading through a
// cast pointer would be undefined. The caller must have checked that sizeof(T) bytes are left.
template <class T>
T readLittle(const uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T)); // the platform is little-endian, like the files
    return value;
}

} // namespace

bool decodeCompressedDepth(const uint8_t* data, size_t length, size_t count, std::vector<uint16_t>& values)
{
    values.clear();
    // A size of 8192 x 8192 asks for 67,108,864 values, or 128 MiB, so a short input claiming it
    // is turned away before the resize.
    if (!data || count == 0 || count > uplink::maxDepthShiftsIn(length))
        return false;
    values.resize(count);
    // A partly decoded image is dropped whole, so callers can take a non-empty vector as complete.
    if (uplink::decodeAvailableDepthShifts(data, length, values.data(), count) != count) {
        values.clear();
        return false;
    }
    return true;
}

// NaN and -1 mark values that no chunk supplied and keep them apart from a stored zero. The
// constructor relies on this method for the members without an initializer.
void SensorDepthFrame::reset()
{
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    width = 0;
    height = 0;
    fx = fy = cx = cy = nanf;
    emitterDistance = nanf;
    referenceDistance = nanf;
    planePixelSize = nanf;
    pixelSizeFactor = -1;
    depthOffset = nan;
    recordedDepthOffset = nanf;
    timestamp = nan;
    depth.clear();
    hasDepthChunk = false;
    millimetres.clear();
}

void SensorDepthFrame::deserialize(const uint8_t* buffer, size_t length)
{
    reset();
    if (!buffer)
        return;
    size_t pos = 0;
    // pos never exceeds length, so the unsigned subtraction cannot wrap: 8 is added only when 8
    // bytes are left, and size only when it fits the rest. A tail shorter than a chunk header is
    // ignored.
    while (length - pos >= 8) {
        const uint32_t id = readLittle<uint32_t>(buffer + pos);
        const uint32_t size = readLittle<uint32_t>(buffer + pos + 4);
        pos += 8;
        if (size > length - pos)
            break;
        const uint8_t* payload = buffer + pos;
        switch (id) {
        case kIntrinsicsChunk:
            if (size >= 8) {
                width = readLittle<int32_t>(payload);
                height = readLittle<int32_t>(payload + 4);
            }
            // A payload of 8 to 23 bytes sets the size alone and leaves the four intrinsics as
            // they were.
            if (size >= 24) {
                fx = readLittle<float>(payload + 8);
                fy = readLittle<float>(payload + 12);
                cx = readLittle<float>(payload + 16);
                cy = readLittle<float>(payload + 20);
            }
            break;
        case kShiftChunk:
            if (size >= 12) {
                emitterDistance = readLittle<float>(payload);
                referenceDistance = readLittle<float>(payload + 4);
                planePixelSize = readLittle<float>(payload + 8);
            }
            break;
        case kPixelSizeChunk:
            if (size >= 4)
                pixelSizeFactor = readLittle<int32_t>(payload);
            break;
        case kOffsetChunk:
            if (size >= kOffsetPosition + 8)
                depthOffset = readLittle<double>(payload + kOffsetPosition);
            break;
        case kTimestampChunk:
            if (size >= 8)
                timestamp = readLittle<double>(payload);
            break;
        case kDepthChunk:
            if (width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide) {
                // Set before decoding, so true together with an empty depth tells a damaged image
                // from a packet without one.
                hasDepthChunk = true;
                decodeCompressedDepth(payload, size, size_t(width) * size_t(height), depth);
            }
            break;
        case kRecordedOffsetChunk:
            if (size >= 4)
                recordedDepthOffset = readLittle<float>(payload);
            break;
        case kMillimetreChunk:
            // These floats are not packed, so the length must match exactly: 640 x 480 needs
            // 1,228,800 bytes.
            if (width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
                size_t(size) == size_t(width) * size_t(height) * sizeof(float)) {
                millimetres.resize(size_t(width) * size_t(height));
                std::memcpy(millimetres.data(), payload, size);
            }
            break;
        default:
            break;
        }
        // Advances by the declared size, not by the bytes used, which steps over unknown chunks
        // and extra payload alike.
        pos += size;
    }
}

} // namespace marv
