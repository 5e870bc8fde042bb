/*
 * Writes and reads point and line features as a run of records, each with a tag and a length ahead
 * of its payload. Tag 0 holds the nested handle and tags 1 to 9 the fields. The reader compares
 * only the next record's tag and never searches ahead, so both directions must keep the same
 * order. Each method returns the bytes written or read, or 0 on failure, and a failed read can
 * leave the feature partly updated.
 */
#include "slam/records/FeatureSerializers.h"

#include "base/serialization/SerializerHelper.h"

#include <cstring>

namespace bv {
namespace slam {

namespace {

// Sequential reader of one feature's records with the feature readers' acceptance rule.
class FeatureRecordCursor
{
public:
    // A source without data counts as size 0, so every take fails. The cursor keeps the raw
    // pointer, and the source must outlive it.
    FeatureRecordCursor(const ByteBuffer& source, uint64_t offset)
        : m_data(source.data()), m_size(source.data() ? source.size() : 0), m_start(offset),
          m_position(offset)
    {
    }

    // The payload of the next record when it carries tag, lies inside the source and holds at
    // least minLength bytes; the cursor then moves past it. False otherwise (cursor unmoved).
    bool take(uint32_t tag, uint64_t minLength, const uint8_t*& payload)
    {
        // The position is compared first because the unsigned subtraction would wrap for an offset
        // past the end.
        if (m_position > m_size || m_size - m_position < kRecordHeaderSize)
            return false;
        uint32_t found = 0;
        int32_t length = 0;
        // Copied bytewise because a record may start at an unaligned address.
        std::memcpy(&found, m_data + m_position, sizeof(found));
        std::memcpy(&length, m_data + m_position + sizeof(found), sizeof(length));
        const uint64_t room = m_size - m_position - kRecordHeaderSize;
        if (found != tag || length < 0 || static_cast<uint64_t>(length) > room ||
            static_cast<uint64_t>(length) < minLength)
            return false;
        payload = m_data + m_position + kRecordHeaderSize;
        m_lastLength = static_cast<uint64_t>(length);
        // Advances by the stored length, not by the size the caller asked for, so surplus payload
        // bytes are skipped.
        m_position += kRecordHeaderSize + m_lastLength;
        return true;
    }

    // Copies the payload of the next record (tag) into value.
    template <typename T>
    bool read(uint32_t tag, T& value)
    {
        const uint8_t* payload = nullptr;
        if (!take(tag, sizeof(T), payload))
            return false;
        // Only the first sizeof(T) bytes are used: an 8-byte payload read into a 4-byte value
        // gives its first 4 bytes, and the cursor still passes all 8.
        std::memcpy(&value, payload, sizeof(T));
        return true;
    }

    // A flag or small-integer byte.
    bool readByte(uint32_t tag, uint8_t& value) { return read(tag, value); }

    // The nested handle record (tag 0); the handle is the unset one unless it reads whole. A
    // handle record that is present but cannot be read fails the feature; an empty one is an
    // unset handle.
    bool readRef(FeatureRef& ref)
    {
        FeatureRefSerializer serializer{FeatureRef()};
        const uint8_t* payload = nullptr;
        // A minimum length of 0 lets an empty record through, which leaves the serializer at its
        // unset handle.
        const bool taken = take(0, 0, payload);
        const bool damaged =
            taken && m_lastLength > 0 &&
            serializer.deserialize(ByteBuffer::view(payload, m_lastLength), 0) == 0;
        // Assigned on every path, so a failed read does not leave the feature's previous handle in
        // place.
        ref = damaged ? FeatureRef() : serializer.value();
        return taken && !damaged;
    }

