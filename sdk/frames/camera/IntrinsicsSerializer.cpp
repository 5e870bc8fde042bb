/*
 * Stores camera intrinsics and extrinsics as runs of tagged four-byte records and reads them back.
 * Both classes list pointers to their fields in an array and pass it to two shared helpers, where
 * the array index becomes the tag. The order of each array is therefore the stored format, and the
 * writing and reading lists must stay identical.
 */
#include "frames/camera/IntrinsicsSerializer.h"

#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <cstring>
#include <limits>

namespace {

// Also the number of float records before the size, since tags start at 0.
constexpr uint32_t kWidthTag = 9;
constexpr uint32_t kHeightTag = 10;

// Writes count 4-byte values as records tagged 0, 1, ... in one reservation.
uint64_t writeFourByteRecords(bv::SerializationBuffer& buffer, const void* const* values,
                              int count)
{
    const uint64_t start = buffer.position();
    // Twelve bytes per record, so eleven values reserve 132 bytes and seven reserve 84.
    if (!buffer.reserve(start + uint64_t(count) * 12))
        return 0;
    for (int tag = 0; tag < count; ++tag)
        if (!bv::writeRecordBlock(buffer, uint32_t(tag), values[tag], 4))
            return 0;
    return buffer.position() - start;
}

// Reads records tagged 0, 1, ... into 4-byte values until one is missing or damaged; returns the
// number read and leaves the reader behind the last one.
int readFourByteRecords(TaggedRecordReader& reader, void* const* values, int count)
{
    for (int tag = 0; tag < count; ++tag) {
        uint32_t bits = 0;
        if (!reader.readValue(uint32_t(tag), bits))
            return tag;
        // Copies the bit pattern, which lets one loop fill both float and integer fields and keeps
        // NaN values as they were stored.
        std::memcpy(values[tag], &bits, 4);
    }
    return count;
}

} // namespace

uint64_t IntrinsicsSerializer::serialize(bv::SerializationBuffer& buffer) const
{
    const KV::Intrinsics& v = m_value;
    const void* values[11] = {&v.fx, &v.fy, &v.cx, &v.cy, &v.k1, &v.k2,
                              &v.p1, &v.p2, &v.k3, &v.width, &v.height};
    return writeFourByteRecords(buffer, values, 11);
}

uint64_t IntrinsicsSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader reader(source, offset);
    KV::Intrinsics& v = m_value;
    void* values[11] = {&v.fx, &v.fy, &v.cx, &v.cy, &v.k1, &v.k2,
                        &v.p1, &v.p2, &v.k3, &v.width, &v.height};
    const int read = readFourByteRecords(reader, values, kWidthTag);
    if (read == 0)
        return 0;
    // Height is tried only after width was read, because the records form an ordered prefix. When
    // reading stops early, the remaining fields keep their previous values.
    if (read == int(kWidthTag) && reader.readValue(kWidthTag, v.width))
        reader.readValue(kHeightTag, v.height);
    return reader.position() - offset;
}

ExtrinsicsSerializer::ExtrinsicsSerializer()
{
    // An all-zero value already means a camera in the other camera's own frame, so NaN is what
    // tells unread fields apart.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    m_value = {nan, nan, nan, nan, nan, nan, nan};
}

uint64_t ExtrinsicsSerializer::serialize(bv::SerializationBuffer& buffer) const
{
    const CameraExtrinsics& e = m_value;
    const void* values[7] = {&e.tx, &e.ty, &e.tz, &e.qx, &e.qy, &e.qz, &e.qw};
    return writeFourByteRecords(buffer, values, 7);
}

uint64_t ExtrinsicsSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader reader(source, offset);
    CameraExtrinsics& e = m_value;
    void* values[7] = {&e.tx, &e.ty, &e.tz, &e.qx, &e.qy, &e.qz, &e.qw};
    // A partial read still returns its byte count; after default construction the fields it did
    // not reach remain NaN.
    if (readFourByteRecords(reader, values, 7) == 0)
        return 0;
    return reader.position() - offset;
}
