// Vector records read through TaggedRecordReader::readPodVector and assignPodVector.

#include "base/serialization/TaggedRecordReader.h"

#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A 40-byte plain element, the size of a keypoint.
struct Element40 {
    // Eight floats take 32 bytes and the index 8, so there is no padding and whole elements can be
    // compared with memcmp.
    float values[8];
    int64_t index;
};
static_assert(sizeof(Element40) == 40, "a forty-byte element");

// Writes the tag, then the payload length in bytes. The length is signed and taken as given, which
// lets the damaged cases claim a length that does not match the payload.
void appendHeader(Bytes& out, uint32_t tag, int32_t length)
{
    // An offset rather than a pointer, because resize may move the storage.
    const size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &tag, 4);
    std::memcpy(out.data() + at + 4, &length, 4);
}

template <typename T>
void appendVector(Bytes& out, uint32_t tag, const std::vector<T>& values)
{
    // The length counts bytes, not elements: three int32 values give 12. An empty vector gives a
    // header with length 0 and no payload.
    appendHeader(out, tag, static_cast<int32_t>(values.size() * sizeof(T)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    out.insert(out.end(), bytes, bytes + values.size() * sizeof(T));
}

TEST(TaggedPodVectorReader, ReadsFourAndFortyByteElementsInOrder)
{
    const std::vector<int32_t> slots = {4, -1, 7};
    std::vector<Element40> keypoints(2);
    for (size_t i = 0; i < keypoints.size(); ++i) {
        for (int k = 0; k < 8; ++k)
            keypoints[i].values[k] = static_cast<float>(10 * i + k);
        keypoints[i].index = static_cast<int64_t>(i) - 5;
    }
    Bytes bytes;
    appendVector(bytes, 3, slots);
    appendVector(bytes, 4, keypoints);
    appendVector(bytes, 5, std::vector<int32_t>{});

    TaggedRecordReader reader(bytes.data(), bytes.size());
    // The targets start with old content to show that a read replaces it instead of appending.
    std::vector<int32_t> readSlots = {99};
    std::vector<Element40> readKeypoints;
    std::vector<int32_t> empty = {1, 2};
    EXPECT_TRUE(reader.readPodVector(3, readSlots, true));
    EXPECT_EQ(readSlots, slots);
    EXPECT_TRUE(reader.readPodVector(4, readKeypoints, true));
    ASSERT_EQ(readKeypoints.size(), 2u);
    EXPECT_EQ(std::memcmp(readKeypoints.data(), keypoints.data(), 80), 0);
    // A record of length 0 is present: the read succeeds and clears the vector, unlike an absent
    // record, which returns false.
    EXPECT_TRUE(reader.readPodVector(5, empty, false));
    EXPECT_TRUE(empty.empty());
    // The records take 8 + 12, 8 + 80 and 8 bytes, 116 in all.
    EXPECT_EQ(reader.position(), bytes.size());
    EXPECT_FALSE(reader.failed());
    // Nothing left: an optional record is absent, a required one fails the reader.
    EXPECT_FALSE(reader.readPodVector(6, empty, false));
    EXPECT_FALSE(reader.failed());
    EXPECT_FALSE(reader.readPodVector(6, empty, true));
    EXPECT_TRUE(reader.failed());
}

TEST(TaggedPodVectorReader, AbsentAndDamagedRecords)
{
    Bytes bytes;
    appendVector(bytes, 2, std::vector<int32_t>{1, 2});
    const std::vector<int32_t> kept = {42};

    struct Case {
        std::string name;
        int32_t tag;
        bool required;
        bool failed;
        uint64_t position;
    };
    const std::vector<Case> cases = {
        {"optional record with another tag keeps the position", 9, false, false, 0},
        {"required record with another tag fails the reader", 9, true, true, 0},
    };
    for (const Case& c : cases) {
        // A reader per case, since a failed one stays failed and would spoil the cases after it.
        TaggedRecordReader reader(bytes.data(), bytes.size());
        std::vector<int32_t> values = kept;
        EXPECT_FALSE(reader.readPodVector(c.tag, values, c.required)) << c.name;
        EXPECT_EQ(reader.failed(), c.failed) << c.name;
        EXPECT_EQ(reader.position(), c.position) << c.name;
        EXPECT_EQ(values, kept) << c.name;
        // The record is still there for the next read unless the reader failed.
        EXPECT_EQ(reader.readPodVector(2, values, true), !c.failed) << c.name;
    }

    // The header's claimed length and the number of bytes that really follow are kept apart so
    // that they can disagree.
    struct Damaged {
        std::string name;
        int32_t length;
        size_t payloadBytes;
    };
    // With 8 bytes present, 12 asks for too many, -4 would be huge if taken as unsigned, and 6
    // fits but is one and a half int32 elements.
    const std::vector<Damaged> damaged = {
        {"length past the end", 12, 8},
        {"negative length", -4, 8},
        {"length not a whole number of elements", 6, 8},
    };
    for (const Damaged& d : damaged) {
        Bytes record;
        appendHeader(record, 2, d.length);
        record.resize(record.size() + d.payloadBytes, 0x11);
        // Damage fails the reader even when the record is optional; only absence is excused by
        // required being false.
        for (bool required : {false, true}) {
            TaggedRecordReader reader(record.data(), record.size());
            std::vector<int32_t> values = kept;
            EXPECT_FALSE(reader.readPodVector(2, values, required)) << d.name;
            EXPECT_TRUE(reader.failed()) << d.name;
            EXPECT_EQ(reader.position(), 8u) << d.name << ": just after the header";
            EXPECT_EQ(values, kept) << d.name;
            // A failed reader answers every later read at once.
            EXPECT_FALSE(reader.readPodVector(2, values, false)) << d.name;
            EXPECT_EQ(reader.position(), 8u) << d.name;
        }
    }
}

TEST(TaggedPodVectorReader, AssignCopiesWholeElements)
{
    const std::vector<uint64_t> source = {1, 0xFFFFFFFFFFFFFFFFull, 3};
    std::vector<uint64_t> values = {7, 7, 7, 7, 7};
    // The size is in bytes: 24 is three elements, so the vector shrinks from five to three.
    TaggedRecordReader::assignPodVector(source.data(), 24, values);
    EXPECT_EQ(values, source);
    // 20 / 8 gives two whole elements; the last four bytes are dropped.
    TaggedRecordReader::assignPodVector(source.data(), 20, values); // a trailing part element
    EXPECT_EQ(values, (std::vector<uint64_t>{1, 0xFFFFFFFFFFFFFFFFull}));
    // A null source is accepted with a size of 0 and still clears the vector.
    TaggedRecordReader::assignPodVector(nullptr, 0, values);
    EXPECT_TRUE(values.empty());
}

TEST(TaggedPodVectorReader, RandomAndTruncatedInputStaysInside)
{
    Bytes valid;
    appendVector(valid, 0, std::vector<int32_t>{1, 2, 3});
    appendVector(valid, 1, std::vector<Element40>(3));
    GuardedBytes arena(valid.size() * 2 + 64);
    std::mt19937 random(11);
    for (int round = 0; round < 400; ++round) {
        Bytes input = valid;
        // The valid input has 8 + 12 + 8 + 120 = 148 bytes. Rounds 0 to 147 try every strict
        // prefix, including the empty one, and the remaining 252 change up to three bytes at full
        // length.
        if (round < static_cast<int>(valid.size())) {
            input.resize(static_cast<size_t>(round));
        } else {
            for (int k = 0; k < 3; ++k)
                input[random() % input.size()] = static_cast<uint8_t>(random());
        }
        const ByteBuffer placed = arena.place(input);
        TaggedRecordReader reader(placed);
        std::vector<int32_t> a;
        std::vector<Element40> b;
        // The results are ignored because a damaged input may be read, absent or refused; only the
        // bounds below must hold.
        reader.readPodVector(0, a, false);
        reader.readPodVector(1, b, false);
        EXPECT_LE(reader.position(), input.size());
        // The elements produced cannot outweigh the input, so a forged length must not lead to a
        // larger vector.
        EXPECT_LE(a.size() * 4 + b.size() * 40, input.size());
    }
}

} // namespace
