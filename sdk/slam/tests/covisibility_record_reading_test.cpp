// Reading saved covisibility tables back: the empty table, the layout of a three-keyframe table
// against an independent byte-by-byte assembly, pairs stored larger first, and saved bytes that
// lie about their lengths or counts, are cut short or are noise, which are refused with 0 and an
// empty table (no overrun, no allocation sized by a stored count).

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/covisibility/CovisibilitySerializers.h"
#include "slam/records/covisibility/CovisibilityTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace covisibility_record_reading_test {

using bv::slam::CovisibilityEdge;
using bv::slam::CovisibilityTable;
using bv::slam::FrameId;
using Bytes = std::vector<uint8_t>;

FrameId kf(uint64_t index) { return FrameId{5, index}; }

// The copy is needed because the buffer is destroyed on return. Comparing with serializedSize here
// checks the predicted size on each save; as an EXPECT it records a mismatch and still returns the
// bytes.
Bytes bytesOf(const bv::Serializable& object)
{
    bv::MemoryBlockBuffer buffer;
    const uint64_t written = object.serialize(buffer);
    EXPECT_EQ(written, object.serializedSize());
    return Bytes(buffer.data(), buffer.data() + written);
}

// Returns the number of bytes consumed, or 0 for a refusal. The copy is gone on return, so the
// table must own whatever it has read.
uint64_t readInto(CovisibilityTable& table, const Bytes& bytes)
{
    // An exact-size copy, so that a read past the end is caught by the address checker.
    std::vector<uint8_t> exact(bytes);
    return table.deserialize(ByteBuffer::view(exact.data(), exact.size()), 0);
}

void expectEmpty(const CovisibilityTable& table)
{
    EXPECT_TRUE(table.neighbours.empty());
    EXPECT_TRUE(table.edgeWeights.empty());
    EXPECT_TRUE(table.spanningTree.empty());
    EXPECT_FALSE(table.rootFrame.isValid());
    EXPECT_FALSE(table.lastFrame.isValid());
}

// Assembles records by hand, following the documented layout and nothing of the writer.
struct Assembler {
    Bytes out;

    // Appends the value's memory as it lies, so T must be trivially copyable and without padding.
    // The argument's type sets the field width: uint32_t(0) adds 4 bytes, uint64_t(0) adds 8. The
    // byte order is the host's.
    template <typename T>
    void put(const T& value)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        out.insert(out.end(), p, p + sizeof(T));
    }
    void header(uint32_t tag, uint32_t length)
    {
        put(tag);
        put(length);
    }
    // The length stays 0 until close fills it in. An offset is returned instead of a pointer,
    // because out may reallocate as it grows.
    size_t open(uint32_t tag)
    {
        header(tag, 0);
        return out.size();
    }
    // Takes everything from payloadStart to the present end as payload, so it has to run before
    // any byte of the following record is added. The length field is the 4 bytes just before
    // payloadStart.
    void close(size_t payloadStart)
    {
        const uint32_t length = static_cast<uint32_t>(out.size() - payloadStart);
        std::memcpy(out.data() + payloadStart - 4, &length, 4);
    }
    void frameRecord(const FrameId& id)
    {
        header(0, 16);
        put(id.w0);
        put(id.w1);
    }
    void count(uint64_t n)
    {
        header(0, 8);
        put(n);
    }
};

// Builds five records, tagged 0 to 4: neighbours, edges, tree, root and last frame. Entries follow
// the iteration order of the table's own containers, so the bytes match only if the writer walks
// them in the same order.
Bytes assemble(const CovisibilityTable& table)
{
    Assembler a;
    size_t outer = a.open(0);
    a.count(table.neighbours.size());
    for (const auto& entry : table.neighbours) {
        a.header(1, 24);
        a.frameRecord(entry.first);
        const size_t set = a.open(2);
        a.count(entry.second.size());
        for (const FrameId& id : entry.second) {
            a.header(1, 24);
            a.frameRecord(id);
        }
        a.close(set);
    }
    a.close(outer);
    outer = a.open(1);
    // Edge entries carry no headers: two 16-byte ids, a 4-byte weight and 4 zero bytes make 40, so
    // two edges give a length of 80. The number of edges follows from the length alone.
    a.header(0, static_cast<uint32_t>(40 * table.edgeWeights.size()));
    for (const auto& entry : table.edgeWeights) {
        a.put(entry.first.first);
        a.put(entry.first.second);
        a.put(entry.second);
        a.put(uint32_t(0));
    }
    a.close(outer);
    outer = a.open(2);
    a.count(table.spanningTree.size());
    for (const auto& entry : table.spanningTree) {
        a.header(1, 24);
        a.frameRecord(entry.first);
        const size_t node = a.open(2);
        a.header(0, 24);
        a.frameRecord(entry.second.parent);
        // The number of children is this length divided by 16; a leaf gives 0, and its header is
        // written all the same.
        a.header(1, static_cast<uint32_t>(16 * entry.second.children.size()));
        for (const FrameId& child : entry.second.children)
            a.put(child);
        a.close(node);
    }
    a.close(outer);
    a.header(3, 24);
    a.frameRecord(table.rootFrame);
    a.header(4, 24);
    a.frameRecord(table.lastFrame);
    return a.out;
}

