#include "frames/depth/DepthFrameData.h"

#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <cstring>

namespace {

enum DepthPayloadTag : uint32_t {
    kMetadataTag = 0,
    kSourceImageTag = 1,
    kMillimetreImageTag = 2,
    kFlagsTag = 3,
};

// Largest image the recorded form accepts (a 16k × 16k image).
constexpr uint64_t kMaxPixels = uint64_t(16384) * 16384;

bool writeImage(bv::SerializationBuffer& buffer, DepthPayloadTag tag, const DepthImage& image)
{
    const uint64_t rowBytes = uint64_t(image.width > 0 ? image.width : 0) * 4;
    const int32_t height = image.height > 0 ? image.height : 0;
    const bool whole = rowBytes == 0 ||
                       (image.stride >= int64_t(rowBytes) &&
                        image.pixels.size() >= uint64_t(image.stride) * uint64_t(height));
    const int32_t size[2] = {whole ? image.width : 0, whole ? height : 0};
    const uint64_t payload = 8 + (whole ? rowBytes * uint64_t(height) : 0);
    if (payload > bv::kMaxRecordPayload)
        return false;
    const uint32_t header[2] = {tag, uint32_t(payload)};
    if (!buffer.reserve(buffer.position() + 8 + payload) ||
        !buffer.writeBack(header, 8, 0) || !buffer.writeBack(size, 8, 0))
        return false;
    for (int32_t y = 0; whole && y < height; ++y)
        if (!buffer.writeBack(image.pixels.data() + int64_t(y) * image.stride, rowBytes, 0))
            return false;
    return true;
}

bool readImage(TaggedRecordReader& in, DepthPayloadTag tag, DepthImage& image)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!in.peekPayload(tag, payload, length) || length < 8)
        return false;
    int32_t size[2];
    std::memcpy(size, payload, 8);
    if (size[0] < 0 || size[1] < 0 || uint64_t(size[0]) * uint64_t(size[1]) > kMaxPixels ||
        length - 8 != uint64_t(size[0]) * uint64_t(size[1]) * 4)
        return false;
    image.allocate(size[0], size[1]);
    if (length > 8)
        std::memcpy(image.pixels.data(), payload + 8, length - 8);
    return in.skipRecord();
}

} // namespace

void DepthFrameData::copyFrom(const DepthFrameData& other)
{
    metadata = other.metadata;
    depthKind = other.depthKind ? other.depthKind->clone() : nullptr;
    sourceImage.copyFrom(other.sourceImage);
    millimetreImage.copyFrom(other.millimetreImage);
    sourceLoaded = other.sourceLoaded;
    millimetresLoaded = other.millimetresLoaded;
    markChanged();
}

bool DepthFrameData::ensureMillimetres()
{
    if (millimetreImage.pixels.empty() && depthKind) {
        depthKind->convert(metadata, millimetreImage, sourceImage, DepthKind::kPlainConversion);
        markChanged();
    }
    return !millimetreImage.pixels.empty();
}

bool DepthFrameData::ensureSource()
{
    if (sourceImage.pixels.empty() && depthKind) {
        depthKind->convert(metadata, millimetreImage, sourceImage, DepthKind::kPlainConversion);
        markChanged();
    }
    return !sourceImage.pixels.empty();
}

bool DepthFrameData::applyExpensiveCorrection()
{
    if (!depthKind || !metadata.canApplyExpensiveCorrection())
        return false;
    depthKind->convert(metadata, millimetreImage, sourceImage, DepthKind::kExpensiveCorrection);
    markChanged();
    return true;
}

uint64_t DepthFrameData::writeTo(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    const uint8_t flags[2] = {sourceLoaded, millimetresLoaded};
    const bool ok = bv::writeRecordBlock(buffer, kMetadataTag, &metadata,
                                         DepthImageMetadata::kByteSize) &&
                    writeImage(buffer, kSourceImageTag, sourceImage) &&
                    writeImage(buffer, kMillimetreImageTag, millimetreImage) &&
                    bv::writeRecordBlock(buffer, kFlagsTag, flags, 2);
    return ok ? buffer.position() - start : 0;
}

uint64_t DepthFrameData::readFrom(const ByteBuffer& packet, uint64_t offset)
{
    if (offset > packet.size())
        return 0;
    TaggedRecordReader in(packet, offset);
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!in.peekPayload(kMetadataTag, payload, length) || length != DepthImageMetadata::kByteSize)
        return 0;
    DepthImageMetadata readMetadata;
    std::memcpy(static_cast<void*>(&readMetadata), payload, DepthImageMetadata::kByteSize);
    in.skipRecord();
    DepthImage source, millimetres;
    uint8_t flags[2] = {0, 0};
    if (!readImage(in, kSourceImageTag, source) || !readImage(in, kMillimetreImageTag, millimetres) ||
        !in.peekPayload(kFlagsTag, payload, length) || length != 2)
        return 0;
    std::memcpy(flags, payload, 2);
    in.skipRecord();
    if (in.failed())
        return 0;
    metadata = readMetadata;
    sourceImage = std::move(source);
    millimetreImage = std::move(millimetres);
    sourceLoaded = flags[0];
    millimetresLoaded = flags[1];
    markChanged();
    return in.position() - offset;
}
