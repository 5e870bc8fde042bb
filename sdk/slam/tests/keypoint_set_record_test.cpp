// The keypoint set record: its tags with and without a descriptor index, the raw keypoint arrays
// read in place of the keypoint vectors, whole-element raw arrays, the index rebuilt on reading
// and the index parameters that a record may not ask for.

#include "slam/records/KeypointSetSerializer.h"

#include "features/lsh/LshParameterLimits.h"
#include "kvtest/Fuzz.h"
#include "slam_record_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using slamtest::Bytes;
using bv::slam::KeypointSet;
using slamtest::bytesOf;
using slamtest::keypointSet;
using slamtest::payloadOf;
using slamtest::tagsOf;
using slamtest::viewOf;
using bv::slam::KeypointSetSerializer;

// Lays one record out as a 4-byte tag, a 4-byte payload length and then the payload, both numbers
// in the machine's own byte order. A one-byte payload therefore gives 9 bytes. The length is
// written as passed, so the payload must hold at least that many bytes.
Bytes record(uint32_t tag, const void* payload, uint32_t length)
{
    Bytes bytes(8 + length);
    std::memcpy(bytes.data(), &tag, 4);
    std::memcpy(bytes.data() + 4, &length, 4);
    // memcpy needs a valid source even for zero bytes, so the guard lets an empty record be built
    // from a null payload.
    if (length > 0)
        std::memcpy(bytes.data() + 8, payload, length);
    return bytes;
}

// The left operand is taken by value, so a set's plain bytes can be reused for many cases. A chain
// of + keeps the records in reading order, which matters because tag 1 is read by its position.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes setBytes(const KeypointSet& set) { return bytesOf(KeypointSetSerializer(set)); }

// The index records appended to a set written without an index.
Bytes withIndexRecords(const Bytes& plain, int32_t tables, int32_t keySize, int32_t level)
{
    // The same byte is the payload of tag 5 and of tag 7; in tag 7 it asks for the bitset. The
    // three records add 9 + 20 + 9 = 38 bytes.
    const uint8_t one = 1;
    const int32_t parameters[3] = {tables, keySize, level};
    return plain + record(5, &one, 1) + record(6, parameters, 12) + record(7, &one, 1);
}

TEST(KeypointSetRecord, TagsWithAndWithoutIndex)
{
    KeypointSet set = keypointSet(30, 1);
    const Bytes plain = setBytes(set);
    // Tag 1 occurs twice: the first holds the descriptors, and the one after the secondary
    // keypoints (tag 9) holds the secondary descriptors.
    EXPECT_EQ(tagsOf(plain), (std::vector<uint32_t>{8, 1, 2, 9, 1}));
    EXPECT_EQ(KeypointSetSerializer(set).serializedSize(), plain.size());
    // A descriptor row takes 32 bytes, and a depth, stored as a double under tag 2, takes 8.
    EXPECT_EQ(payloadOf(plain, 1).size(), 30u * 32);
    EXPECT_EQ(payloadOf(plain, 2).size(), 30u * 8);

    // The arguments are the table number, the key size, the multi-probe level and whether to use
    // the bitset. The first three come back in that order from tag 6, the last from tag 7.
    ASSERT_TRUE(set.buildDescriptorIndex(12, 20, 2, false));
    const Bytes indexed = setBytes(set);
    EXPECT_EQ(tagsOf(indexed), (std::vector<uint32_t>{8, 1, 2, 9, 1, 5, 6, 7}));
    EXPECT_EQ(indexed.size(), plain.size() + KeypointSetSerializer::kIndexRecordsSize);
    EXPECT_EQ(KeypointSetSerializer(set).serializedSize(), indexed.size());
    const Bytes parameters = payloadOf(indexed, 6);
    // Must stop the test on a wrong size, since the copy below reads 12 bytes whatever the payload
    // holds.
    ASSERT_EQ(parameters.size(), 12u);
    int32_t values[3];
    std::memcpy(values, parameters.data(), 12);
    EXPECT_EQ(values[0], 12);
    EXPECT_EQ(values[1], 20);
    EXPECT_EQ(values[2], 2);
    EXPECT_EQ(payloadOf(indexed, 7), Bytes{0});
}

