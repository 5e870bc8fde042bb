// Image line segments: derived direction and length, copies that own their side profile, and
// the tagged form (golden bytes, round trips, the reading rules, damaged and random input).

#include "features/lines/ImageLineSegment.h"
#include "kvtest/Fuzz.h"
#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::ImageLineSegmentSerializer;
using bv::SegmentSideProfile;

// Writes the low byte first whatever the byte order of the host: 0x01020304 becomes 04 03 02 01.
void putWord(std::vector<uint8_t>& out, uint32_t w)
{
    for (int b = 0; b < 4; ++b)
        out.push_back(uint8_t(w >> (8 * b)));
}

void putFloat(std::vector<uint8_t>& out, float f)
{
    uint32_t w = 0;
    // Copying the bits avoids reading a float through an integer pointer, which the language
    // doesn't allow. 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
    std::memcpy(&w, &f, 4);
    putWord(out, w);
}

// A record of tag with the given float payload.
void putRecord(std::vector<uint8_t>& out, uint32_t tag, const std::vector<float>& payload)
{
    putWord(out, tag);
    // The length counts the payload bytes only, without the 8-byte header. A point has length 8
    // and takes 16 bytes in all.
    putWord(out, uint32_t(payload.size() * 4));
    for (float f : payload)
        putFloat(out, f);
}

// Fills the struct as 24 consecutive floats, 96 bytes, from base up to base + 11.5. This depends
// on the struct holding nothing but floats; a change to its layout must be followed here. The
// values differ from one another, so swapped fields show up in a byte comparison.
SegmentSideProfile profile(float base)
{
    SegmentSideProfile p{};
    float* values = reinterpret_cast<float*>(&p);
    for (int i = 0; i < 24; ++i)
        values[i] = base + float(i) * 0.5f;
    return p;
}

// Reads bytes placed right before an inaccessible page.
uint64_t readGuarded(ImageLineSegmentSerializer& reader, const std::vector<uint8_t>& bytes)
{
    // The extra byte keeps the requested size above zero when the input is empty. The arena is
    // gone once this returns, while callers go on to read reader.value().
    GuardedBytes arena(bytes.size() + 1);
    const ByteBuffer view = arena.place(bytes.data(), bytes.size());
    return reader.deserialize(view, 0);
}

TEST(ImageLineSegment, DerivesDirectionAndLength)
{
    const ImageLineSegment s({0, 0}, {3, 4});
    EXPECT_FLOAT_EQ(s.direction.x, 0.6f);
    EXPECT_FLOAT_EQ(s.direction.y, 0.8f);
    EXPECT_FLOAT_EQ(s.length, 5.0f);
    EXPECT_FALSE(s.hasSideData());

    // Equal end points are a valid segment of length 0. Its direction would be 0 / 0, so it is
    // NaN.
    const ImageLineSegment point({2, 2}, {2, 2});
    EXPECT_EQ(point.length, 0.0f);
    EXPECT_TRUE(std::isnan(point.direction.x));

    // NaN marks a segment that was never set, which keeps it apart from a single point with length
    // 0.
    const ImageLineSegment unset;
    EXPECT_TRUE(std::isnan(unset.start.x) && std::isnan(unset.end.y) && std::isnan(unset.length));
}

TEST(ImageLineSegment, CopiesOwnTheirSideProfile)
{
    ImageLineSegment a({1, 2}, {5, 2});
    a.sideData = std::make_unique<SegmentSideProfile>(profile(10));
    ImageLineSegment b(a);
    ASSERT_TRUE(b.hasSideData());
    // A different address with equal contents proves a deep copy; the write through a that follows
    // must then leave b unchanged.
    EXPECT_NE(b.sideData.get(), a.sideData.get());
    EXPECT_EQ(std::memcmp(b.sideData.get(), a.sideData.get(), 96), 0);
    a.sideData->firstMean[0] = -1;
    EXPECT_EQ(b.sideData->firstMean[0], 10.0f);

    ImageLineSegment c({0, 0}, {1, 1});
    c.sideData = std::make_unique<SegmentSideProfile>(profile(20));
    c = b; // the old block is released, a new copy taken
    EXPECT_NE(c.sideData.get(), b.sideData.get());
    EXPECT_EQ(c.sideData->firstMean[0], 10.0f);
    c = ImageLineSegment({0, 0}, {1, 0}); // a source without side data clears it
    EXPECT_FALSE(c.hasSideData());
    c = c; // self-assignment keeps the segment
    EXPECT_FLOAT_EQ(c.length, 1.0f);

    std::vector<ImageLineSegment> list{b, b};
    // With two elements already stored, this can force a reallocation, which must leave each
    // element with a block of its own.
    list.push_back(a); // growth moves or copies without sharing blocks
    EXPECT_NE(list[0].sideData.get(), list[1].sideData.get());
}

