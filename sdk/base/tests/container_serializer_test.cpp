/*
 * Checks the exact bytes that the container serializers write and how they read good and damaged
 * input. The tests pass values through serializeValue and roundTrip, which also check that the
 * reported sizes agree, or feed hand-written hex to a reader. A container is a count record
 * followed by one record per element, or two per map entry, and each of these wraps the record of
 * the element's own serializer. A result of 0 from deserialize means failure.
 */
#include "base/serialization/ContainerSerializers.h"

#include "serialization_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unordered_set>

namespace {

// PodSerializer writes the raw bytes, so the type must be trivially copyable. Two int32_t leave no
// padding, which keeps the golden bytes predictable.
struct Point {
    int32_t x;
    int32_t y;
    bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};

// The returned count, the bytes produced and serializedSize must all agree. EXPECT is used because
// the ASSERT macros return without a value, which does not compile in a function that returns
// Bytes.
template <typename Serializer>
Bytes serializeValue(const typename Serializer::ValueType& value)
{
    Serializer serializer;
    serializer.setValue(value);
    uint64_t written = 0;
    const Bytes bytes = serializeToBytes(serializer, &written);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(serializer.serializedSize(), bytes.size());
    return bytes;
}

// Comparing the result with the full size catches both a failure, which gives 0, and a reader that
// stops early.
template <typename Serializer>
typename Serializer::ValueType roundTrip(const typename Serializer::ValueType& value)
{
    const Bytes bytes = serializeValue<Serializer>(value);
    Serializer reader;
    EXPECT_EQ(reader.deserialize(viewOf(bytes), 0), bytes.size());
    return reader.takeValue();
}

using Int64Vector = VectorSerializer<int64_t>;

} // namespace

TEST(ContainerSerializerTest, GoldenLayouts)
{
    struct Case {
        const char* name;
        Bytes bytes;
        const char* golden;
    };
    // An ordered map fixes the order of the entries, which the golden bytes depend on.
    std::map<int32_t, int32_t> map{{7, -1}, {8, 2}};
    // Numbers are little-endian, and each record starts with a 4-byte tag and a 4-byte length. The
    // count record takes 16 bytes. An int64 element has length 0x10: 8 for the inner header and 8
    // for the value. In the nested vector, {5} has length 0x28 = 40: 16 for its count record and
    // 24 for its one element.
    const Case cases[] = {
        {"int32 value", serializeValue<PodSerializer<int32_t>>(5), "00000000 04000000 05000000"},
        {"16-byte record", serializeValue<PodSerializer<Point>>({1, 2}),
         "00000000 08000000 01000000 02000000"},
        {"empty vector", serializeValue<Int64Vector>({}), "00000000 08000000 0000000000000000"},
        {"vector of int64 1 and 2", serializeValue<Int64Vector>({1, 2}),
         "00000000 08000000 0200000000000000"
         "01000000 10000000 00000000 08000000 0100000000000000"
         "01000000 10000000 00000000 08000000 0200000000000000"},
        {"vector of vectors", serializeValue<VectorSerializer<std::vector<int64_t>, Int64Vector>>({{}, {5}}),
         "00000000 08000000 0200000000000000"
         "01000000 10000000 00000000 08000000 0000000000000000"
         "01000000 28000000 00000000 08000000 0100000000000000"
         "                  01000000 10000000 00000000 08000000 0500000000000000"},
        {"list", serializeValue<bv::ListSerializer<int16_t>>({-1}),
         "00000000 08000000 0100000000000000 01000000 0a000000 00000000 02000000 ffff"},
        {"set in iteration order", serializeValue<SetSerializer<uint8_t>>({9, 3}),
         "00000000 08000000 0200000000000000"
         "01000000 09000000 00000000 01000000 03"
         "01000000 09000000 00000000 01000000 09"},
        {"map: key tag 1, value tag 2",
         serializeValue<UnorderedMapSerializer<int32_t, int32_t, PodSerializer<int32_t>,
                                               PodSerializer<int32_t>, std::map<int32_t, int32_t>>>(map),
         "00000000 08000000 0200000000000000"
         "01000000 0c000000 00000000 04000000 07000000"
         "02000000 0c000000 00000000 04000000 ffffffff"
         "01000000 0c000000 00000000 04000000 08000000"
         "02000000 0c000000 00000000 04000000 02000000"},
        {"null pointer", serializeValue<SharedPtrSerializer<int32_t>>(nullptr), "00000000 01000000 00"},
        {"pointer to int32", serializeValue<SharedPtrSerializer<int32_t>>(std::make_shared<int32_t>(5)),
         "01000000 0c000000 00000000 04000000 05000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, hexBytes(c.golden));
    }
}

TEST(ContainerSerializerTest, ContainersRoundTrip)
{
    std::vector<int64_t> large(10000);
    // The cast comes before the subtraction so that the values start at -5000 and turn positive at
    // index 71, covering both signs.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<int64_t>(i * i) - 5000;
    EXPECT_EQ(roundTrip<Int64Vector>(large), large);

    const std::vector<std::vector<int64_t>> nested{{}, {1}, {2, 3, 4}};
    EXPECT_EQ((roundTrip<VectorSerializer<std::vector<int64_t>, Int64Vector>>(nested)), nested);

    // Unordered containers compare equal whatever their iteration order, so the order in which
    // entries are read back does not matter.
    const std::unordered_map<uint32_t, std::vector<int64_t>> map{{1, {}}, {2, {7, 8}}, {99, {-1}}};
    EXPECT_EQ((roundTrip<UnorderedMapSerializer<uint32_t, std::vector<int64_t>, PodSerializer<uint32_t>,
                                                Int64Vector>>(map)),
              map);

    const std::unordered_set<int32_t> set{4, -4, 40};
    EXPECT_EQ((roundTrip<SetSerializer<int32_t, PodSerializer<int32_t>, std::unordered_set<int32_t>>>(set)),
              set);

    const std::shared_ptr<Point> point = roundTrip<SharedPtrSerializer<Point>>(std::make_shared<Point>(Point{3, 4}));
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, (Point{3, 4}));
    EXPECT_FALSE(roundTrip<SharedPtrSerializer<Point>>(nullptr));

    // A vector of pointers mixes null markers and pointees.
    using PointerVector = VectorSerializer<std::shared_ptr<int32_t>, SharedPtrSerializer<int32_t>>;
    const auto pointers = roundTrip<PointerVector>({nullptr, std::make_shared<int32_t>(6)});
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_FALSE(pointers[0]);
    ASSERT_TRUE(pointers[1]);
    EXPECT_EQ(*pointers[1], 6);
}

