// Window matching between two frames: the one-to-one claim rule, the distance and ratio limits,
// the octave limits and rotation filter of the initialisation matcher, and predictions outside
// the second frame's grid.

#include "two_view_scene.h"

#include "slam/matching/WindowMatching.h"
#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <random>
#include <stdexcept>
#include <string>

namespace {

using bv::slam::Descriptor;
using bv::slam::Frame;
using two_view_test::TwoViewOptions;
using two_view_test::TwoViewScene;
using two_view_test::buildGrid;
using two_view_test::flipBits;
using two_view_test::keypointAt;
using two_view_test::makeView;
using two_view_test::randomDescriptor;
using bv::slam::KeypointPairMatch;

// A keypoint at (x, y) of an octave, with the descriptor whose set bits are [first, first + n).
struct Placed {
    float x;
    float y;
    int32_t first;
    int32_t n;
    int32_t octave = 0;
};

Descriptor bitRange(int32_t first, int32_t n)
{
    Descriptor d{};
    for (int32_t i = first; i < first + n; ++i)
        d[size_t(i / 8)] |= uint8_t(1u << (i % 8));
    return d;
}

std::shared_ptr<Frame> frameWith(const std::vector<Placed>& placed)
{
    auto f = makeView(Pose3d::identity());
    for (const Placed& p : placed) {
        f->detectedKeypoints.keypoints.push_back(keypointAt(p.x, p.y, p.octave, 0.0f));
        f->detectedKeypoints.descriptors.push_back(bitRange(p.first, p.n));
    }
    buildGrid(*f);
    return f;
}

struct WindowCase {
    std::string name;
    std::vector<Placed> a;
    std::vector<Placed> b;
    std::vector<KeypointPairMatch> expected = {};
};

TEST(WindowMatching, ClaimRuleTable)
{
    const std::vector<WindowCase> cases = {
        // d(a0, b0) = 30, d(a1, b0) = 20: a1 takes b0 over and a0 ends unmatched.
        {"a better claim takes the keypoint over",
         {{100.0f, 100.0f, 0, 0}, {101.0f, 100.0f, 0, 10}},
         {{100.5f, 100.0f, 0, 30}},
         {{1, 0, 20}}},
        // 20 and 20: a1 passes b0 over and takes its other candidate.
        {"an equal claim looks elsewhere",
         {{100.0f, 100.0f, 0, 0}, {101.0f, 100.0f, 0, 0}},
         {{100.5f, 100.0f, 0, 20}, {103.0f, 100.0f, 100, 25}},
         {{0, 0, 20}, {1, 1, 25}}},
        {"best 45 second 50 is refused", {{100.0f, 100.0f, 0, 0}},
         {{100.5f, 100.0f, 0, 45}, {101.0f, 100.5f, 100, 50}}},
        {"best 44 second 50 is accepted", {{100.0f, 100.0f, 0, 0}},
         {{100.5f, 100.0f, 0, 44}, {101.0f, 100.5f, 100, 50}},
         {{0, 0, 44}}},
        {"beyond the distance limit", {{100.0f, 100.0f, 0, 0}}, {{100.5f, 100.0f, 0, 51}}},
        {"outside the window", {{100.0f, 100.0f, 0, 0}}, {{102.5f, 100.0f, 0, 3}}},
    };
    const bv::SparseConfig config;
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = frameWith(c.a);
        const auto b = frameWith(c.b);
        std::vector<KeypointPairMatch> matches{{9, 9, 9}};
        bv::slam::matchKeypointsByHomography(config, *a, *b, Eigen::Matrix3d::Identity(), matches);
        ASSERT_EQ(matches.size(), c.expected.size());
        for (size_t n = 0; n < matches.size(); ++n) {
            EXPECT_EQ(matches[n].query, c.expected[n].query);
            EXPECT_EQ(matches[n].index, c.expected[n].index);
            EXPECT_EQ(matches[n].cost, c.expected[n].cost);
        }
    }
}

TEST(WindowMatching, HomographyPredictsTheWindows)
{
    TwoViewOptions options;
    options.pointCount = 300;
    const TwoViewScene scene(options);
    // b's keypoints are a's carried by H (scale 0.9, shift (20, 10)), a's descriptors a few
    // bits changed.
    Eigen::Matrix3d h;
    h << 0.9, 0.0, 20.0, 0.0, 0.9, 10.0, 0.0, 0.0, 1.0;
    auto b = makeView(Pose3d::identity());
    std::mt19937 random(5);
    for (size_t i = 0; i < scene.a->detectedKeypoints.keypoints.size(); ++i) {
        bv::KeyPoint k = scene.a->detectedKeypoints.keypoints[i];
        k.x = float(0.9 * k.x + 20.0);
        k.y = float(0.9 * k.y + 10.0);
        b->detectedKeypoints.keypoints.push_back(k);
        b->detectedKeypoints.descriptors.push_back(
            flipBits(scene.a->detectedKeypoints.descriptors[i], 4, random));
    }
    buildGrid(*b);
    std::vector<KeypointPairMatch> matches;
    bv::slam::matchKeypointsByHomography(bv::SparseConfig{}, *scene.a, *b, h, matches);
    ASSERT_EQ(matches.size(), scene.a->detectedKeypoints.keypoints.size());
    for (size_t n = 0; n < matches.size(); ++n) {
        EXPECT_EQ(matches[n].query, n);
        EXPECT_EQ(matches[n].index, n);
        EXPECT_EQ(matches[n].cost, 4u);
    }
    // A prediction far outside b's grid finds nothing.
    Eigen::Matrix3d away = h;
    away(0, 2) = 10000.0;
    bv::slam::matchKeypointsByHomography(bv::SparseConfig{}, *scene.a, *b, away, matches);
    EXPECT_TRUE(matches.empty());
}

