/*
 * Turns one keypoint into a position record followed by its set optional fields, and reads that
 * form back. Sizing, writing and reading walk the same table of field pointers, so they agree on
 * which tag belongs to which field. The writer emits tags in increasing order because the reader
 * asks for them in that order, once each.
 */
#include "features/keypoints/KeyPointSerializer.h"

#include "base/serialization/SerializerHelper.h"

#include <cmath>
#include <cstring>

namespace bv {

namespace {

// Payload bytes of the position record and of each optional record.
constexpr uint64_t kKeyPointPositionPayload = 8;
constexpr uint64_t kKeyPointFieldPayload = 4;
constexpr uint32_t kKeyPointOptionalRecords = 8;

struct KeyPointPosition {
    float x;
    float y;
};

// The optional fields in tag order (tag = index + 1), as 4-byte cells of the record.
struct KeyPointFieldRef {
    void* field;
    bool isFloat;
};

// An entry's place in this table is its tag in stored data, so reordering entries would load
// existing bytes into other fields. The pointers are good only while k lives.
template <typename Record>
void keyPointOptionalFields(Record& k, KeyPointFieldRef (&fields)[kKeyPointOptionalRecords])
{
    fields[0] = {(void*)&k.size, true};
    fields[1] = {(void*)&k.angle, true};
    fields[2] = {(void*)&k.relativeAngle, true};
    fields[3] = {(void*)&k.response, true};
    fields[4] = {(void*)&k.octave, false};
    fields[5] = {(void*)&k.levelScale, true};
    fields[6] = {(void*)&k.auxId, false};
    fields[7] = {(void*)&k.outputIndex, false};
}

bool keyPointFieldIsSet(const KeyPointFieldRef& f)
{
    if (f.isFloat)
        return !std::isnan(*static_cast<const float*>(f.field));
    return *static_cast<const int32_t*>(f.field) != -1;
}

void unsetKeyPointField(const KeyPointFieldRef& f)
{
    if (f.isFloat)
        *static_cast<float*>(f.field) = KeyPoint::kUnset;
    else
        *static_cast<int32_t*>(f.field) = -1;
}

} // namespace

uint64_t KeyPointSerializer::serializedSize() const
{
    KeyPoint copy = m_value;
    KeyPointFieldRef fields[kKeyPointOptionalRecords];
    keyPointOptionalFields(copy, fields);
    // With real values, the five-argument constructor leaves size, angle, response and octave set:
    // 16 + 4 × 12 = 64 bytes. An angle of −1 counts as set, since only NaN marks a float absent.
    uint64_t size = kRecordHeaderSize + kKeyPointPositionPayload;
    for (const KeyPointFieldRef& f : fields)
        if (keyPointFieldIsSet(f))
            size += kRecordHeaderSize + kKeyPointFieldPayload;
    return size;
}

uint64_t KeyPointSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    const KeyPointPosition position{m_value.x, m_value.y};
    if (!writeRecordBlock(buffer, 0, &position, sizeof(position)))
        return 0;
    KeyPoint copy = m_value;
    KeyPointFieldRef fields[kKeyPointOptionalRecords];
    keyPointOptionalFields(copy, fields);
    for (uint32_t i = 0; i < kKeyPointOptionalRecords; ++i)
        if (keyPointFieldIsSet(fields[i]) &&
            !writeRecordBlock(buffer, i + 1, fields[i].field, kKeyPointFieldPayload))
            return 0;
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t KeyPointSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader reader(source, offset);
    bool ok = false;
    KeyPointPosition position{};
    if (reader.readValue(0, position)) {
        m_value.x = position.x;
        m_value.y = position.y;
        ok = true;
    }
    KeyPointFieldRef fields[kKeyPointOptionalRecords];
    keyPointOptionalFields(m_value, fields);
    for (uint32_t i = 0; i < kKeyPointOptionalRecords; ++i) {
        // Unsetting comes before the lookup and still runs after a failure, so no optional value
        // of an earlier keypoint survives in m_value.
        unsetKeyPointField(fields[i]);
        if (!ok)
            continue;
        uint32_t cell = 0;
        // A false read alone means the field is absent; only the reader's failure state spoils the
        // keypoint, and fields read before it keep their new values.
        if (reader.readValue(i + 1, cell))
            std::memcpy(fields[i].field, &cell, sizeof(cell));
        else if (reader.failed())
            ok = false;
    }
    return ok ? reader.position() - offset : 0;
}

} // namespace bv
