// The line profile matcher on rendered edges: a single pixel's match across the line (sub-pixel
// offset, search-end and flat-parabola rules, ties, NaN scores, image bounds), the transfer of a
// whole segment between two views and its failure results, the vote through a label image
// (labels outside the counted range ignored), and the cache of undistorted images (keyed by the
// image object and its timestamp).

#include "line_scene_fixture.h"
#include "slam/matching/LineProfileMatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::slam::FeatureRef;
using bv::slam::KeypointPairMatch;
using bv::slam::LineProfileMatcher;
using bv::slam::LineProfileMatcherConfig;
using line_scene::Pixel;
using line_scene::Polygon;

constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
constexpr double kDepth = 2.0;
constexpr uint8_t kDark = 60;
constexpr uint8_t kBright = 200;

// The configuration the line tracking uses.
LineProfileMatcherConfig trackingConfig()
{
    LineProfileMatcherConfig config;
    config.sampleStep = 10;
    config.searchBegin = -10;
    config.searchEnd = 10;
    config.profileLength = 7;
    config.minMatchedFraction = 0.5f;
    config.minMatchedCount = 3;
    config.lineInlierThreshold = 2.0f;
    config.scoreKind = 0;
    return config;
}

// The camera-frame point at depth kDepth that projects to pixel (x, y).
BVVector3<double> pointAt(double x, double y)
{
    return {(x - line_scene::kWidth / 2.0) / line_scene::kFocal * kDepth,
            (y - line_scene::kHeight / 2.0) / line_scene::kFocal * kDepth, kDepth};
}

// Bright to the left of x = edge, dark to the right.
std::shared_ptr<CameraImage> verticalEdge(double edge, double timestamp = 1.0)
{
    return line_scene::renderPolygons(
        {Polygon{{{-5, -5}, {edge, -5}, {edge, 245}, {-5, 245}}, kBright}}, kDark, timestamp);
}

// A vertical segment at x from y0 to y1 in the first image, and its landmark line at kDepth.
struct VerticalLine {
    ImageLineSegment segment;
    BVVector3<double> a;
    BVVector3<double> b;
};

VerticalLine verticalLine(float x, float y0, float y1)
{
    return {ImageLineSegment({x, y0}, {x, y1}), pointAt(x, y0), pointAt(x, y1)};
}

struct PixelMatch {
    float point[2] = {kNoValue, kNoValue};
    float bestScore = -1.0f;
};

PixelMatch matchPixel(LineProfileMatcher& matcher, float x, float y, const CameraImage& first,
                      const CameraImage& second, const Pose3d& pose = Pose3d::identity())
{
    const VerticalLine line = verticalLine(x, y - 50.0f, y + 50.0f);
    const BVVector3<double> d{line.b.x - line.a.x, line.b.y - line.a.y, line.b.z - line.a.z};
    PixelMatch m;
    const float pixel[2] = {x, y};
    matcher.core().matchAcrossLine(m.point, pixel, line.a, d, line.segment, line.segment, first,
                                   second, pose, FeatureRef{}, nullptr, nullptr, &m.bestScore);
    return m;
}

TEST(LineProfileScores, TheThreeKindsAndTheirDegenerateProfile)
{
    const std::vector<float> p = {1, 2, 3, 4};
    const std::vector<float> q = {2, 2, 5, 0};
    EXPECT_FLOAT_EQ(bv::slam::profileScoreMeanSquaredDifference(p, q), (1 + 0 + 4 + 16) / 4.0f);
    EXPECT_FLOAT_EQ(bv::slam::profileScoreMeanAbsoluteDifference(p, q), (1 + 0 + 2 + 4) / 4.0f);
    const double dot = 2 + 4 + 15 + 0;
    EXPECT_FLOAT_EQ(bv::slam::profileScoreOneMinusCorrelation(p, q),
                    float(1.0 - dot / std::sqrt(30.0 * 33.0)));
    // Scaled profiles correlate fully (no mean is removed, but the scale is).
    EXPECT_NEAR(bv::slam::profileScoreOneMinusCorrelation(p, {2, 4, 6, 8}), 0.0f, 1e-6f);
    EXPECT_TRUE(std::isnan(bv::slam::profileScoreOneMinusCorrelation({0, 0, 0, 0}, q)));
}

