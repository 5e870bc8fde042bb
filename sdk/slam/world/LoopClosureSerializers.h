#pragma once

// The saved form of the World's loop-closure lists: one loop constraint, and the record that
// holds the pending, accepted, rejected and adjustment lists, the last accepted constraint and the
// keyframe pairs a once-only search has verified.
//
// A constraint's payload (little-endian):
//   tag 0, length 112: timeA, timeB (f64), relative (seven f64: quaternion x y z w, translation
//     x y z), frameA, frameB (two u64 each), inlierCount (i32), 4 reserved bytes
//   tag 1: the matches, 24 bytes each (first, second, extra as u64), back to back
// The lists' record: tags 0 to 3 the four lists (sequence records of shared constraints, a null
// entry marked as such), tag 4 the last accepted constraint (a shared-pointer record), tag 5 the
// tested pairs as 32-byte (older, newer) FrameId pairs back to back. Later records a newer writer
// appends are stepped over. Every length and count is checked against the bytes there are before
// anything is allocated; reserved bytes are written zero and ignored on reading.

#include "slam/records/LoopConstraint.h"

#include "base/serialization/ContainerSerializers.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

class LoopConstraintSerializer final : public TypedSerializer<LoopConstraint>
{
public:
    using TypedSerializer<LoopConstraint>::TypedSerializer;

    static constexpr uint64_t kFixedBytes = 112;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Needs the fixed record of exactly 112 bytes and a whole number of matches.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

using LoopConstraintList = std::vector<std::shared_ptr<LoopConstraint>>;

// What the World saves of its loop closure.
struct LoopClosureLists {
    LoopConstraintList pending;
    LoopConstraintList accepted;
    LoopConstraintList rejected;
    LoopConstraintList adjustment;
    std::shared_ptr<LoopConstraint> lastAccepted;
    std::set<std::pair<FrameId, FrameId>> testedPairs;

    bool empty() const
    {
        return pending.empty() && accepted.empty() && rejected.empty() && adjustment.empty() &&
               !lastAccepted && testedPairs.empty();
    }
};

class LoopClosureListsSerializer final : public TypedSerializer<LoopClosureLists>
{
public:
    using TypedSerializer<LoopClosureLists>::TypedSerializer;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

} // namespace slam
} // namespace bv
