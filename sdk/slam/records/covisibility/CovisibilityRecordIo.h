#pragma once

// Byte-level helpers of the observation records: a writer that appends headers
// ({u32 tag, u32 length}, little-endian) and plain values to a byte vector, patching nested
// headers afterwards, and a bounded cursor that reads them back and never reads past its end.

#include "base/serialization/Serializable.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

class ByteBuffer;

namespace bv {
namespace slam {
namespace records {

constexpr uint64_t kHeaderBytes = 8;

class RecordWriter
{
public:
    std::vector<uint8_t> bytes;

    template <typename T>
    void pod(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>, "plain values only");
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
    void header(uint32_t tag, uint32_t length)
    {
        pod(tag);
        pod(length);
    }
    // Opens a nested record; returns the offset of its placeholder header.
    size_t open(uint32_t tag)
    {
        const size_t at = bytes.size();
        header(tag, 0);
        return at;
    }
    // Patches the length of the record opened at `at` to cover everything written since.
    void close(size_t at)
    {
        const uint32_t length = static_cast<uint32_t>(bytes.size() - at - kHeaderBytes);
        std::memcpy(bytes.data() + at + 4, &length, sizeof(length));
    }
    template <typename T>
    void podRecord(uint32_t tag, const T& value)
    {
        header(tag, static_cast<uint32_t>(sizeof(T)));
        pod(value);
    }
};

// A read cursor over [begin, end) of a byte range.
class RecordCursor
{
public:
    RecordCursor(const uint8_t* data, uint64_t end, uint64_t position)
        : m_data(data), m_end(end), m_position(position)
    {
        if (position > end)
            m_failed = true;
    }

    uint64_t position() const { return m_position; }
    const uint8_t* data() const { return m_data; }

    // Enters the next record when it carries `tag` and fits; gives the payload's bounds.
    bool enter(uint32_t tag, uint64_t& payloadBegin, uint64_t& payloadEnd)
    {
        if (m_failed || m_end - m_position < kHeaderBytes) {
            m_failed = true;
            return false;
        }
        uint32_t found = 0;
        uint32_t length = 0;
        std::memcpy(&found, m_data + m_position, 4);
        std::memcpy(&length, m_data + m_position + 4, 4);
        if (found != tag || length > m_end - m_position - kHeaderBytes) {
            m_failed = true;
            return false;
        }
        payloadBegin = m_position + kHeaderBytes;
        payloadEnd = payloadBegin + length;
        m_position = payloadEnd;
        return true;
    }
    // A record of `tag` whose payload holds at least a T; its first bytes become value.
    template <typename T>
    bool podRecord(uint32_t tag, T& value)
    {
        uint64_t begin = 0;
        uint64_t end = 0;
        if (!enter(tag, begin, end))
            return false;
        if (end - begin < sizeof(T)) {
            m_failed = true;
            return false;
        }
        std::memcpy(&value, m_data + begin, sizeof(T));
        return true;
    }
    // The count word of a map or set payload.
    bool count(uint64_t& n)
    {
        uint64_t begin = 0;
        uint64_t end = 0;
        if (!enter(0, begin, end) || end - begin < sizeof(uint64_t)) {
            m_failed = true;
            return false;
        }
        std::memcpy(&n, m_data + begin, sizeof(n));
        return true;
    }

private:
    const uint8_t* m_data;
    uint64_t m_end;
    uint64_t m_position;
    bool m_failed = false;
};

// Appends the writer's bytes to the buffer; the bytes written, 0 when the buffer failed.
uint64_t flushRecords(SerializationBuffer& buffer, const RecordWriter& writer);

} // namespace records
} // namespace slam
} // namespace bv