// Builds a chain: kf(1) is the root, kf(2) its child and kf(3) the child of kf(2), with edge
// weights 4 and 1. The neighbour sets then hold 1, 2 and 1 ids, and the tree holds two child ids,
// which are the numbers behind the sizes checked below.
CovisibilityTable threeKeyframes()
{
    CovisibilityTable table;
    table.addFrame(kf(1));
    for (int i = 0; i < 4; ++i)
        table.addEdge(kf(2), kf(1));
    table.addEdge(kf(3), kf(2));
    table.addFrame(kf(2));
    table.addFrame(kf(3));
    return table;
}

TEST(CovisibilityRecordReading, EmptyTableIs128BytesAndReadsBackEmpty)
{
    const Bytes expected = [] {
        Assembler a;
        // Spelled out without put, so these 16 bytes fix the little-endian order: tag 0 with
        // length 16, then the count record's tag 0 with length 8.
        const uint8_t head[] = {0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0};
        a.out.assign(std::begin(head), std::end(head));
        a.put(uint64_t(0));                    // no neighbour entries
        a.header(1, 8);
        a.header(0, 0);                        // no edges
        a.header(2, 16);
        a.count(0);                            // no tree nodes
        a.header(3, 24);
        a.frameRecord(FrameId());
        a.header(4, 24);
        a.frameRecord(FrameId());
        return a.out;
    }();
    const CovisibilityTable empty;
    const Bytes bytes = bytesOf(empty);
    ASSERT_EQ(bytes.size(), 128u);
    EXPECT_EQ(bytes, expected);

    // Starts filled, so that an empty result shows the read dropped the former content.
    CovisibilityTable read = threeKeyframes();
    EXPECT_EQ(readInto(read, bytes), 128u);
    expectEmpty(read);
}

TEST(CovisibilityRecordReading, ThreeKeyframesFollowTheLayoutAndRoundTrip)
{
    const CovisibilityTable table = threeKeyframes();
    const Bytes bytes = bytesOf(table);
    EXPECT_EQ(bytes, assemble(table));
    // Neighbours 16 + 3·56 + 4·32, edges 2·40, tree 16 + 3·80 + 2·16, the rest 96.
    EXPECT_EQ(bytes.size(), 312u + 80u + 288u + 96u);

    CovisibilityTable read;
    ASSERT_EQ(readInto(read, bytes), bytes.size());
    EXPECT_EQ(read.neighbours, table.neighbours);
    EXPECT_EQ(read.edgeWeights, table.edgeWeights);
    EXPECT_EQ(read.spanningTree, table.spanningTree);
    EXPECT_EQ(read.rootFrame, kf(1));
    EXPECT_EQ(read.lastFrame, kf(3));
    // A node without children carries a children record of length 0.
    EXPECT_TRUE(read.spanningTree.at(kf(3)).children.empty());

    // Read from an offset inside a larger block, and through the raw-byte entry.
    Bytes padded(7, 0xAB);
    padded.insert(padded.end(), bytes.begin(), bytes.end());
    CovisibilityTable atOffset;
    // The result counts the bytes consumed from offset 7 on; it is not the position reached.
    EXPECT_EQ(atOffset.deserializeBytes(padded.data(), padded.size(), 7), bytes.size());
    EXPECT_EQ(atOffset.edgeWeights, table.edgeWeights);
}

