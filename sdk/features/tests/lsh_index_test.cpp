// The LSH index over 32-byte descriptors: probe masks, the neighbour collection rules, searches
// over random datasets of several sizes checked against exact distances, repeatable builds, the
// refusals, searches split over a pool against the serial search, and the saved form (golden
// bytes, loading into another index, damaged files).

#include "base/Exception.h"
#include "base/threads/ThreadPool.h"
#include "features/lsh/LshIndex.h"
#include "features/matching/HammingDistance.h"

#include <gtest/gtest.h>

#include <any>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bv::DescriptorMatrix;
using bv::IndexMatrix;
using bv::LshIndex;

constexpr uint64_t kDescriptorBytes = 32;

std::vector<uint8_t> randomRows(uint64_t rows, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(rows * kDescriptorBytes);
    for (auto& b : bytes)
        b = uint8_t(rng());
    return bytes;
}

DescriptorMatrix matrixOf(const std::vector<uint8_t>& bytes)
{
    return DescriptorMatrix(bytes.data(), bytes.size() / kDescriptorBytes, kDescriptorBytes);
}

// knn answers of a set of queries.
struct Answers {
    std::vector<int32_t> rows;
    std::vector<int32_t> distances;
};

Answers knn(const LshIndex& index, const std::vector<uint8_t>& queries, int32_t k,
            bv::ThreadPool* pool = nullptr)
{
    const uint64_t n = queries.size() / kDescriptorBytes;
    Answers a{std::vector<int32_t>(n * k, 7), std::vector<int32_t>(n * k, 7)};
    IndexMatrix rows(a.rows.data(), n, uint64_t(k));
    IndexMatrix distances(a.distances.data(), n, uint64_t(k));
    if (pool)
        index.knnSearch(matrixOf(queries), rows, distances, k, bv::makeLshSearchParams(), pool);
    else
        index.knnSearch(matrixOf(queries), rows, distances, k, bv::makeLshSearchParams());
    return a;
}

LshIndex builtIndex(const std::vector<uint8_t>& rows, const bv::ParamMap& params)
{
    LshIndex index(matrixOf(rows), params);
    index.build();
    return index;
}

TEST(LshIndex, ProbeMasksFollowKeySizeAndLevel)
{
    struct Case {
        uint32_t keySize, level;
        std::vector<uint32_t> expected; // empty: check the count only
        size_t count;
    };
    const std::vector<Case> cases = {
        {3, 2, {0, 4, 6, 5, 2, 3, 1}, 7},
        {3, 0, {0}, 1},
        {3, 5, {0, 4, 6, 7, 5, 2, 3, 1}, 8}, // a level above the key size: all 2^3 keys
        {20, 2, {}, 211},
        {1, 1, {0, 1}, 2},
    };
    for (const Case& c : cases) {
        const LshIndex index(DescriptorMatrix(),
                             bv::makeLshIndexParams(12, c.keySize, c.level));
        EXPECT_EQ(index.xorMasks().size(), c.count) << c.keySize << "/" << c.level;
        EXPECT_EQ(LshIndex::probeMaskCount(c.keySize, c.level), c.count);
        if (!c.expected.empty()) {
            EXPECT_EQ(index.xorMasks(), c.expected) << c.keySize << "/" << c.level;
        }
        const std::set<uint32_t> distinct(index.xorMasks().begin(), index.xorMasks().end());
        EXPECT_EQ(distinct.size(), index.xorMasks().size());
    }
}

TEST(LshIndex, KnnResultSetKeepsTheFirstCandidateAtTheLastPlace)
{
    bv::KnnResultSet set(2);
    set.clear();
    set.add(5, 7);
    set.add(3, 9);
    EXPECT_TRUE(set.isFull());
    EXPECT_EQ(set.worstDistance(), 5);
    set.add(3, 2); // pushes (5, 7) out
    set.add(3, 1); // equal to the worst: refused though its row is lower
    set.add(3, 2); // already present
    int32_t rows[3] = {-5, -5, -5}, distances[3] = {-5, -5, -5};
    EXPECT_EQ(set.copyOut(rows, distances, 3), 2u);
    EXPECT_EQ(rows[0], 2);
    EXPECT_EQ(rows[1], 9);
    EXPECT_EQ(rows[2], -5);
    EXPECT_EQ(distances[0], 3);
    EXPECT_EQ(distances[1], 3);

    bv::RadiusResultSet radius(4.9f); // truncated to 4
    radius.add(4, 1);
    radius.add(5, 2);
    radius.add(0, 3);
    radius.add(4, 1);
    EXPECT_EQ(radius.size(), 2u);
    EXPECT_EQ(radius.copyOut(rows, distances, -1), 2u);
    EXPECT_EQ(rows[0], 3);
    EXPECT_EQ(rows[1], 1);
}