TEST(LineProfileMatcherConfigCheck, UnusableSettingsAreRefusedAndAnUnknownScoreRaisesOnUse)
{
    for (const auto& change : std::vector<std::function<void(LineProfileMatcherConfig&)>>{
             [](LineProfileMatcherConfig& c) { c.sampleStep = 0; },
             [](LineProfileMatcherConfig& c) { c.profileLength = 0; },
             [](LineProfileMatcherConfig& c) { c.searchEnd = c.searchBegin - 1; }}) {
        LineProfileMatcherConfig config = trackingConfig();
        change(config);
        EXPECT_THROW(LineProfileMatcher{config}, std::invalid_argument);
    }
    LineProfileMatcherConfig config = trackingConfig();
    config.scoreKind = 7;
    LineProfileMatcher matcher(config);
    const auto image = verticalEdge(150.0);
    EXPECT_THROW(matchPixel(matcher, 150.0f, 120.0f, *image, *image), std::bad_function_call);
}

TEST(LineProfileMatch, AShiftedEdgeIsFoundToATenthOfAPixel)
{
    for (int kind : {0, 1, 2}) {
        for (double shift : {3.3, -2.6, 0.4}) {
            SCOPED_TRACE(::testing::Message() << "kind " << kind << " shift " << shift);
            LineProfileMatcherConfig config = trackingConfig();
            config.scoreKind = kind;
            LineProfileMatcher matcher(config);
            const PixelMatch m = matchPixel(matcher, 150.0f, 120.0f, *verticalEdge(150.0),
                                            *verticalEdge(150.0 + shift));
            // The absolute-difference score is V-shaped at its minimum, so its parabola is
            // pulled towards the nearest whole offset.
            const double tolerance = kind == 1 ? 0.2 : 0.1;
            EXPECT_NEAR(m.point[0], 150.0 + shift, tolerance);
            EXPECT_NEAR(m.point[1], 120.0, 1e-4);
            EXPECT_GE(m.bestScore, 0.0f);
        }
    }
}

TEST(LineProfileMatch, NoMatchForAnEdgeAtTheSearchEndsOrOutsideTheImage)
{
    LineProfileMatcherConfig config = trackingConfig();
    config.searchBegin = -3;
    config.searchEnd = 3;
    LineProfileMatcher matcher(config);
    const auto first = verticalEdge(150.0);
    for (double shift : {5.5, -5.5, 3.0, -3.0}) {
        SCOPED_TRACE(shift);
        const PixelMatch m = matchPixel(matcher, 150.0f, 120.0f, *first, *verticalEdge(150.0 + shift));
        EXPECT_TRUE(std::isnan(m.point[0]) && std::isnan(m.point[1]));
        EXPECT_GE(m.bestScore, 0.0f); // the search ran: its lowest score is reported
    }
    // A blank second image scores every offset alike: the earliest, at searchBegin, stays best.
    const PixelMatch blank = matchPixel(matcher, 150.0f, 120.0f, *first, *line_scene::uniformImage(kDark, 1.0));
    EXPECT_TRUE(std::isnan(blank.point[0]));

    // The first profile's bounds use ±h even for an even length (last sample at h − 1); a pixel
    // whose profile would leave the image is not searched (best score untouched). The search
    // range keeps the second image's samples inside.
    config = trackingConfig();
    config.profileLength = 4;
    config.searchEnd = -3;
    LineProfileMatcher even(config);
    const float lastInside = float(line_scene::kWidth - 1 - 2);
    const auto edge = verticalEdge(lastInside - 6.0);
    EXPECT_GE(matchPixel(even, lastInside, 120.0f, *edge, *edge).bestScore, 0.0f);
    const PixelMatch beyond = matchPixel(even, lastInside + 0.25f, 120.0f, *edge, *edge);
    EXPECT_TRUE(std::isnan(beyond.point[0]));
    EXPECT_EQ(beyond.bestScore, -1.0f);
}

