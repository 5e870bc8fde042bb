// The brute-force plane-height mode: its rules as one table of cases, then the mode on the room's
// floor.

#include "reloc/planes/BruteForceHeightMatcher.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include "PlaneHeightRoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace {

using namespace bv::planes;

float sumOf(const std::vector<float>& bins)
{
    return std::accumulate(bins.begin(), bins.end(), 0.0f);
}

// A room frame again, with another time stamp.
CameraImage restamped(int frame, double timestamp)
{
    CameraImage image(planetest::plainRoomFrames()[size_t(frame)]);
    image.metadata.timestamp = timestamp;
    return image;
}

} // namespace

TEST(PlaneHeightBruteForce, Rules)
{
    PlaneHeightMatcher::Config config;
    // The 25-point pattern about (320, 240) and the 63 candidate heights of the defaults.
    const std::vector<SamplePixel> pattern = bruteForceSamplePattern(640, 480, 25, 25);
    ASSERT_EQ(pattern.size(), 25u);
    EXPECT_EQ(pattern.front(), (SamplePixel{200, 160}));
    EXPECT_EQ(pattern[1], (SamplePixel{260, 160}));
    EXPECT_EQ(pattern.back(), (SamplePixel{440, 320}));
    const std::vector<SamplePixel> sixteen = bruteForceSamplePattern(640, 480, 16, 25);
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(sixteen.front(), (SamplePixel{230, 180}));
    EXPECT_EQ(sixteen.back(), (SamplePixel{410, 300}));
    EXPECT_TRUE(bruteForceSamplePattern(640, 480, 4, 25).empty());
    EXPECT_EQ(bruteForceCandidateHeights(0.3f, config).size(), 63u);

    // Minima at index 0, 1, n − 2 and n − 1 never vote; a clear inner one does.
    const float lowest = -10, highest = 10;
    EXPECT_TRUE(bruteForceCurveVotes(planetest::costCurve({2, 9, 9, 9, 9, 9, 9}), lowest, highest).empty());
    EXPECT_TRUE(bruteForceCurveVotes(planetest::costCurve({9, 2, 9, 9, 9, 9, 9}), lowest, highest).empty());
    EXPECT_TRUE(bruteForceCurveVotes(planetest::costCurve({9, 9, 9, 9, 9, 2, 9}), lowest, highest).empty());
    EXPECT_TRUE(bruteForceCurveVotes(planetest::costCurve({9, 9, 9, 9, 9, 9, 2}), lowest, highest).empty());
    const auto inner = bruteForceCurveVotes(planetest::costCurve({9, 8, 2, 8, 9}), lowest, highest);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_FLOAT_EQ(inner[0].weight, 1.0f);
    // Outside the histogram's range nothing votes.
    EXPECT_TRUE(bruteForceCurveVotes(planetest::costCurve({9, 8, 2, 8, 9}), 1.1f, 1.2f).empty());
    // A perfect match (residual 0) votes with weight 1.
    const auto perfect = bruteForceCurveVotes(planetest::costCurve({9, 8, 0, 8, 9}), lowest, highest);
    ASSERT_EQ(perfect.size(), 1u);
    EXPECT_EQ(perfect[0].weight, 1.0f);

    // Two minima of residuals 10 and 12: the weaker one weighs 10/12, and with one candidate per
    // sample (or 0) the candidate is the larger residual's height.
    const auto two = bruteForceCurveVotes(
        planetest::costCurve({30, 25, 10, 25, 30, 30, 30, 25, 12, 25, 30}), lowest, highest);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_FLOAT_EQ(two[1].weight, 10.0f / 12.0f);
    for (int32_t perSample : {1, 0}) {
        const CandidateMinima set = bruteForceCandidates(two, perSample);
        ASSERT_EQ(set.size(), 1u) << perSample;
        EXPECT_EQ(set.begin()->first, 12.0f);
        EXPECT_FLOAT_EQ(set.begin()->second, two[1].height);
    }
    EXPECT_EQ(bruteForceCandidates(two, 2).size(), 2u);
    // Two minima of equal residual make one entry (the first).
    const auto equal = bruteForceCurveVotes(
        planetest::costCurve({30, 25, 10, 25, 30, 30, 30, 25, 10, 25, 30}), lowest, highest);
    ASSERT_EQ(equal.size(), 2u);
    const CandidateMinima unique = bruteForceCandidates(equal, 3);
    ASSERT_EQ(unique.size(), 1u);
    EXPECT_FLOAT_EQ(unique.begin()->second, equal[0].height);

    // A smoothed peak below 10 is no plane; 10 is.
    std::vector<float> bins(20, 0.0f);
    bins[8] = 9.9f;
    EXPECT_TRUE(findLocalMaximumPeaks(smoothHeightBins(bins), 1, config.minPeakWeight).empty());
    bins[8] = 10.0f;
    EXPECT_EQ(findLocalMaximumPeaks(smoothHeightBins(bins), 1, config.minPeakWeight), std::vector<int32_t>{8});

    // The start estimates: MTRand seeded 7, (2u − 1) · 100 with variance 10⁴; the reference
    // generator gives the same draws.
    const std::vector<BinHeightEstimate> start = bruteForceStartEstimates(200);
    ASSERT_EQ(start.size(), 200u);
    const float golden[3] = {-84.73834f, -54.53218f, 55.98376f};
    std::mt19937 reference(7);
    for (size_t b = 0; b < start.size(); ++b) {
        EXPECT_FLOAT_EQ(start[b].variance, 10000.0f);
        EXPECT_FLOAT_EQ(start[b].mean, float((2.0 * double(reference()) * 0x1p-32 - 1.0) * 100.0)) << b;
        EXPECT_GE(start[b].mean, -100.0f);
        EXPECT_LT(start[b].mean, 100.0f);
    }
    for (size_t b = 0; b < 3; ++b)
        EXPECT_NEAR(start[b].mean, golden[b], 1e-3f) << b;
}

