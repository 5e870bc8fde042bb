// Segment matching between two views of known relative pose: which target segment a source
// segment takes (direction, distance from the projected line, overlap, side appearance, either
// side distance), the used-segment masks, and segments that run the other way.

#include "slam/backend/LineSegmentMatching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace line_segment_matching_test {

using bv::ImageLineSegment;
using bv::SegmentSideProfile;
using bv::slam::LineMatch;
using bv::slam::LineMatchSettings;

// Feeds hand-built segments of two views to matchLineSegments and checks the entry each source
// segment gets: the index of the target it takes or -1, the cost and the runner-up. One helper
// makes a side profile of flat grey levels, the other a segment that carries a copy of it. With
// the identity pose a source predicts itself, so one bound at a time can be approached from either
// side. Two tests shift the second camera instead, and the last of them matches in both directions
// and compares the mutual pairs with the known truth.
const KV::Intrinsics kCamera(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f, 0.f, 0.f, 0.f);

// Gives the three channels of a side the same mean, so a difference of d grey levels is a
// Euclidean distance of sqrt(3)·d. For example, 10 levels make about 17.3.
SegmentSideProfile sides(float first, float second, float weight = 1.0f)
{
    SegmentSideProfile p{};
    for (int i = 0; i < 3; ++i) {
        p.firstMean[i] = first;
        p.secondMean[i] = second;
        // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix; the value-initialised profile
        // leaves the other entries at zero, so channels do not mix.
        p.firstMatrix[i * 4] = weight;
        p.secondMatrix[i * 4] = weight;
    }
    return p;
}

// Copies the profile into the segment, so one profile can serve many segments. A null profile
// leaves the segment without side data, which one of the cases below needs.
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
    // Against `own` the sides are 70 and 80 levels off, about 121 and 139 as distances, so neither
    // stays within the bound of 40.
    const SegmentSideProfile farOff = sides(130, 200);
    const ImageLineSegment source = segment(200, 100, 200, 300, &own);

    struct Case {
        std::string name;
        std::vector<ImageLineSegment> targets;
        std::vector<bool> targetUsed;
        // Index into `targets`, or -1 when the source must stay unmatched.
        int32_t expected;
    };
    std::vector<Case> cases;
    // The mask defaults to an empty list, which leaves all targets available.
    auto add = [&](std::string name, std::vector<ImageLineSegment> targets, int32_t expected,
                   std::vector<bool> used = {}) {
        cases.push_back({std::move(name), std::move(targets), std::move(used), expected});
    };
    add("the same segment", {segment(200, 100, 200, 300, &own)}, 0);
    // The first target lies nearer (5 pixels against 10) but its sides cost about 26, while the
    // second costs 0. Index 1 therefore shows that appearance, not the distance from the line,
    // ranks the candidates that pass the gates.
    add("the cheaper of two",
        {segment(205, 120, 205, 280, &close), segment(210, 90, 210, 310, &own)}, 1);
    // Turning a segment round exchanges its first and second side. The target's first mean of 120
    // has to be compared with the source's second, and with `own` unexchanged both sides would be
    // 60 levels off, about 104.
    add("reversed, its sides exchanged", {segment(200, 300, 200, 100, &swapped)}, 0);
    add("reversed with unexchanged sides differs", {segment(200, 300, 200, 100, &own)}, -1);
    add("one side within the bound is enough", {segment(200, 100, 200, 300, &oneSide)}, 0);
    add("both sides out of bound", {segment(200, 100, 200, 300, &farOff)}, -1);
    // This target passes through the source's midpoint (200, 200) and has the same profile, so
    // only the direction can rule it out.
    add("turned by 45 degrees", {segment(150, 150, 250, 250, &own)}, -1);
    // The source is vertical at x = 200, so the difference in x is the distance from its line.
    // Together with the 39, 40 and 40.01 cases this pins the bound at 40 pixels, inclusive.
    add("41 pixels beside the line", {segment(241, 100, 241, 300, &own)}, -1);
    add("39 pixels beside the line", {segment(239, 100, 239, 300, &own)}, 0);
    // The source spans rows 100 to 300. A target starting at 320 lies on the same line but shares
    // no part of it, while one starting at 280 shares 20 pixels and is accepted.
    add("wholly beyond the end", {segment(200, 320, 200, 400, &own)}, -1);
    add("overlapping the end", {segment(200, 280, 200, 400, &own)}, 0);
    add("without side profile", {segment(200, 100, 200, 300, nullptr)}, -1);
    add("40 pixels beside the line", {segment(240, 100, 240, 300, &own)}, 0);
    add("40.01 pixels beside the line", {segment(240.01f, 100, 240.01f, 300, &own)}, -1);
    const SegmentSideProfile dear = sides(60, 340);   // sum of the side distances 485
    const SegmentSideProfile tooDear = sides(60, 420); // 520, beyond the cost ceiling of 512
    add("a cost below the ceiling", {segment(200, 100, 200, 300, &dear)}, 0);
    // The first side fits exactly and would be enough for the side bound, so the rejection comes
    // from the summed cost alone: sqrt(3)·300 ≈ 519.6 is above 512.
    add("a cost beyond the ceiling", {segment(200, 100, 200, 300, &tooDear)}, -1);
    // The masked target would be the perfect fit. The expected 1 is a position in the full list,
    // so masking must not renumber the targets.
    add("masked", {segment(200, 100, 200, 300, &own), segment(202, 100, 202, 300, &close)}, 1,
        {true, false});

    for (const Case& c : cases) {
        // Starts with five entries to show that the call replaces the content of `out` rather than
        // appending to it.
        std::vector<LineMatch> out(5);
        bv::slam::matchLineSegments(out, {source}, c.targets, Pose3f::identity(), kCamera,
                                    kCamera, LineMatchSettings(), {}, c.targetUsed);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].source, 0) << c.name;
        EXPECT_EQ(out[0].match, c.expected) << c.name;
    }
}

