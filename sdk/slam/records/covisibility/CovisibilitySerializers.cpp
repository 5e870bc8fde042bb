/*
 * Turns a covisibility table into nested tagged records and back. Sizes come first: the layout
 * constants and payload helpers predict the byte count, the table reserves that much, and nested
 * serialisers then write their records in a fixed order. Reading takes the records in the same
 * order into local serialisers, and the table's own maps are filled after the last check, so a
 * refused read leaves nothing half loaded. A result of 0 bytes means failure throughout, so no
 * valid record may wrap an empty nested payload.
 */
#include "slam/records/covisibility/CovisibilitySerializers.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "base/serialization/SerializationBuffer.h"
#include "slam/records/covisibility/CovisibilityRecordIo.h"

namespace bv {
namespace slam {

namespace covisibility_layout {

// These numbers are part of the saved form and the readers ask for them in this order, so
// renumbering would make existing saves unreadable.
enum TableTag : uint32_t {
    kNeighboursTag = 0,
    kEdgesTag = 1,
    kTreeTag = 2,
    kRootTag = 3,
    kLastTag = 4,
};
enum NodeTag : uint32_t { kParentTag = 0, kChildrenTag = 1 };
constexpr uint32_t kEdgeListTag = 0;

// 24 bytes: an 8-byte header and the two words of the id.
constexpr uint64_t kFrameIdRecordSize = FrameIdSerializer::kFixedSerializedSize;
// Count record plus per entry: key record (header + FrameId record) and value record header.
constexpr uint64_t kMapEntryOverhead = 2 * kRecordHeaderSize + kFrameIdRecordSize;
// Per set member: its record header and FrameId record.
constexpr uint64_t kSetMemberSize = kRecordHeaderSize + kFrameIdRecordSize;
// The count is a record of its own, 8 + 8 = 16 bytes, so even an empty map or set has a payload
// that is not empty.
constexpr uint64_t kCountRecordSize = kRecordHeaderSize + sizeof(uint64_t);

// Three members take 16 + 3 * 32 = 112 bytes.
uint64_t setPayloadSize(size_t members)
{
    return kCountRecordSize + members * kSetMemberSize;
}

// Children are one block of raw ids without a header each, unlike set members: two children give 2
// * 8 + 24 + 2 * 16 = 72 bytes.
uint64_t nodePayloadSize(size_t children)
{
    return 2 * kRecordHeaderSize + kFrameIdRecordSize + children * sizeof(FrameId);
}

// Looks at the keys alone, because an unset id is legitimate elsewhere: a root's parent is unset,
// and so are the root and last frame of an empty table.
template <typename Map>
bool keysAreSet(const Map& map)
{
    for (const auto& entry : map)
        if (!entry.first.isValid())
            return false;
    return true;
}

} // namespace covisibility_layout

bool readWholeRecord(TaggedRecordReader& reader, uint32_t tag, Serializable& object)
{
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!reader.peekPayload(tag, payload, length))
        return false;
    // The length test is needed because 0 is also the failure result: without it, an empty payload
    // whose read failed would compare 0 with 0 and pass.
    if (length == 0 || object.deserialize(ByteBuffer::view(payload, length), 0) != length) {
        reader.fail();
        return false;
    }
    // The object read from a view of the payload, so the reader is still on this record and has to
    // step over it before the next tag is asked for.
    return reader.skipRecord();
}

// Edge list ------------------------------------------------------------------------------------

uint64_t CovisibilityEdgeListSerializer::serializedSize() const
{
    // An empty list is still a header with length 0, that is 8 bytes, so the table's record around
    // it keeps a payload that readWholeRecord accepts.
    return kRecordHeaderSize + m_value.size() * sizeof(CovisibilityEdge);
}

uint64_t CovisibilityEdgeListSerializer::serialize(SerializationBuffer& buffer) const
{
    using namespace covisibility_layout;
    // The buffer may already hold earlier records, so the result is measured from here.
    const uint64_t start = buffer.position();
    if (!writeRecordBlock(buffer, kEdgeListTag, m_value.data(),
                          m_value.size() * sizeof(CovisibilityEdge)))
        return 0;
    return buffer.position() - start;
}

uint64_t CovisibilityEdgeListSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    using namespace covisibility_layout;
    m_value.clear();
    TaggedRecordReader reader(source, offset);
    if (!reader.readArray(kEdgeListTag, m_value))
        return 0;
    return reader.position() - offset;
}

// Tree node ------------------------------------------------------------------------------------

uint64_t SpanningTreeNodeSerializer::serializedSize() const
{
    using namespace covisibility_layout;
    return nodePayloadSize(m_value.children.size());
}

uint64_t SpanningTreeNodeSerializer::serialize(SerializationBuffer& buffer) const
{
    using namespace covisibility_layout;
    const uint64_t start = buffer.position();
    if (!writeNestedRecord(buffer, kParentTag, FrameIdSerializer(m_value.parent)))
        return 0;
    if (!writeRecordBlock(buffer, kChildrenTag, m_value.children.data(),
                          m_value.children.size() * sizeof(FrameId)))
        return 0;
    return buffer.position() - start;
}

