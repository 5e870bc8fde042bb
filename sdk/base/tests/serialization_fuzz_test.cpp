// Truncated, corrupted and random input for every reader of the tagged-record format. The bytes
// always end at an inaccessible page, so a read past their end crashes the test.

#include "base/serialization/ContainerSerializers.h"
#include "base/serialization/JsonDataRecord.h"

#include "kvtest/GuardedBytes.h"
#include "serialization_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

namespace {

using Int64Vector = VectorSerializer<int64_t>;
using Nested = UnorderedMapSerializer<int32_t, std::vector<std::vector<int64_t>>, PodSerializer<int32_t>,
                                      VectorSerializer<std::vector<int64_t>, Int64Vector>>;
using PointerList = bv::ListSerializer<std::shared_ptr<double>, SharedPtrSerializer<double>>;

// Pairs one reader with an encoding it accepts. The tests damage copies of valid and hand them to
// read, so one loop serves readers of unrelated types.
struct Subject {
    std::string name;
    Bytes valid;
    // Makes a fresh reader and returns what it consumed from the view.
    std::function<uint64_t(const ByteBuffer&)> read;
    // Whether every strict prefix of the valid bytes must be rejected (0).
    bool prefixesFail;
};

// The value is encoded once, while the lambda captures nothing and builds a new reader on each
// call, so a half-filled reader from one damaged input cannot influence the next. Use it only for
// formats that reject every strict prefix, because prefixesFail is fixed to true.
template <typename Serializer>
Subject subjectOf(const std::string& name, const typename Serializer::ValueType& value)
{
    Serializer writer;
    writer.setValue(value);
    return {name, serializeToBytes(writer),
            [](const ByteBuffer& bytes) {
                Serializer reader;
                return reader.deserialize(bytes, 0);
            },
            true};
}

std::vector<Subject> subjects()
{
    std::vector<Subject> all;
    all.push_back(subjectOf<Int64Vector>("vector", {1, -2, 3, 1ll << 40}));
    // Covers empty containers at two depths: key 1 holds an empty inner vector and key 3 an empty
    // outer one.
    all.push_back(subjectOf<Nested>("map of vectors of vectors",
                                    {{1, {{}, {5, 6}}}, {-7, {{8}}}, {3, {}}}));
    all.push_back(subjectOf<PointerList>(
        "list of pointers", {std::make_shared<double>(2.5), nullptr, std::make_shared<double>(-1)}));

    JsonDataRecord record;
    record.timestamp = 12.25;
    record.firstInteger = 3;
    record.secondInteger = 4;
    record.text = "{\"pose\": [1, 2, 3]}";
    // A JSON record keeps the records it could read, so its prefixes are not all rejected.
    all.push_back({"json record", serializeToBytes(record),
                   [](const ByteBuffer& bytes) {
                       JsonDataRecord reader;
                       return reader.deserialize(bytes, 0);
                   },
                   false});
    return all;
}

constexpr int kCorruptionRounds = 3000;
constexpr int kRandomRounds = 3000;
constexpr size_t kMaxRandomSize = 200;

} // namespace

TEST(SerializationFuzzTest, ArenaFaultsOnAReadPastTheEnd)
{
    GuardedBytes arena(64);
    const Bytes bytes(10, 1);
    // Ten bytes in a 64-byte arena: the read at index 10 can only fault if the data is placed
    // against the end of the arena rather than its start.
    const ByteBuffer view = arena.place(bytes);
    EXPECT_EQ(view.data()[9], 1);
    EXPECT_DEATH(
        {
            const volatile uint8_t* end = view.data() + view.size();
            (void)*end;
        },
        "");
}

TEST(SerializationFuzzTest, TruncatedInputFailsCleanly)
{
    for (const Subject& s : subjects()) {
        SCOPED_TRACE(s.name);
        GuardedBytes arena(s.valid.size());
        EXPECT_EQ(s.read(arena.place(s.valid)), s.valid.size());
        // Each prefix is placed anew so that its own end, not that of the full encoding, meets the
        // inaccessible page.
        for (size_t length = 0; length < s.valid.size(); ++length) {
            const uint64_t consumed = s.read(arena.place(s.valid.data(), length));
            EXPECT_LE(consumed, length);
            if (s.prefixesFail) {
                EXPECT_EQ(consumed, 0u) << "prefix of " << length << " bytes";
            }
        }
    }
}

TEST(SerializationFuzzTest, CorruptedInputNeverReadsPastTheEnd)
{
    // The seed is fixed, so a failing round comes back on the next run.
    std::mt19937 random(20240611);
    for (const Subject& s : subjects()) {
        SCOPED_TRACE(s.name);
        GuardedBytes arena(s.valid.size());
        for (int round = 0; round < kCorruptionRounds; ++round) {
            Bytes bytes = s.valid;
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < changes; ++i) {
                const size_t at = random() % bytes.size();
                switch (random() % 3) {
                case 0: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                case 1: bytes[at] = static_cast<uint8_t>(random()); break;
                default: // a forged length or count field: four bytes at a header-aligned place
                    // Rounds down to a multiple of four: at = 13 gives 12, so bytes 12 to 15 are
                    // replaced. The bound on k cuts the run short when the encoding ends inside
                    // it.
                    for (size_t k = at & ~size_t(3); k < bytes.size() && k < (at & ~size_t(3)) + 4; ++k)
                        bytes[k] = static_cast<uint8_t>(random());
                }
            }
            // About one round in four is also cut short; the + 1 lets the full length occur there
            // too.
            const size_t length = random() % 4 == 0 ? random() % (bytes.size() + 1) : bytes.size();
            // Only the upper bound is checked, because a changed payload byte may still leave a
            // valid encoding that is consumed in full.
            EXPECT_LE(s.read(arena.place(bytes.data(), length)), length);
        }
    }
}

TEST(SerializationFuzzTest, RandomInputNeverReadsPastTheEnd)
{
    std::mt19937 random(7);
    GuardedBytes arena(kMaxRandomSize);
    const std::vector<Subject> all = subjects();
    for (int round = 0; round < kRandomRounds; ++round) {
        Bytes bytes(random() % (kMaxRandomSize + 1));
        // About a quarter of the bytes are drawn from 0, 1 and 2. Small tags and the high bytes of
        // short lengths look like that, so more inputs get past a first header than with uniform
        // bytes.
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 3 : random());
        for (const Subject& s : all)
            EXPECT_LE(s.read(arena.place(bytes)), bytes.size()) << s.name;
    }
}