// Judges the same pair twice with only useSideInformation changed. The source carries weight 1 and
// the target 0.25, so the match in the second run depends on the target's matrices: with the
// source's the distance would stay at 52, above 50.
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
    bv::slam::matchLineSegments(out, sources, targets, Pose3f::identity(), kCamera, kCamera,
                                settings, {}, {});
    EXPECT_EQ(out[0].match, -1);
    settings.useSideInformation = true;
    bv::slam::matchLineSegments(out, sources, targets, Pose3f::identity(), kCamera, kCamera,
                                settings, {}, {});
    EXPECT_EQ(out[0].match, 0);
    // The cost is the sum over both sides, here 2 · 25.98 ≈ 51.96. The bound of 50 applies to each
    // side, not to this sum.
    EXPECT_NEAR(out[0].cost, 2.0 * std::sqrt(3.0 * 0.25 * 900.0), 1e-3);

    // A masked source takes nothing.
    bv::slam::matchLineSegments(out, sources, targets, Pose3f::identity(), kCamera, kCamera,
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
    // Two identical sources both expect target 1, so a target taken by one source stays open to
    // the next.
    const std::vector<ImageLineSegment> sources{segment(300, 100, 300, 300, &own),
                                                segment(300, 100, 300, 300, &own)};
    // Target 0 lies where the source would be without the pose, target 1 where the pose moves it.
    // Their profiles are equal, so the geometry has to decide.
    const std::vector<ImageLineSegment> targets{segment(300, 100, 300, 300, &own),
                                                segment(250, 100, 250, 300, &own)};
    std::vector<LineMatch> out;
    bv::slam::matchLineSegments(out, sources, targets, targetFromSource, kCamera, kCamera,
                                LineMatchSettings(), {}, {});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].match, 1);
    EXPECT_EQ(out[0].runnerUp, -1); // 50 pixels off the other line
    EXPECT_EQ(out[1].source, 1);
    EXPECT_EQ(out[1].match, 1);

    // Behind the target camera: no match.
    Pose3f behind = Pose3f::identity();
    // Shifts the points 3 m back along the viewing axis: the assumed depth of 2 m becomes -1 m.
    behind.m[11] = -3.0f;
    bv::slam::matchLineSegments(out, sources, targets, behind, kCamera, kCamera,
                                LineMatchSettings(), {}, {});
    EXPECT_EQ(out[0].match, -1);
}