TEST(ImageLineSegment, SerialisesToTheGoldenRecords)
{
    const ImageLineSegmentSerializer writer(ImageLineSegment({0, 0}, {3, 4}));
    std::vector<uint8_t> golden;
    putRecord(golden, 0, {0.0f, 0.0f});
    putRecord(golden, 1, {3.0f, 4.0f});
    // Two point records of 8 header and 8 payload bytes make 32. Direction and length are not
    // stored; the reader derives them again from the points.
    EXPECT_EQ(writer.serializedSize(), 32u);
    EXPECT_EQ(kvtest::serializedBytes(writer), golden);

    ImageLineSegmentSerializer reader;
    EXPECT_EQ(readGuarded(reader, golden), 32u);
    EXPECT_FLOAT_EQ(reader.value().end.y, 4.0f);
    EXPECT_FLOAT_EQ(reader.value().direction.x, 0.6f);
    EXPECT_FLOAT_EQ(reader.value().length, 5.0f);
    EXPECT_FALSE(reader.value().hasSideData());
}

TEST(ImageLineSegment, RoundTripsItsSideProfile)
{
    ImageLineSegment s({10.5f, 3.25f}, {-7, 100});
    s.sideData = std::make_unique<SegmentSideProfile>(profile(1));
    const ImageLineSegmentSerializer writer(s);
    const std::vector<uint8_t> bytes = kvtest::serializedBytes(writer);
    // The profile record adds 8 + 96 = 104 bytes to the 32 of the points.
    ASSERT_EQ(bytes.size(), 136u);
    EXPECT_EQ(writer.serializedSize(), 136u);
    ImageLineSegmentSerializer reader;
    EXPECT_EQ(readGuarded(reader, bytes), 136u);
    const ImageLineSegment& back = reader.value();
    ASSERT_TRUE(back.hasSideData());
    EXPECT_EQ(std::memcmp(back.sideData.get(), s.sideData.get(), 96), 0);
    // Exact equality is right here: the points come back bit for bit and the same calculation runs
    // on them.
    EXPECT_EQ(back.direction.x, s.direction.x);
    EXPECT_EQ(back.length, s.length);

    // A second read through the same serializer drops the earlier profile.
    const std::vector<uint8_t> plain =
        kvtest::serializedBytes(ImageLineSegmentSerializer(ImageLineSegment({0, 0}, {1, 0})));
    EXPECT_EQ(readGuarded(reader, plain), 32u);
    EXPECT_FALSE(reader.value().hasSideData());

    // Start = end reads back with length 0 and no direction.
    const std::vector<uint8_t> dot =
        kvtest::serializedBytes(ImageLineSegmentSerializer(ImageLineSegment({4, 4}, {4, 4})));
    EXPECT_EQ(readGuarded(reader, dot), 32u);
    EXPECT_EQ(reader.value().length, 0.0f);
    EXPECT_TRUE(std::isnan(reader.value().direction.y));
}

