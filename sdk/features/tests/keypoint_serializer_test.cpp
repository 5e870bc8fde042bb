// The keypoint record's defaults and its tagged form: sizes and tags by which fields are set,
// bit-exact round trips, the reading rules for absent, foreign and damaged records, and reads
// of random and truncated bytes that must never run past the end.

#include "base/serialization/ContainerSerializers.h"
#include "features/keypoints/KeyPointSerializer.h"
#include "kvtest/Fuzz.h"
#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using bv::KeyPoint;

// NaN never compares equal to itself, so unset fields can only be checked by their bits. memcpy is
// the defined way to read them; a pointer cast would break the aliasing rules.
uint32_t floatBits(float f)
{
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Appends one record (tag, declared length, payload bytes as given).
void appendRecord(std::vector<uint8_t>& out, uint32_t tag, uint32_t length,
                  const std::vector<uint32_t>& payloadWords)
{
    // Writes the low byte first whatever the host's byte order: 0x3F800000 becomes 00 00 80 3F.
    // The declared length is not checked against the payload, so a case can declare more or less
    // than it supplies.
    const auto put = [&](uint32_t w) {
        for (int b = 0; b < 4; ++b)
            out.push_back(uint8_t(w >> (8 * b)));
    };
    put(tag);
    put(length);
    for (uint32_t w : payloadWords)
        put(w);
}

// Steps from header to header by 8 bytes plus the declared length. Ending exactly at the buffer's
// size shows that the records fill it with no gap or tail.
std::vector<uint32_t> tagsOf(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> tags;
    size_t p = 0;
    while (p + 8 <= bytes.size()) {
        uint32_t tag = 0, length = 0;
        std::memcpy(&tag, bytes.data() + p, 4);
        std::memcpy(&length, bytes.data() + p + 4, 4);
        tags.push_back(tag);
        p += 8 + length;
    }
    EXPECT_EQ(p, bytes.size());
    return tags;
}

// Reads bytes placed right before a guard page; returns the bytes consumed.
uint64_t readGuarded(const std::vector<uint8_t>& bytes, KeyPoint& into)
{
    // The extra byte keeps the arena's size above zero for an empty input, which the prefix test
    // passes at n = 0.
    GuardedBytes arena(bytes.size() + 1);
    // The serializer starts from the caller's keypoint and the result is copied back even when
    // reading fails, so callers can see which fields a failed read changed.
    bv::KeyPointSerializer s(into);
    const uint64_t used = s.deserialize(arena.place(bytes), 0);
    into = s.value();
    return used;
}

// Sets every field, each to a different value, so that a missing or swapped field shows in a
// comparison.
KeyPoint fullKeypoint()
{
    KeyPoint k(12.25f, -3.5f, 31.0f, 271.5f, 0.0078f);
    k.relativeAngle = -12.0f;
    k.octave = 3;
    k.levelScale = 1.728f;
    k.auxId = 77;
    k.outputIndex = 1234;
    return k;
}

TEST(KeyPointRecord, DefaultsAndConstructionForms)
{
    // Unset floats are one exact NaN pattern and unset integers are −1. The constructor with five
    // values differs in setting octave 0, which counts as present when written.
    const KeyPoint unset;
    for (float f : {unset.x, unset.y, unset.size, unset.angle, unset.relativeAngle,
                    unset.response, unset.levelScale})
        EXPECT_EQ(floatBits(f), 0xFFC00000u);
    EXPECT_EQ(unset.octave, -1);
    EXPECT_EQ(unset.auxId, -1);
    EXPECT_EQ(unset.outputIndex, -1);
    const KeyPoint made(1, 2, 3, 4, 5);
    EXPECT_EQ(made.octave, 0);
    EXPECT_TRUE(std::isnan(made.relativeAngle) && std::isnan(made.levelScale));
    EXPECT_EQ(made.auxId, -1);
    EXPECT_EQ(made.outputIndex, -1);
}

TEST(KeyPointSerializer, SizesTagsAndBitExactRoundTrips)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    KeyPoint bare;
    bare.x = 4;
    bare.y = 5;
    KeyPoint nanX = bare;
    nanX.x = nan;
    // Infinity and −1.0 are ordinary values for a float field; only NaN marks it as absent.
    KeyPoint signals = fullKeypoint();
    signals.size = std::numeric_limits<float>::infinity(); // infinite counts as present
    signals.angle = -1.0f;
    struct Case {
        const char* name;
        KeyPoint k;
        uint64_t bytes;
        std::vector<uint32_t> tags;
    };
    // Each record has an 8-byte header. The position takes 8 + 8 = 16 bytes and each other field 8
    // + 4 = 12, so the detector keypoint takes 16 + 4 × 12 = 64 and the full one 16 + 8 × 12 =
    // 112.
    const Case cases[] = {
        {"bare position", bare, 16, {0}},
        {"NaN x still writes the position", nanX, 16, {0}},
        {"detector keypoint", KeyPoint(10, 20, 7.0f, -1.0f, 33.0f), 64, {0, 1, 2, 4, 5}},
        {"every field", fullKeypoint(), 112, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"infinity and -1.0 count as present", signals, 112, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bv::KeyPointSerializer writer(c.k);
        EXPECT_EQ(writer.serializedSize(), c.bytes);
        const std::vector<uint8_t> bytes = kvtest::serializedBytes(writer);
        ASSERT_EQ(bytes.size(), c.bytes);
        EXPECT_EQ(tagsOf(bytes), c.tags);

        // Filled with other values first: fields that have no record must be reset to unset, not
        // left at 99 or 5.
        KeyPoint back(99, 99, 99, 99, 99);
        back.auxId = 5;
        EXPECT_EQ(readGuarded(bytes, back), c.bytes);
        // Compares bits, so NaN fields count as equal when their patterns match.
        EXPECT_EQ(std::memcmp(&back, &c.k, sizeof(KeyPoint)), 0) << "fields differ in bits";
    }

    // serialize reports what it appended after earlier bytes of the same buffer.
    bv::MemoryBlockBuffer buffer;
    const uint32_t lead = 0xABCDEF01;
    buffer.writeBack(&lead, 4, 0);
    EXPECT_EQ(bv::KeyPointSerializer(fullKeypoint()).serialize(buffer), 112u);
    EXPECT_EQ(buffer.position(), 116u);
}

TEST(KeyPointSerializer, ReadingRulesAsOneTable)
{
    const uint32_t one = 0x3F800000; // 1.0f
    const uint32_t sizeBits = floatBits(9.0f), relBits = floatBits(45.0f);
    struct Record {
        uint32_t tag, length;
        std::vector<uint32_t> payloadWords;
    };
    struct Case {
        const char* name;
        std::vector<Record> records;
        size_t cutTo; // bytes kept of the run; 0 keeps all
        // Zero means the read failed. Fields read before the failure keep their new values, so a
        // case can expect 0 here together with a size that was read.
        uint64_t consumed;
        bool positionRead;
        uint32_t sizeBits;  // expected bits of size
        uint32_t angleBits; // of angle
        uint32_t relBits;   // of relativeAngle
        int32_t outputIndex;
    };
    const uint32_t unset = 0xFFC00000;
    const Record position{0, 8, {one, one}};
    const Record size{1, 4, {sizeBits}};
    // Reading stops before a tag that is unknown or out of order: 16 + 12 = 28 bytes are used and
    // the 12 after them are left. Extra payload is skipped by its declared length, so the longer
    // run uses 20 + 12 + 12 = 44. A record declared too short fails even when enough bytes follow.
    const Case cases[] = {
        {"first record tag 1", {size}, 0, 0, false, unset, unset, unset, -1},
        {"tags 0, 1, 9 stop before 9", {position, size, {9, 4, {7}}}, 0, 28, true, sizeBits,
         unset, unset, -1},
        {"tags 0 and 3", {position, {3, 4, {relBits}}}, 0, 28, true, unset, unset, relBits, -1},
        {"out of order tags end the keypoint", {position, {3, 4, {relBits}}, size}, 0, 28, true,
         unset, unset, relBits, -1},
        {"longer payloads are stepped over", {{0, 12, {one, one, 0}}, size, {8, 4, {6}}}, 0, 44,
         true, sizeBits, unset, unset, 6},
        {"position shorter than two floats", {{0, 4, {one, one}}}, 0, 0, false, unset, unset,
         unset, -1},
        {"optional record shorter than its field", {position, size, {2, 2, {one}}}, 0, 0, true,
         sizeBits, unset, unset, -1},
        {"optional payload running past the end", {position, {1, 40, {sizeBits}}}, 0, 0, true,
         unset, unset, unset, -1},
        {"position payload running past the end", {{0, 0xFFFFFFF0u, {one, one}}}, 0, 0, false,
         unset, unset, unset, -1},
        {"header cut short", {position}, 6, 0, false, unset, unset, unset, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        for (const Record& r : c.records)
            appendRecord(bytes, r.tag, r.length, r.payloadWords);
        if (c.cutTo)
            bytes.resize(c.cutTo);
        // Starting from a full keypoint exposes stale values. Optional fields are expected to be
        // unset even when the first record is refused, while x and y keep their old values of
        // 12.25 and −3.5.
        KeyPoint k = fullKeypoint();
        EXPECT_EQ(readGuarded(bytes, k), c.consumed);
        EXPECT_EQ(k.x, c.positionRead ? 1.0f : fullKeypoint().x);
        EXPECT_EQ(k.y, c.positionRead ? 1.0f : fullKeypoint().y);
        EXPECT_EQ(floatBits(k.size), c.sizeBits);
        EXPECT_EQ(floatBits(k.angle), c.angleBits);
        EXPECT_EQ(floatBits(k.relativeAngle), c.relBits);
        EXPECT_EQ(k.outputIndex, c.outputIndex);
        // Fields between relativeAngle and outputIndex were never in these runs.
        EXPECT_EQ(floatBits(k.response), unset);
        EXPECT_EQ(k.octave, -1);
        EXPECT_EQ(k.auxId, -1);
    }
}

TEST(KeyPointSerializer, ListsOfKeypointsRoundTripThroughTheVectorSerializer)
{
    // Mixes a full keypoint, a detector keypoint and one with only a position, so the records
    // differ in length and each must end exactly where the next begins.
    std::vector<KeyPoint> list{fullKeypoint(), KeyPoint(1, 2, 7, -1, 40), KeyPoint()};
    list[2].x = 3;
    list[2].y = 4;
    const VectorSerializer<KeyPoint, bv::KeyPointSerializer> writer(list);
    const std::vector<uint8_t> bytes = kvtest::serializedBytes(writer);
    EXPECT_EQ(bytes.size(), writer.serializedSize());
    VectorSerializer<KeyPoint, bv::KeyPointSerializer> reader;
    // The arena has exactly the size of the data here, and the read must use all of it.
    GuardedBytes arena(bytes.size());
    ASSERT_EQ(reader.deserialize(arena.place(bytes), 0), bytes.size());
    ASSERT_EQ(reader.value().size(), list.size());
    EXPECT_EQ(std::memcmp(reader.value().data(), list.data(), list.size() * sizeof(KeyPoint)), 0);
}

TEST(KeyPointSerializer, RandomAndTruncatedInputNeverReadsPastTheEnd)
{
    const std::vector<uint8_t> valid =
        kvtest::serializedBytes(bv::KeyPointSerializer(fullKeypoint()));
    size_t accepted = 0;
    kvtest::fuzzReader(valid, [&](const ByteBuffer& bytes) {
        bv::KeyPointSerializer s;
        const uint64_t used = s.deserialize(bytes, 0);
        EXPECT_LE(used, bytes.size());
        if (used > 0) {
            // Counted so that the test cannot pass merely because every input was refused.
            ++accepted;
            // Whatever was accepted writes back to no more than it consumed.
            EXPECT_LE(s.serializedSize(), used);
        }
        // Offsets at and past the end read nothing.
        EXPECT_EQ(s.deserialize(bytes, bytes.size()), 0u);
        EXPECT_EQ(s.deserialize(bytes, bytes.size() + 5), 0u);
    });
    // skip
    EXPECT_GT(accepted, 0u);
    // A prefix that cuts the position record, or an optional record after its whole header,
    // fails; one that ends between records or inside a header (the next record is then absent)
    // gives the records before the cut.
    for (size_t n = 0; n < valid.size(); ++n) {
        // The position ends at byte 16 and each later record takes 12. For n = 30 the cut is 2
        // bytes into a header, so 28 are used; for n = 36 it is 8 bytes in, the header is whole
        // but its payload is missing, and the result is 0.
        KeyPoint k;
        const std::vector<uint8_t> prefix(valid.begin(), valid.begin() + ptrdiff_t(n));
        const uint64_t used = readGuarded(prefix, k);
        const size_t intoRecord = n < 16 ? 0 : (n - 16) % 12;
        const uint64_t want = n < 16 || intoRecord >= 8 ? 0u : n - intoRecord;
        EXPECT_EQ(used, want) << "prefix " << n;
    }
}

} // namespace