// A short vertical source segment and candidates through its centre turned by an angle: the
// direction gate passes |cos| = 0.8660254 (30°) and rejects 0.8659381 (30.01°).
TEST(LineSegmentMatching, DirectionGateAtThirtyDegrees)
{
    const SegmentSideProfile own = sides(60, 120);
    const std::vector<ImageLineSegment> sources{segment(200, 180, 200, 220, &own)};
    for (const double degrees : {30.0, 30.01}) {
        const double a = degrees * M_PI / 180.0;
        // The angle is measured from the vertical source, hence sine for x and cosine for y. At 30
        // degrees the ends are 25 pixels to the side, within the distance bound of 40, so the
        // direction alone decides.
        const float dx = float(50.0 * std::sin(a)), dy = float(50.0 * std::cos(a));
        const std::vector<ImageLineSegment> targets{
            segment(200 - dx, 200 - dy, 200 + dx, 200 + dy, &own)};
        std::vector<LineMatch> out;
        bv::slam::matchLineSegments(out, sources, targets, Pose3f::identity(), kCamera, kCamera,
                                    LineMatchSettings(), {}, {});
        EXPECT_EQ(out[0].match, degrees < 30.005 ? 0 : -1) << degrees;
    }
}

TEST(LineSegmentMatching, EmptyListsAndTheCostsOfBestAndRunnerUp)
{
    const SegmentSideProfile own = sides(60, 120);
    const SegmentSideProfile close = sides(70, 125);
    const std::vector<ImageLineSegment> sources{segment(200, 100, 200, 300, &own),
                                                segment(400, 100, 400, 300, &own)};
    std::vector<LineMatch> out(3);
    bv::slam::matchLineSegments(out, {}, sources, Pose3f::identity(), kCamera, kCamera,
                                LineMatchSettings(), {}, {});
    EXPECT_TRUE(out.empty());
    // Without targets there is still one entry per source, holding -1 for both indices and NaN for
    // both costs. NaN never compares equal, hence the isnan checks.
    bv::slam::matchLineSegments(out, sources, {}, Pose3f::identity(), kCamera, kCamera,
                                LineMatchSettings(), {}, {});
    ASSERT_EQ(out.size(), 2u);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[size_t(i)].source, i);
        EXPECT_EQ(out[size_t(i)].match, -1);
        EXPECT_EQ(out[size_t(i)].runnerUp, -1);
        EXPECT_TRUE(std::isnan(out[size_t(i)].cost));
        EXPECT_TRUE(std::isnan(out[size_t(i)].runnerUpCost));
    }

    // Two candidates: each cost in its own field; a single one leaves the runner-up unset.
    const std::vector<ImageLineSegment> targets{segment(203, 100, 203, 300, &close),
                                                segment(201, 100, 201, 300, &own)};
    // The better target is listed second, so best and runner-up must be ordered by cost and not by
    // position.
    bv::slam::matchLineSegments(out, {sources[0]}, targets, Pose3f::identity(), kCamera, kCamera,
                                LineMatchSettings(), {}, {});
    EXPECT_EQ(out[0].match, 1);
    EXPECT_NEAR(out[0].cost, 0.0f, 1e-4);
    EXPECT_EQ(out[0].runnerUp, 0);
    // The runner-up is `close`, with distances sqrt(3)·10 and sqrt(3)·5.
    EXPECT_NEAR(out[0].runnerUpCost, std::sqrt(3.0f) * 15.0f, 1e-3);
    bv::slam::matchLineSegments(out, {sources[0]}, {targets[0]}, Pose3f::identity(), kCamera,
                                kCamera, LineMatchSettings(), {}, {});
    EXPECT_EQ(out[0].match, 0);
    EXPECT_EQ(out[0].runnerUp, -1);
    EXPECT_TRUE(std::isnan(out[0].runnerUpCost));
}

