/*
 * Converts depth metadata and reference-camera records to and from tagged records, each an 8-byte
 * header followed by its payload. For the metadata, one switch writes a record and a matching one
 * stores it, while the serializer class fixes the order and decides which records may be absent.
 * The reference list nests one full-info record per camera, which in turn nests the extrinsics.
 * Serializers return the bytes written or consumed, and 0 means failure. A change to a record's
 * layout has to be made in its writer, its reader and the size table together.
 */
#include "frames/depth/DepthMetadataSerializers.h"

#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"
#include "frames/camera/IntrinsicsSerializer.h"

#include <cstring>
#include <limits>

namespace {

#pragma pack(push, 1)
// Packed so that its memory image is the record's payload: 2 + 2 + 8 = 12 bytes. The zero bytes
// are written as 0 and ignored when read.
struct CorrectionRecord {
    uint8_t flags[2];
    uint8_t zero[2];
    float correction[2];
};
// 4 + 4 + 1 + 3 + 28 = 40 bytes, the last 28 being seven floats.
struct Reference0Record {
    int32_t pixelSizeFactor;
    int32_t spare;
    uint8_t registered;
    uint8_t zero[3];
    float extrinsics[7];
};
#pragma pack(pop)
static_assert(sizeof(CorrectionRecord) == 12, "record 3 is 12 bytes");
static_assert(sizeof(Reference0Record) == 40, "record 4 is 40 bytes");
// This struct is copied to and from the payload directly, so a changed member would alter the
// recorded format; the assertion stops that at compile time.
static_assert(sizeof(ShiftToDepthParameters) == 72, "record 5 is 72 bytes");

// The order in the payload, which deserialize expects as well; it is not numeric, as 11 closes the
// block after 15 and 17. The payloads add up to 209 bytes and ten headers to 80, giving the 289 of
// kSerializedSize.
const uint32_t kMetadataOrder[] = {1, 2, 3, 4, 5, 6, 8, 15, 17, 11};

} // namespace

// Deserialize compares a record's length with this table before handing over its payload, so these
// numbers must match the copies in readDepthMetadataRecord.
uint32_t fixedDepthRecordSize(uint32_t tag)
{
    switch (tag) {
    case kDepthIntrinsicsTag: return 44;
    case kDepthShiftModelTag: return 12;
    case kDepthShiftCorrectionTag: return 12;
    case kDepthReference0Tag: return 40;
    case kDepthShiftParametersTag: return 72;
    case kDepthTimestampTag: return 8;
    case kDepthOffsetTag: return 4;
    case kDepthSyncIdTag: return 8;
    case kDepthSourceTag: return 1;
    case kDepthExposureTag: return 8;
    default: return 0;
    }
}

// Intrinsics, timestamp and exposure come from the recorded fields; a change made only to
// m.intrinsics, m.timestamp or m.exposureDuration is not written.
bool writeDepthMetadataRecord(bv::SerializationBuffer& buffer, uint32_t tag,
                              const DepthImageMetadata& m)
{
    switch (tag) {
    case kDepthIntrinsicsTag:
        return bv::writeRecordBlock(buffer, tag, &m.recordedIntrinsics, 44);
    case kDepthShiftModelTag:
        return bv::writeRecordBlock(buffer, tag, &m.shiftModel, 12);
    case kDepthShiftCorrectionTag: {
        CorrectionRecord r{{m.shiftCorrectionFlags[0], m.shiftCorrectionFlags[1]}, {0, 0},
                           {m.shiftCorrection[0], m.shiftCorrection[1]}};
        return bv::writeRecordBlock(buffer, tag, &r, sizeof(r));
    }
    case kDepthReference0Tag: {
        Reference0Record r{m.pixelSizeFactor, m.spare, m.reference0Registered, {0, 0, 0}, {}};
        std::memcpy(r.extrinsics, m.reference0Extrinsics, 28);
        return bv::writeRecordBlock(buffer, tag, &r, sizeof(r));
    }
    case kDepthShiftParametersTag:
        return bv::writeRecordBlock(buffer, tag, &m.shiftParameters, 72);
    case kDepthTimestampTag:
        return bv::writeRecordBlock(buffer, tag, &m.recordedTimestamp, 8);
    case kDepthOffsetTag:
        return bv::writeRecordBlock(buffer, tag, &m.depthOffset, 4);
    case kDepthSourceTag:
        return bv::writeRecordBlock(buffer, tag, &m.depthSource, 1);
    case kDepthExposureTag:
        return bv::writeRecordBlock(buffer, tag, &m.recordedExposureDuration, 8);
    case kDepthSyncIdTag:
        return bv::writeRecordBlock(buffer, tag, &m.syncId, 8);
    default:
        return false;
    }
}

