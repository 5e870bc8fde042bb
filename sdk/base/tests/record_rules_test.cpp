// The rules every tagged-record container follows, one table over the generic serializers: sizes
// of empty containers, counts that do not match their elements, misplaced tags, lengths running
// past the view, forged counts, repeated keys and damaged children.

#include "base/serialization/ContainerSerializers.h"

#include "serialization_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <unordered_set>

namespace {

using Int32Vector = VectorSerializer<int32_t, PodSerializer<int32_t>>;
using Int32List = bv::ListSerializer<int32_t, PodSerializer<int32_t>>;
using Int32Map = UnorderedMapSerializer<int32_t, int32_t>;
using Int32Set = SetSerializer<int32_t, PodSerializer<int32_t>, std::unordered_set<int32_t>>;
using Int32Pointer = SharedPtrSerializer<int32_t>;

// One read of hex input through a freshly made serializer, with a check of what it holds after.
struct ReadCase {
    // Shown by SCOPED_TRACE when the case fails.
    const char* name;
    // Returns the bytes consumed, or 0 for a failed read, and hands back through the second
    // argument the check to run afterwards.
    std::function<uint64_t(const ByteBuffer&, std::function<void()>&)> read;
    // Not owned: many rows point into local strings of the test, which must outlive the table.
    const char* input;
    uint64_t expected;
};

// Reads with serializer S and leaves a check of its value for after the result is compared.
template <typename S>
std::function<uint64_t(const ByteBuffer&, std::function<void()>&)>
readWith(std::function<void(const typename S::ValueType&)> check)
{
    // The shared pointer keeps the serializer alive inside the stored check, which runs after this
    // lambda has returned. The value is checked after failed reads too, so the table also fixes
    // what a failure leaves behind.
    return [check](const ByteBuffer& view, std::function<void()>& after) {
        auto serializer = std::make_shared<S>();
        const uint64_t result = serializer->deserialize(view, 0);
        after = [serializer, check] { check(serializer->value()); };
        return result;
    };
}

// Compares the size alone; rows that care about contents bring their own lambda.
template <typename C>
std::function<void(const C&)> holds(size_t count)
{
    return [count](const C& value) { EXPECT_EQ(value.size(), count); };
}

// A record is a 4-byte tag, a 4-byte payload length and the payload, all little-endian. The count
// record is {0, 8} plus an 8-byte count, 16 bytes in all.
constexpr const char* kCount0 = "00000000 08000000 0000000000000000";
constexpr const char* kCount2 = "00000000 08000000 0200000000000000";
constexpr const char* kCount3 = "00000000 08000000 0300000000000000";

std::string cat(std::initializer_list<const char*> parts)
{
    // Parts join without a separator, so the hex digits of neighbouring records run together.
    std::string text;
    for (const char* part : parts)
        text += part;
    return text;
}

// An int32 element or key record {1, 12} holding {0, 4} value, and a value record {2, 12}.
std::string key(const char* value) { return cat({"01000000 0c000000 00000000 04000000 ", value}); }
// Differs from key in its tag alone, so swapping the two tests the tag check. Either record takes
// 8 + 12 = 20 bytes, which makes a map entry 40.
std::string val(const char* value) { return cat({"02000000 0c000000 00000000 04000000 ", value}); }

} // namespace

