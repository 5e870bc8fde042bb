// The decision rules of the epipolar matchers on hand-placed keypoints. View B's centre sits
// 0.5 m right of and 1 m behind A's, both looking along +z without rotation, so A's centre
// projects into B at (64, 240) and every A pixel of row 240 has B's row 240 as epipolar line.

#include "two_view_scene.h"

#include "slam/matching/EpipolarMatching.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using bv::slam::Descriptor;
using bv::slam::Frame;
using two_view_test::buildGrid;
using two_view_test::keypointAt;
using two_view_test::makeView;
using two_view_test::poseOf;
using bv::slam::KeypointMatchParams;
using bv::slam::KeypointPairMatch;

constexpr float kFocal512 = 512.0f;
constexpr float kRow = 240.0f;

// A keypoint on a view: position, descriptor as the count of its leading set bits, and whether
// it has a second-camera partner.
struct Placed {
    float x;
    float y;
    int32_t bits;
    bool partner = false;
};

Descriptor leadingBits(int32_t n)
{
    Descriptor d{};
    for (int32_t i = 0; i < n; ++i)
        d[size_t(i / 8)] |= uint8_t(1u << (i % 8));
    return d;
}

std::shared_ptr<Frame> viewWith(const Pose3d& pose, const std::vector<Placed>& placed)
{
    auto f = makeView(pose);
    f->primaryIntrinsics.fx = f->primaryIntrinsics.fy = kFocal512;
    bool stereo = false;
    for (const Placed& p : placed) {
        f->detectedKeypoints.keypoints.push_back(keypointAt(p.x, p.y, 0, 0.0f));
        f->detectedKeypoints.descriptors.push_back(leadingBits(p.bits));
        bv::KeyPoint partner = keypointAt(p.x - 10.0f, p.y, 0, 0.0f);
        if (!p.partner)
            partner.size = 0.0f;
        f->detectedKeypoints.secondaryKeypoints.push_back(partner);
        stereo = stereo || p.partner;
    }
    f->cameraKind = stereo ? 2 : 1;
    buildGrid(*f);
    return f;
}

struct RuleCase {
    std::string name;
    std::vector<Placed> queries;
    std::vector<Placed> candidates;
    float bandFactor = 2.0f;
    float ratio = 0.8f;
    bool allowReuse = true;
    bool checkRotation = false;
    std::vector<KeypointPairMatch> expected = {};
};

std::vector<RuleCase> ruleCases()
{
    const Placed query{400.0f, kRow, 0};
    return {
        // The epipole is at (64, 240): 4 pixels is within 10·√1, 16 pixels is not.
        {"near the epipole is excluded", {query}, {{68.0f, kRow, 5}}},
        {"outside the epipole zone", {query}, {{80.0f, kRow, 5}}, 2.0f, 0.8f, true, false,
         {{0, 0, 5}}},
        {"a candidate's partner lifts the epipole zone", {query}, {{68.0f, kRow, 5, true}}, 2.0f,
         0.8f, true, false, {{0, 0, 5}}},
        {"a query's partner lifts the epipole zone", {{400.0f, kRow, 0, true}},
         {{68.0f, kRow, 5}}, 2.0f, 0.8f, true, false, {{0, 0, 5}}},
        {"on the band threshold is rejected", {query}, {{200.0f, kRow + 2.0f, 5}}},
        {"inside the band", {query}, {{200.0f, kRow + 1.5f, 5}}, 2.0f, 0.8f, true, false,
         {{0, 0, 5}}},
        {"a single candidate skips the ratio test", {query}, {{200.0f, kRow, 40}}, 2.0f, 0.8f,
         true, false, {{0, 0, 40}}},
        {"beyond the distance limit", {query}, {{200.0f, kRow, 51}}},
        {"equal distances fail ratio 1", {query}, {{200.0f, kRow, 20}, {300.0f, kRow, 20}}, 2.0f,
         1.0f},
        {"equal distances pass a ratio above 1 (the earlier kept)", {query},
         {{200.0f, kRow, 20}, {300.0f, kRow, 20}}, 2.0f, 1.01f, true, false, {{0, 0, 20}}},
        // Both queries see candidates 10 and 11 bits away: the first is refused by the ratio
        // test; without reuse its best stays taken and the second query gets the other alone.
        {"reuse allowed: both refused", {query, {350.0f, kRow, 0}},
         {{200.0f, kRow, 10}, {250.0f, kRow, 11}}},
        {"no reuse: a refused query's best stays taken", {query, {350.0f, kRow, 0}},
         {{200.0f, kRow, 10}, {250.0f, kRow, 11}}, 2.0f, 0.8f, false, false, {{1, 1, 11}}},
        // With nothing ever ranked best the histogram stays empty and so does the output.
        {"rotation check with an empty histogram", {query}, {{68.0f, kRow, 5}}, 2.0f, 0.8f, true,
         true},
    };
}

