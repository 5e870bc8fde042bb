#pragma once

#include "base/serialization/TypedSerializer.h"
#include "features/keypoints/KeyPoint.h"

namespace bv {

// One keypoint as a short run of tagged records, absent attributes left out:
//   tag 0, length 8: x, y (float32; always written, NaN included)
//   tags 1 to 8, length 4: size, angle, relativeAngle, response (float32), octave (int32),
//   levelScale (float32), auxId, outputIndex (int32), each only when set (float not NaN,
//   integer not -1), in increasing tag order.
// The form takes 16 + 12 × (optional records present) bytes: 16 to 112.
class KeyPointSerializer final : public TypedSerializer<KeyPoint>
{
public:
    using TypedSerializer<KeyPoint>::TypedSerializer;

    // Appends the records; returns the bytes appended, 0 when the buffer failed to take them.
    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Reads one keypoint from offset on. The optional fields not found are set unset; x and y
    // change only with a whole position record. A record of another tag ends the keypoint without
    // error (the bytes from there on belong to the caller's next read). Returns the bytes
    // consumed, or 0 when the position record is missing or any expected record is damaged: its
    // declared payload runs past the end of source or is shorter than its field. Nothing past
    // source's end is read.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

} // namespace bv
