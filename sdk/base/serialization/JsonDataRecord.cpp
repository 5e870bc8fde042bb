/*
 * Writes and reads the four records in one fixed order, through SerializerHelper one way and
 * TaggedRecordReader the other. The size sum must change together with the list of records
 * written.
 */
#include "base/serialization/JsonDataRecord.h"

#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

namespace {

// Header and payload bytes of the three fixed records.
constexpr uint64_t kFixedRecordsSize = (bv::kRecordHeaderSize + sizeof(double)) +
                                       2 * (bv::kRecordHeaderSize + sizeof(int32_t));

} // namespace

uint64_t JsonDataRecord::serializedSize() const
{
    // The fixed part is 16 + 2 * 12 = 40 bytes, so a text of 5 characters gives 40 + 8 + 5 = 53.
    return kFixedRecordsSize + bv::kRecordHeaderSize + text.size();
}

uint64_t JsonDataRecord::serialize(bv::SerializationBuffer& buffer) const
{
    bv::SerializerHelper<Tag> out(buffer);
    const uint64_t start = out.position();
    out.reserveMore(serializedSize());
    const bool written = out.writeValue(Tag::Timestamp, timestamp) &&
                         out.writeValue(Tag::FirstInteger, firstInteger) &&
                         out.writeValue(Tag::SecondInteger, secondInteger) &&
                         out.writeString(Tag::Text, text);
    return written ? out.position() - start : 0;
}

uint64_t JsonDataRecord::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader in(source, offset);
    if (!in.readValue(Tag::Timestamp, timestamp))
        return 0;
    if (in.readValue(Tag::FirstInteger, firstInteger) &&
        in.readValue(Tag::SecondInteger, secondInteger))
        in.readString(Tag::Text, text);
    // A failed read leaves the cursor at its record, so a missing second integer gives 16 + 12 =
    // 28.
    return in.position() - offset;
}
