#pragma once

// The saved form of a covisibility table, written and read through the library's tagged-record
// serialisers. The table is five records:
//
//   tag 0  neighbours: map payload (count record, then per entry a tag-1 record holding the
//          FrameId record of the key and a tag-2 record holding the set payload: count record,
//          then one tag-1 record per member holding its FrameId record)
//   tag 1  edge weights: one record {tag 0, length 40·n} of n CovisibilityEdge entries
//   tag 2  spanning tree: map payload whose values are node payloads: {tag 0, length 24} with the
//          parent's FrameId record, then {tag 1, length 16·k} with the k children as raw FrameIds
//   tag 3  root frame: FrameId record
//   tag 4  last frame: FrameId record
//
// A FrameId record is {tag 0, length 16} followed by the two words (24 bytes). Containers are
// written in their iteration order. The readers never trust a stored length or count: a record
// running past its enclosing payload, a count larger than the payload can hold, a count record
// shorter than 8 bytes, a FrameId record shorter than 16, or an edge list or children record that
// is not a whole number of entries fails the read.

#include "base/serialization/ContainerSerializers.h"
#include "base/serialization/TypedSerializer.h"
#include "slam/records/covisibility/CovisibilityTable.h"

#include <vector>

namespace bv {
namespace slam {

using FrameIdSerializer = PodSerializer<FrameId>;
using FrameSetSerializer =
    SetSerializer<FrameId, FrameIdSerializer, CovisibilityTable::FrameSet>;

// The saved edges as a list of 40-byte entries.
class CovisibilityEdgeListSerializer final : public TypedSerializer<std::vector<CovisibilityEdge>>
{
public:
    using TypedSerializer<std::vector<CovisibilityEdge>>::TypedSerializer;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

class SpanningTreeNodeSerializer final : public TypedSerializer<SpanningTreeNode>
{
public:
    using TypedSerializer<SpanningTreeNode>::TypedSerializer;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

using NeighbourMapSerializer =
    UnorderedMapSerializer<FrameId, CovisibilityTable::FrameSet, FrameIdSerializer,
                           FrameSetSerializer, CovisibilityTable::NeighbourMap>;
using SpanningTreeSerializer =
    UnorderedMapSerializer<FrameId, SpanningTreeNode, FrameIdSerializer,
                           SpanningTreeNodeSerializer, CovisibilityTable::TreeMap>;

// Reads the record of tag at the reader's position into object and requires the object to take
// its whole payload (an empty or partly read payload is damaged). False, with the reader failed
// unless the record was simply absent, otherwise.
bool readWholeRecord(TaggedRecordReader& reader, uint32_t tag, Serializable& object);

} // namespace slam
} // namespace bv