// Scripted score lists decide the search on a uniform image: the result is the pixel moved by
// the refined offset along the normal (1, 0).
TEST(LineProfileMatch, TheScoreListDecidesTheRefinedOffset)
{
    constexpr float kFlat = 1e-11f;
    struct Case {
        const char* name;
        std::vector<float> scores; // offsets searchBegin = -2, -1, ...
        float expectedOffset;      // NaN: no match
        float expectedBest;
    };
    const std::vector<Case> cases = {
        {"minimum inside", {4, 2, 1, 2, 4}, 0.0f, 1.0f},
        {"asymmetric neighbours", {5, 3, 1, 2, 6}, 0.5f * 0.5f / 1.5f, 1.0f},
        {"minimum at searchBegin", {1, 2, 3, 4, 5}, kNoValue, 1.0f},
        {"minimum at searchEnd", {5, 4, 3, 2, 1}, kNoValue, 1.0f},
        {"ties keep the earliest", {4, 1, 3, 1, 5}, -1.0f + 0.1f, 1.0f},
        {"flat parabola", {kFlat, 0, 0, 0, 1}, kNoValue, 0.0f},
        {"NaN never becomes best", {5, kNoValue, 4, 1, 2, 6}, 1.25f, 1.0f},
        {"NaN at searchBegin fails", {kNoValue, 3, 1, 3, 4}, kNoValue, kNoValue},
    };
    const auto image = line_scene::uniformImage(100, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineProfileMatcherConfig config = trackingConfig();
        config.searchBegin = -2;
        config.searchEnd = int32_t(c.scores.size()) - 3;
        LineProfileMatcher matcher(config);
        size_t next = 0;
        matcher.core().score = [&](const std::vector<float>& p, const std::vector<float>& q) {
            EXPECT_EQ(p.size(), 7u);
            EXPECT_EQ(q.size(), 7u);
            return c.scores.at(next++);
        };
        const PixelMatch m = matchPixel(matcher, 160.0f, 120.0f, *image, *image);
        EXPECT_EQ(next, c.scores.size());
        if (std::isnan(c.expectedBest))
            EXPECT_TRUE(std::isnan(m.bestScore));
        else
            EXPECT_FLOAT_EQ(m.bestScore, c.expectedBest);
        if (std::isnan(c.expectedOffset)) {
            EXPECT_TRUE(std::isnan(m.point[0]) && std::isnan(m.point[1]));
        } else {
            EXPECT_NEAR(m.point[0], 160.0f + c.expectedOffset, 1e-5f);
            EXPECT_NEAR(m.point[1], 120.0f, 1e-5f);
        }
    }
}

class SegmentTransfer : public ::testing::Test
{
protected:
    int transfer(const ImageLineSegment& segment, const BVVector3<double>& a,
                 const BVVector3<double>& b, const std::shared_ptr<CameraImage>& first,
                 const std::shared_ptr<CameraImage>& second, const Pose3d& pose)
    {
        return matcher.transferSegment(out, segment, a, b, first, second, pose, FeatureRef{},
                                       nullptr, nullptr);
    }

    LineProfileMatcherConfig config = trackingConfig();
    LineProfileMatcher matcher{config};
    ImageLineSegment out;
};

TEST_F(SegmentTransfer, AQuadEdgeIsCarriedIntoASecondViewToAThirdOfAPixel)
{
    // A textured quad on a slanted plane, seen from two poses (second camera from first).
    const std::vector<BVVector3<double>> quad = {
        {-0.35, -0.3, 2.0}, {0.25, -0.35, 2.1}, {0.3, 0.3, 2.25}, {-0.3, 0.25, 1.9}};
    const std::vector<BVVector3<double>> inner = {
        {-0.1, -0.1, 2.05}, {0.05, -0.12, 2.1}, {0.08, 0.05, 2.1}, {-0.08, 0.08, 2.0}};
    const Pose3d pose = line_scene::rotationY(0.06, -0.04, 0.03, 0.05);
    const auto render = [&](const Pose3d& cameraFromWorld, double timestamp) {
        return line_scene::renderPolygons({line_scene::projectQuad(quad, cameraFromWorld, 190),
                                           line_scene::projectQuad(inner, cameraFromWorld, 120)},
                                          50, timestamp);
    };
    const auto first = render(Pose3d::identity(), 1.0);
    const auto second = render(pose, 2.0);

    // The quad's left edge, from corner 3 to corner 0, sampled away from its corners.
    const BVVector3<double>& a = quad[3];
    const BVVector3<double>& b = quad[0];
    const Pixel pa = line_scene::project(a);
    const Pixel pb = line_scene::project(b);
    const auto along = [&](double t) {
        return ImageLineSegment::Point{float(pa.x + t * (pb.x - pa.x)), float(pa.y + t * (pb.y - pa.y))};
    };
    const ImageLineSegment segment(along(0.12), along(0.88));
    ASSERT_EQ(transfer(segment, a, b, first, second, pose), LineProfileMatcher::kTransferred);

    const Pixel qa = line_scene::project(pose * a);
    const Pixel qb = line_scene::project(pose * b);
    EXPECT_LT(line_scene::distanceFromLine(out.start.x, out.start.y, qa, qb), 0.3);
    EXPECT_LT(line_scene::distanceFromLine(out.end.x, out.end.y, qa, qb), 0.3);
    const double expectedLength = std::hypot(qb.x - qa.x, qb.y - qa.y);
    EXPECT_GT(out.length, 0.6 * expectedLength);
    EXPECT_LT(out.length, expectedLength);
    EXPECT_FALSE(out.hasSideData());
}

