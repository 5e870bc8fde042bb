#pragma once

#include "base/ByteBuffer.h"
#include "base/serialization/Serializable.h"
#include "base/serialization/TaggedRecord.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// The read cursor of deserialisers over one source buffer (its data and size delimit the readable
// bytes). Records are matched strictly in the writer's order: a record whose tag is not the one
// expected next is absent (the field keeps its unset value and the cursor stays). A header that
// declares a negative length or a payload running past the end of the source, or a payload too
// short for its value, is damaged: the reader fails, and once failed every later read returns
// false. Nothing is ever read outside the source.
class TaggedRecordReader
{
public:
    explicit TaggedRecordReader(const ByteBuffer& source, uint64_t offset = 0);
    TaggedRecordReader(const void* data, uint64_t size, uint64_t offset = 0);

    bool failed() const { return m_failed; }
    void fail() { m_failed = true; }
    // Offset of the next record from the start of the source.
    uint64_t position() const { return m_position; }
    uint64_t remaining() const { return m_size - m_position; }

    // True when a whole header lies at the position and carries tag; the position does not move.
    bool nextTagIs(bv::RecordTag tag) const;

    // Reads a fixed-size value record into value. False when the record is absent (value kept) or
    // damaged (reader failed). Extra payload bytes beyond the value are stepped over.
    template <typename T>
    bool readValue(bv::RecordTag tag, T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a value record holds a plain value");
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        if (!peekPayload(tag, payload, length))
            return false;
        if (length < sizeof(T)) {
            m_failed = true;
            return false;
        }
        if constexpr (std::is_same_v<T, bool>) {
            value = payload[0] != 0;
        } else {
            std::memcpy(&value, payload, sizeof(T));
        }
        advancePast(length);
        return true;
    }

    // Reads a nested record: hands a borrowed view of its payload to object (offset 0) and moves
    // past it. True when the record was present and the object read it; an empty payload (a child
    // that wrote nothing) is handed over and accepted whatever the object makes of it. An object
    // that fails (0) on a non-empty payload fails the reader, as does an absent record when
    // required is set.
    bool readRecord(bv::RecordTag tag, bv::Serializable& object, bool required);

    // A string record (characters without terminator). Absent: false, text kept.
    bool readString(bv::RecordTag tag, std::string& text);

    // A raw array record (elements back to back). A payload that is not a whole number of
    // elements is damaged. Absent: false, values kept.
    template <typename T>
    bool readArray(bv::RecordTag tag, std::vector<T>& values)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a raw array holds plain values");
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        if (!peekPayload(tag, payload, length))
            return false;
        if (length % sizeof(T) != 0) {
            m_failed = true;
            return false;
        }
        values.resize(length / sizeof(T));
        if (length > 0)
            std::memcpy(values.data(), payload, length);
        advancePast(length);
        return true;
    }

    // A vector of plain elements (4-byte slot indices, 40-byte keypoints, ...) as one record, read
    // the way the SLAM records read them: an absent record (no whole header left, or another tag)
    // returns false with the position kept, and fails the reader when required is set. A present
    // record moves past its header; its payload must lie inside the source and be a whole number
    // of elements (a negative length is not), else the reader fails with the position just after
    // the header. A failed reader returns false at once.
    template <typename T>
    bool readPodVector(int32_t tag, std::vector<T>& values, bool required)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a vector record holds plain values");
        if (m_failed)
            return false;
        uint32_t found = 0;
        int32_t declared = 0;
        if (!readHeader(found, declared) || found != static_cast<uint32_t>(tag)) {
            if (required)
                m_failed = true;
            return false;
        }
        m_position += bv::kRecordHeaderSize;
        if (declared < 0 || static_cast<uint64_t>(declared) > remaining() ||
            static_cast<uint64_t>(declared) % sizeof(T) != 0) {
            m_failed = true;
            return false;
        }
        const uint64_t length = static_cast<uint64_t>(declared);
        assignPodVector(m_data + m_position, length, values);
        m_position += length;
        return true;
    }

    // Makes values the length / sizeof(T) elements stored at payload (a trailing part element is
    // left out; a null payload is empty).
    template <typename T>
    static void assignPodVector(const void* payload, uint64_t length, std::vector<T>& values)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a vector record holds plain values");
        values.resize(payload ? static_cast<size_t>(length / sizeof(T)) : 0);
        if (payload && !values.empty())
            std::memcpy(values.data(), payload, values.size() * sizeof(T));
    }

    // A byte block record, copied into bytes (owned memory). Absent: false, bytes kept.
    bool readBytes(bv::RecordTag tag, ByteBuffer& bytes);

    // The payload of the record with tag at the position, without moving. False when absent or
    // damaged (then the reader fails).
    bool peekPayload(bv::RecordTag tag, const uint8_t*& payload, uint64_t& length);
    // Moves past the record at the position whatever its tag; false (reader failed) when damaged.
    bool skipRecord();

private:
    bool readHeader(uint32_t& tag, int32_t& length) const;
    void advancePast(uint64_t payloadLength) { m_position += bv::kRecordHeaderSize + payloadLength; }

    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position;
    bool m_failed = false;
};