// Random datasets of 0, 1, 1,000 and 100,000 rows: every answer is sorted, holds each row once
// at its exact distance, finds a dataset row given as query at distance 0, and leaves the
// prefill where there is no further candidate.
TEST(LshIndex, SearchesRandomDatasetsOfEverySize)
{
    constexpr int32_t kNeighbours = 3;
    for (const uint64_t rows : {uint64_t(0), uint64_t(1), uint64_t(1000), uint64_t(100000)}) {
        SCOPED_TRACE(rows);
        const std::vector<uint8_t> data = randomRows(rows, uint32_t(rows) + 1);
        const LshIndex index = builtIndex(data, bv::makeLshIndexParams(12, 20, 2));
        EXPECT_EQ(index.size(), rows);
        EXPECT_EQ(index.tables().size(), 12u);

        // Queries: up to 20 dataset rows, then 20 random descriptors.
        std::vector<uint8_t> queries;
        std::vector<int64_t> sourceRow;
        for (uint64_t r = 0; r < std::min<uint64_t>(rows, 20); ++r) {
            const uint64_t pick = r * 7919 % rows;
            queries.insert(queries.end(), data.begin() + pick * kDescriptorBytes,
                           data.begin() + (pick + 1) * kDescriptorBytes);
            sourceRow.push_back(int64_t(pick));
        }
        const std::vector<uint8_t> strangers = randomRows(20, 99);
        queries.insert(queries.end(), strangers.begin(), strangers.end());
        sourceRow.resize(queries.size() / kDescriptorBytes, -1);

        const Answers a = knn(index, queries, kNeighbours);
        for (size_t q = 0; q < sourceRow.size(); ++q) {
            std::set<int32_t> seen;
            bool ended = false;
            for (int k = 0; k < kNeighbours; ++k) {
                const int32_t row = a.rows[q * kNeighbours + k];
                const int32_t distance = a.distances[q * kNeighbours + k];
                if (row == bv::kNoRow) {
                    EXPECT_EQ(distance, bv::kNoDistance);
                    ended = true;
                    continue;
                }
                ASSERT_FALSE(ended) << "a neighbour after an empty slot";
                ASSERT_LT(uint64_t(row), rows);
                EXPECT_TRUE(seen.insert(row).second) << "row listed twice";
                EXPECT_EQ(uint32_t(distance),
                          bv::hammingDistance(queries.data() + q * kDescriptorBytes,
                                              data.data() + uint64_t(row) * kDescriptorBytes,
                                              kDescriptorBytes));
                if (k > 0 && a.rows[q * kNeighbours + k - 1] != bv::kNoRow) {
                    const int32_t before = a.distances[q * kNeighbours + k - 1];
                    EXPECT_TRUE(before < distance ||
                                (before == distance && a.rows[q * kNeighbours + k - 1] < row));
                }
            }
            if (sourceRow[q] >= 0) {
                EXPECT_EQ(a.distances[q * kNeighbours], 0);
                // Equal rows in the dataset come in ascending order; the source is one of them.
                EXPECT_LE(a.rows[q * kNeighbours], sourceRow[q]);
            }
            if (rows == 0) {
                EXPECT_EQ(a.rows[q * kNeighbours], bv::kNoRow);
            }
            if (rows == 1) { // one candidate at most: the other columns keep the prefill
                EXPECT_EQ(a.rows[q * kNeighbours + 1], bv::kNoRow);
            }
        }

        int32_t r = 5, d = 5;
        IndexMatrix one(&r, 1, 1), oneDistance(&d, 1, 1);
        const std::vector<uint8_t> first(queries.begin(), queries.begin() + kDescriptorBytes);
        const int32_t found =
            index.radiusSearch(matrixOf(first), one, oneDistance, 256.0f, bv::makeLshSearchParams());
        if (rows == 0) {
            EXPECT_EQ(found, 0);
            EXPECT_EQ(r, 5); // nothing written
        } else {
            EXPECT_GE(found, 1);
            EXPECT_EQ(d, 0);
        }
    }
}