TEST(RecordRulesTest, ReadingFollowsTheRecordRules)
{
    const std::string k1 = key("01000000"), k2 = key("02000000"), v5 = val("05000000"),
                      v6 = val("06000000");
    // Both entries are well formed, so the read succeeds and consumes 16 + 2 * 40 = 96 bytes; the
    // second value, 6, is dropped.
    const std::string pairOfDuplicates = cat({kCount2, k1.c_str(), v5.c_str(), k1.c_str(), v6.c_str()});
    const std::string reordered = cat({kCount2, k2.c_str(), v6.c_str(), k1.c_str(), v5.c_str()});
    const std::string countTwoOneEntry = cat({kCount2, k1.c_str(), v5.c_str()});
    const std::string threeTwo = cat({kCount3, k1.c_str(), k2.c_str()});
    const std::string tag2Element = cat({"00000000 08000000 0100000000000000", val("05000000").c_str()});
    const std::string valueFirst = cat({"00000000 08000000 0100000000000000", v5.c_str(), k1.c_str()});
    // The element claims 0x0d = 13 payload bytes, but 12 remain in the view.
    const std::string pastView = "00000000 08000000 0100000000000000 01000000 0d000000 00000000 04000000 01000000";
    // The second key's payload is 4 bytes, too short for the 8-byte header of the record it should
    // hold. The intact value after it must not be stored under key 1.
    const std::string badKey = cat({kCount2, k1.c_str(), v5.c_str(),
                                    "01000000 04000000 01020304", v6.c_str()});
    // The same kind of damage in a set: a 2-byte payload cannot hold a record header. The element
    // read before it stays.
    const std::string badElement = cat({kCount2, k1.c_str(), "01000000 02000000 0102"});
    // The sixth count byte is 1, which is 2^40 in little-endian. Reserving that many int32 values
    // would ask for 4 TiB, so the count cannot be trusted for allocation. The one whole element
    // present is not kept either, unlike the count of 3, which leaves two.
    const std::string forged = "00000000 08000000 0000000000010000 01000000 0c000000 00000000 04000000 01000000";

    const ReadCase cases[] = {
        {"empty vector", readWith<Int32Vector>(holds<std::vector<int32_t>>(0)), kCount0, 16},
        {"empty list", readWith<Int32List>(holds<std::list<int32_t>>(0)), kCount0, 16},
        {"empty map", readWith<Int32Map>(holds<std::unordered_map<int32_t, int32_t>>(0)), kCount0, 16},
        {"empty set", readWith<Int32Set>(holds<std::unordered_set<int32_t>>(0)), kCount0, 16},
        {"count of 3 with two elements", readWith<Int32Vector>(holds<std::vector<int32_t>>(2)),
         threeTwo.c_str(), 0},
        {"element tagged 2", readWith<Int32List>(holds<std::list<int32_t>>(0)), tag2Element.c_str(), 0},
        {"element one byte past the view", readWith<Int32Vector>(holds<std::vector<int32_t>>(0)),
         pastView.c_str(), 0},
        {"longer plain record", readWith<PodSerializer<int32_t>>([](const int32_t& v) { EXPECT_EQ(v, 7); }),
         "00000000 06000000 07000000 ffff", 14},
        {"null pointer", readWith<Int32Pointer>([](const auto& p) { EXPECT_FALSE(p); }),
         "00000000 01000000 00", 9},
        {"null pointer with a non-zero byte", readWith<Int32Pointer>([](const auto& p) { EXPECT_FALSE(p); }),
         "00000000 01000000 05", 9},
        {"repeated key keeps the first", readWith<Int32Map>([](const auto& m) {
             // ASSERT returns from the lambda on a wrong size, and at() would throw if key 1 were
             // absent.
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(m.at(1), 5);
         }),
         pairOfDuplicates.c_str(), 16 + 2 * 40},
        {"count of 2 with one entry", readWith<Int32Map>([](const auto& m) {
             // The read reports 0, yet the entry completed before the data ran out remains in the
             // map.
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(m.at(1), 5);
         }),
         countTwoOneEntry.c_str(), 0},
        {"value where a key is expected", readWith<Int32Map>(holds<std::unordered_map<int32_t, int32_t>>(0)),
         valueFirst.c_str(), 0},
        {"4-byte count", readWith<Int32Set>(holds<std::unordered_set<int32_t>>(0)),
         "00000000 04000000 01000000", 0},
        {"forged count of 2^40", readWith<Int32Vector>(holds<std::vector<int32_t>>(0)), forged.c_str(), 0},
        {"forged count of 2^40 in a map", readWith<Int32Map>(holds<std::unordered_map<int32_t, int32_t>>(0)),
         forged.c_str(), 0},
        {"entries in another order", readWith<Int32Map>([](const auto& m) {
             // Map equality ignores order, so this checks that each value stayed with its own key.
             EXPECT_EQ(m, (std::unordered_map<int32_t, int32_t>{{1, 5}, {2, 6}}));
         }),
         reordered.c_str(), 16 + 2 * 40},
        {"malformed key inside the map", readWith<Int32Map>([](const auto& m) {
             // The damaged key does not take the previous entry's key.
             EXPECT_EQ(m, (std::unordered_map<int32_t, int32_t>{{1, 5}}));
         }),
         badKey.c_str(), 0},
        {"malformed element inside the set", readWith<Int32Set>(holds<std::unordered_set<int32_t>>(1)),
         badElement.c_str(), 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Named so that the bytes outlive the view taken of them below.
        const Bytes bytes = hexBytes(c.input);
        std::function<void()> after;
        EXPECT_EQ(c.read(viewOf(bytes), after), c.expected);
        // Must follow the read, which fills it in; calling an empty std::function throws.
        after();
    }
}

TEST(RecordRulesTest, WritingEmptyAndNullRecords)
{
    // Default-constructed serializers write a full count record of zero, not an empty buffer,
    // matching the 16 bytes the read table expects.
    EXPECT_EQ(serializeToBytes(Int32Vector()), hexBytes(kCount0));
    EXPECT_EQ(serializeToBytes(Int32List()), hexBytes(kCount0));
    EXPECT_EQ(serializeToBytes(Int32Map()), hexBytes(kCount0));
    EXPECT_EQ(serializeToBytes(Int32Set()), hexBytes(kCount0));
    // A null pointer is an 8-byte header plus one zero byte, hence the size of 9.
    EXPECT_EQ(serializeToBytes(Int32Pointer()), hexBytes("00000000 01000000 00"));
    EXPECT_EQ(Int32Pointer().serializedSize(), 9u);
}

TEST(RecordRulesTest, DamagedChildFailsEveryParentAbove)
{
    // A map of vectors whose inner vector has a count of 2 but one element: the inner read fails,
    // and so does the outer map.
    using Inner = VectorSerializer<int32_t>;
    using Outer = UnorderedMapSerializer<int32_t, std::vector<int32_t>, PodSerializer<int32_t>, Inner>;
    std::unordered_map<int32_t, std::vector<int32_t>> map{{3, {4, 5}}};
    Outer writer;
    writer.setValue(map);
    Bytes bytes = serializeToBytes(writer);
    Outer good;
    // An ASSERT, because the damage below proves nothing unless the intact bytes read back whole.
    ASSERT_EQ(good.deserialize(viewOf(bytes), 0), bytes.size());
    EXPECT_EQ(good.value(), map);

    // Inner count lies after: outer count (16), key wrapper (8 + 12), value header (8).
    const size_t innerCount = 16 + 20 + 8 + 8;
    // Offset 52 is the low byte of the inner count. It goes from 2 to 3 while two elements follow,
    // and the lengths around it stay valid, so the inner count alone causes the failure.
    bytes[innerCount] = 3;
    Outer damaged;
    EXPECT_EQ(damaged.deserialize(viewOf(bytes), 0), 0u);
    // The entry with the damaged value is not stored, not even with the elements its vector could
    // read.
    EXPECT_TRUE(damaged.value().empty());
}
