#pragma once

// The record of a keypoint set:
//
//   8  nested vector of keypoint records          keypoints
//   1  raw 32-byte rows                           descriptors
//   2  raw doubles                                depths
//   9  nested vector of keypoint records          secondaryKeypoints
//   1  raw 32-byte rows                           secondaryDescriptors
//   5  one byte 1                                 } only with a descriptor index: its table
//   6  three int32: tables, key size, level      } number, key size and multi-probe level, and
//   7  one byte: use_bitset                       } the bitset flag
//
// The index itself is not stored: a set read with tags 5 and 6 gets a new index built over its
// descriptors with the stored parameters. Reading also takes a raw array of 40-byte keypoints
// with tag 0 in place of tag 8 and with tag 3 in place of tag 9. Raw arrays keep whole elements.

#include "base/serialization/ContainerSerializers.h"
#include "features/keypoints/KeyPointSerializer.h"
#include "slam/records/KeypointSet.h"

namespace bv {
namespace slam {

using KeyPointVectorSerializer = VectorSerializer<KeyPoint, KeyPointSerializer>;

class KeypointSetSerializer final : public TypedSerializer<KeypointSet>
{
public:
    // Bytes of the three index records.
    static constexpr uint64_t kIndexRecordsSize = 38;
    // Keys a rebuilt index may span in all its tables together (table number × 2^key size).
    // Each table keeps a bitset of its whole key space, however few descriptors the set holds,
    // and nothing in the record ties the parameters to its data: this caps what one stored set
    // makes the reader allocate at 2 MiB of bitsets. The library's own sets (12 tables of 20-bit
    // keys) span three quarters of it.
    static constexpr uint64_t kMaxStoredIndexKeys = uint64_t(1) << 24;

    // True when stored index parameters may be rebuilt: inside LshParameterLimits, spanning at
    // most kMaxStoredIndexKeys keys, and a multi-probe level no higher than the key size (a
    // probe cannot flip more bits than the key has).
    static bool storedIndexAllowed(int32_t tableNumber, int32_t keySize, int32_t multiProbeLevel);

    using TypedSerializer<KeypointSet>::TypedSerializer;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Clears the held set, then reads it. Returns 0 when a required record is missing or damaged,
    // when tag 5 comes without a whole tag-6 record, when the stored index parameters are not
    // storedIndexAllowed or its bitsets do not fit the load's RebuiltMemoryBudget; no index is
    // built then.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

} // namespace slam
} // namespace bv