TEST_F(SegmentTransfer, BlankOrInconsistentSecondImagesFail)
{
    const VerticalLine line = verticalLine(150.0f, 40.0f, 200.0f);
    const auto first = verticalEdge(150.0, 1.0);
    out = ImageLineSegment({1, 1}, {2, 2});
    EXPECT_EQ(transfer(line.segment, line.a, line.b, first, line_scene::uniformImage(kDark, 2.0),
                       Pose3d::identity()),
              LineProfileMatcher::kTooFewMatches);

    // A zigzag edge: bands of 10 rows whose edge steps between three columns 6 pixels apart, so
    // that each straight line explains only a third of the samples.
    Polygon zigzag{{{-5, 245}, {-5, -5}}, kBright};
    for (int band = 0; band * 10 + 35 < 245; ++band) {
        const double x = 150.0 + 6.0 * ((band % 3) - 1);
        zigzag.corners.push_back({x, 35.0 + 10 * band});
        zigzag.corners.push_back({x, 45.0 + 10 * band});
    }
    zigzag.corners.push_back({150.0, 245});
    const auto second = line_scene::renderPolygons({zigzag}, kDark, 3.0);
    EXPECT_EQ(transfer(line.segment, line.a, line.b, first, second, Pose3d::identity()),
              LineProfileMatcher::kLineFitFailed);
    EXPECT_EQ(out.start.x, 1.0f); // untouched by the failures
    EXPECT_EQ(out.end.y, 2.0f);
}

TEST_F(SegmentTransfer, ASegmentShorterThanAStepIsMatchedAtItsStartOnly)
{
    config.minMatchedCount = 1;
    LineProfileMatcher single(config);
    const VerticalLine line = verticalLine(150.0f, 100.0f, 105.0f);
    ASSERT_EQ(single.transferSegment(out, line.segment, line.a, line.b, verticalEdge(150.0, 1.0),
                                     verticalEdge(152.5, 2.0), Pose3d::identity(), FeatureRef{},
                                     nullptr, nullptr),
              LineProfileMatcher::kTransferred);
    EXPECT_NEAR(out.start.x, 152.5f, 0.1f);
    EXPECT_NEAR(out.start.y, 100.0f, 1e-4f);
    EXPECT_EQ(out.start.x, out.end.x);
    EXPECT_EQ(out.start.y, out.end.y);
}

TEST_F(SegmentTransfer, ASegmentTooLongToSampleIsRefused)
{
    const VerticalLine line = verticalLine(150.0f, 0.0f, 2.0e7f);
    EXPECT_THROW(transfer(line.segment, line.a, line.b, verticalEdge(150.0), verticalEdge(150.0),
                          Pose3d::identity()),
                 std::invalid_argument);
}

// Pixels of an RGBA image in the colour (alpha 255), and whether the rest is grey.
size_t colouredPixels(const CameraImage& rgba, bv::DrawColor colour, bool& restGrey)
{
    size_t count = 0;
    restGrey = true;
    for (int r = 0; r < rgba.height; ++r)
        for (int c = 0; c < rgba.width; ++c) {
            const uint8_t* p = rgba.pixels.data() + r * rgba.stride + 4 * c;
            if (p[0] == colour.c0 && p[1] == colour.c1 && p[2] == colour.c2 && p[3] == 255)
                ++count;
            else if (p[0] != p[1] || p[1] != p[2] || p[3] != 255)
                restGrey = false;
        }
    return count;
}