TEST(KeypointSetRecord, ReadingRebuildsTheIndexWithTheStoredParameters)
{
    KeypointSet set = keypointSet(200, 2);
    ASSERT_TRUE(set.buildDescriptorIndex(12, 20, 2, false));
    const Bytes bytes = setBytes(set);

    KeypointSetSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), bytes.size());
    const KeypointSet& read = reader.value();
    ASSERT_EQ(read.keypoints.size(), 200u);
    EXPECT_EQ(std::memcmp(read.descriptors.data(), set.descriptors.data(), 200 * 32), 0);
    EXPECT_EQ(read.secondaryKeypoints.size(), 200u);
    ASSERT_TRUE(read.descriptorIndex);
    // A different pointer shows that reading built an index of its own instead of sharing the
    // writer's.
    EXPECT_NE(read.descriptorIndex, set.descriptorIndex);
    EXPECT_EQ(read.descriptorIndex->tableNumber(), 12u);
    EXPECT_EQ(read.descriptorIndex->keySize(), 20u);
    EXPECT_EQ(read.descriptorIndex->multiProbeLevel(), 2u);
    EXPECT_FALSE(read.descriptorIndex->useBitset());
    ASSERT_EQ(read.descriptorIndex->size(), 200u);
    // The index is over the loaded descriptors: every row finds itself at distance 0.
    const bv::DescriptorMatrix queries(read.descriptors.front().data(), 200, 32);
    // One neighbour is asked for per query, so both results are 200 x 1. The matrices below write
    // into these vectors, which must outlive the search.
    std::vector<int32_t> indices(200), distances(200);
    bv::IndexMatrix indexMatrix(indices.data(), 200, 1), distanceMatrix(distances.data(), 200, 1);
    // The search is approximate, but a query equal to a stored row hashes to that row's key in
    // every table, so the row is always a candidate. Only distances are compared, because equal
    // descriptors could swap indices.
    read.descriptorIndex->knnSearch(queries, indexMatrix, distanceMatrix, 1,
                                    bv::makeLshSearchParams());
    for (size_t i = 0; i < 200; ++i)
        EXPECT_EQ(distances[i], 0);
    // Written again, the same bytes.
    EXPECT_EQ(setBytes(read), bytes);
}

TEST(KeypointSetRecord, AlternativeRecordsAndWholeElements)
{
    bv::KeyPoint raw[3];
    for (int i = 0; i < 3; ++i)
        raw[i] = bv::KeyPoint(float(i), float(i + 1), 7.0f, 0.0f, 1.0f);
    // 70 bytes are two whole descriptors and 6 bytes over. The second descriptor starts at byte
    // 32, so its first value is 32.
    uint8_t descriptors[70];
    for (int i = 0; i < 70; ++i)
        descriptors[i] = uint8_t(i);
    const double depths[3] = {1.0, 2.0, 3.0};
    // Tags 0 and 3 carry raw arrays where a written set has tags 8 and 9. The last record, one
    // byte short of a descriptor, follows the secondary keypoints and so leaves the secondary
    // descriptors empty without touching the two already read.
    const Bytes bytes = record(0, raw, sizeof(raw)) + record(1, descriptors, 70) +
                        record(2, depths, sizeof(depths)) +
                        record(3, raw, 2 * sizeof(bv::KeyPoint)) +
                        record(1, descriptors, 31);
    KeypointSetSerializer reader;
    // Leftover bytes of a partial element are skipped, not refused: the read still advances by
    // each record's full length.
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), bytes.size());
    const KeypointSet& read = reader.value();
    ASSERT_EQ(read.keypoints.size(), 3u);
    EXPECT_EQ(read.keypoints[2].y, 3.0f);
    ASSERT_EQ(read.descriptors.size(), 2u);
    EXPECT_EQ(read.descriptors[1][0], 32);
    EXPECT_EQ(read.depths.size(), 3u);
    EXPECT_EQ(read.secondaryKeypoints.size(), 2u);
    EXPECT_TRUE(read.secondaryDescriptors.empty());
    EXPECT_FALSE(read.descriptorIndex);
}

