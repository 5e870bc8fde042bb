// The vote-histogram plane-height mode: its rules as one table of cases, on hand-made curves,
// histograms and converged samples and on the room's floor.

#include "reloc/planes/HistogramHeightMatcher.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include "PlaneHeightRoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

using namespace bv::planes;

PlaneHeightMatcher::Config histogramConfig()
{
    PlaneHeightMatcher::Config config;
    config.mode = PlaneHeightMatcher::ReferenceHistograms;
    return config;
}

// The global bins are the sum of the stored pair histograms.
void expectGlobalIsThePairSum(const HistogramHeightMatcher& m)
{
    planetest::expectBinsAreTheSum(m.histogram()->bins, m.pairHistograms());
}

void addConverged(HistogramHeightMatcher& m, int32_t sample, float height)
{
    m.mutableConverged()[{7, sample}] = {7, sample, 0.1f * float(sample), 0.0f, height, 1e-5f};
}

} // namespace

TEST(PlaneHeightHistograms, Rules)
{
    // With the default cosine cost a minimum of 0.005 beside the curve's best 0.004 votes 0.8.
    const ReferencePatchSweep sweep(histogramConfig());
    const auto votes = sweep.curveVotes(
        planetest::costCurve({.05f, .05f, .05f, .004f, .05f, .05f, .05f, .005f, .05f, .05f, .05f}), -10.0f, 10.0f);
    ASSERT_EQ(votes.size(), 2u);
    EXPECT_FLOAT_EQ(votes[0].weight, 1.0f);
    EXPECT_FLOAT_EQ(votes[1].weight, 0.8f);

    // Two neighbouring bins of equal smoothed value are no local maximum; a peak's neighbours
    // are never peaks in the same frame.
    EXPECT_TRUE(findLocalMaximumPeaks({0, 2, 20, 20, 2, 0}, 3, 10.0f).empty());
    EXPECT_EQ(findLocalMaximumPeaks({0, 2, 30, 20, 2, 25, 0}, 3, 10.0f), (std::vector<int32_t>{2, 5}));

    // A sample whose best candidate lies 6 cm from every peak but whose second lies 4 cm from
    // one is an inlier at the second's height.
    EXPECT_EQ(firstInlierCandidate({1.26f, 1.24f}, {0.5f, 1.2f}, 0.05f), (std::array<int32_t, 2>{1, 1}));
    EXPECT_EQ(firstInlierCandidate({1.26f, 1.27f}, {1.2f}, 0.05f), (std::array<int32_t, 2>{-1, -1}));

    // Eleven converged samples within 1 cm and one 10 cm off make one plane of eleven.
    HistogramHeightMatcher m(histogramConfig());
    for (int32_t i = 0; i < 11; ++i)
        addConverged(m, i, 1.2f + 0.001f * float(i));
    addConverged(m, 11, 1.3f);
    std::vector<float> heights;
    for (const auto& [key, entry] : m.converged())
        heights.push_back(entry.height);
    const std::vector<HeightMode> modes = meanShiftModes(heights);
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back().support, 11);
    EXPECT_NEAR(modes.back().centre, 1.205f, 1e-3f);
    // The same heights give the same modes on every call.
    const std::vector<HeightMode> again = meanShiftModes(heights);
    ASSERT_EQ(again.size(), modes.size());
    for (size_t k = 0; k < modes.size(); ++k) {
        EXPECT_EQ(again[k].support, modes[k].support);
        EXPECT_EQ(again[k].centre, modes[k].centre);
    }
    // One newly converged sample changes nothing; two rebuild the list.
    m.clusterPlanes({{7, 0}});
    EXPECT_TRUE(m.planes().empty());
    m.clusterPlanes({{7, 0}, {7, 1}});
    ASSERT_EQ(m.planes().size(), 1u);
    EXPECT_EQ(m.planes()[0].members.size(), 11u);
    EXPECT_NEAR(m.planes()[0].height, 1.205f, 1e-4f);
    EXPECT_NEAR(m.planes()[0].heightVariance, 1e-5f / 11.0f, 1e-9f);
    EXPECT_NEAR(m.planes()[0].x, 0.5f, 1e-5f);
    // Nine close samples are no plane, and the list becomes empty.
    m.mutableConverged().clear();
    for (int32_t i = 0; i < 9; ++i)
        addConverged(m, i, 1.2f + 0.001f * float(i));
    addConverged(m, 9, 1.3f);
    m.clusterPlanes({{7, 0}, {7, 1}});
    EXPECT_TRUE(m.planes().empty());
}

TEST(PlaneHeightHistograms, PairHistogramsOfEveryReference)
{
    HistogramHeightMatcher m(histogramConfig());
    int k = 0;
    for (; k < planetest::kFrames && m.references().size() < 3; ++k)
        m.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
    ASSERT_EQ(m.references().size(), 3u);
    // The next frame votes against all three references, under (its key, reference key).
    m.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
    const int64_t key = int64_t(planetest::frameTime(k) * 1000.0);
    std::vector<int64_t> paired;
    for (const auto& [pair, histogram] : m.pairHistograms())
        if (pair.first == key) {
            paired.push_back(pair.second);
            EXPECT_EQ(histogram.key, key);
        }
    std::vector<int64_t> referenceKeys;
    for (const auto& [referenceKey, reference] : m.references())
        referenceKeys.push_back(referenceKey);
    EXPECT_EQ(paired, referenceKeys);
    expectGlobalIsThePairSum(m);

    // The same frame again: no new pairs, its votes still reach the global histogram and stay
    // with their pairs.
    const size_t pairs = m.pairHistograms().size();
    const float before = std::accumulate(m.histogram()->bins.begin(), m.histogram()->bins.end(), 0.0f);
    m.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
    EXPECT_EQ(m.pairHistograms().size(), pairs);
    EXPECT_GT(std::accumulate(m.histogram()->bins.begin(), m.histogram()->bins.end(), 0.0f), before);
    expectGlobalIsThePairSum(m);

    // Twenty seconds on, the old pairs leave one per reference processed, their votes with them.
    const auto firstPair = m.pairHistograms().begin()->first;
    for (int j = 0; j < 6; ++j) {
        CameraImage image(planetest::plainRoomFrames()[size_t(k)]);
        image.metadata.timestamp = 30.0 + 0.1 * j;
        m.processFrame(image, planetest::framePose(k), CameraImage());
        expectGlobalIsThePairSum(m);
    }
    EXPECT_GT(m.pairHistograms().begin()->first, firstPair);
}
