/*
 * Writes one image of a colour frame into a caller's memory block and rebuilds a frame from such a
 * block. The block is a run of tagged records in fixed order: metadata, stride, luma pixels and,
 * optionally, rectification data. The reader looks for each tag only at the position where the
 * previous record ended, so writer and reader must change together. Callers ask for the size with
 * a null block first, then write. Reading returns how far it got, and may leave a frame with
 * metadata but no pixels.
 */
#include "frames/color/ColorFrameThat.h"
#include "frames/sharing/SharedMemoryBlocks.h"

#include "base/serialization/SerializerHelper.h"

#include <cstring>

namespace KV {

namespace {

// 404 − 8 (metadata header) − 12 (stride record) − 8 (pixel header) leaves 376 bytes of metadata,
// so this changes with ImageMetadata::kByteSize.
constexpr uint64_t kFixedColorBlockBytes = 404; // records 1 and 2 and the header of record 3
constexpr uint8_t kNeutralChroma = 0x80;

struct SelectedImage {
    const CameraImage* image;
    const ImageMetadata* metadata;
    const RectificationData* rectification; // written as record 4 when set
};

// The planes must exist whatever is requested, since the frame's own image is the final fallback.
// A request for image A without one falls to image B, then to the own image. The pointers returned
// are borrowed from the payload.
SelectedImage selectImage(const ColorFrameData& payload, RequestedImage requested)
{
    SelectedImage own{&payload.planes->luma, &payload.metadata, nullptr};
    const auto& r = payload.rectification;
    if (requested == OwnImage)
        return own;
    if (requested == OwnImageWithRectification) {
        if (r && r->data)
            own.rectification = r->data.get();
        return own;
    }
    if (requested == RectifiedImageA && r && r->imageA)
        return {r->imageA.get(), &r->imageA->metadata, nullptr};
    if (r && r->imageB)
        return {r->imageB.get(), &r->imageB->metadata, nullptr};
    return own;
}

// Bytes of the pixel record: every row at the image's stride, when the buffer holds them.
uint64_t pixelBytes(const CameraImage& image)
{
    if (image.width <= 0 || image.height <= 0 || image.stride < image.width)
        return 0;
    // Widened before multiplying so that large images don't overflow 32 bits. 480 rows at stride
    // 704 give 337920 bytes, even when the width is only 640.
    const uint64_t bytes = uint64_t(image.height) * uint64_t(image.stride);
    return image.pixels.size() >= bytes ? bytes : 0;
}

} // namespace

uint64_t ColorFrame::serializeToSharedMemory(void* block, uint64_t blockSize,
                                             RequestedImage requested) const
{
    const SelectedImage selected = selectImage(*m_that->payload, requested);
    // Runs before the size is taken, so the size and the copy both see the image as the callback
    // leaves it. A sizing call triggers it as well.
    if (selected.image->preReadCallback)
        selected.image->preReadCallback();
    const uint64_t pixels = pixelBytes(*selected.image);
    // The 8 is the record's header: 4 bytes of tag and 4 of length.
    const uint64_t rectificationBytes =
        selected.rectification ? 8 + selected.rectification->serializedSize() : 0;
    const uint64_t required = kFixedColorBlockBytes + pixels + rectificationBytes;
    if (!block)
        return required;
    // A block too small for the frame receives nothing.
    if (blockSize < required || pixels > bv::kMaxRecordPayload)
        return 0;

    sharing::BlockWriter writer(block, blockSize);
    bv::MemoryBlockBuffer& sink = writer.sink();
    uint8_t metadataBytes[ImageMetadata::kByteSize];
    selected.metadata->toBytes(metadataBytes);
    const uint32_t stride = uint32_t(selected.image->stride);
    // The chain stops at the first failed write.
    bool ok = bv::writeRecordBlock(sink, sharing::kColorMetadataTag, metadataBytes,
                                   sizeof(metadataBytes)) &&
              bv::writeRecordBlock(sink, sharing::kColorStrideTag, &stride, 4) &&
              bv::writeRecordBlock(sink, sharing::kColorPixelsTag, selected.image->pixels.data(),
                                   pixels);
    if (ok && selected.rectification)
        ok = bv::writeNestedRecord(sink, sharing::kColorRectificationTag, *selected.rectification);
    // A sink that had to grow no longer writes into the caller's block, so its position alone
    // doesn't prove success.
    if (!ok || !writer.intact(block))
        return 0;
    // The multi-camera writer compares this with the size it got earlier and gives up if they
    // differ.
    return sink.position();
}

uint64_t ColorFrame::deserializeFromSharedMemory(void* block, uint64_t blockSize,
                                                 Ownership ownership)
{
    auto payload = ColorFrameData::create();
    // Installed before any parsing, so each early return leaves the handle with a fresh payload
    // instead of the old frame.
    m_that->payload = payload;
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    if (!bytes)
        return 0;

    sharing::Record record;
    sharing::Found found =
        sharing::findRecord(bytes, blockSize, 0, sharing::kColorMetadataTag, record);
    if (found == sharing::Found::Missing)
        return 0;
    // Only the 8-byte header counts as consumed when the metadata is cut short or has another
    // length.
    if (found == sharing::Found::Truncated || record.length != ImageMetadata::kByteSize)
        return 8;
    ImageMetadata metadata;
    metadata.fromBytes(record.payload);
    uint64_t position = 8 + ImageMetadata::kByteSize;

    found = sharing::findRecord(bytes, blockSize, position, sharing::kColorStrideTag, record);
    if (found == sharing::Found::Missing)
        return position;
    if (found == sharing::Found::Truncated || record.length < 4)
        return position + 8;
    uint32_t stride;
    std::memcpy(&stride, record.payload, 4);
    // Steps over the record's stated length, so a stride record longer than 4 bytes still leads to
    // the next one.
    position += 8 + record.length;
    payload->setMetadata(metadata);

    const int32_t width = metadata.intrinsics.width;
    const int32_t height = metadata.intrinsics.height;
    // The sign tests come first: a negative size cast to unsigned would turn into a huge number.
    const bool sizeUsable = width > 0 && height > 0 &&
                            uint64_t(width) * uint64_t(height) <= sharing::kMaxPixels;
    found = sharing::findRecord(bytes, blockSize, position, sharing::kColorPixelsTag, record);
    // Without whole pixels the frame keeps its metadata, and the rectification record isn't looked
    // for.
    if (found != sharing::Found::Whole)
        return position;
    // The planes are made only when the record holds every row at the sender's stride: a block
    // whose metadata claims a larger image than it carries gives a frame without pixels, so
    // that a few hundred bytes never become gigabytes of zeros.
    position += 8 + record.length;
    const uint64_t rowBytes = uint64_t(stride) * uint64_t(height);
    if (sizeUsable && stride >= uint32_t(width) && rowBytes <= record.length) {
        payload->allocatePlanes(width, height);
        CameraImage& luma = payload->planes->luma;
        if (ownership != CopyPixels) {
            // The luma now points into the caller's block, which must stay valid while the image
            // uses it; the sender's stride is taken over with it.
            luma.pixels.wrap(const_cast<uint8_t*>(record.payload), rowBytes, rowBytes);
            luma.stride = stride;
        } else {
            // Row by row, as the new plane's stride may differ from the sender's; row padding
            // isn't copied.
            for (int32_t y = 0; y < height; ++y)
                std::memcpy(luma.pixels.data() + int64_t(y) * luma.stride,
                            record.payload + uint64_t(y) * stride, size_t(width));
        }
        // Only the luma travels: the chroma is neutral. A one-pixel-wide or -high image has
        // no chroma pairs.
        auto& chroma = payload->planes->chroma;
        if (!chroma.pixels.empty())
            std::memset(chroma.pixels.data(), kNeutralChroma, chroma.pixels.size());
        payload->planes->setMetadata(metadata);
    }

    found = sharing::findRecord(bytes, blockSize, position, sharing::kColorRectificationTag, record);
    if (found == sharing::Found::Whole) {
        auto data = std::make_shared<RectificationData>();
        data->deserialize(ByteBuffer::view(record.payload, record.length), 0);
        position += 8 + record.length;
        // Data without mesh indices is dropped, though its record still counts in the returned
        // position.
        if (!data->meshIndices.empty()) {
            payload->rectification = std::make_shared<RectificationInfo>();
            payload->rectification->data = data;
        }
    }
    return position;
}

} // namespace KV