TEST(WindowMatching, InitializationUsesFullResolutionKeypointsOnly)
{
    // a0 at octave 1 is never matched, though b0 (in its window only) is its twin; a1's
    // octave-1 twin b1 is never a candidate, so a1 takes b2.
    const auto a = frameWith({{100.0f, 100.0f, 0, 0, 1}, {200.0f, 200.0f, 50, 0, 0}});
    const auto b = frameWith(
        {{30.0f, 30.0f, 0, 0, 0}, {205.0f, 200.0f, 50, 0, 1}, {215.0f, 195.0f, 50, 10, 0}});
    std::vector<bv::KeyPoint> previous = a->detectedKeypoints.keypoints;
    std::vector<KeypointPairMatch> matches;
    bv::slam::matchKeypointsForInitialization(bv::SparseConfig{}, *a, *b, previous, matches);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].query, 1u);
    EXPECT_EQ(matches[0].index, 2u);
    EXPECT_EQ(matches[0].cost, 10u);
    EXPECT_FLOAT_EQ(previous[1].x, 215.0f);
    EXPECT_FLOAT_EQ(previous[0].x, 100.0f);
    std::vector<bv::KeyPoint> wrongLength(1);
    EXPECT_THROW(bv::slam::matchKeypointsForInitialization(bv::SparseConfig{}, *a, *b,
                                                           wrongLength, matches),
                 std::invalid_argument);
}

TEST(WindowMatching, InitializationKeepsTheDominantRotation)
{
    // 200 pairs turn by 0 degrees (bin 0), 15 by 90 (bin 3): only the first survive, and their
    // previous positions move to the matched keypoints.
    constexpr int32_t kDominant = 200;
    constexpr int32_t kMinor = 15;
    std::mt19937 random(3);
    auto a = makeView(Pose3d::identity());
    auto b = makeView(Pose3d::identity());
    std::vector<bv::KeyPoint> previous;
    for (int32_t i = 0; i < kDominant + kMinor; ++i) {
        const float x = 20.0f + 40.0f * float(i % 15);
        const float y = 20.0f + 30.0f * float(i / 15);
        const Descriptor d = randomDescriptor(random);
        bv::KeyPoint ka = keypointAt(x, y, 0, 40.0f);
        a->detectedKeypoints.keypoints.push_back(ka);
        a->detectedKeypoints.descriptors.push_back(d);
        ka.x -= 3.0f; // last seen a little to the left
        previous.push_back(ka);
        b->detectedKeypoints.keypoints.push_back(
            keypointAt(x + 6.0f, y + 4.0f, 0, i < kDominant ? 40.0f : 310.0f));
        b->detectedKeypoints.descriptors.push_back(flipBits(d, 6, random));
    }
    buildGrid(*a);
    buildGrid(*b);
    std::vector<KeypointPairMatch> matches;
    bv::SparseConfig config;
    bv::slam::matchKeypointsForInitialization(config, *a, *b, previous, matches);
    ASSERT_EQ(matches.size(), size_t(kDominant));
    for (size_t n = 0; n < matches.size(); ++n) {
        EXPECT_EQ(matches[n].query, n);
        EXPECT_EQ(matches[n].index, n);
        EXPECT_EQ(matches[n].cost, 6u);
    }
    for (int32_t i = 0; i < kDominant + kMinor; ++i) {
        const float expectedX = i < kDominant ? b->detectedKeypoints.keypoints[size_t(i)].x
                                              : a->detectedKeypoints.keypoints[size_t(i)].x - 3.0f;
        EXPECT_FLOAT_EQ(previous[size_t(i)].x, expectedX);
    }
    // The second orientations decide when the configuration says so: here they all agree.
    for (bv::KeyPoint& k : b->detectedKeypoints.keypoints)
        k.relativeAngle = 40.0f;
    for (int32_t i = 0; i < kDominant + kMinor; ++i)
        previous[size_t(i)] = a->detectedKeypoints.keypoints[size_t(i)];
    config.orientationFromSecondAngle = true;
    bv::slam::matchKeypointsForInitialization(config, *a, *b, previous, matches);
    EXPECT_EQ(matches.size(), size_t(kDominant + kMinor));
}

} // namespace
