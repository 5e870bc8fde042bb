#pragma once

// The tagged forms of intrinsics (eleven 4-byte records: fx, fy, cx, cy, k1, k2, p1, p2, k3,
// width, height; 132 bytes) and of the extrinsics value (seven 4-byte records: tx, ty, tz, qx,
// qy, qz, qw; 84 bytes). Reading follows the tags in order and returns the bytes of the prefix
// that could be read: 0 when the first record is missing.

#include "base/serialization/Serializable.h"
#include "frames/camera/CameraModel.h"

#include <KV/Intrinsics.h>

class IntrinsicsSerializer : public bv::Serializable
{
public:
    static constexpr uint64_t kSerializedSize = 132;

    IntrinsicsSerializer() = default;
    explicit IntrinsicsSerializer(const KV::Intrinsics& value) : m_value(value) {}

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Tags 0-8 are required, 9 and 10 (width, height) read when present.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kSerializedSize; }

    const KV::Intrinsics& value() const { return m_value; }

private:
    KV::Intrinsics m_value;
};

class ExtrinsicsSerializer : public bv::Serializable
{
public:
    static constexpr uint64_t kSerializedSize = 84;

    ExtrinsicsSerializer();
    explicit ExtrinsicsSerializer(const CameraExtrinsics& value) : m_value(value) {}

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kSerializedSize; }

    const CameraExtrinsics& value() const { return m_value; }

private:
    CameraExtrinsics m_value;
};