// An edge is keyed with its smaller id first, so a reversed pair has to be put in that order while
// reading, or it would sit under a key that lookups do not use.
TEST(CovisibilityRecordReading, PairStoredLargerFirstReadsSmallerFirst)
{
    CovisibilityTable table;
    table.addEdge(kf(1), kf(2));
    table.addEdge(kf(1), kf(2));
    Bytes bytes = bytesOf(table);
    // Swap the two FrameIds of the only edge entry (after the neighbour record's 8 + length and
    // the edge records' two headers).
    uint32_t neighbourLength = 0;
    // Offset 4 holds the first outer record's length. For two linked frames it is 16 + 2·56 + 2·32
    // = 192, which puts the edge entry at 8 + 192 + 16 = 216.
    std::memcpy(&neighbourLength, bytes.data() + 4, 4);
    const size_t entry = 8 + neighbourLength + 16;
    std::vector<uint8_t> first(bytes.begin() + entry, bytes.begin() + entry + 16);
    std::copy(bytes.begin() + entry + 16, bytes.begin() + entry + 32, bytes.begin() + entry);
    std::copy(first.begin(), first.end(), bytes.begin() + entry + 16);
    FrameId stored;
    std::memcpy(&stored, bytes.data() + entry, 16);
    // Confirms the offset arithmetic; a swap of other bytes would leave the reversed pair
    // untested.
    ASSERT_EQ(stored, kf(2));

    CovisibilityTable read;
    ASSERT_EQ(readInto(read, bytes), bytes.size());
    ASSERT_EQ(read.edgeWeights.size(), 1u);
    EXPECT_EQ(read.edgeWeights.begin()->first.first, kf(1));
    EXPECT_EQ(read.edgeWeights.begin()->first.second, kf(2));
    EXPECT_EQ(read.weight(kf(2), kf(1)), 2u);
}

// One table of lying records: each case builds the whole saved table by hand around one bad
// record.
TEST(CovisibilityRecordReading, LyingLengthsAndCountsAreRefused)
{
    // Wraps the payloads as records 0 to 3 with lengths that match them and adds an unset last
    // frame, so a refusal has to come from inside a payload.
    const auto table = [](const Bytes& neighbours, const Bytes& edges, const Bytes& tree,
                          const Bytes& root) {
        Assembler a;
        const auto wrap = [&a](uint32_t tag, const Bytes& payload) {
            a.header(tag, static_cast<uint32_t>(payload.size()));
            a.out.insert(a.out.end(), payload.begin(), payload.end());
        };
        wrap(0, neighbours);
        wrap(1, edges);
        wrap(2, tree);
        wrap(3, root);
        a.header(4, 24);
        a.frameRecord(FrameId());
        return a.out;
    };
    const auto record = [](void (*fill)(Assembler&)) {
        Assembler a;
        fill(a);
        return a.out;
    };
    const Bytes emptyMap = record([](Assembler& a) { a.count(0); });
    const Bytes noEdges = record([](Assembler& a) { a.header(0, 0); });
    const Bytes unsetRoot = record([](Assembler& a) { a.frameRecord(FrameId()); });
    const Bytes goodTree = record([](Assembler& a) {
        a.count(1);
        a.header(1, 24);
        a.frameRecord(kf(1));
        a.header(2, 40);
        a.header(0, 24);
        a.frameRecord(FrameId());
        a.header(1, 0);
    });
    // Has to be accepted first, so that the refusals below are due to each case's bad record and
    // not to these helpers.
    const Bytes wellFormed = table(emptyMap, noEdges, goodTree, unsetRoot);
    CovisibilityTable accepted;
    ASSERT_EQ(readInto(accepted, wellFormed), wellFormed.size());
    EXPECT_EQ(accepted.spanningTree.count(kf(1)), 1u);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"edge list not a whole number of entries",
         table(emptyMap, record([](Assembler& a) {
                   // One whole 40-byte entry and one byte more. All 41 bytes are present, so only
                   // the remainder gives the record away.
                   a.header(0, 41);
                   a.out.resize(a.out.size() + 41, 1);
               }),
               emptyMap, unsetRoot)},
        {"children record not a whole number of ids",
         table(emptyMap, noEdges, record([](Assembler& a) {
                   a.count(1);
                   a.header(1, 24);
                   a.frameRecord(kf(1));
                   // 48 is the parent record's 32 plus a children record of 8 + 8, so the
                   // enclosing lengths agree and only the half id is wrong.
                   a.header(2, 48);
                   a.header(0, 24);
                   a.frameRecord(FrameId());
                   a.header(1, 8);
                   a.put(uint64_t(2));
               }),
               unsetRoot)},
        {"count record shorter than 8 bytes",
         table(record([](Assembler& a) {
                   a.header(0, 4);
                   a.put(uint32_t(0));
               }),
               noEdges, emptyMap, unsetRoot)},
        {"FrameId record shorter than 16 bytes",
         table(emptyMap, noEdges, emptyMap, record([](Assembler& a) {
                   a.header(0, 8);
                   a.put(uint64_t(1));
               }))},
        {"set member FrameId record shorter than 16 bytes",
         table(record([](Assembler& a) {
                   a.count(1);
                   a.header(1, 24);
                   a.frameRecord(kf(1));
                   a.header(2, 40);
                   a.count(1);
                   a.header(1, 16);
                   a.header(0, 8);
                   a.put(uint64_t(2));
               }),
               noEdges, emptyMap, unsetRoot)},
        {"length beyond the remaining bytes (negative when signed)",
         table(record([](Assembler& a) {
                   a.count(1);
                   // As a signed 32-bit number this is -16, which a signed comparison with the
                   // bytes left would let through.
                   a.header(1, 0xFFFFFFF0u);
               }),
               noEdges, emptyMap, unsetRoot)},
        {"length one beyond the enclosing payload",
         table(emptyMap, noEdges, emptyMap, record([](Assembler& a) {
                   // The 17th byte does exist in the buffer, as the start of the last frame's
                   // header, so a check against the buffer's end would not notice; the limit has
                   // to be the enclosing record.
                   a.header(0, 17);
                   a.put(kf(1));
               }))},
        {"count larger than the payload can hold",
         table(record([](Assembler& a) { a.count(uint64_t(1) << 40); }), noEdges, emptyMap,
               unsetRoot)},
        {"count one larger than the entries present",
         table(record([](Assembler& a) {
                   // The payload ends after one entry, at 16 + 32 + 24 = 72 bytes, so nothing is
                   // left for the second.
                   a.count(2);
                   a.header(1, 24);
                   a.frameRecord(kf(1));
                   a.header(2, 16);
                   a.count(0);
               }),
               noEdges, emptyMap, unsetRoot)},
        {"entry keyed by an empty record",
         table(record([](Assembler& a) {
                   a.count(1);
                   a.header(1, 0);
                   a.header(2, 16);
                   a.count(0);
               }),
               noEdges, emptyMap, unsetRoot)},
        {"an edge list where the neighbours belong", table(noEdges, emptyMap, emptyMap, unsetRoot)},
        {"empty root record", table(emptyMap, noEdges, goodTree, Bytes())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CovisibilityTable read = threeKeyframes();
        EXPECT_EQ(readInto(read, c.bytes), 0u);
        expectEmpty(read);
    }
}