TEST_F(SegmentTransfer, DebugDrawingMarksTheGivenOrTheMatchersOwnImages)
{
    config.debugDraw = true;
    LineProfileMatcher drawing(config);
    FeatureRef ref;
    ref.frame.w1 = 3;
    ref.detection = 2;
    const bv::DrawColor colour = bv::slam::featureDebugColour(ref);
    ASSERT_FALSE(colour.c0 == colour.c1 && colour.c1 == colour.c2);
    const VerticalLine line = verticalLine(150.0f, 40.0f, 200.0f);
    CameraImage second;
    ASSERT_EQ(drawing.transferSegment(out, line.segment, line.a, line.b, verticalEdge(150.0, 1.0),
                                      verticalEdge(152.5, 2.0), Pose3d::identity(), ref, &second,
                                      nullptr),
              LineProfileMatcher::kTransferred);
    for (const CameraImage* image : {&second, &drawing.core().debugFirst}) {
        ASSERT_EQ(image->width, line_scene::kWidth);
        ASSERT_EQ(image->height, line_scene::kHeight);
        bool restGrey = false;
        EXPECT_GT(colouredPixels(*image, colour, restGrey), 20u);
        EXPECT_TRUE(restGrey);
    }
    EXPECT_EQ(drawing.core().debugSecond.pixels.size(), 0u); // a given image is drawn instead

    // Without debugDraw nothing is drawn, not even into a given image.
    CameraImage untouched;
    ASSERT_EQ(matcher.transferSegment(out, line.segment, line.a, line.b, verticalEdge(150.0, 1.0),
                                      verticalEdge(152.5, 2.0), Pose3d::identity(), ref, &untouched,
                                      nullptr),
              LineProfileMatcher::kTransferred);
    EXPECT_EQ(untouched.pixels.size(), 0u);
}

class SegmentVote : public ::testing::Test
{
protected:
    static constexpr int kLeftLabel = 1;

    SegmentVote()
    {
        // A bright band between x = 150 and x = 200: two edges of opposite polarity.
        image = line_scene::renderPolygons(
            {Polygon{{{150, -5}, {200, -5}, {200, 245}, {150, 245}}, kBright}}, kDark, 1.0);
        matcher.segmentLabels = std::make_shared<PixelImage>();
    }

    // Labels: the columns around the left edge get `left`, those around the right edge 0.
    void label(int16_t left)
    {
        PixelImage& labels = *matcher.segmentLabels;
        labels.allocate(line_scene::kWidth, line_scene::kHeight, 2);
        for (int r = 0; r < labels.height; ++r)
            for (int c = 0; c < labels.width; ++c) {
                int16_t value = -1;
                if (c >= 147 && c < 153)
                    value = left;
                else if (c >= 197 && c < 203)
                    value = 0;
                std::memcpy(labels.pixels.data() + r * labels.stride + 2 * c, &value, 2);
            }
    }

    int vote(float maxAverageCost, const Pose3d& pose = Pose3d::identity())
    {
        const VerticalLine line = verticalLine(150.0f, 40.0f, 200.0f);
        return matcher.voteForSegment(2, out, FeatureRef{}, line.segment, line.a, line.b, *image,
                                      *image, pose, maxAverageCost, nullptr, nullptr);
    }

    LineProfileMatcher matcher{trackingConfig()};
    std::shared_ptr<CameraImage> image;
    KeypointPairMatch out;
};

TEST_F(SegmentVote, TheLandmarksEdgeWinsTheVote)
{
    label(kLeftLabel);
    ASSERT_EQ(vote(0.15f), LineProfileMatcher::kVoted);
    EXPECT_EQ(out.query, 0u);
    EXPECT_EQ(out.index, uint64_t(kLeftLabel));
    EXPECT_LT(out.cost, 15u);
}