// Does no length check: p must hold the full size given by fixedDepthRecordSize. The multi-byte
// values are copied with memcpy because a payload can start at an unaligned address. An unknown
// tag changes nothing.
void readDepthMetadataRecord(uint32_t tag, const uint8_t* p, DepthImageMetadata& m)
{
    switch (tag) {
    case kDepthIntrinsicsTag:
        std::memcpy(&m.recordedIntrinsics, p, 44);
        break;
    case kDepthShiftModelTag:
        std::memcpy(&m.shiftModel, p, 12);
        break;
    case kDepthShiftCorrectionTag: {
        CorrectionRecord r;
        std::memcpy(&r, p, sizeof(r));
        m.shiftCorrectionFlags[0] = r.flags[0];
        m.shiftCorrectionFlags[1] = r.flags[1];
        m.shiftCorrection[0] = r.correction[0];
        m.shiftCorrection[1] = r.correction[1];
        break;
    }
    case kDepthReference0Tag: {
        Reference0Record r;
        std::memcpy(&r, p, sizeof(r));
        m.pixelSizeFactor = r.pixelSizeFactor;
        m.spare = r.spare;
        m.reference0Registered = r.registered;
        std::memcpy(m.reference0Extrinsics, r.extrinsics, 28);
        break;
    }
    case kDepthShiftParametersTag:
        std::memcpy(&m.shiftParameters, p, 72);
        break;
    case kDepthTimestampTag:
        std::memcpy(&m.recordedTimestamp, p, 8);
        break;
    case kDepthOffsetTag:
        std::memcpy(&m.depthOffset, p, 4);
        break;
    case kDepthSourceTag:
        m.depthSource = p[0];
        break;
    case kDepthExposureTag:
        std::memcpy(&m.recordedExposureDuration, p, 8);
        break;
    case kDepthSyncIdTag:
        std::memcpy(&m.syncId, p, 8);
        break;
    default:
        break;
    }
}

uint64_t DepthImageMetadataSerializer::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    // Reserves the whole block once, before the ten records are appended.
    if (!buffer.reserve(start + kSerializedSize))
        return 0;
    for (uint32_t tag : kMetadataOrder)
        if (!writeDepthMetadataRecord(buffer, tag, m_value))
            return 0;
    return buffer.position() - start;
}

// Records are stored into m_value as they are read, so after a return of 0 it can hold part of the
// input.
uint64_t DepthImageMetadataSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    if (offset > source.size())
        return 0;
    TaggedRecordReader reader(source, offset);
    DepthImageMetadata& m = m_value;
    // Clears what an earlier read may have left. The unset source also serves below to tell
    // whether record 15 supplied one.
    m.depthOffset = std::numeric_limits<float>::quiet_NaN();
    m.depthSource = kDepthSourceUnset;
    // Accepts a record only when both tag and length match. A missing optional record is not
    // skipped over, so the next call looks at the same position; a missing required one marks the
    // reader as failed.
    auto take = [&](uint32_t tag, bool required) {
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        if (!reader.peekPayload(tag, payload, length) || length != fixedDepthRecordSize(tag)) {
            if (required)
                reader.fail();
            return false;
        }
        readDepthMetadataRecord(tag, payload, m);
        reader.skipRecord();
        return true;
    };
    // Invalid intrinsics end the read before any further record is taken.
    if (!take(kDepthIntrinsicsTag, true) || !m.recordedIntrinsics.isValid())
        return 0;
    // Tag 7 is left out because it belongs to the shift kind's payload, not to the metadata.
    for (uint32_t tag : {2u, 3u, 4u, 5u, 6u, 8u})
        if (!take(tag, true))
            return 0;
    // Without these two the block is 289 - 9 - 16 = 264 bytes long. If 17 is absent, the recorded
    // exposure keeps its previous value.
    take(kDepthSourceTag, false);
    take(kDepthExposureTag, false);
    if (!take(kDepthSyncIdTag, true) || reader.failed())
        return 0;
    // Input that names no source is treated as shift depth.
    if (m.depthSource == kDepthSourceUnset)
        m.depthSource = kDepthSourceShift;
    // For these sources the recorded values are also the working ones. For stereo the working
    // intrinsics, timestamp and exposure are left as they were.
    if (m.depthSource != kDepthSourceStereo) {
        m.exposureDuration = m.recordedExposureDuration;
        m.timestamp = m.recordedTimestamp;
        m.intrinsics = m.recordedIntrinsics;
    }
    return reader.position() - offset;
}

