/*
 * Passes each camera set-up value through its serializer as a nested record. The readers fill a
 * temporary and copy it out only after the read has succeeded, so a false result leaves the
 * caller's value as it was.
 */
#include "slam/records/FrameRecordParts.h"

#include "frames/camera/IntrinsicsSerializer.h"
#include "frames/images/ImageMetadataRecords.h"
#include "slam/records/RecordReading.h"

#include <cstring>

namespace bv {
namespace slam {
namespace records {

// The memcpy calls in writeExtrinsics and readExtrinsics rest on this. It compares sizes only, so
// the order of the fields has to agree as well.
static_assert(sizeof(CameraExtrinsics) == sizeof(StoredExtrinsics),
              "stored extrinsics are the extrinsics value");

uint64_t metadataRecordSize() { return kRecordHeaderSize + kImageMetadataRunBytes; }

uint64_t intrinsicsRecordSize()
{
    return kRecordHeaderSize + IntrinsicsSerializer::kSerializedSize;
}

uint64_t extrinsicsRecordSize()
{
    return kRecordHeaderSize + ExtrinsicsSerializer::kSerializedSize;
}

void writeMetadata(SerializerHelper<int>& out, uint32_t tag, const ImageMetadata& metadata)
{
    // Only a carrier for the metadata; no other part of the image is set here.
    SerializableImage image;
    image.metadata = metadata;
    out.writeObject(tag, image);
}

void writeIntrinsics(SerializerHelper<int>& out, uint32_t tag, const KV::Intrinsics& intrinsics)
{
    out.writeObject(tag, IntrinsicsSerializer(intrinsics));
}

void writeExtrinsics(SerializerHelper<int>& out, uint32_t tag, const StoredExtrinsics& extrinsics)
{
    CameraExtrinsics value;
    std::memcpy(&value, extrinsics.data(), sizeof(value));
    out.writeObject(tag, ExtrinsicsSerializer(value));
}

bool readMetadata(TaggedRecordReader& in, uint32_t tag, ImageMetadata& metadata)
{
    SerializableImage image;
    if (!readNested(in, tag, image, true))
        return false;
    metadata = image.metadata;
    return true;
}

bool readIntrinsics(TaggedRecordReader& in, uint32_t tag, KV::Intrinsics& intrinsics)
{
    IntrinsicsSerializer serializer;
    if (!readNested(in, tag, serializer, true))
        return false;
    intrinsics = serializer.value();
    return true;
}

bool readExtrinsics(TaggedRecordReader& in, uint32_t tag, StoredExtrinsics& extrinsics)
{
    ExtrinsicsSerializer serializer;
    if (!readNested(in, tag, serializer, true))
        return false;
    std::memcpy(extrinsics.data(), &serializer.value(), sizeof(extrinsics));
    return true;
}

bool readSignedByte(TaggedRecordReader& in, uint32_t tag, int32_t& code)
{
    // Signed, so that the byte 0xFF, which lowByte makes of -1, comes back as -1. Codes from -128
    // to 127 survive the round trip; 200 would return as -56.
    int8_t value = 0;
    if (!readValue(in, tag, value, true))
        return false;
    code = value;
    return true;
}

} // namespace records
} // namespace slam
} // namespace bv
