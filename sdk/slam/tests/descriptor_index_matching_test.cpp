// Matching through the hashing descriptor index: the strongest-bin rule and the pair bins, the
// temporary-index matcher's first-claim rule, the stored-index matcher's fall-back, ratio limit
// and rotation filter, its search on pools of several sizes, empty sets, and the building of
// missing stored indexes.

#include "base/threads/ThreadPool.h"
#include "slam/matching/DescriptorIndexMatching.h"
#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

using bv::KeyPoint;
using bv::slam::Descriptor;
using bv::slam::IndexMatchParams;
using bv::slam::KeypointPairMatch;
using bv::slam::KeypointSet;
using bv::slam::LshParams;

// Index parameters that find descriptors a few bits apart reliably.
constexpr LshParams kTestLsh{12, 20, 2};

Descriptor randomDescriptor(std::mt19937& random)
{
    Descriptor d;
    for (uint8_t& byte : d)
        byte = uint8_t(random() & 0xFF);
    return d;
}

// `source` with bits first .. first + count - 1 inverted (distance exactly count).
Descriptor flipped(const Descriptor& source, int first, int count)
{
    Descriptor d = source;
    for (int bit = first; bit < first + count; ++bit)
        d[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
    return d;
}

KeyPoint oriented(float angle)
{
    KeyPoint k(10.0f, 20.0f, 31.0f, angle, 1.0f);
    k.relativeAngle = angle;
    return k;
}

void add(KeypointSet& set, const Descriptor& d, float angle = 0.0f)
{
    set.keypoints.push_back(oriented(angle));
    set.descriptors.push_back(d);
}

// Fills the set with random descriptors, far from each other and from any test descriptor.
void addFiller(KeypointSet& set, std::mt19937& random, int count)
{
    for (int i = 0; i < count; ++i)
        add(set, randomDescriptor(random));
}

TEST(StrongestRotationBins, KeepsTheLargestCountsUnlessTheyAreWeak)
{
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> counts; // (bin, count)
        std::vector<int32_t> expected;
    };
    const std::vector<Case> cases = {
        {{{3, 5}, {7, 5}, {9, 5}}, {3, 7, 9}},
        {{{2, 100}, {5, 9}}, {2}},
        {{{0, 100}, {4, 10}, {8, 10}}, {0, 4, 8}},
        {{{6, 10}, {1, 40}, {11, 3}}, {1, 6}},
        {{{12, 7}, {4, 7}, {20, 9}, {25, 1}}, {20, 4, 12}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        bv::slam::RotationHistogram histogram{};
        for (const auto& entry : c.counts)
            histogram[size_t(entry.first)] = entry.second;
        std::vector<int32_t> bins = {99};
        bv::slam::strongestRotationBins(histogram.data(), bv::slam::kRotationHistogramBins, bins);
        EXPECT_EQ(bins, c.expected);
    }
}

TEST(RotationHistogramBin, FoldsTheDifferenceIntoThePositiveTurn)
{
    struct Case {
        float u, v;
        int32_t bin;
    };
    for (const Case& c : std::vector<Case>{{359.0f, 1.0f, 12},
                                           {1.0f, 359.0f, 0},
                                           {40.0f, 0.0f, 1},
                                           {14.9f, 0.0f, 0},
                                           {15.0f, 0.0f, 1},
                                           {0.0f, 40.0f, 11},
                                           {NAN, 0.0f, -1}}) {
        EXPECT_EQ(bv::slam::rotationHistogramBin(oriented(c.u), oriented(c.v), false), c.bin)
            << c.u << " - " << c.v;
    }
    // The second orientation value is read instead when asked.
    KeyPoint u = oriented(0.0f);
    u.relativeAngle = 90.0f;
    EXPECT_EQ(bv::slam::rotationHistogramBin(u, oriented(0.0f), true), 3);
    EXPECT_EQ(bv::slam::rotationHistogramBin(u, oriented(0.0f), false), 0);
}

TEST(TemporaryIndexMatching, AKeypointGoesToTheFirstQueryClaimingIt)
{
    std::mt19937 random(3);
    const Descriptor x = randomDescriptor(random);
    KeypointSet a;
    addFiller(a, random, 20);
    add(a, x); // row 20
    addFiller(a, random, 20);
    KeypointSet b;
    addFiller(b, random, 5);
    add(b, flipped(x, 0, 9)); // query 5: farther, but first
    add(b, flipped(x, 20, 2)); // query 6: nearer, second
    IndexMatchParams params;
    params.maxDistance = 50;
    std::vector<KeypointPairMatch> out(3);
    ASSERT_TRUE(bv::slam::matchKeypointSetsThroughLsh(kTestLsh, params, a, b, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].query, 20u);
    EXPECT_EQ(out[0].index, 5u);
    EXPECT_EQ(out[0].cost, 9u);

    // The distance limit is inclusive.
    params.maxDistance = 8;
    ASSERT_TRUE(bv::slam::matchKeypointSetsThroughLsh(kTestLsh, params, a, b, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].index, 6u);
}

// One scratch carried through matches of sets of other sizes and other index parameters gives
// what a fresh temporary index gives each time.
TEST(TemporaryIndexMatching, AKeptScratchAnswersAsAFreshIndex)
{
    std::mt19937 random(11);
    struct Step {
        int rows, queries;
        LshParams lsh;
    };
    const Step steps[] = {{200, 150, kTestLsh},
                          {60, 300, kTestLsh},
                          {500, 80, kTestLsh},
                          {120, 120, LshParams{6, 14, 1}},
                          {90, 40, kTestLsh}};
    IndexMatchParams params;
    params.maxDistance = 40;
    bv::slam::LshMatchScratch scratch;
    for (const Step& step : steps) {
        KeypointSet a;
        addFiller(a, random, step.rows);
        KeypointSet b;
        // Every third query is a near copy of a row of A.
        for (int i = 0; i < step.queries; ++i)
            add(b, i % 3 == 0 ? flipped(a.descriptors[size_t(i % step.rows)], i % 200, 4)
                              : randomDescriptor(random));
        std::vector<KeypointPairMatch> fresh, kept;
        ASSERT_TRUE(bv::slam::matchKeypointSetsThroughLsh(step.lsh, params, a, b, fresh));
        ASSERT_TRUE(bv::slam::matchKeypointSetsThroughLsh(step.lsh, params, a, b, kept, scratch));
        EXPECT_FALSE(fresh.empty());
        ASSERT_EQ(kept.size(), fresh.size()) << step.rows << " rows";
        for (size_t i = 0; i < fresh.size(); ++i) {
            EXPECT_EQ(kept[i].query, fresh[i].query);
            EXPECT_EQ(kept[i].index, fresh[i].index);
            EXPECT_EQ(kept[i].cost, fresh[i].cost);
        }
        scratch.clear();
    }
}

TEST(IndexMatching, EmptyOrUnindexedSetsGiveFalseAndLeaveTheOutput)
{
    std::mt19937 random(5);
    KeypointSet full;
    addFiller(full, random, 10);
    ASSERT_TRUE(full.buildDescriptorIndex(12, 20, 2, true));
    const KeypointSet empty;
    const std::vector<KeypointPairMatch> before(2, KeypointPairMatch{1, 2, 3});
    std::vector<KeypointPairMatch> out = before;
    const IndexMatchParams params;
    EXPECT_FALSE(bv::slam::matchKeypointSetsThroughLsh(kTestLsh, params, empty, full, out));
    EXPECT_FALSE(bv::slam::matchKeypointSetsThroughLsh(kTestLsh, params, full, empty, out));
    EXPECT_FALSE(bv::slam::matchFramesThroughDescriptorIndex(params, empty, full, out));
    EXPECT_FALSE(bv::slam::matchFramesThroughDescriptorIndex(params, full, empty, out));
    KeypointSet unindexed = full;
    unindexed.descriptorIndex.reset();
    EXPECT_FALSE(bv::slam::matchFramesThroughDescriptorIndex(params, full, unindexed, out));
    // Descriptors that do not match the keypoints in number.
    KeypointSet short_ = full;
    short_.descriptors.pop_back();
    EXPECT_FALSE(bv::slam::matchKeypointSetsThroughLsh(kTestLsh, params, short_, full, out));
    EXPECT_FALSE(bv::slam::matchFramesThroughDescriptorIndex(params, short_, full, out));
    EXPECT_EQ(out.size(), before.size());
    EXPECT_EQ(out[0].cost, 3u);
}

// A stored-index scene: B holds x0 (row 10) and x0 five bits further (row 11) among filler; A's
// first query is x0 itself, its second four bits from x0 and ten from row 11.
struct FallBackCase {
    int32_t maxDistance;
    bool secondMatched; // whether the second query gets row 11
};

TEST(StoredIndexMatching, ATakenNeighbourFallsBackToTheSecondWithinTheLimit)
{
    for (const FallBackCase& c : {FallBackCase{12, true}, FallBackCase{8, false}}) {
        std::mt19937 random(7);
        const Descriptor x = randomDescriptor(random);
        KeypointSet b;
        addFiller(b, random, 10);
        add(b, x);                // row 10
        add(b, flipped(x, 0, 6)); // row 11
        addFiller(b, random, 10);
        ASSERT_TRUE(b.buildDescriptorIndex(12, 20, 2, true));
        KeypointSet a;
        add(a, x);                 // query 0: row 10 at 0, row 11 at 6
        add(a, flipped(x, 6, 4)); // query 1: row 10 at 4, row 11 at 10
        IndexMatchParams params;
        params.maxDistance = c.maxDistance;
        params.ratio = 0.5f;
        std::vector<KeypointPairMatch> out;
        ASSERT_TRUE(bv::slam::matchFramesThroughDescriptorIndex(params, a, b, out));
        ASSERT_EQ(out.size(), c.secondMatched ? 2u : 1u) << c.maxDistance;
        EXPECT_EQ(out[0].query, 0u);
        EXPECT_EQ(out[0].index, 10u);
        EXPECT_EQ(out[0].cost, 0u);
        if (c.secondMatched) {
            EXPECT_EQ(out[1].query, 1u);
            EXPECT_EQ(out[1].index, 11u);
            EXPECT_EQ(out[1].cost, 10u);
        }
    }
}

TEST(StoredIndexMatching, ARatioAtTheLimitFailsTheFinalTest)
{
    std::mt19937 random(9);
    const Descriptor x = randomDescriptor(random);
    KeypointSet b;
    addFiller(b, random, 8);
    add(b, flipped(x, 0, 4));  // row 8 at 4
    add(b, flipped(x, 10, 5)); // row 9 at 5
    ASSERT_TRUE(b.buildDescriptorIndex(12, 20, 2, true));
    KeypointSet a;
    add(a, x);
    IndexMatchParams params;
    params.maxDistance = 50;
    for (const auto& c : std::vector<std::pair<float, bool>>{{0.8f, false}, {0.81f, true}}) {
        params.ratio = c.first;
        std::vector<KeypointPairMatch> out;
        EXPECT_EQ(bv::slam::matchFramesThroughDescriptorIndex(params, a, b, out), c.second);
        EXPECT_EQ(out.size(), c.second ? 1u : 0u) << c.first;
    }
    // The temporary-index matcher has only the inclusive pre-test.
    params.ratio = 0.8f;
    std::vector<KeypointPairMatch> out;
    ASSERT_TRUE(bv::slam::matchKeypointSetsThroughLsh(kTestLsh, params, b, a, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].query, 8u);
}

TEST(StoredIndexMatching, RotationCheckKeepsTheDominantBins)
{
    constexpr int kConsistent = 40;
    constexpr int kInconsistent = 3; // fewer than a tenth of the consistent pairs
    constexpr float kRotation = 40.0f;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> angle(0.0f, 360.0f);
    KeypointSet a;
    KeypointSet b;
    for (int i = 0; i < kConsistent + kInconsistent; ++i) {
        const Descriptor x = randomDescriptor(random);
        const float theta = angle(random);
        const float turn = i < kConsistent ? kRotation : 180.0f;
        add(a, x, theta);
        add(b, flipped(x, i % 200, 3), std::fmod(theta - turn + 360.0f, 360.0f));
    }
    ASSERT_TRUE(b.buildDescriptorIndex(12, 20, 2, true));
    IndexMatchParams params;
    params.maxDistance = 50;
    std::vector<KeypointPairMatch> out;
    ASSERT_TRUE(bv::slam::matchFramesThroughDescriptorIndex(params, a, b, out));
    EXPECT_EQ(out.size(), size_t(kConsistent + kInconsistent));

    params.rotationCheck = true;
    ASSERT_TRUE(bv::slam::matchFramesThroughDescriptorIndex(params, a, b, out));
    ASSERT_EQ(out.size(), size_t(kConsistent));
    for (const KeypointPairMatch& m : out) {
        EXPECT_EQ(m.query, m.index);
        EXPECT_LT(m.query, uint64_t(kConsistent));
    }
}

// Queries that share neighbours (so the taken rule decides which falls back) and turned pairs:
// the matches, and their order, on pools of 1 to 6 workers are those of the caller's search.
TEST(StoredIndexMatching, MatchesDoNotDependOnTheWorkerCount)
{
    std::mt19937 random(13);
    std::uniform_real_distribution<float> angle(0.0f, 360.0f);
    KeypointSet a;
    KeypointSet b;
    for (int i = 0; i < 400; ++i) {
        const Descriptor x = randomDescriptor(random);
        const float theta = angle(random);
        const float turn = i % 9 == 0 ? 200.0f : 35.0f;
        add(b, x, std::fmod(theta - turn + 360.0f, 360.0f));
        if (i % 3 == 0)
            add(b, flipped(x, i % 240, 4), theta); // a near twin for a second neighbour
        add(a, flipped(x, (i * 7) % 250, 2), theta);
        if (i % 4 == 0)
            add(a, flipped(x, (i * 5) % 240, 3), theta); // a second query after the same rows
    }
    addFiller(a, random, 150);
    ASSERT_TRUE(b.buildDescriptorIndex(12, 20, 2, true));
    std::vector<bv::ThreadPool::Ptr> pools;
    for (const int workers : {1, 2, 3, 6})
        pools.push_back(bv::ThreadPool::create("index test", workers));
    for (const bool rotationCheck : {false, true}) {
        IndexMatchParams params;
        params.maxDistance = 50;
        params.ratio = 0.9f;
        params.rotationCheck = rotationCheck;
        std::vector<KeypointPairMatch> serial, split;
        ASSERT_TRUE(bv::slam::matchFramesThroughDescriptorIndex(params, a, b, serial));
        ASSERT_GT(serial.size(), 200u);
        for (const bv::ThreadPool::Ptr& pool : pools) {
            SCOPED_TRACE(testing::Message() << rotationCheck << ", " << pool->threadCount()
                                            << " workers");
            split.assign(2, KeypointPairMatch{5, 5, 5});
            ASSERT_TRUE(
                bv::slam::matchFramesThroughDescriptorIndex(params, a, b, split, pool.get()));
            ASSERT_EQ(split.size(), serial.size());
            for (size_t n = 0; n < split.size(); ++n) {
                EXPECT_EQ(split[n].query, serial[n].query) << n;
                EXPECT_EQ(split[n].index, serial[n].index) << n;
                EXPECT_EQ(split[n].cost, serial[n].cost) << n;
            }
        }
    }
}

TEST(MissingDescriptorIndexes, OnlyTheDescriptorIndexMethodBuildsThem)
{
    std::mt19937 random(13);
    bv::SparseConfig config;
    auto single = bv::slam::makeSharedFrame();
    addFiller(single->detectedKeypoints, random, 5);
    bv::slam::buildMissingDescriptorIndexes(config, single);
    EXPECT_FALSE(single->detectedKeypoints.descriptorIndex);
    config.epipolarMatchMethod = 2;
    bv::slam::buildMissingDescriptorIndexes(config, single);
    ASSERT_TRUE(single->detectedKeypoints.descriptorIndex);
    EXPECT_EQ(single->detectedKeypoints.descriptorIndex->size(), 5u);
    EXPECT_EQ(single->detectedKeypoints.descriptorIndex->keySize(), uint32_t(config.lshKeySize));
    // An existing index stays.
    const auto kept = single->detectedKeypoints.descriptorIndex;
    bv::slam::buildMissingDescriptorIndexes(config, single);
    EXPECT_EQ(single->detectedKeypoints.descriptorIndex, kept);

    // With records: each record holding keypoints, never the frame's own set.
    auto rig = bv::slam::makeSharedFrame();
    addFiller(rig->detectedKeypoints, random, 5);
    rig->cameras.resize(3);
    addFiller(rig->cameras[0].detectedKeypoints, random, 4);
    addFiller(rig->cameras[2].detectedKeypoints, random, 6);
    bv::slam::buildMissingDescriptorIndexes(config, rig);
    EXPECT_FALSE(rig->detectedKeypoints.descriptorIndex);
    ASSERT_TRUE(rig->cameras[0].detectedKeypoints.descriptorIndex);
    EXPECT_FALSE(rig->cameras[1].detectedKeypoints.descriptorIndex);
    ASSERT_TRUE(rig->cameras[2].detectedKeypoints.descriptorIndex);
    EXPECT_EQ(rig->cameras[2].detectedKeypoints.descriptorIndex->size(), 6u);
    bv::slam::buildMissingDescriptorIndexes(config, nullptr); // no frame: nothing to do
}

} // namespace