    uint64_t consumed() const { return m_position - m_start; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_start;
    uint64_t m_position;
    // Payload length of the last record taken. A failed take leaves it unchanged, so it is
    // meaningful only after a success.
    uint64_t m_lastLength = 0;
};

} // namespace

uint64_t PointFeatureSerializer::serialize(SerializationBuffer& buffer) const
{
    const PointFeature& p = m_value;
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    const FeatureRefSerializer ref(p.ref);
    // The chain stops at the first failed write, and the result is then 0 instead of a partial
    // count. A new field needs the same place in deserialize.
    const bool ok = out.reserveMore(kSerializedSize) && out.writeObject(0, ref) &&
                    out.writeValue(1, p.position()) && out.writeValue(2, p.flag) &&
                    out.writeValue(3, p.descriptor) && out.writeValue(4, p.values) &&
                    out.writeValue(5, p.valueA) && out.writeValue(6, p.valueB) &&
                    out.writeValue(7, p.projectedCount) && out.writeValue(8, p.trackedCount) &&
                    out.writeValue(9, p.counterC);
    return ok ? buffer.position() - start : 0;
}

uint64_t PointFeatureSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    PointFeature& p = m_value;
    FeatureRecordCursor in(source, offset);
    // Starts from the current position, so the unconditional assignment below changes nothing when
    // record 1 was not read.
    Vector3 position = p.position();
    const bool ok = in.readRef(p.ref) && in.read(1, position) && in.readByte(2, p.flag) &&
                    in.read(3, p.descriptor) && in.read(4, p.values) && in.read(5, p.valueA) &&
                    in.read(6, p.valueB) && in.read(7, p.projectedCount) &&
                    in.read(8, p.trackedCount) && in.read(9, p.counterC);
    p.assignPosition(position);
    return ok ? in.consumed() : 0;
}

uint64_t LineFeatureSerializer::serialize(SerializationBuffer& buffer) const
{
    const LineFeature& l = m_value;
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    const FeatureRefSerializer ref(l.ref);
    const double endpoints[6] = {l.start()[0], l.start()[1], l.start()[2],
                                 l.end()[0],   l.end()[1],   l.end()[2]};
    // Only the low byte is stored, so kinds outside 0 to 255 do not survive a round trip: 258
    // comes back as 2.
    const uint8_t kindByte = static_cast<uint8_t>(l.kind & 0xFF);
    const bool ok = out.reserveMore(kSerializedSize) && out.writeObject(0, ref) &&
                    out.writeValue(1, endpoints) && out.writeValue(2, kindByte) &&
                    out.writeValue(3, l.descriptor) &&
                    out.writeValue(4, l.segmentParameters()[0]) &&
                    out.writeValue(5, l.segmentParameters()[1]) && out.writeValue(6, l.valueA) &&
                    out.writeValue(7, l.valueB) && out.writeValue(8, l.extentRefined) &&
                    out.writeValue(9, l.flagB);
    return ok ? buffer.position() - start : 0;
}

uint64_t LineFeatureSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    LineFeature& l = m_value;
    FeatureRecordCursor in(source, offset);
    double endpoints[6];
    uint8_t kindByte = 0;
    // Both flags are read as bytes and applied only after the last record, where any non-zero byte
    // counts as true.
    uint8_t refined = 0;
    uint8_t flagB = 0;
    // Preset with the current parameters, because both are assigned below even after a failure. If
    // record 4 reads and record 5 does not, the first is new and the second keeps its value.
    double first = l.segmentParameters()[0];
    double second = l.segmentParameters()[1];
    bool kindRead = false;
    bool ok = in.readRef(l.ref);
    // The endpoints array is uninitialised until this read succeeds, hence the assignment only
    // then.
    if (ok && (ok = in.read(1, endpoints)))
        l.assignEndpoints({endpoints[0], endpoints[1], endpoints[2]},
                          {endpoints[3], endpoints[4], endpoints[5]});
    if (ok && (ok = in.readByte(2, kindByte))) {
        l.kind = kindByte; // zero-extended
        kindRead = true;
    }
    ok = ok && in.read(3, l.descriptor);
    ok = ok && in.read(4, first);
    ok = ok && in.read(5, second);
    l.assignSegmentParameters(first, second);
    ok = ok && in.read(6, l.valueA) && in.read(7, l.valueB) && in.readByte(8, refined) &&
         in.readByte(9, flagB);
    // Fields read before the failure keep their new values, but both flags are cleared, and kind
    // is zeroed unless its record was read. A failure at record 6 thus leaves new endpoints, kind,
    // descriptor and parameters with the old valueA.
    if (!ok) {
        if (!kindRead)
            l.kind = 0;
        l.extentRefined = false;
        l.flagB = false;
        return 0;
    }
    l.extentRefined = refined != 0;
    l.flagB = flagB != 0;
    return in.consumed();
}

} // namespace slam
} // namespace bv