// With level 2 every bucket whose key differs in at most two bits is probed, so a query with two
// bits flipped always meets its source row; the row is far nearer than any random one.
TEST(LshIndex, FindsEveryRowWithinTheProbeLevel)
{
    const std::vector<uint8_t> data = randomRows(5000, 21);
    const LshIndex index = builtIndex(data, bv::makeLshIndexParams(12, 20, 2));
    std::mt19937 rng(5);
    std::vector<uint8_t> queries;
    std::vector<int32_t> sources;
    for (int q = 0; q < 200; ++q) {
        const uint32_t row = rng() % 5000;
        std::vector<uint8_t> query(data.begin() + row * kDescriptorBytes,
                                   data.begin() + (row + 1) * kDescriptorBytes);
        const uint32_t bitA = rng() % 256;
        uint32_t bitB = rng() % 256;
        while (bitB == bitA)
            bitB = rng() % 256;
        query[bitA / 8] ^= uint8_t(1u << (bitA % 8));
        query[bitB / 8] ^= uint8_t(1u << (bitB % 8));
        queries.insert(queries.end(), query.begin(), query.end());
        sources.push_back(int32_t(row));
    }
    const Answers a = knn(index, queries, 2);
    for (size_t q = 0; q < sources.size(); ++q) {
        EXPECT_EQ(a.rows[q * 2], sources[q]);
        EXPECT_EQ(a.distances[q * 2], 2);
    }
}

TEST(LshIndex, RepeatedBuildsGiveIdenticalTablesAndAnswers)
{
    const std::vector<uint8_t> data = randomRows(3000, 8);
    LshIndex first = builtIndex(data, bv::makeLshIndexParams(6, 12, 1));
    const LshIndex second = builtIndex(data, bv::makeLshIndexParams(6, 12, 1));
    const std::vector<uint8_t> queries = randomRows(100, 4);
    const Answers before = knn(first, queries, 4);
    first.build();
    ASSERT_EQ(first.tables().size(), second.tables().size());
    for (size_t t = 0; t < first.tables().size(); ++t) {
        EXPECT_TRUE(first.tables()[t].sameContentAs(second.tables()[t])) << "table " << t;
        // Each table's key has exactly keySize bits; the tables differ from one another.
        size_t bits = 0;
        for (const uint64_t w : first.tables()[t].mask())
            bits += size_t(__builtin_popcountll(w));
        EXPECT_EQ(bits, 12u);
        if (t > 0) {
            EXPECT_NE(first.tables()[t].mask(), first.tables()[t - 1].mask());
        }
    }
    const Answers after = knn(first, queries, 4);
    const Answers other = knn(second, queries, 4);
    EXPECT_EQ(before.rows, after.rows);
    EXPECT_EQ(before.distances, after.distances);
    EXPECT_EQ(after.rows, other.rows);
    EXPECT_EQ(after.distances, other.distances);
}