// Segments of 3-D lines 1.5 to 4 m ahead seen from two cameras 0.2 m apart, each line with side
// grey levels of its own, the second view's list shuffled: the mutual best matches of the two
// directions find the true pairs.
TEST(LineSegmentMatching, MutualMatchesOfTwoViewsFindTheTruePairs)
{
    constexpr int kLines = 120;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Pose3f secondFromFirst = Pose3f::identity();
    secondFromFirst.m[9] = -0.2f;
    const Pose3f firstFromSecond = secondFromFirst.inversed();
    const auto project = [](float x, float y, float z, float shift, ImageLineSegment::Point& p) {
        p.x = 500.0f * (x + shift) / z + 320.0f;
        p.y = 500.0f * y / z + 240.0f;
    };
    std::vector<ImageLineSegment> first, second;
    std::vector<int32_t> order(kLines);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<int32_t> truth(kLines); // index in `second` of line i
    second.resize(kLines);
    for (int i = 0; i < kLines; ++i) {
        // The matcher assumes 2 m, which predicts a shift of 50 pixels. The true shift is 500 ·
        // 0.2 / z, about 67 pixels at 1.5 m and 25 at 4 m, so the error stays below 25 pixels or
        // so and within the bound of 40. A wider depth range or baseline could break this.
        const float z = 1.5f + 2.5f * unit(random);
        const float x = (unit(random) - 0.5f) * z;
        const float y = (unit(random) - 0.5f) * 0.6f * z;
        const float angle = float(M_PI) * unit(random);
        const float hx = 0.15f * std::cos(angle), hy = 0.15f * std::sin(angle);
        const SegmentSideProfile profile = sides(20.0f + 200.0f * unit(random),
                                                 20.0f + 200.0f * unit(random));
        ImageLineSegment::Point a, b;
        project(x - hx, y - hy, z, 0.0f, a);
        project(x + hx, y + hy, z, 0.0f, b);
        first.push_back(segment(a.x, a.y, b.x, b.y, &profile));
        project(x - hx, y - hy, z, -0.2f, a);
        project(x + hx, y + hy, z, -0.2f, b);
        truth[size_t(i)] = order[size_t(i)];
        // The slot comes from the shuffled order, so `second` is sized beforehand and filled out
        // of sequence.
        second[size_t(order[size_t(i)])] = segment(a.x, a.y, b.x, b.y, &profile);
    }
    std::vector<LineMatch> forward, backward;
    bv::slam::matchLineSegments(forward, first, second, secondFromFirst, kCamera, kCamera,
                                LineMatchSettings(), {}, {});
    bv::slam::matchLineSegments(backward, second, first, firstFromSecond, kCamera, kCamera,
                                LineMatchSettings(), {}, {});
    int found = 0;
    for (int i = 0; i < kLines; ++i) {
        const int32_t j = forward[size_t(i)].match;
        // The check for -1 must come first, because j then indexes `backward`.
        if (j >= 0 && backward[size_t(j)].match == i) {
            EXPECT_EQ(j, truth[size_t(i)]) << i; // a mutual pair is a true pair
            found += j == truth[size_t(i)] ? 1 : 0;
        }
    }
    // At least 114 of the 120 lines must be found; up to six may lose their partner to a similar
    // line, but a wrong mutual pair fails above.
    EXPECT_GE(found, int(0.95 * kLines));
}

} // namespace line_segment_matching_test
