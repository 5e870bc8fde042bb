#pragma once

// The tagged forms of the depth metadata (records 1 to 11 of the depth-frame payload, 289
// bytes), of one reference-camera record (101 bytes) and of the list of reference records
// (16 + 109 per record).

#include "base/serialization/Serializable.h"
#include "frames/depth/DepthImageMetadata.h"

#include <vector>

// Tags of the depth-frame payload and of the metadata records inside it.
enum DepthPayloadTag : uint32_t {
    kDepthIntrinsicsTag = 1,
    kDepthShiftModelTag = 2,
    kDepthShiftCorrectionTag = 3,
    kDepthReference0Tag = 4,
    kDepthShiftParametersTag = 5,
    kDepthTimestampTag = 6,
    kDepthShiftKindTag = 7,
    kDepthOffsetTag = 8,
    kDepthShiftImageTag = 9,
    kDepthMillimeterImageTag = 10,
    kDepthSyncIdTag = 11,
    kDepthSourceTag = 15,
    kDepthOtherKindTag = 16,
    kDepthExposureTag = 17,
    kDepthReferencesTag = 18,
};

// The payload size of a fixed-size metadata record, 0 for the others.
uint32_t fixedDepthRecordSize(uint32_t tag);

// Writes the record of one fixed-size metadata tag (1-6, 8, 11, 15, 17).
bool writeDepthMetadataRecord(bv::SerializationBuffer& buffer, uint32_t tag,
                              const DepthImageMetadata& metadata);
// Stores the payload of one fixed-size metadata tag (of exactly its size) into the metadata.
void readDepthMetadataRecord(uint32_t tag, const uint8_t* payload, DepthImageMetadata& metadata);

class DepthImageMetadataSerializer : public bv::Serializable
{
public:
    static constexpr uint64_t kSerializedSize = 289;

    DepthImageMetadataSerializer() = default;
    explicit DepthImageMetadataSerializer(const DepthImageMetadata& value) : m_value(value) {}

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Records 1-8 in order, 15 and 17 optional, then 11; 0 when a required one is missing,
    // damaged or carries invalid intrinsics.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kSerializedSize; }
    const DepthImageMetadata& value() const { return m_value; }

private:
    DepthImageMetadata m_value;
};

namespace bv {

class SensorDepthFrameMetadataExtrinsicsFullInfoSerializer : public bv::Serializable
{
public:
    static constexpr uint64_t kSerializedSize = 101;

    SensorDepthFrameMetadataExtrinsicsFullInfoSerializer();
    explicit SensorDepthFrameMetadataExtrinsicsFullInfoSerializer(const ExtrinsicsFullInfo& value)
        : m_value(value)
    {
    }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kSerializedSize; }
    const ExtrinsicsFullInfo& value() const { return m_value; }

private:
    ExtrinsicsFullInfo m_value;
};

} // namespace bv

class ExtrinsicsFullInfoListSerializer : public bv::Serializable
{
public:
    // Lists longer than the metadata's eight references are refused when read.
    static constexpr uint64_t kMaxCount = DepthImageMetadata::kReferenceCount;

    ExtrinsicsFullInfoListSerializer() = default;
    explicit ExtrinsicsFullInfoListSerializer(std::vector<ExtrinsicsFullInfo> values)
        : m_values(std::move(values))
    {
    }

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return 16 + 109 * uint64_t(m_values.size()); }
    const std::vector<ExtrinsicsFullInfo>& values() const { return m_values; }

private:
    std::vector<ExtrinsicsFullInfo> m_values;
};
