// Endpoint depths of line segments from a rectified pair of a textured plane at 2 m (5 cm
// baseline): steep segments get both depths, segments near the image rows and segments too short
// for five samples are given up.

#include "slam/records/Frame.h"
#include "slam/records/StereoLineDepths.h"

#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::LineSegment2D;
using bv::slam::FrameImageData;

constexpr int kSegmentWidth = 320;
constexpr int kSegmentHeight = 240;
constexpr float kSegmentFocal = 400.0f;
constexpr double kSegmentBaseline = 0.05;
constexpr double kPlaneDepth = 2.0;

FrameImageData planePair()
{
    const KV::Intrinsics k = stereo_test::pinhole(kSegmentWidth, kSegmentHeight, kSegmentFocal);
    FrameImageData record = stereo_test::rectifiedRecord(k, kSegmentBaseline);
    const stereo_test::SmoothTexture texture(kSegmentWidth + 40, kSegmentHeight, 3.0, 5);
    const double shift = kSegmentFocal * kSegmentBaseline / kPlaneDepth;
    record.primaryImage = stereo_test::greyImage(
        kSegmentWidth, kSegmentHeight, [&](int x, int y) { return uint8_t(texture(x + 0.5, y + 0.5)); });
    record.secondaryImage = stereo_test::greyImage(kSegmentWidth, kSegmentHeight, [&](int x, int y) {
        return uint8_t(texture(x + 0.5 + shift, y + 0.5));
    });
    record.primaryImage->metadata.intrinsics = k;
    record.secondaryImage->metadata.intrinsics = k;
    record.primaryMetadata.intrinsics = k;
    record.secondaryMetadata.intrinsics = k;
    return record;
}

// A segment from (150, 60) at the angle (degrees from the rows) over the length; its direction is
// set from the angle itself so that the test angle is exact.
LineSegment2D segment(double degrees, float length)
{
    const double a = degrees * M_PI / 180.0;
    const LineSegment2D::Point start{150.0f, 60.0f};
    LineSegment2D s(start, {start.x + length * float(std::cos(a)),
                            start.y + length * float(std::sin(a))});
    s.direction = {float(std::cos(a)), float(std::sin(a))};
    s.length = length;
    return s;
}

TEST(StereoLineDepths, SamplesAlongTheSegment)
{
    EXPECT_EQ(bv::slam::lineSamplePoints(segment(90, 39)).size(), 4u); // 0, 10, 20, 30
    const auto five = bv::slam::lineSamplePoints(segment(90, 40));
    ASSERT_EQ(five.size(), 5u);
    EXPECT_NEAR(five[4].y, 100.0f, 1e-4f);
    EXPECT_TRUE(bv::slam::lineSamplePoints(segment(90, std::nanf(""))).empty());
}

TEST(StereoLineDepths, SteepSegmentsOfThePlaneGetItsDepth)
{
    FrameImageData record = planePair();
    struct Case {
        double degrees;
        float length;
        bool processed;
    };
    const Case cases[] = {
        {90.0, 120.0f, true}, {60.0, 100.0f, true}, {30.0, 100.0f, true},
        {29.9, 100.0f, false}, {0.0, 100.0f, false}, {-75.0, 50.0f, true},
        {90.0, 39.0f, false}, // four samples: fewer than five
        {90.0, 40.0f, true},
    };
    for (const Case& c : cases) {
        record.lineSegments.clear();
        record.lineSegments.push_back(segment(c.degrees, c.length));
        bv::slam::computeStereoLineDepths(record);
        ASSERT_EQ(record.lineSegmentDepths.size(), 1u);
        const bv::slam::DepthPair& d = record.lineSegmentDepths[0];
        if (c.processed) {
            EXPECT_NEAR(d.start, kPlaneDepth, 0.01 * kPlaneDepth) << c.degrees << ", " << c.length;
            EXPECT_NEAR(d.end, kPlaneDepth, 0.01 * kPlaneDepth) << c.degrees << ", " << c.length;
        } else {
            EXPECT_TRUE(std::isnan(d.start) && std::isnan(d.end)) << c.degrees << ", " << c.length;
        }
    }

    record.lineSegments.clear();
    bv::slam::computeStereoLineDepths(record);
    EXPECT_TRUE(record.lineSegmentDepths.empty());
}

TEST(StereoLineDepths, HalfOfTheSamplesMustMatch)
{
    // A vertical segment of ten samples (rows 60 to 150); the second image is flat from a row on,
    // so the samples that read only flat rows find no match.
    struct Case {
        int flatFrom;
        bool processed;
    };
    for (const Case& c : {Case{109, true}, Case{99, false}}) { // 5 of 10 match, 4 of 10
        FrameImageData record = planePair();
        CameraImage& second = *record.secondaryImage;
        for (int y = c.flatFrom; y < second.height; ++y)
            for (int x = 0; x < second.width; ++x)
                second.pixels.data()[int64_t(y) * second.stride + x] = 128;
        record.lineSegments = {segment(90.0, 90.0f)};
        ASSERT_EQ(bv::slam::lineSamplePoints(record.lineSegments[0]).size(), 10u);
        bv::slam::computeStereoLineDepths(record);
        const bv::slam::DepthPair& d = record.lineSegmentDepths.at(0);
        if (c.processed) {
            EXPECT_NEAR(d.start, kPlaneDepth, 0.01 * kPlaneDepth) << c.flatFrom;
            EXPECT_NEAR(d.end, kPlaneDepth, 0.01 * kPlaneDepth) << c.flatFrom;
        } else {
            EXPECT_TRUE(std::isnan(d.start) && std::isnan(d.end)) << c.flatFrom;
        }
    }
}

} // namespace