TEST_F(SegmentVote, WithoutAUsableLabelNothingIsVoted)
{
    struct Case {
        const char* name;
        int16_t left;
        float maxAverageCost;
    };
    for (const Case& c : {Case{"unlabelled", -1, 0.15f}, Case{"unlabelled, limit above 1", -1, 2.0f},
                          Case{"label beyond the count", 5, 0.15f},
                          Case{"label beyond the count, limit above 1", 5, 2.0f}}) {
        SCOPED_TRACE(c.name);
        label(c.left);
        out = KeypointPairMatch{};
        EXPECT_EQ(vote(c.maxAverageCost), LineProfileMatcher::kNoSegmentGoodEnough);
        EXPECT_EQ(out.index, KeypointPairMatch::kNone);
    }
}

TEST_F(SegmentVote, ALandmarkBehindTheSecondCameraOrAMissingLabelImage)
{
    label(kLeftLabel);
    EXPECT_EQ(vote(0.15f, line_scene::translation(0.0, 0.0, -kDepth - 1.0)),
              LineProfileMatcher::kBehindSecondCamera);
    matcher.segmentLabels.reset();
    EXPECT_THROW(vote(0.15f), std::logic_error);
}

class UndistortedImages : public ::testing::Test
{
protected:
    static std::shared_ptr<CameraImage> distorted(uint8_t value, double timestamp)
    {
        auto image = line_scene::uniformImage(value, timestamp);
        image->metadata.intrinsics.k1 = 0.05f;
        return image;
    }
    static uint8_t centre(const CameraImage& image)
    {
        return image.pixels.data()[(image.height / 2) * image.stride + image.width / 2];
    }

    LineProfileMatcher matcher{trackingConfig()};
};

TEST_F(UndistortedImages, AnImageIsRemappedOncePerTimestampAndIdentity)
{
    auto image = distorted(80, 5.0);
    const CameraImage* copy = &matcher.undistortedImage(0, image);
    ASSERT_NE(copy, image.get());
    EXPECT_NEAR(centre(*copy), 80, 1);
    EXPECT_EQ(copy->metadata.intrinsics.k1, 0.0f);

    // The same image at the same timestamp is taken from the cache: a change of its pixels is
    // not seen.
    std::memset(image->pixels.data(), 90, image->pixels.size());
    EXPECT_EQ(&matcher.undistortedImage(0, image), copy);
    EXPECT_NEAR(centre(*copy), 80, 1);

    // Another image with the same timestamp is prepared again, also after the first is gone.
    image.reset();
    const auto other = distorted(140, 5.0);
    EXPECT_NEAR(centre(matcher.undistortedImage(0, other)), 140, 1);
    // A new timestamp of the same image prepares it again.
    std::memset(other->pixels.data(), 30, other->pixels.size());
    other->metadata.timestamp = 6.0;
    EXPECT_NEAR(centre(matcher.undistortedImage(0, other)), 30, 1);
    // The second slot has its own entry.
    EXPECT_NEAR(centre(matcher.undistortedImage(1, distorted(200, 5.0))), 200, 1);
    EXPECT_NEAR(centre(matcher.undistortedImage(0, other)), 30, 1);
}

TEST_F(UndistortedImages, PinholeImagesAreUsedAsTheyAreAndNaNTimestampsNeverCache)
{
    const auto pinhole = line_scene::uniformImage(70, 1.0);
    EXPECT_EQ(&matcher.undistortedImage(0, pinhole), pinhole.get());

    const auto untimed = distorted(100, std::numeric_limits<double>::quiet_NaN());
    EXPECT_NEAR(centre(matcher.undistortedImage(1, untimed)), 100, 1);
    std::memset(untimed->pixels.data(), 40, untimed->pixels.size());
    EXPECT_NEAR(centre(matcher.undistortedImage(1, untimed)), 40, 1);

    // A NaN coefficient counts as distortion; intrinsics that do not fit the pixels are refused.
    const auto nanDistortion = line_scene::uniformImage(60, 2.0);
    nanDistortion->metadata.intrinsics.p1 = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(&matcher.undistortedImage(0, nanDistortion), nanDistortion.get());
    const auto mismatched = distorted(60, 3.0);
    mismatched->metadata.intrinsics.width = 2 * line_scene::kWidth;
    EXPECT_THROW(matcher.undistortedImage(0, mismatched), std::invalid_argument);
    EXPECT_THROW(matcher.undistortedImage(0, nullptr), std::invalid_argument);
}

} // namespace