// Index records that fail the read and build nothing.
TEST(KeypointSetRecord, RefusedIndexParametersBuildNothing)
{
    const Bytes plain = setBytes(keypointSet(20, 3));
    const uint8_t one = 1;
    // The largest key size alone, despite the plural name; adding 1 gives the first size refused
    // for its width.
    const int32_t limits = bv::LshParameterLimits::kMaxKeySize;
    // The flag sets two expectations: a case that reads returns its full length and has an index,
    // and a refused one returns 0 and has none.
    struct Case {
        const char* name;
        Bytes bytes;
        bool reads;
    } cases[] = {
        {"defaults pass", withIndexRecords(plain, 12, 20, 0), true},
        {"widest keys in the key budget", withIndexRecords(plain, 1, limits, 4), true},
        {"most tables in the key budget",
         withIndexRecords(plain, bv::LshParameterLimits::kMaxTableNumber, 18,
                          bv::LshParameterLimits::kMaxMultiProbeLevel),
         true},
        {"beyond the key budget", withIndexRecords(plain, 2, limits, 0), false},
        {"more tables than the budget leaves", withIndexRecords(plain, 33, 19, 0), false},
        {"level above the key size", withIndexRecords(plain, 12, 2, 3), false},
        {"tag 5 then the end", plain + record(5, &one, 1), false},
        {"short parameters", plain + record(5, &one, 1) + record(6, &one, 1), false},
        {"key size 32", withIndexRecords(plain, 12, 32, 0), false},
        {"key size 0", withIndexRecords(plain, 12, 0, 0), false},
        {"key size beyond the limit", withIndexRecords(plain, 12, limits + 1, 0), false},
        {"negative key size", withIndexRecords(plain, 12, -20, 0), false},
        {"no tables", withIndexRecords(plain, 0, 20, 0), false},
        {"too many tables", withIndexRecords(plain, 1 << 20, 20, 0), false},
        {"negative level", withIndexRecords(plain, 12, 20, -1), false},
        {"level beyond the limit", withIndexRecords(plain, 12, 20, 100), false},
    };
    // The budget weighs tables against the 2^keySize possible keys of each. 12 tables of 20 bits
    // make 12,582,912 keys and pass, while 33 tables of 19 bits make 17,301,504 and are refused,
    // though each number alone is within its limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeypointSetSerializer reader;
        const uint64_t result = reader.deserialize(viewOf(c.bytes), 0);
        EXPECT_EQ(result, c.reads ? c.bytes.size() : 0u);
        EXPECT_EQ(bool(reader.value().descriptorIndex), c.reads);
        // What a stored set may rebuild: the key budget's bitsets, and a little per table and row
        // (64 tables of 64 KiB would be 4 MiB; the widest keys of the limits, 128 MiB).
        if (reader.value().descriptorIndex) {
            // A bitset spends one bit per key, hence the division by 8; 64 KiB is the allowance
            // for everything else.
            EXPECT_LE(reader.value().descriptorIndex->usedMemory(),
                      KeypointSetSerializer::kMaxStoredIndexKeys / 8 + (64 << 10));
        }
    }
    // A missing tag-7 record leaves the bitset on.
    const int32_t parameters[3] = {12, 20, 0};
    // Stops after the parameters: tag 7 may be left out, whereas tag 5 without tag 6 fails the
    // read.
    const Bytes noBitset = plain + record(5, &one, 1) + record(6, parameters, 12);
    KeypointSetSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(noBitset), 0), noBitset.size());
    ASSERT_TRUE(reader.value().descriptorIndex);
    EXPECT_TRUE(reader.value().descriptorIndex->useBitset());
}

TEST(KeypointSetRecord, DamagedInputGivesZeroWithoutCrashing)
{
    KeypointSet set = keypointSet(12, 4);
    // An index is built so that the damage can also reach the index records.
    set.buildDescriptorIndex(4, 12, 1, true);
    const Bytes bytes = setBytes(set);
    kvtest::fuzzReader(bytes, [&](const ByteBuffer& view) {
        KeypointSetSerializer reader;
        // A prefix that ends at a record boundary after the descriptors is a whole set; the
        // enclosing record's length catches such cuts (see the keyframe map's tests).
        EXPECT_LE(reader.deserialize(view, 0), view.size());
        // Damage outside the index records can leave an index standing, so its key size is checked
        // whenever one exists.
        if (reader.value().descriptorIndex) {
            EXPECT_LE(reader.value().descriptorIndex->keySize(),
                      uint32_t(bv::LshParameterLimits::kMaxKeySize));
        }
    });
}

} // namespace

namespace keypoint_set_append_test {

TEST(KeypointSetAppend, AppendsEveryVectorInOrder)
{
    bv::slam::KeypointSet set;
    set.keypoints = {bv::KeyPoint(1, 2, 7, 0, 1)};
    set.descriptors.resize(1);
    set.descriptors[0][0] = 9;
    set.depths = {1.5};
    bv::slam::KeypointSet other;
    other.keypoints = {bv::KeyPoint(3, 4, 7, 0, 1), bv::KeyPoint(5, 6, 7, 0, 1)};
    other.descriptors.resize(2);
    // Marks the second row of the appended set, which must land at row 1 + 1 = 2 of the result.
    other.descriptors[1][0] = 4;
    other.depths = {2.5, 3.5};
    // The secondary vectors are filled only in the appended set, so appending to empty vectors is
    // covered as well.
    other.secondaryKeypoints = {bv::KeyPoint(8, 8, 7, 0, 1)};
    other.secondaryDescriptors.resize(1);
    set.append(other);
    ASSERT_EQ(set.keypoints.size(), 3u);
    EXPECT_EQ(set.keypoints[2].x, 5.0f);
    ASSERT_EQ(set.descriptors.size(), 3u);
    EXPECT_EQ(set.descriptors[0][0], 9);
    EXPECT_EQ(set.descriptors[2][0], 4);
    EXPECT_EQ(set.depths, (std::vector<double>{1.5, 2.5, 3.5}));
    EXPECT_EQ(set.secondaryKeypoints.size(), 1u);
    EXPECT_EQ(set.secondaryDescriptors.size(), 1u);

    // Source and destination are the same object here, so the append must cope with vectors that
    // may reallocate while they are being read. Three entries become six, and the last depth
    // repeats the old last one, 3.5.
    set.append(set);
    EXPECT_EQ(set.keypoints.size(), 6u);
    EXPECT_EQ(set.depths.size(), 6u);
    EXPECT_EQ(set.depths[5], 3.5);
}

} // namespace keypoint_set_append_test