Pose3d viewB()
{
    return poseOf(0.0, 0.5, 0.0, -1.0);
}

TEST(EpipolarMatchingRules, DecisionTable)
{
    for (const RuleCase& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        const auto a = viewWith(Pose3d::identity(), c.queries);
        const auto b = viewWith(viewB(), c.candidates);
        KeypointMatchParams params;
        params.bandFactor = c.bandFactor;
        params.ratio = c.ratio;
        params.allowReuse = c.allowReuse;
        params.checkRotation = c.checkRotation;
        params.distanceLimit = 50;
        std::vector<KeypointPairMatch> exhaustive{{7, 7, 7}}, grid{{7, 7, 7}};
        const bool foundExhaustive =
            bv::slam::matchEpipolarExhaustive(params, *a, *b, {}, {}, exhaustive);
        const bool foundGrid = bv::slam::matchEpipolarGrid(params, *a, *b, {}, {}, grid);
        EXPECT_EQ(foundExhaustive, !c.expected.empty());
        EXPECT_EQ(foundGrid, !c.expected.empty());
        for (const auto* result : {&exhaustive, &grid}) {
            ASSERT_EQ(result->size(), c.expected.size());
            for (size_t n = 0; n < c.expected.size(); ++n) {
                EXPECT_EQ((*result)[n].query, c.expected[n].query);
                EXPECT_EQ((*result)[n].index, c.expected[n].index);
                EXPECT_EQ((*result)[n].cost, c.expected[n].cost);
            }
        }
    }
}

TEST(EpipolarMatchingRules, EmptyOrExcludedInputGivesFalse)
{
    const auto a = viewWith(Pose3d::identity(), {{400.0f, kRow, 0}});
    const auto b = viewWith(viewB(), {{200.0f, kRow, 5}});
    const auto empty = viewWith(viewB(), {});
    empty->detectedKeypoints.buildDescriptorIndex(12, 20, 2, false);
    b->detectedKeypoints.buildDescriptorIndex(12, 20, 2, false);
    KeypointMatchParams params;
    std::vector<KeypointPairMatch> out{{1, 1, 1}};
    EXPECT_FALSE(bv::slam::matchEpipolarExhaustive(params, *a, *empty, {}, {}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(bv::slam::matchEpipolarIndexed(params, *empty, *b, {}, {}, out));
    EXPECT_FALSE(bv::slam::matchEpipolarGrid(params, *a, *b, {true}, {}, out));
    EXPECT_FALSE(bv::slam::matchEpipolarIndexed(params, *a, *b, {true}, {}, out));
    EXPECT_FALSE(bv::slam::matchEpipolarExhaustive(params, *a, *b, {}, {true}, out));
    EXPECT_TRUE(bv::slam::matchEpipolarExhaustive(params, *a, *b, {}, {}, out));
}

TEST(EpipolarMatchingRules, BadInputRaisesClearErrors)
{
    const auto a = viewWith(Pose3d::identity(), {{400.0f, kRow, 0}, {300.0f, kRow, 0}});
    const auto b = viewWith(viewB(), {{200.0f, kRow, 5}, {250.0f, kRow, 30}});
    KeypointMatchParams params;
    std::vector<KeypointPairMatch> out;
    // An index past a non-empty exclusion set.
    EXPECT_THROW(bv::slam::matchEpipolarExhaustive(params, *a, *b, {false}, {}, out),
                 std::out_of_range);
    EXPECT_THROW(bv::slam::matchEpipolarExhaustive(params, *a, *b, {}, {false}, out),
                 std::out_of_range);
    // The indexed strategy without an index on the candidate side.
    EXPECT_THROW(bv::slam::matchEpipolarIndexed(params, *a, *b, {}, {}, out),
                 std::invalid_argument);
    b->detectedKeypoints.buildDescriptorIndex(12, 20, 2, false);
    params.neighbourCount = 0;
    EXPECT_THROW(bv::slam::matchEpipolarIndexed(params, *a, *b, {}, {}, out),
                 std::invalid_argument);
}

} // namespace