TEST(ImageLineSegment, AppliesTheReadingRules)
{
    struct Case {
        // The name is more than a label: the check for an unset segment below skips names that
        // start with "profile", so renaming a case can change what is tested.
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t consumed;
        bool sideData;
    };
    // 24 floats are exactly the 96 bytes of a profile; the other two blocks have 120 and 80 bytes,
    // one above and one below that size.
    std::vector<float> block(24, 2.0f);
    std::vector<float> longBlock(30, 3.0f);
    std::vector<float> shortBlock(20, 4.0f);
    std::vector<Case> cases;
    auto add = [&](const char* name, std::vector<std::pair<uint32_t, std::vector<float>>> records,
                   uint64_t consumed, bool side) {
        Case c{name, {}, consumed, side};
        for (auto& r : records)
            putRecord(c.bytes, r.first, r.second);
        cases.push_back(c);
    };
    // Tag 0 must come before tag 1, and both are required; otherwise nothing is consumed.
    add("order 1, 0", {{1, {3, 4}}, {0, {0, 0}}}, 0, false);
    add("start alone", {{0, {1, 1}}}, 0, false);
    add("end alone", {{1, {1, 1}}}, 0, false);
    add("short point", {{0, {1}}, {1, {3, 4}}}, 0, false);
    // Extra payload is skipped but counted: two records of 8 + 12 bytes make 40.
    add("longer point records", {{0, {1, 2, 9}}, {1, {3, 4, 9}}}, 40, false);
    add("profile", {{0, {0, 0}}, {1, {3, 4}}, {2, block}}, 136, true);
    add("longer profile", {{0, {0, 0}}, {1, {3, 4}}, {2, longBlock}}, 32 + 8 + 120, true);
    add("profile shorter than 96 bytes", {{0, {0, 0}}, {1, {3, 4}}, {2, shortBlock}}, 0, false);
    // A record with another tag ends the segment without an error. It isn't counted, so the caller
    // can go on reading at byte 32.
    add("another record after", {{0, {0, 0}}, {1, {3, 4}}, {5, {1}}}, 32, false);
    for (const Case& c : cases) {
        ImageLineSegmentSerializer reader;
        EXPECT_EQ(readGuarded(reader, c.bytes), c.consumed) << c.name;
        EXPECT_EQ(reader.value().hasSideData(), c.sideData) << c.name;
        if (c.sideData) {
            // The blocks are filled with 2 and 3, so the value read tells which one it came from;
            // 136 bytes consumed means the exact-size block.
            EXPECT_EQ(reader.value().sideData->secondMatrix[8], c.consumed == 136 ? 2.0f : 3.0f)
                << c.name;
        }
        // Without both points the segment stays unset.
        if (c.consumed == 0 && std::strncmp(c.name, "profile", 7) != 0) {
            EXPECT_TRUE(std::isnan(reader.value().length)) << c.name;
        }
    }
    // A profile record that runs past the buffer.
    std::vector<uint8_t> cut;
    putRecord(cut, 0, {0, 0});
    putRecord(cut, 1, {3, 4});
    putRecord(cut, 2, block);
    // The header still promises 96 bytes but only 95 follow. The whole read is refused, even
    // though both points are intact.
    cut.resize(cut.size() - 1);
    ImageLineSegmentSerializer reader;
    EXPECT_EQ(readGuarded(reader, cut), 0u);
    EXPECT_FALSE(reader.value().hasSideData());
}

TEST(ImageLineSegment, TruncatedAndRandomBuffersFailCleanly)
{
    ImageLineSegment s({1, 2}, {30, 40});
    s.sideData = std::make_unique<SegmentSideProfile>(profile(5));
    const std::vector<uint8_t> valid = kvtest::serializedBytes(ImageLineSegmentSerializer(s));
    // Damaged input may still decode, so only general rules are checked: never more consumed than
    // given, no profile after a refusal, at least 32 bytes for the points and at least 136 with a
    // profile.
    kvtest::fuzzReader(valid, [](const ByteBuffer& bytes) {
        ImageLineSegmentSerializer reader;
        const uint64_t consumed = reader.deserialize(bytes, 0);
        EXPECT_LE(consumed, bytes.size());
        if (consumed == 0) {
            EXPECT_FALSE(reader.value().hasSideData());
        } else {
            EXPECT_GE(consumed, 32u);
            if (reader.value().hasSideData()) {
                EXPECT_GE(consumed, 136u);
            }
        }
    });
    // Goes from the empty buffer to one byte short of the full 136. The result is not monotonic:
    // 39 bytes still yield the two points, while 40 complete the profile header and turn the read
    // into a refusal.
    for (size_t n = 0; n < valid.size(); ++n) {
        ImageLineSegmentSerializer reader;
        const std::vector<uint8_t> prefix(valid.begin(), valid.begin() + long(n));
        const uint64_t consumed = readGuarded(reader, prefix);
        // Both points and no whole profile header after them: the points alone. A profile
        // header whose payload is cut: refused.
        EXPECT_EQ(consumed, n >= 32 && n < 40 ? 32u : 0u) << n;
    }
}

} // namespace
