/*
 * Walks tagged records with a cursor that moves only once a record has been accepted. The typed
 * reads go through peekPayload(), which checks tag and bounds, and then step over the declared
 * length. An absent record leaves the reader usable, whereas a damaged one sets a flag that stops
 * later reads.
 */
#include "base/serialization/TaggedRecordReader.h"

TaggedRecordReader::TaggedRecordReader(const ByteBuffer& source, uint64_t offset)
    : TaggedRecordReader(source.data(), source.size(), offset)
{
}

TaggedRecordReader::TaggedRecordReader(const void* data, uint64_t size, uint64_t offset)
    : m_data(static_cast<const uint8_t*>(data)), m_size(data ? size : 0), m_position(offset)
{
    // Clamping keeps m_size - m_position from wrapping to a huge remainder when the offset lies
    // past the end.
    if (m_position > m_size) {
        m_position = m_size;
        m_failed = true;
    }
}

bool TaggedRecordReader::readHeader(uint32_t& tag, int32_t& length) const
{
    if (remaining() < bv::kRecordHeaderSize)
        return false;
    // Records follow each other without padding, so a header may be unaligned; memcpy reads it at
    // any address.
    std::memcpy(&tag, m_data + m_position, sizeof(tag));
    std::memcpy(&length, m_data + m_position + sizeof(tag), sizeof(length));
    return true;
}

bool TaggedRecordReader::nextTagIs(bv::RecordTag tag) const
{
    uint32_t found = 0;
    int32_t length = 0;
    return !m_failed && readHeader(found, length) && found == tag.value;
}

bool TaggedRecordReader::peekPayload(bv::RecordTag tag, const uint8_t*& payload, uint64_t& length)
{
    if (m_failed)
        return false;
    uint32_t found = 0;
    int32_t declared = 0;
    if (!readHeader(found, declared) || found != tag.value)
        return false;
    // readHeader() has ensured at least 8 remaining bytes, so the subtraction cannot wrap. With 20
    // bytes left, a declared length of 12 fits and 13 is damaged.
    if (declared < 0 || static_cast<uint64_t>(declared) > remaining() - bv::kRecordHeaderSize) {
        m_failed = true;
        return false;
    }
    payload = m_data + m_position + bv::kRecordHeaderSize;
    length = static_cast<uint64_t>(declared);
    return true;
}

bool TaggedRecordReader::skipRecord()
{
    if (m_failed)
        return false;
    uint32_t tag = 0;
    int32_t declared = 0;
    if (!readHeader(tag, declared)) {
        m_failed = true;
        return false;
    }
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    // The tag just read is passed back in, so it matches and only the length check can fail here.
    if (!peekPayload(tag, payload, length))
        return false;
    advancePast(length);
    return true;
}

bool TaggedRecordReader::readRecord(bv::RecordTag tag, bv::Serializable& object, bool required)
{
    if (m_failed)
        return false;
    // Testing the tag first separates an absent record, which fails the reader only if required,
    // from a damaged one, which peekPayload() fails regardless.
    if (!nextTagIs(tag)) {
        if (required)
            m_failed = true;
        return false;
    }
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!peekPayload(tag, payload, length))
        return false;
    const ByteBuffer view = ByteBuffer::view(payload, length);
    // An empty payload is a child that wrote nothing; a child that cannot read a payload it was
    // given is damaged, and so is the record holding it.
    if (object.deserialize(view, 0) == 0 && length > 0) {
        m_failed = true;
        return false;
    }
    // The step uses the declared length, not the count the object returned, so trailing bytes it
    // did not consume are skipped.
    advancePast(length);
    return true;
}

bool TaggedRecordReader::readString(bv::RecordTag tag, std::string& text)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!peekPayload(tag, payload, length))
        return false;
    // The explicit length keeps zero bytes inside the text.
    text.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
    advancePast(length);
    return true;
}

bool TaggedRecordReader::readBytes(bv::RecordTag tag, ByteBuffer& bytes)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!peekPayload(tag, payload, length))
        return false;
    if (!ByteBuffer::view(payload, length).copyTo(bytes)) {
        m_failed = true;
        return false;
    }
    advancePast(length);
    return true;
}