TEST(PlaneHeightBruteForce, FramesKeyframesAndVotes)
{
    PlaneHeightMatcher::Config config;
    config.mode = PlaneHeightMatcher::BruteForce;
    {
        // One frame: one keyframe, a frame histogram without votes, no inliers.
        PlaneHeightMatcher front(config);
        front.processFrame(planetest::plainRoomFrames()[0], planetest::framePose(0), CameraImage());
        const BruteForceHeightMatcher& m = *front.bruteForce();
        ASSERT_TRUE(front.isReady());
        EXPECT_EQ(m.keyframes().size(), 1u);
        ASSERT_EQ(m.frameHistograms().size(), 1u);
        EXPECT_EQ(sumOf(m.frameHistograms().begin()->second.bins), 0.0f);
        EXPECT_TRUE(m.lastInliers().empty());
        EXPECT_EQ(m.samplePoints().size(), 25u);
        EXPECT_EQ(m.planeEstimates().size(), 200u);
        EXPECT_FLOAT_EQ(m.globalHistogram()->lowest, -2.0f);
        EXPECT_FLOAT_EQ(m.globalHistogram()->highest, 2.0f);
    }
    {
        // A still camera keeps its first keyframe until it is older than the window; then the
        // next frame replaces it.
        BruteForceHeightMatcher m(config);
        const Pose3f pose = planetest::framePose(0);
        for (int k = 0; k <= 50; ++k) {
            m.processFrame(restamped(0, 1.0 + 0.1 * k), pose, CameraImage());
            ASSERT_EQ(m.keyframes().size(), 1u) << k;
            EXPECT_EQ(m.keyframes().begin()->first, 1000) << k;
        }
        m.processFrame(restamped(0, 6.2), pose, CameraImage());
        ASSERT_EQ(m.keyframes().size(), 1u);
        EXPECT_EQ(m.keyframes().begin()->first, 6200);
    }
    {
        // Four sample points: no pattern, no votes.
        PlaneHeightMatcher::Config four = config;
        four.samplePointCount = 4;
        BruteForceHeightMatcher m(four);
        for (int k = 0; k < 12; ++k)
            m.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
        EXPECT_TRUE(m.samplePoints().empty());
        EXPECT_EQ(sumOf(m.globalHistogram()->bins), 0.0f);
    }
}

TEST(PlaneHeightBruteForce, EveryCostVotesForTheFloor)
{
    // The mean-free difference (cost 1) compares patches as the others do: the votes of frames
    // 1 to 10 against the first keyframe gather at the floor.
    for (int32_t cost : {0, 1, 2}) {
        SCOPED_TRACE(cost);
        PlaneHeightMatcher::Config config;
        config.costFunction = cost;
        BruteForceHeightMatcher m(config);
        for (int k = 0; k <= 10; ++k)
            m.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
        const HeightHistogram& global = *m.globalHistogram();
        const auto strongest = std::max_element(global.bins.begin(), global.bins.end()) - global.bins.begin();
        EXPECT_NEAR(global.binHeight(int32_t(strongest)), planetest::kFloorHeight, 0.03f);
        EXPECT_GT(global.bins[size_t(strongest)], 10.0f);
        for (float v : global.bins)
            EXPECT_FALSE(std::isnan(v));
    }
}

TEST(PlaneHeightBruteForce, VotesOfARepeatedKeyLeaveWithTheirFrame)
{
    PlaneHeightMatcher::Config config;
    BruteForceHeightMatcher m(config);
    for (int k = 0; k <= 3; ++k)
        m.processFrame(planetest::plainRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
    // Frame 4 twice under one key: one stored histogram holding both frames' votes.
    const CameraImage again = restamped(4, planetest::frameTime(4));
    m.processFrame(again, planetest::framePose(4), CameraImage());
    const size_t stored = m.frameHistograms().size();
    m.processFrame(again, planetest::framePose(4), CameraImage());
    EXPECT_EQ(m.frameHistograms().size(), stored);
    // The global bins are always the sum of the stored histograms.
    const auto expectGlobalIsTheSum = [&m] {
        return planetest::expectBinsAreTheSum(m.globalHistogram()->bins, m.frameHistograms());
    };
    EXPECT_GT(expectGlobalIsTheSum(), 0.0f);

    // Ten seconds later the old frames leave, one a frame, with their votes.
    for (int k = 0; k < 8; ++k)
        m.processFrame(restamped(5, 20.0 + 0.1 * k), planetest::framePose(5), CameraImage());
    for (const auto& entry : m.frameHistograms())
        EXPECT_GE(entry.first, 20000);
    expectGlobalIsTheSum();
}
