#pragma once

#include "base/ByteBuffer.h"
#include "base/serialization/Serializable.h"
#include "base/serialization/SerializationBuffer.h"
#include "base/serialization/TaggedRecord.h"

#include <string>
#include <type_traits>

namespace bv {

// Writes one record: reserves room, appends the header (tag, length) and the payload. False when
// length does not fit a record or the buffer failed to take the bytes.
bool writeRecordBlock(SerializationBuffer& buffer, RecordTag tag, const void* bytes,
                      uint64_t length);

// Writes a nested object as one record: appends the header (tag, 0), lets the object write its
// records and then patches the header to (tag, n) in place. When the object wrote nothing the
// header (tag, 0) stays and the result is false, as it is when the buffer failed (check
// buffer.failed() to tell the two apart) or the nested bytes do not fit a record.
bool writeNestedRecord(SerializationBuffer& buffer, RecordTag tag, const Serializable& object);

// The writing facade of one object kind, bound to one buffer. Tag is the kind's enumeration of
// record tags. Value encodings: a fixed-size value is its bytes as laid out in memory (a bool one
// byte); a string its characters without terminator; a raw array its elements back to back (the
// count is not written); a byte block its bytes; a nested object its own records.
template <typename Tag>
class SerializerHelper
{
public:
    explicit SerializerHelper(SerializationBuffer& buffer) : m_buffer(buffer) {}

    SerializationBuffer& buffer() { return m_buffer; }
    uint64_t position() const { return m_buffer.position(); }
    // Makes room for bytes more bytes after the position (one growth step for a whole object).
    bool reserveMore(uint64_t bytes) { return m_buffer.reserve(m_buffer.position() + bytes); }

    bool writeBlock(Tag tag, const void* bytes, uint64_t length)
    {
        return writeRecordBlock(m_buffer, tag, bytes, length);
    }

    template <typename T>
    bool writeValue(Tag tag, const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a value record holds a plain value");
        return writeRecordBlock(m_buffer, tag, &value, sizeof(T));
    }

    bool writeString(Tag tag, const std::string& text)
    {
        return writeRecordBlock(m_buffer, tag, text.data(), text.size());
    }

    template <typename T>
    bool writeArray(Tag tag, const T* values, uint64_t count)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a raw array holds plain values");
        if (count > kMaxRecordPayload / sizeof(T))
            return false;
        return writeRecordBlock(m_buffer, tag, values, count * sizeof(T));
    }

    bool writeBytes(Tag tag, const ByteBuffer& bytes)
    {
        return writeRecordBlock(m_buffer, tag, bytes.data(), bytes.size());
    }

    // A count in a hand-written object: a record of length 4 holding a signed 32-bit count.
    bool writeCount(Tag tag, int32_t count) { return writeValue(tag, count); }

    bool writeObject(Tag tag, const Serializable& object)
    {
        return writeNestedRecord(m_buffer, tag, object);
    }

private:
    SerializationBuffer& m_buffer;
};

} // namespace bv
