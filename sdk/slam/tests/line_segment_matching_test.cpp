// Segment matching between two views of known relative pose: which target segment a source
// segment takes (direction, distance from the projected line, overlap, side appearance, either
// side distance), the used-segment masks, and segments that run the other way.

#include "slam/backend/LineSegmentMatching.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace line_segment_matching_test {

using bv::ImageLineSegment;
using bv::SegmentSideProfile;
using bv::slam::LineMatch;
using bv::slam::LineMatchSettings;

const KV::Intrinsics kCamera(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f, 0.f, 0.f, 0.f);

SegmentSideProfile sides(float first, float second, float weight = 1.0f)
{
    SegmentSideProfile p{};
    for (int i = 0; i < 3; ++i) {
        p.firstMean[i] = first;
        p.secondMean[i] = second;
        p.firstMatrix[i * 4] = weight;
        p.secondMatrix[i * 4] = weight;
    }
    return p;
}

ImageLineSegment segment(float x0, float y0, float x1, float y1, const SegmentSideProfile* profile)
{
    ImageLineSegment s({x0, y0}, {x1, y1});
    if (profile)
        s.sideData = std::make_unique<SegmentSideProfile>(*profile);
    return s;
}

// The views coincide (identity relative pose), so a source segment predicts itself.
TEST(LineSegmentMatching, TakesTheTargetThatFitsBest)
{
    const SegmentSideProfile own = sides(60, 120);
    const SegmentSideProfile swapped = sides(120, 60);
    const SegmentSideProfile close = sides(70, 125);   // 10 and 5 grey levels off
    const SegmentSideProfile oneSide = sides(60, 200); // second side 80 off
    const SegmentSideProfile farOff = sides(130, 200);
    const ImageLineSegment source = segment(200, 100, 200, 300, &own);

    struct Case {
        std::string name;
        std::vector<ImageLineSegment> targets;
        std::vector<bool> targetUsed;
        int32_t expected;
    };
    std::vector<Case> cases;
    auto add = [&](std::string name, std::vector<ImageLineSegment> targets, int32_t expected,
                   std::vector<bool> used = {}) {
        cases.push_back({std::move(name), std::move(targets), std::move(used), expected});
    };
    add("the same segment", {segment(200, 100, 200, 300, &own)}, 0);
    add("the cheaper of two",
        {segment(205, 120, 205, 280, &close), segment(210, 90, 210, 310, &own)}, 1);
    add("reversed, its sides exchanged", {segment(200, 300, 200, 100, &swapped)}, 0);
    add("reversed with unexchanged sides differs", {segment(200, 300, 200, 100, &own)}, -1);
    add("one side within the bound is enough", {segment(200, 100, 200, 300, &oneSide)}, 0);
    add("both sides out of bound", {segment(200, 100, 200, 300, &farOff)}, -1);
    add("turned by 45 degrees", {segment(150, 150, 250, 250, &own)}, -1);
    add("41 pixels beside the line", {segment(241, 100, 241, 300, &own)}, -1);
    add("39 pixels beside the line", {segment(239, 100, 239, 300, &own)}, 0);
    add("wholly beyond the end", {segment(200, 320, 200, 400, &own)}, -1);
    add("overlapping the end", {segment(200, 280, 200, 400, &own)}, 0);
    add("without side profile", {segment(200, 100, 200, 300, nullptr)}, -1);
    add("masked", {segment(200, 100, 200, 300, &own), segment(202, 100, 202, 300, &close)}, 1,
        {true, false});

    for (const Case& c : cases) {
        std::vector<LineMatch> out(5);
        bv::slam::matchSegmentsAcrossViews(out, {source}, c.targets, Pose3f::identity(), kCamera,
                                           kCamera, LineMatchSettings(), {}, c.targetUsed);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].source, 0) << c.name;
        EXPECT_EQ(out[0].match, c.expected) << c.name;
    }
}

TEST(LineSegmentMatching, WeightedSideDistancesUseTheCandidateMatrices)
{
    const SegmentSideProfile own = sides(60, 120);
    // 30 grey levels off on both sides: Euclidean sqrt(3)·30 ≈ 52 > 40, weighted by 0.25 per
    // channel sqrt(3·0.25·900) ≈ 26 < 50.
    const SegmentSideProfile target = sides(90, 150, 0.25f);
    const std::vector<ImageLineSegment> sources{segment(200, 100, 200, 300, &own)};
    const std::vector<ImageLineSegment> targets{segment(200, 100, 200, 300, &target)};
    LineMatchSettings settings;
    std::vector<LineMatch> out;
    bv::slam::matchSegmentsAcrossViews(out, sources, targets, Pose3f::identity(), kCamera, kCamera,
                                       settings, {}, {});
    EXPECT_EQ(out[0].match, -1);
    settings.useSideInformation = true;
    bv::slam::matchSegmentsAcrossViews(out, sources, targets, Pose3f::identity(), kCamera, kCamera,
                                       settings, {}, {});
    EXPECT_EQ(out[0].match, 0);
    EXPECT_NEAR(out[0].cost, 2.0 * std::sqrt(3.0 * 0.25 * 900.0), 1e-3);

    // A masked source takes nothing.
    bv::slam::matchSegmentsAcrossViews(out, sources, targets, Pose3f::identity(), kCamera, kCamera,
                                       settings, {true}, {});
    EXPECT_EQ(out[0].match, -1);
}

TEST(LineSegmentMatching, ProjectsThroughTheRelativePose)
{
    const SegmentSideProfile own = sides(60, 120);
    // The target camera sits 0.2 m to the right: a point at the back-projection depth of 2 m
    // moves 500 · 0.2 / 2 = 50 pixels to the left.
    Pose3f targetFromSource = Pose3f::identity();
    targetFromSource.m[9] = -0.2f;
    const std::vector<ImageLineSegment> sources{segment(300, 100, 300, 300, &own),
                                                segment(300, 100, 300, 300, &own)};
    const std::vector<ImageLineSegment> targets{segment(300, 100, 300, 300, &own),
                                                segment(250, 100, 250, 300, &own)};
    std::vector<LineMatch> out;
    bv::slam::matchSegmentsAcrossViews(out, sources, targets, targetFromSource, kCamera, kCamera,
                                       LineMatchSettings(), {}, {});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].match, 1);
    EXPECT_EQ(out[0].runnerUp, -1); // 50 pixels off the other line
    EXPECT_EQ(out[1].source, 1);
    EXPECT_EQ(out[1].match, 1);

    // Behind the target camera: no match.
    Pose3f behind = Pose3f::identity();
    behind.m[11] = -3.0f;
    bv::slam::matchSegmentsAcrossViews(out, sources, targets, behind, kCamera, kCamera,
                                       LineMatchSettings(), {}, {});
    EXPECT_EQ(out[0].match, -1);
}

} // namespace line_segment_matching_test
