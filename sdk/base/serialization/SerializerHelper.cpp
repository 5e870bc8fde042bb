/*
 * Encodes records as a header followed by a payload. A plain record knows its length beforehand,
 * while a nested one gets a provisional header that is patched once the object has written itself.
 */
#include "base/serialization/SerializerHelper.h"

namespace bv {

namespace {

struct RecordHeader {
    uint32_t tag;
    uint32_t length;
};
// The header is written straight from memory, so padding would change the format.
static_assert(sizeof(RecordHeader) == kRecordHeaderSize);

} // namespace

bool writeRecordBlock(SerializationBuffer& buffer, RecordTag tag, const void* bytes,
                      uint64_t length)
{
    if (length > kMaxRecordPayload || (length > 0 && !bytes)) {
        buffer.markFailed();
        return false;
    }
    // Reserving header and payload together avoids growing the buffer between the two.
    if (!buffer.reserve(buffer.position() + kRecordHeaderSize + length))
        return false;
    const RecordHeader header{tag.value, static_cast<uint32_t>(length)};
    if (!buffer.writeBack(&header, kRecordHeaderSize, 0))
        return false;
    return length == 0 || buffer.writeBack(bytes, length, 0);
}

bool writeNestedRecord(SerializationBuffer& buffer, RecordTag tag, const Serializable& object)
{
    if (!buffer.reserve(buffer.position() + kRecordHeaderSize))
        return false;
    RecordHeader header{tag.value, 0};
    if (!buffer.writeBack(&header, kRecordHeaderSize, 0))
        return false;
    const uint64_t written = object.serialize(buffer);
    if (written == 0 || buffer.failed())
        return false;
    if (written > kMaxRecordPayload) {
        // The nested length cannot be told in a header; the record would read back as damaged.
        buffer.markFailed();
        return false;
    }
    header.length = static_cast<uint32_t>(written);
    // For 12 nested bytes the distance is 12 + 8 = 20, which reaches back to the header's first
    // byte; the position stays put.
    return buffer.writeBack(&header, kRecordHeaderSize, written + kRecordHeaderSize);
}

} // namespace bv
