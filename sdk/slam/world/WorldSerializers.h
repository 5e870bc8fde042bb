#pragma once

// The serialisers of the World's own saved records (beside the observation index, the map and the
// IMU chains, which have their own): the window's FrameId vector, one session's inertial entry as
// a raw 624-byte record and the session table.
//
// A session entry's record is {tag 0, length 624} followed by, at these offsets (little-endian):
//     0  biasesPerFrame (one byte), 7 reserved
//     8  biases: nine f64 (gyroscope bias, accelerometer bias, gravity; xyz each)
//    80  uncertainty values: nine f64, then 8 reserved
//   160  uncertainty block: 36 f64, row-major
//   448  time offset (f64), 456 converged (one byte), 7 reserved
//   464  estimate: offset (f64), 472 imuFromColor (twelve f32), 520 twelve f64 (gyroscope bias,
//        rate scales, largest camera rates, largest gyroscope rates), 616 8 reserved
// Reserved bytes are written zero and ignored on reading.

#include "slam/records/FrameId.h"
#include "slam/world/WorldRecords.h"

#include "base/serialization/ContainerSerializers.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

using FrameIdVectorSerializer = VectorSerializer<FrameId>;

class SessionStateSerializer final : public TypedSerializer<SessionState>
{
public:
    using TypedSerializer<SessionState>::TypedSerializer;

    static constexpr uint64_t kStateBytes = 624;
    static constexpr uint64_t kFixedSerializedSize = kRecordHeaderSize + kStateBytes;

    uint64_t serializedSize() const override { return kFixedSerializedSize; }
    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Needs a tag-0 record of exactly 624 bytes.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;

    // The 624 bytes of a state, and the state of 624 bytes.
    static void pack(const SessionState& state, uint8_t* bytes);
    static SessionState unpack(const uint8_t* bytes);
};

using SessionStateTable = std::unordered_map<uint64_t, SessionState>;

// The session table as a map record (count, then per entry tag 1 the session id record and tag 2
// the state record). Entries are written in increasing session order, so that a table and the one
// read back from its record write the same bytes. Reading refuses a count the remaining bytes
// cannot hold before it reserves anything.
class SessionStateTableSerializer final : public TypedSerializer<SessionStateTable>
{
public:
    using TypedSerializer<SessionStateTable>::TypedSerializer;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

} // namespace slam
} // namespace bv