namespace bv {

SensorDepthFrameMetadataExtrinsicsFullInfoSerializer::SensorDepthFrameMetadataExtrinsicsFullInfoSerializer()
{
    m_value.registered = 0;
    // NaN marks the pose as unknown until a record or a caller supplies one.
    m_value.setAllExtrinsics(std::numeric_limits<float>::quiet_NaN());
}

uint64_t SensorDepthFrameMetadataExtrinsicsFullInfoSerializer::serialize(
    bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    // Any nonzero value is written as 1, and deserialize normalises the flag in the same way.
    const uint8_t flag = m_value.registered ? 1 : 0;
    CameraExtrinsics e;
    // The seven floats are copied as one 28-byte block into the type that the nested serializer
    // takes.
    std::memcpy(&e, m_value.extrinsics, 28);
    if (!bv::writeRecordBlock(buffer, 1, &flag, 1) ||
        !bv::writeNestedRecord(buffer, 2, ExtrinsicsSerializer(e)))
        return 0;
    return buffer.position() - start;
}

uint64_t SensorDepthFrameMetadataExtrinsicsFullInfoSerializer::deserialize(const ByteBuffer& source,
                                                                           uint64_t offset)
{
    if (offset > source.size())
        return 0;
    TaggedRecordReader reader(source, offset);
    uint8_t flag = 0;
    if (!reader.readValue(1, flag))
        return 0;
    ExtrinsicsSerializer extrinsics;
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    // The nested parser sees only this record's payload, so it cannot run into the record that
    // follows.
    if (!reader.peekPayload(2, payload, length) ||
        extrinsics.deserialize(ByteBuffer::view(payload, length), 0) == 0 || !reader.skipRecord())
        return 0;
    // Assigned only after both records have been read, so a failed read leaves the value
    // unchanged.
    m_value.registered = flag != 0 ? 1 : 0;
    std::memcpy(m_value.extrinsics, &extrinsics.value(), 28);
    return reader.position() - offset;
}

} // namespace bv

// The count comes first, as an 8-byte value in a 16-byte record. Each camera then adds 8 + 101
// bytes, so two cameras give 16 + 218 = 234. An empty list is just the count record.
uint64_t ExtrinsicsFullInfoListSerializer::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    if (!buffer.reserve(start + serializedSize()))
        return 0;
    const uint64_t count = m_values.size();
    if (!bv::writeRecordBlock(buffer, 0, &count, 8))
        return 0;
    for (const ExtrinsicsFullInfo& value : m_values)
        if (!bv::writeNestedRecord(buffer, 1,
                                   bv::SensorDepthFrameMetadataExtrinsicsFullInfoSerializer(value)))
            return 0;
    return buffer.position() - start;
}

uint64_t ExtrinsicsFullInfoListSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    if (offset > source.size())
        return 0;
    TaggedRecordReader reader(source, offset);
    uint64_t count = 0;
    // The limit is checked before reserve, so a damaged count cannot request a huge allocation.
    if (!reader.readValue(0, count) || count > kMaxCount)
        return 0;
    // Elements are gathered here and moved into m_values at the end; a failure in any element
    // keeps the old list whole.
    std::vector<ExtrinsicsFullInfo> values;
    values.reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i) {
        bv::SensorDepthFrameMetadataExtrinsicsFullInfoSerializer element;
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        if (!reader.peekPayload(1, payload, length) ||
            element.deserialize(ByteBuffer::view(payload, length), 0) == 0)
            return 0;
        reader.skipRecord();
        values.push_back(element.value());
    }
    if (reader.failed())
        return 0;
    m_values = std::move(values);
    return reader.position() - offset;
}