uint64_t SpanningTreeNodeSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    using namespace covisibility_layout;
    // A fresh node keeps a reused serialiser from carrying over a parent or children from an
    // earlier read.
    m_value = SpanningTreeNode();
    TaggedRecordReader reader(source, offset);
    FrameIdSerializer parent;
    if (!readWholeRecord(reader, kParentTag, parent))
        return 0;
    if (!reader.readArray(kChildrenTag, m_value.children))
        return 0;
    m_value.parent = parent.value();
    return reader.position() - offset;
}

// The table ------------------------------------------------------------------------------------

uint64_t CovisibilityTable::serializedSize() const
{
    using namespace covisibility_layout;
    uint64_t neighbourBytes = kCountRecordSize;
    for (const auto& entry : neighbours)
        neighbourBytes += kMapEntryOverhead + setPayloadSize(entry.second.size());
    uint64_t treeBytes = kCountRecordSize;
    for (const auto& entry : spanningTree)
        treeBytes += kMapEntryOverhead + nodePayloadSize(entry.second.children.size());
    const uint64_t edgeBytes = kRecordHeaderSize + edgeWeights.size() * sizeof(CovisibilityEdge);
    // The five headers wrap the five nested payloads. With one edge between two frames, one the
    // other's parent, this is 40 + 192 (neighbours) + 48 (edges) + 192 (tree) + 48 (root and last)
    // = 520 bytes; an empty table takes 128. Any change to a nested layout has to be repeated
    // here.
    return 5 * kRecordHeaderSize + neighbourBytes + edgeBytes + treeBytes +
           2 * kFrameIdRecordSize;
}

uint64_t CovisibilityTable::serialize(SerializationBuffer& buffer) const
{
    using namespace covisibility_layout;
    const uint64_t start = buffer.position();
    // One reservation covers the whole table; it counts from the beginning of the buffer, hence
    // the added start.
    if (buffer.failed() || !buffer.reserve(start + serializedSize()))
        return 0;
    // The map cannot be written as a block, so its entries are copied into packed ones; reserved
    // keeps its default of 0.
    std::vector<CovisibilityEdge> edges;
    edges.reserve(edgeWeights.size());
    for (const auto& entry : edgeWeights) {
        CovisibilityEdge edge;
        edge.first = entry.first.first;
        edge.second = entry.first.second;
        edge.weight = entry.second;
        edges.push_back(edge);
    }
    // The chain stops at the first record that fails, and its order has to match the one in
    // deserialize.
    const bool written =
        writeNestedRecord(buffer, kNeighboursTag, NeighbourMapSerializer(neighbours)) &&
        writeNestedRecord(buffer, kEdgesTag, CovisibilityEdgeListSerializer(std::move(edges))) &&
        writeNestedRecord(buffer, kTreeTag, SpanningTreeSerializer(spanningTree)) &&
        writeNestedRecord(buffer, kRootTag, FrameIdSerializer(rootFrame)) &&
        writeNestedRecord(buffer, kLastTag, FrameIdSerializer(lastFrame));
    return written && !buffer.failed() ? buffer.position() - start : 0;
}

uint64_t CovisibilityTable::deserialize(const ByteBuffer& source, uint64_t offset)
{
    using namespace covisibility_layout;
    // Cleared before anything is read, so each early return below leaves an empty table.
    clear();
    TaggedRecordReader reader(source, offset);
    NeighbourMapSerializer neighbourReader;
    CovisibilityEdgeListSerializer edgeReader;
    SpanningTreeSerializer treeReader;
    FrameIdSerializer rootReader;
    FrameIdSerializer lastReader;
    const bool read = readWholeRecord(reader, kNeighboursTag, neighbourReader) &&
                      readWholeRecord(reader, kEdgesTag, edgeReader) &&
                      readWholeRecord(reader, kTreeTag, treeReader) &&
                      readWholeRecord(reader, kRootTag, rootReader) &&
                      readWholeRecord(reader, kLastTag, lastReader);
    // An empty key record reads as the unset FrameId; no table ever stores one as a key.
    if (!read || !keysAreSet(neighbourReader.value()) || !keysAreSet(treeReader.value()))
        return 0;

    // Copied entry by entry so that the maps keep their own load factors.
    for (auto& entry : neighbourReader.takeValue())
        neighbours.emplace(entry.first, std::move(entry.second));
    // The pair is put back into key order, so entries (3, 7) and (7, 3) count as the same edge.
    for (const CovisibilityEdge& edge : edgeReader.value()) // the first of a repeated pair wins
        edgeWeights.emplace(CovisibilityEdgeKey::of(edge.first, edge.second), edge.weight);
    for (auto& entry : treeReader.takeValue())
        spanningTree.emplace(entry.first, std::move(entry.second));
    rootFrame = rootReader.value();
    lastFrame = lastReader.value();
    return reader.position() - offset;
}

uint64_t CovisibilityTable::deserializeBytes(const uint8_t* data, uint64_t size, uint64_t offset)
{
    return deserialize(ByteBuffer::view(data, size), offset);
}

namespace records {

void writeCovisibilityTable(const CovisibilityTable& table, RecordWriter& writer)
{
    // Serialised into a scratch buffer first: a failed write returns 0 and then appends nothing,
    // so writer never receives part of a table.
    MemoryBlockBuffer buffer;
    const uint64_t written = table.serialize(buffer);
    if (written > 0)
        writer.bytes.insert(writer.bytes.end(), buffer.data(), buffer.data() + written);
}

} // namespace records

} // namespace slam
} // namespace bv
