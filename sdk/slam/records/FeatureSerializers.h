#pragma once

// The tagged forms of a frame's feature slots and their handle. A handle is one record {tag 0,
// length 32} and its 32 bytes (40 bytes). A point feature (always 229 bytes) and a line feature
// (always 291 bytes) are ten records each, tags 0 to 9 in order, tag 0 holding the slot's handle
// as a nested handle record:
//
//   point: 0 ref, 1 position (24), 2 flag (1), 3 descriptor (32), 4 values (24), 5 valueA (8),
//          6 valueB (8), 7 projectedCount (4), 8 trackedCount (4), 9 counterC (4)
//   line:  0 ref, 1 start then end (48), 2 kind (its low byte), 3 descriptor (96), 4 and 5 the
//          segment parameters (8 each), 6 valueA (4), 7 valueB (4), 8 extentRefined (1),
//          9 flagB (1)
//
// Listener lists and sample points are not stored. Reading takes the records strictly in tag
// order; a record is taken when its header is whole, its tag is the next one, its payload lies
// inside the source and holds at least the field's bytes. At the first record not taken the read
// stops and returns 0, keeping the fields read so far (see each reader for the rest).

#include "base/serialization/TypedSerializer.h"
#include "slam/records/FrameParts.h"

namespace bv {
namespace slam {

using FeatureRefSerializer = PodSerializer<FeatureRef>;
using FrameIdSerializer = PodSerializer<FrameId>;

class PointFeatureSerializer final : public TypedSerializer<PointFeature>
{
public:
    static constexpr uint64_t kSerializedSize = 229;
    static constexpr uint64_t kFixedSerializedSize = kSerializedSize;

    using TypedSerializer<PointFeature>::TypedSerializer;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Reads into the held value; ref becomes the read handle, or the unset handle when its
    // record is not whole. Returns the bytes consumed, 0 when a record was not taken.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kSerializedSize; }
};

class LineFeatureSerializer final : public TypedSerializer<LineFeature>
{
public:
    static constexpr uint64_t kSerializedSize = 291;
    static constexpr uint64_t kFixedSerializedSize = kSerializedSize;

    using TypedSerializer<LineFeature>::TypedSerializer;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Reads into the held value as the point reader does; when a record is not taken, kind (when
    // not read yet) becomes 0 and both flags false.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kSerializedSize; }
};

} // namespace slam
} // namespace bv