// Queries: copies of dataset rows with a few bits flipped (found), then random descriptors.
std::vector<uint8_t> mixedQueries(const std::vector<uint8_t>& data, uint64_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    const uint64_t rows = data.size() / kDescriptorBytes;
    std::vector<uint8_t> queries = randomRows(count, seed + 1);
    for (uint64_t q = 0; q < count / 2 && rows > 0; ++q) {
        uint8_t* query = queries.data() + q * kDescriptorBytes;
        std::memcpy(query, data.data() + (rng() % rows) * kDescriptorBytes, kDescriptorBytes);
        for (uint32_t flips = rng() % 6; flips > 0; --flips) {
            const uint32_t bit = rng() % 256;
            query[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
    }
    return queries;
}

// Every row of a split search is the serial search's row, for query counts around the run
// length and the fewest rows that are split, several worker counts and neighbour counts, also
// with duplicate dataset rows (equal distances) and when called from inside the pool's own job.
TEST(LshIndex, SplitSearchesAnswerAsTheSerialSearch)
{
    std::vector<uint8_t> data = randomRows(3000, 31);
    // Rows 0..99 repeated at 2000..2099: ties broken by row number.
    std::copy_n(data.begin(), 100 * kDescriptorBytes, data.begin() + 2000 * kDescriptorBytes);
    const LshIndex index = builtIndex(data, bv::makeLshIndexParams(12, 20, 2));
    std::vector<bv::ThreadPool::Ptr> pools;
    for (const int workers : {1, 2, 3, 8})
        pools.push_back(bv::ThreadPool::create("lsh test", workers));
    for (const uint64_t count : {0, 1, 31, 32, 33, 64, 65, 1017}) {
        const std::vector<uint8_t> queries = mixedQueries(data, count, uint32_t(count) + 3);
        for (const int32_t k : {0, 1, 2, 5}) {
            const Answers serial = knn(index, queries, k);
            for (const bv::ThreadPool::Ptr& pool : pools) {
                SCOPED_TRACE(testing::Message() << count << " queries, k " << k << ", "
                                                << pool->threadCount() << " workers");
                const Answers split = knn(index, queries, k, pool.get());
                EXPECT_EQ(split.rows, serial.rows);
                EXPECT_EQ(split.distances, serial.distances);
            }
        }
    }

    const std::vector<uint8_t> queries = mixedQueries(data, 500, 77);
    const Answers serial = knn(index, queries, 2);
    bv::ThreadPool& pool = *pools.back();
    std::vector<Answers> nested(size_t(pool.threadCount()));
    pool.enqueue(0, pool.threadCount(), [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            nested[size_t(i)] = knn(index, queries, 2, &pool);
    });
    for (const Answers& a : nested) {
        EXPECT_EQ(a.rows, serial.rows);
        EXPECT_EQ(a.distances, serial.distances);
    }
}

TEST(LshIndex, SplitSearchesRefuseWhatTheSerialSearchRefuses)
{
    const std::vector<uint8_t> data = randomRows(500, 41);
    const LshIndex index = builtIndex(data, bv::makeLshIndexParams(12, 20, 2));
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("lsh test", 4);
    const std::vector<uint8_t> queries = randomRows(200, 42);
    std::vector<int32_t> rows(200 * 2), distances(200 * 2);
    IndexMatrix rowMatrix(rows.data(), 200, 2), distanceMatrix(distances.data(), 200, 2);
    EXPECT_THROW(index.knnSearch(matrixOf(queries), rowMatrix, distanceMatrix, -1,
                                 bv::makeLshSearchParams(), pool.get()),
                 bv::exception);
    IndexMatrix shortRows(rows.data(), 199, 2);
    EXPECT_THROW(index.knnSearch(matrixOf(queries), shortRows, distanceMatrix, 2,
                                 bv::makeLshSearchParams(), pool.get()),
                 bv::exception);
    bv::ParamMap wrongSorted = bv::makeLshSearchParams();
    wrongSorted.set("sorted", 1);
    EXPECT_THROW(index.knnSearch(matrixOf(queries), rowMatrix, distanceMatrix, 2, wrongSorted),
                 std::bad_any_cast);
    EXPECT_THROW(index.knnSearch(matrixOf(queries), rowMatrix, distanceMatrix, 2, wrongSorted,
                                 pool.get()),
                 std::bad_any_cast);
}

// A rebuild over other rows (fewer, more, narrower) gives the tables and answers of a fresh
// index over them with the same parameters; a dataset it refuses leaves the index as it was.
TEST(LshIndex, RebuildAnswersAsAFreshIndexOverTheNewRows)
{
    const bv::ParamMap params = bv::makeLshIndexParams(6, 12, 1);
    LshIndex index = builtIndex(randomRows(1000, 21), params);
    const std::vector<uint8_t> queries = randomRows(60, 22);
    struct Step {
        const char* what;
        std::vector<uint8_t> rows;
        uint64_t cols;
    };
    const std::vector<Step> steps = {
        {"fewer rows", randomRows(300, 23), kDescriptorBytes},
        {"more rows", randomRows(2500, 24), kDescriptorBytes},
        {"narrower rows", randomRows(800, 25), kDescriptorBytes / 2},
        {"the width again", randomRows(400, 26), kDescriptorBytes},
    };
    for (const Step& step : steps) {
        const DescriptorMatrix rows(step.rows.data(), step.rows.size() / step.cols, step.cols);
        index.rebuild(rows);
        LshIndex fresh(rows, params);
        fresh.build();
        ASSERT_EQ(index.tables().size(), fresh.tables().size()) << step.what;
        for (size_t t = 0; t < fresh.tables().size(); ++t)
            EXPECT_TRUE(index.tables()[t].sameContentAs(fresh.tables()[t]))
                << step.what << ", table " << t;
        if (step.cols == kDescriptorBytes) {
            const Answers got = knn(index, queries, 3);
            const Answers expected = knn(fresh, queries, 3);
            EXPECT_EQ(got.rows, expected.rows) << step.what;
            EXPECT_EQ(got.distances, expected.distances) << step.what;
        }
    }
    const Answers before = knn(index, queries, 3);
    EXPECT_THROW(index.rebuild(DescriptorMatrix(nullptr, 10, kDescriptorBytes)), bv::exception);
    const Answers after = knn(index, queries, 3);
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(after.distances, before.distances);
    EXPECT_EQ(index.size(), 400u);
}

TEST(LshIndex, StorageModeFollowsTheKeyFill)
{
    const std::vector<uint8_t> none;
    const std::vector<uint8_t> many = randomRows(200, 2);
    struct Case {
        const std::vector<uint8_t>* rows;
        uint32_t keySize;
        bool useBitset;
        bv::LshBucketTable::StorageMode mode;
    };
    using Mode = bv::LshBucketTable::StorageMode;
    const std::vector<Case> cases = {
        {&none, 20, true, Mode::BitsetAndMap},
        {&none, 20, false, Mode::MapOnly},
        {&many, 20, false, Mode::MapOnly},
        {&many, 4, false, Mode::Array},   // 200 rows fill more than half of 16 keys
        {&many, 10, false, Mode::BitsetAndMap}, // ~180 keys × 9.6 ≥ 1024
    };
    for (const Case& c : cases) {
        const LshIndex index =
            builtIndex(*c.rows, bv::makeLshIndexParams(3, c.keySize, 1, c.useBitset));
        for (const bv::LshBucketTable& table : index.tables())
            EXPECT_EQ(table.storageMode(), c.mode) << c.keySize << " " << c.useBitset;
    }
}

TEST(LshIndex, CopiesCarryTheirOwnDataset)
{
    const std::vector<uint8_t> data = randomRows(300, 6);
    const std::vector<uint8_t> queries = randomRows(20, 7);
    Answers expected;
    std::unique_ptr<LshIndex> copy;
    {
        const LshIndex original = builtIndex(data, bv::makeLshIndexParams(4, 12, 1));
        expected = knn(original, queries, 2);
        copy = std::make_unique<LshIndex>(original);
    }
    EXPECT_NE(copy->dataset().data, nullptr);
    const Answers got = knn(*copy, queries, 2);
    EXPECT_EQ(got.rows, expected.rows);
    EXPECT_EQ(got.distances, expected.distances);
}

TEST(LshIndex, RefusesKeySizesOutsideTheRangeAtBuild)
{
    const std::vector<uint8_t> data = randomRows(10, 1);
    for (const uint32_t keySize : {0u, 33u}) {
        LshIndex index(matrixOf(data), bv::makeLshIndexParams(4, keySize, 2));
        try {
            index.build();
            FAIL() << "key size " << keySize << " built";
        } catch (const bv::exception& e) {
            EXPECT_STREQ(e.what(), "Exception");
        }
        const Answers a = knn(index, data, 2); // answers nothing, no crash
        for (const int32_t row : a.rows)
            EXPECT_EQ(row, bv::kNoRow);
    }
    // A parameter stored as another type.
    bv::ParamMap params = bv::makeLshIndexParams(4, 20, 2);
    params.set("key_size", 20); // int, not uint32_t
    EXPECT_THROW(LshIndex(matrixOf(data), params), std::bad_any_cast);
}

TEST(LshIndex, RadiusSearchTakesOneQueryRow)
{
    const std::vector<uint8_t> data = randomRows(10, 1);
    const LshIndex index = builtIndex(data, bv::makeLshIndexParams(12, 20, 2));
    const std::vector<uint8_t> two(data.begin(), data.begin() + 2 * kDescriptorBytes);
    int32_t r[2] = {9, 9}, d[2] = {9, 9};
    IndexMatrix rows(r, 1, 2), distances(d, 1, 2);
    testing::internal::CaptureStderr();
    const int32_t result =
        index.radiusSearch(matrixOf(two), rows, distances, 10.0f, bv::makeLshSearchParams());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(text, "I can only search one feature at a time for range search\n");
    EXPECT_EQ(r[0], 9);
}

TEST(LshIndex, RefusesOutputsTooSmallForTheSearch)
{
    const std::vector<uint8_t> data = randomRows(10, 1);
    const LshIndex index = builtIndex(data, bv::makeLshIndexParams(12, 20, 2));
    int32_t r[2] = {}, d[2] = {};
    IndexMatrix rows(r, 1, 2), distances(d, 1, 2);
    // Two queries, one output row; then three neighbours in two columns.
    EXPECT_THROW(index.knnSearch(matrixOf(std::vector<uint8_t>(data.begin(),
                                                                 data.begin() + 64)),
                                 rows, distances, 2, bv::makeLshSearchParams()),
                 bv::exception);
    EXPECT_THROW(index.knnSearch(DescriptorMatrix(data.data(), 1, 32), rows, distances, 3,
                                 bv::makeLshSearchParams()),
                 bv::exception);
    // Query rows narrower than the descriptors.
    EXPECT_THROW(index.knnSearch(DescriptorMatrix(data.data(), 1, 16), rows, distances, 2,
                                 bv::makeLshSearchParams()),
                 bv::exception);
}

// ---- Saved form ----

std::string savedBytes(const LshIndex& index)
{
    std::ostringstream out;
    index.save(out);
    return out.str();
}

template <typename T>
void put(std::string& s, T value)
{
    s.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

TEST(LshIndex, SavesTheHeaderAndTheRows)
{
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 3 + 1);
    const LshIndex index = builtIndex(data, bv::makeLshIndexParams(12, 20, 2));
    std::string golden;
    put<uint32_t>(golden, 12);
    put<uint32_t>(golden, 20);
    put<uint32_t>(golden, 2);
    put<uint64_t>(golden, 2);  // rows
    put<uint64_t>(golden, 32); // cols
    put<uint64_t>(golden, 32); // stride
    put<uint64_t>(golden, 0);  // reserved
    golden.append(reinterpret_cast<const char*>(data.data()), data.size());
    EXPECT_EQ(savedBytes(index).size(), 44u + 64u);
    EXPECT_EQ(savedBytes(index), golden);

    // A strided dataset is saved packed.
    std::vector<uint8_t> strided(2 * 40, 0xEE);
    std::memcpy(strided.data(), data.data(), 32);
    std::memcpy(strided.data() + 40, data.data() + 32, 32);
    LshIndex fromStrided(DescriptorMatrix(strided.data(), 2, 32, 40),
                         bv::makeLshIndexParams(12, 20, 2));
    fromStrided.build();
    EXPECT_EQ(savedBytes(fromStrided), golden);
}

TEST(LshIndex, LoadsIntoAnIndexMadeWithOtherParameters)
{
    const std::vector<uint8_t> data = randomRows(500, 12);
    const LshIndex saved = builtIndex(data, bv::makeLshIndexParams(8, 16, 1));
    std::istringstream in(savedBytes(saved));
    const std::vector<uint8_t> other = randomRows(3, 13);
    LshIndex loaded(matrixOf(other), bv::makeLshIndexParams(2, 10, 0, false));
    loaded.load(in);
    EXPECT_EQ(loaded.tableNumber(), 8u);
    EXPECT_EQ(loaded.keySize(), 16u);
    EXPECT_EQ(loaded.multiProbeLevel(), 1u);
    EXPECT_FALSE(loaded.useBitset());
    ASSERT_EQ(loaded.size(), 500u);
    EXPECT_EQ(std::memcmp(loaded.dataset().data, data.data(), data.size()), 0);
    const bv::ParamMap& p = loaded.parameters();
    EXPECT_EQ(p.get<bv::IndexAlgorithm>("algorithm", bv::IndexAlgorithm::Linear),
              bv::IndexAlgorithm::Lsh);
    EXPECT_EQ(p.get<uint32_t>("table_number", 0), 8u);
    EXPECT_EQ(p.get<uint32_t>("key_size", 0), 16u);
    EXPECT_EQ(p.get<uint32_t>("multi_probe_level", 9), 1u);
    EXPECT_FALSE(p.get<bool>("use_bitset", true));
    EXPECT_EQ(loaded.xorMasks().size(), 17u);

    const std::vector<uint8_t> queries = randomRows(50, 14);
    const Answers expected = knn(saved, queries, 2);
    const Answers got = knn(loaded, queries, 2);
    EXPECT_EQ(got.rows, expected.rows);
    EXPECT_EQ(got.distances, expected.distances);
}

// A failed load leaves the index as it was.
void expectLoadFails(const std::string& bytes, const std::string& what)
{
    const std::vector<uint8_t> data = randomRows(20, 3);
    LshIndex index = builtIndex(data, bv::makeLshIndexParams(3, 8, 1));
    const std::vector<uint8_t> queries = randomRows(5, 30);
    const Answers before = knn(index, queries, 2);
    std::istringstream in(bytes);
    try {
        index.load(in);
        FAIL() << what << ": loaded";
    } catch (const bv::exception& e) {
        EXPECT_STREQ(e.what(), "Exception") << what;
    }
    EXPECT_EQ(index.size(), 20u) << what;
    EXPECT_EQ(index.keySize(), 8u) << what;
    EXPECT_EQ(index.tableNumber(), 3u) << what;
    const Answers after = knn(index, queries, 2);
    EXPECT_EQ(after.rows, before.rows) << what;
}

std::string header(uint32_t tables, uint32_t keySize, uint32_t level, uint64_t rows,
                   uint64_t cols)
{
    std::string s;
    put(s, tables);
    put(s, keySize);
    put(s, level);
    put(s, rows);
    put(s, cols);
    put(s, cols);
    put<uint64_t>(s, 0);
    return s;
}

TEST(LshIndex, RefusesTruncatedAndLyingFiles)
{
    const std::vector<uint8_t> data = randomRows(4, 12);
    const std::string valid = savedBytes(builtIndex(data, bv::makeLshIndexParams(12, 20, 2)));
    for (size_t n = 0; n < valid.size(); ++n)
        expectLoadFails(valid.substr(0, n), "prefix of " + std::to_string(n));

    const std::string rows(64, '\x5A');
    expectLoadFails(header(12, 0, 2, 2, 32) + rows, "key size 0");
    expectLoadFails(header(12, 33, 2, 2, 32) + rows, "key size 33");
    expectLoadFails(header(12, 20, 2, uint64_t(1) << 40, 32) + rows, "2^40 rows");
    expectLoadFails(header(12, 20, 2, uint64_t(1) << 62, 64) + rows, "rows × cols overflows");
    expectLoadFails(header(12, 20, 2, 1, ~uint64_t(0)) + rows, "cols beyond any size");
    expectLoadFails(header(12, 20, 2, 3, 32) + rows, "a row short");
    expectLoadFails(header(100000, 20, 2, 2, 32) + rows, "table count");
    expectLoadFails(header(12, 32, 32, 2, 32) + rows, "2^32 probes");
}

TEST(LshIndex, RandomFilesLoadOrFailCleanly)
{
    std::mt19937 rng(77);
    const std::vector<uint8_t> data = randomRows(3, 12);
    const std::string valid = savedBytes(builtIndex(data, bv::makeLshIndexParams(2, 8, 1)));
    int loaded = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::string bytes = valid;
        if (trial % 2 == 0) {
            // A few bytes changed, mostly in the header.
            const int changes = 1 + int(rng() % 3);
            for (int c = 0; c < changes; ++c)
                bytes[rng() % (trial % 4 == 0 ? 44 : bytes.size())] = char(rng());
        } else {
            bytes.resize(rng() % 200);
            for (char& ch : bytes)
                ch = char(rng());
        }
        // Without the bitset option a changed key size cannot ask for a 2^32-bit bitset.
        LshIndex index(DescriptorMatrix(), bv::makeLshIndexParams(2, 8, 1, false));
        std::istringstream in(bytes);
        try {
            index.load(in);
            ++loaded;
            EXPECT_GE(index.keySize(), 1u);
            EXPECT_LE(index.keySize(), 32u);
        } catch (const bv::exception&) {
        }
    }
    EXPECT_GT(loaded, 0); // the unchanged-header cases still load
}

} // namespace
