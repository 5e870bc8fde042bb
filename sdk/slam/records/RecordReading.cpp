/*
 * Walks runs of tagged records and hands nested payloads to child objects. Both nested readers
 * peek at the payload, let the child parse a view of it, and step past the record only afterwards,
 * so the reader's position does not depend on how far the child got.
 */
#include "slam/records/RecordReading.h"

#include "base/ByteBuffer.h"

#include <cstring>

namespace bv {
namespace slam {
namespace records {

bool isRecordRun(const uint8_t* data, uint64_t size)
{
    uint64_t position = 0;
    while (position < size) {
        if (size - position < kRecordHeaderSize)
            return false;
        int32_t length = 0;
        std::memcpy(&length, data + position + sizeof(uint32_t), sizeof(length));
        // Compares with the bytes left after the header, so a huge length cannot wrap position;
        // negative lengths are refused before the unsigned cast.
        if (length < 0 || uint64_t(length) > size - position - kRecordHeaderSize)
            return false;
        position += kRecordHeaderSize + uint64_t(length);
    }
    return true;
}

bool readNested(TaggedRecordReader& in, uint32_t tag, Serializable& child, bool required)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!in.nextTagIs(tag)) {
        if (required)
            in.fail();
        // An absent optional record also returns false, so callers need in.failed() to tell it
        // from damage.
        return false;
    }
    if (!in.peekPayload(tag, payload, length))
        return false;
    if (length > 0 && child.deserialize(ByteBuffer::view(payload, length), 0) != length) {
        in.fail();
        return false;
    }
    return in.skipRecord();
}

bool readNestedContent(TaggedRecordReader& in, uint32_t tag, Serializable& child, bool& taken)
{
    taken = false;
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!in.nextTagIs(tag)) {
        in.fail();
        return false;
    }
    if (!in.peekPayload(tag, payload, length))
        return false;
    taken = length == 0 || child.deserialize(ByteBuffer::view(payload, length), 0) == length;
    // A refused but intact run leaves taken false and the reader usable, though the child may be
    // partly filled.
    if (!taken && !isRecordRun(payload, length)) {
        in.fail();
        return false;
    }
    return in.skipRecord();
}

} // namespace records
} // namespace slam
} // namespace bv
