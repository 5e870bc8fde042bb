// Mean-shift mode seeking of leaf votes: the climbs, the kernel's cut-off and the order and
// merging of the result set.

#include "reloc/forest/ModeSeeker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using bv::reloc::gaussianVoteKernel;
using bv::reloc::gaussianVoteKernelForSigma;
using bv::reloc::Mode;
using bv::reloc::ModeSeeker3f;
using bv::reloc::ScenePoint;

float distance(const ScenePoint& a, const ScenePoint& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

// Weight 1 for votes within half a millimetre of the centre: each climb stays on its vote, with
// the support of the votes that coincide with it.
float pointKernel(int32_t, const ScenePoint& vote, const ScenePoint& centre)
{
    return distance(vote, centre) < 0.0005f ? 1.0f : 0.0f;
}

std::vector<Mode> modesOf(const std::vector<ScenePoint>& votes, uint32_t starts, uint32_t rounds,
                          const ModeSeeker3f::Kernel& kernel)
{
    ModeSeeker3f::ModeSet set;
    ModeSeeker3f::findModes(votes, starts, rounds, 0.0001f, kernel, set);
    return std::vector<Mode>(set.begin(), set.end());
}

struct SeekingCase {
    std::string name;
    std::vector<ScenePoint> votes;
    uint32_t starts;
    uint32_t rounds;
    std::vector<uint32_t> supports; // of the records in set order
};

TEST(ForestModeSeeking, ClimbsMergeNearDuplicatesOfEqualSupportOnly)
{
    const ScenePoint a{1.0f, 2.0f, 3.0f};
    const ScenePoint mmAway{1.001f, 2.0f, 3.0f};
    const ScenePoint farther{1.0012f, 2.0f, 3.0f};
    const std::vector<SeekingCase> cases = {
        {"one vote gives one mode of support 1", {a}, 10, 100, {1}},
        {"no rounds keep the drawn votes with support 0", {a, {4, 5, 6}, {7, 8, 9}}, 10, 0, {0, 0, 0}},
        {"climbs 1.0 mm apart with equal support merge", {a, mmAway}, 10, 5, {1}},
        {"climbs 1.2 mm apart stay apart", {a, farther}, 10, 5, {1, 1}},
        {"different supports stay apart", {a, mmAway, mmAway}, 10, 5, {1, 2}},
    };
    for (const SeekingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Mode> modes = modesOf(c.votes, c.starts, c.rounds, pointKernel);
        ASSERT_EQ(modes.size(), c.supports.size());
        for (size_t i = 0; i < modes.size(); ++i)
            EXPECT_EQ(modes[i].support, c.supports[i]);
    }
}

TEST(ForestModeSeeking, NoRoundsHoldAtMostOneRecordPerStart)
{
    std::vector<ScenePoint> votes;
    for (int i = 0; i < 50; ++i)
        votes.push_back({float(i), 0.0f, 0.0f});
    const std::vector<Mode> modes = modesOf(votes, 7, 0, pointKernel);
    EXPECT_GE(modes.size(), 1u);
    EXPECT_LE(modes.size(), 7u);
    for (const Mode& m : modes) {
        EXPECT_EQ(m.support, 0u);
        EXPECT_EQ(m.position[1], 0.0f);
    }
    EXPECT_TRUE(modesOf({}, 7, 10, pointKernel).empty());
}

TEST(ForestModeSeeking, GaussianKernelCountsAVoteExactlyAtTheCutOff)
{
    const auto kernel = gaussianVoteKernel(1.0f, -0.5f);
    const ScenePoint centre{0, 0, 0};
    EXPECT_FLOAT_EQ(kernel(0, {1.0f, 0.0f, 0.0f}, centre), std::exp(-0.5f));
    EXPECT_EQ(kernel(0, {1.0001f, 0.0f, 0.0f}, centre), 0.0f);
    EXPECT_EQ(kernel(0, centre, centre), 1.0f);

    // A climb from the origin vote over a vote at exactly the cut-off counts both.
    const std::vector<Mode> modes = modesOf({centre, {1.0f, 0.0f, 0.0f}}, 1, 1, kernel);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].support, 2u);

    // Training's kernel for sigma 0.1 m: cut-off 0.3 m, coefficient -50.
    const auto training = gaussianVoteKernelForSigma(0.1f);
    EXPECT_FLOAT_EQ(training(0, {0.2f, 0, 0}, centre), std::exp(-50.0f * 0.04f));
    EXPECT_EQ(training(0, {0.31f, 0, 0}, centre), 0.0f);
}

TEST(ForestModeSeeking, EqualVotesGiveIdenticalSetsOrderedBySupportThenPosition)
{
    // Two clusters of 30 and 20 votes and scattered outliers.
    std::vector<ScenePoint> votes;
    for (int i = 0; i < 30; ++i)
        votes.push_back({1.0f + 0.002f * (i % 5), 0.5f, 2.0f + 0.001f * (i % 3)});
    for (int i = 0; i < 20; ++i)
        votes.push_back({-1.0f, 0.2f + 0.003f * (i % 4), 1.0f});
    for (int i = 0; i < 5; ++i)
        votes.push_back({3.0f * i, -2.0f, 0.5f * i});
    const auto kernel = gaussianVoteKernelForSigma(0.1f);
    const std::vector<Mode> first = modesOf(votes, 10, 100, kernel);
    const std::vector<Mode> second = modesOf(votes, 10, 100, kernel);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].support, second[i].support);
        EXPECT_EQ(first[i].position, second[i].position);
    }
    // The strongest mode, last in the set, is the larger cluster's mean.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().support, 30u);
    EXPECT_NEAR(first.back().position[0], 1.004f, 1e-4f);

    const ModeSeeker3f::ModeOrder before;
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_TRUE(before(first[i - 1], first[i]));
}

TEST(ForestModeSeeking, OrderRunsBySupportThenXThenYThenZ)
{
    const ModeSeeker3f::ModeOrder before;
    const auto mode = [](uint32_t support, float x, float y, float z) {
        Mode m;
        m.support = support;
        m.position = {x, y, z};
        return m;
    };
    EXPECT_TRUE(before(mode(1, 9, 9, 9), mode(2, 0, 0, 0)));
    EXPECT_FALSE(before(mode(2, 0, 0, 0), mode(1, 9, 9, 9)));
    EXPECT_TRUE(before(mode(1, 0, 5, 5), mode(1, 1, 0, 0)));
    EXPECT_TRUE(before(mode(1, 0, 0, 5), mode(1, 0, 1, 0)));
    EXPECT_TRUE(before(mode(1, 0, 0, 0), mode(1, 0, 0, 1)));
    // Closer than about 1.09 mm with equal support: equivalent either way.
    EXPECT_FALSE(before(mode(1, 0, 0, 0), mode(1, 0.001f, 0, 0)));
    EXPECT_FALSE(before(mode(1, 0.001f, 0, 0), mode(1, 0, 0, 0)));
    EXPECT_TRUE(before(mode(1, 0, 0, 0), mode(1, 0.0011f, 0, 0)));
}

} // namespace