TEST(CovisibilityRecordReading, TruncatedAndNoisyBytesAreRefused)
{
    const Bytes bytes = bytesOf(threeKeyframes());
    // Each proper prefix, from no bytes to 775 of the 776, lacks at least the end of the
    // last-frame record.
    for (size_t size = 0; size < bytes.size(); ++size) {
        CovisibilityTable read = threeKeyframes();
        ASSERT_EQ(readInto(read, Bytes(bytes.begin(), bytes.begin() + size)), 0u) << size;
        expectEmpty(read);
    }

    // Flipped bytes anywhere either still read as a whole table or are refused; never a crash
    // or a read past the end.
    std::mt19937 random(99);
    std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (int trial = 0; trial < 2000; ++trial) {
        // Two draws may hit the same place or write the value already there, so at most three
        // bytes change. A different edge weight may still read as a whole table, hence both
        // outcomes are allowed, but a partial count is not.
        Bytes noisy = bytes;
        for (int flips = 0; flips < 3; ++flips)
            noisy[at(random)] = static_cast<uint8_t>(value(random));
        CovisibilityTable read;
        const uint64_t consumed = readInto(read, noisy);
        EXPECT_TRUE(consumed == 0 || consumed == noisy.size()) << trial;
        if (consumed == 0)
            expectEmpty(read);
    }
    for (int trial = 0; trial < 500; ++trial) {
        Bytes noise(at(random) + 1);
        for (uint8_t& b : noise)
            b = static_cast<uint8_t>(value(random));
        CovisibilityTable read;
        EXPECT_EQ(readInto(read, noise), 0u);
    }
}

// A node on its own has no enclosing header: 32 bytes for the parent record and 8 + 2·16 for the
// children make 72. The cut at 32 falls on a record boundary, so no length inside the remaining
// bytes is wrong.
TEST(CovisibilityRecordReading, NodeSerializerRefusesAMissingChildrenRecord)
{
    bv::slam::SpanningTreeNode node;
    node.parent = kf(4);
    node.children = {kf(5), kf(6)};
    bv::slam::SpanningTreeNodeSerializer writer(node);
    Bytes bytes = bytesOf(writer);
    ASSERT_EQ(bytes.size(), 72u);
    bv::slam::SpanningTreeNodeSerializer reader;
    EXPECT_EQ(reader.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 72u);
    EXPECT_EQ(reader.value(), node);
    bytes.resize(32); // the parent record only
    EXPECT_EQ(reader.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 0u);
}

} // namespace covisibility_record_reading_test
