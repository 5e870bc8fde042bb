/*
 * Writes a depth frame's millimetre image into a caller's memory block and reads it back into a
 * new payload. The block holds three records in fixed order: metadata, pixel byte count and
 * pixels. As with colour frames, a null block asks for the size and a write returns 0 on failure.
 * Reading copies the pixels and returns the position reached, even when the frame ends up without
 * an image.
 */
#include "frames/depth/DepthFrameThat.h"
#include "frames/sharing/SharedMemoryBlocks.h"

#include "base/serialization/SerializerHelper.h"

#include <cstring>

namespace KV {

namespace {
// 604 − 8 − 12 − 8 leaves 576 bytes for the metadata, so this changes with
// DepthImageMetadata::kByteSize.
constexpr uint64_t kFixedDepthBlockBytes = 604; // records 1 and 2 and the header of record 3

uint64_t imageBytes(const DepthImage& image)
{
    // The stride is in bytes at 4 per pixel, so a 640-wide image needs at least 2560.
    if (image.width <= 0 || image.height <= 0 || image.stride < int64_t(image.width) * 4)
        return 0;
    const uint64_t bytes = uint64_t(image.height) * uint64_t(image.stride);
    return image.pixels.size() >= bytes ? bytes : 0;
}
} // namespace

uint64_t DepthFrame::serializeToSharedMemory(void* block, uint64_t blockSize,
                                             RequestedImage) const
{
    if (!m_that->payload)
        return 0;
    DepthFrameData& payload = *m_that->payload;
    // Must precede the size calculation, which measures the millimetre image.
    payload.prepareMillimeters();
    const uint64_t pixels = imageBytes(payload.millimeterImage);
    const uint64_t required = kFixedDepthBlockBytes + pixels;
    if (!block)
        return required;
    if (blockSize < required || pixels > bv::kMaxRecordPayload)
        return 0;
    sharing::BlockWriter writer(block, blockSize);
    bv::MemoryBlockBuffer& sink = writer.sink();
    const uint32_t byteCount = uint32_t(pixels);
    // The metadata goes out as raw memory, so writer and reader need the same struct layout.
    const bool ok = bv::writeRecordBlock(sink, sharing::kDepthMetadataTag, &payload.metadata,
                                         DepthImageMetadata::kByteSize) &&
                    bv::writeRecordBlock(sink, sharing::kDepthByteCountTag, &byteCount, 4) &&
                    bv::writeRecordBlock(sink, sharing::kDepthPixelsTag,
                                         payload.millimeterImage.pixels.data(), pixels);
    if (!ok || !writer.intact(block))
        return 0;
    return sink.position();
}

uint64_t DepthFrame::deserializeFromSharedMemory(const void* block, uint64_t blockSize, Ownership)
{
    auto payload = std::make_shared<DepthFrameData>();
    // A new payload: this handle's caches belong to the old one.
    *m_that = That(payload);
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    if (!bytes)
        return 0;
    sharing::Record record;
    sharing::Found found =
        sharing::findRecord(bytes, blockSize, 0, sharing::kDepthMetadataTag, record);
    if (found == sharing::Found::Missing)
        return 0;
    // The length must match exactly, because the payload is copied straight over the metadata
    // struct.
    if (found == sharing::Found::Truncated || record.length != DepthImageMetadata::kByteSize)
        return 8;
    std::memcpy(static_cast<void*>(&payload->metadata), record.payload,
                DepthImageMetadata::kByteSize);
    uint64_t position = 8 + DepthImageMetadata::kByteSize;

    // The millimetre image is made only when the block carries all of it (row stride width × 4):
    // a block whose metadata claims a larger image than its pixel record holds, or that ends
    // before its pixels, gives a frame without millimetres instead of gigabytes of zeros.
    DepthImage image;
    const int32_t width = payload->metadata.recordedIntrinsics.width;
    const int32_t height = payload->metadata.recordedIntrinsics.height;
    const bool sizeUsable =
        width > 0 && height > 0 && uint64_t(width) * uint64_t(height) <= sharing::kMaxPixels;
    // 640 × 480 pixels need 1228800 bytes; an unusable size gives 0 and is never allocated.
    const uint64_t imageBytes = sizeUsable ? uint64_t(width) * uint64_t(height) * 4 : 0;
    found = sharing::findRecord(bytes, blockSize, position, sharing::kDepthByteCountTag, record);
    // Only the presence of the byte-count record matters: its value isn't read, but without it the
    // pixels aren't looked for.
    if (found == sharing::Found::Whole) {
        position += 8 + record.length;
        found = sharing::findRecord(bytes, blockSize, position, sharing::kDepthPixelsTag, record);
        if (found == sharing::Found::Whole) {
            // A longer pixel record is accepted and its extra bytes are ignored, while the
            // position still moves past all of it.
            if (sizeUsable && record.length >= imageBytes) {
                image.allocate(width, height);
                std::memcpy(image.pixels.data(), record.payload, imageBytes);
            }
            position += 8 + record.length;
        }
    }
    // Stored in either case, so missing or short pixels leave an empty image beside the metadata.
    payload->millimeterImage = std::move(image);
    payload->markChanged();
    return position;
}

} // namespace KV