TEST(ContainerSerializerTest, ReadingClearsAndRejectsBadCounts)
{
    struct Case {
        const char* name;
        const char* bytes;
    };
    // The oversized count is 2^60, as its 0x10 is the highest byte. The last case claims a payload
    // of 0x11 = 17 bytes where only 16 follow.
    const Case cases[] = {
        {"no count record", ""},
        {"count record with another tag", "01000000 08000000 0000000000000000"},
        {"count payload cut short", "00000000 04000000 01000000"},
        {"count beyond what the bytes could hold", "00000000 08000000 0000000000000010"},
        {"one element short", "00000000 08000000 0200000000000000"
                              "01000000 10000000 00000000 08000000 0100000000000000"},
        {"element with another tag", "00000000 08000000 0100000000000000"
                                     "02000000 10000000 00000000 08000000 0100000000000000"},
        {"element payload past the end", "00000000 08000000 0100000000000000"
                                         "01000000 11000000 00000000 08000000 0100000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = hexBytes(c.bytes);
        Int64Vector reader;
        reader.setValue({42, 43, 44, 45});
        EXPECT_EQ(reader.deserialize(viewOf(bytes), 0), 0u);
        // The reader started with four values, so at most one shows that they were cleared. One
        // may remain where the first element was read before the second was found missing.
        EXPECT_LE(reader.value().size(), 1u);
    }

    // A pointee record with an unexpected tag fails; the null marker's byte is not inspected.
    SharedPtrSerializer<int32_t> pointer(std::make_shared<int32_t>(1));
    EXPECT_EQ(pointer.deserialize(viewOf(hexBytes("02000000 0c000000 00000000 04000000 05000000")), 0), 0u);
    EXPECT_FALSE(pointer.value());
    // 9 is the 8-byte header plus the marker byte.
    EXPECT_EQ(pointer.deserialize(viewOf(hexBytes("00000000 01000000 07")), 0), 9u);
    EXPECT_FALSE(pointer.value());
}

TEST(ContainerSerializerTest, ElementThatCannotReadItselfFailsTheContainer)
{
    // The element record is intact but its payload is not a value record: the element is
    // damaged, and so is the container holding it.
    const Bytes damaged = hexBytes("00000000 08000000 0100000000000000"
                                   "01000000 04000000 01020304");
    Int64Vector reader;
    // Four payload bytes cannot even hold the 8-byte header of the inner record, so the element's
    // serializer fails and no element may be added.
    EXPECT_EQ(reader.deserialize(viewOf(damaged), 0), 0u);
    EXPECT_TRUE(reader.value().empty());

    // An element that wrote nothing ({1, 0}) is a legitimate empty child; it keeps its default.
    const Bytes empty = hexBytes("00000000 08000000 0100000000000000 01000000 00000000");
    // The payload length tells the two cases apart: 4 unreadable bytes above, 0 bytes here.
    EXPECT_EQ(reader.deserialize(viewOf(empty), 0), empty.size());
    EXPECT_EQ(reader.value(), std::vector<int64_t>{0});
}

TEST(ContainerSerializerTest, ReadsAtAnOffset)
{
    Bytes bytes = hexBytes("ffffffff");
    const Bytes vector = serializeValue<Int64Vector>({10, 20});
    bytes.insert(bytes.end(), vector.begin(), vector.end());
    Int64Vector reader;
    // The result counts the bytes read from the offset, here 16 + 2 * 24 = 64, and not the end
    // position 68.
    EXPECT_EQ(reader.deserialize(viewOf(bytes), 4), vector.size());
    EXPECT_EQ(reader.value(), (std::vector<int64_t>{10, 20}));
}
