// The search for a first-image point in the second image of a rectified pair, and the depth of a
// point from its match: a textured plane at 2 m seen with a 5 cm baseline.

#include "slam/records/Frame.h"
#include "slam/records/StereoPointSearch.h"

#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using bv::PixelPoint;
using bv::slam::FrameImageData;

constexpr int kSearchWidth = 320;
constexpr int kSearchHeight = 240;
constexpr float kSearchFocal = 400.0f;
constexpr double kSearchBaseline = 0.05;
constexpr double kSearchPlaneDepth = 2.0;
const double kSearchDisparity = kSearchFocal * kSearchBaseline / kSearchPlaneDepth; // 10 pixels

FrameImageData texturedPair(double baseline, bool flat)
{
    const KV::Intrinsics k = stereo_test::pinhole(kSearchWidth, kSearchHeight, kSearchFocal);
    FrameImageData record = stereo_test::rectifiedRecord(k, baseline);
    const stereo_test::SmoothTexture texture(kSearchWidth + 40, kSearchHeight, 3.0, 7);
    const double shift = kSearchFocal * baseline / kSearchPlaneDepth;
    record.primaryImage = stereo_test::greyImage(kSearchWidth, kSearchHeight, [&](int x, int y) {
        return uint8_t(flat ? 128 : texture(x + 0.5, y + 0.5));
    });
    record.secondaryImage = stereo_test::greyImage(kSearchWidth, kSearchHeight, [&](int x, int y) {
        return uint8_t(flat ? 128 : texture(x + 0.5 + shift, y + 0.5));
    });
    record.primaryImage->metadata.intrinsics = k;
    record.secondaryImage->metadata.intrinsics = k;
    record.primaryMetadata.intrinsics = k;
    record.secondaryMetadata.intrinsics = k;
    return record;
}

// The search and the depth on a record's own images, intrinsics and pose, as the line depths
// run them.
PixelPoint searchIn(const FrameImageData& record, PixelPoint p)
{
    return bv::slam::searchStereoPoint(*record.primaryImage, *record.secondaryImage,
                                       record.secondaryFromPrimary, p);
}

float depthIn(const FrameImageData& record, const bv::slam::SecondToFirstTransform& transform,
              PixelPoint p, PixelPoint q)
{
    return bv::slam::lineEndpointDepth(record.primaryMetadata.intrinsics,
                                       record.secondaryMetadata.intrinsics, transform, p, q);
}

TEST(StereoPointSearch, FindsTheShiftedPatchOnTheSameRow)
{
    const FrameImageData record = texturedPair(kSearchBaseline, false);
    for (const PixelPoint p : {PixelPoint{160.5f, 120.5f}, PixelPoint{200.25f, 60.75f},
                               PixelPoint{100.0f, 200.0f}}) {
        const PixelPoint q = searchIn(record, p);
        EXPECT_NEAR(q.x, p.x - kSearchDisparity, 0.25) << p.x << ", " << p.y;
        EXPECT_FLOAT_EQ(q.y, p.y);
    }
}

TEST(StereoPointSearch, GivesUpWithoutAUsableSearch)
{
    const FrameImageData textured = texturedPair(kSearchBaseline, false);
    const FrameImageData flat = texturedPair(kSearchBaseline, true);
    const FrameImageData noBaseline = texturedPair(0.0, false);
    struct Case {
        const char* name;
        const FrameImageData* record;
        PixelPoint p;
    };
    const Case cases[] = {
        {"flat second image: every cost equal, the first position stays best", &flat, {160, 120}},
        {"near and far projections coincide: a single position", &noBaseline, {160, 120}},
        {"first patch leaves the image", &textured, {2.0f, 120}},
        // The search from 0.4 m starts 50 px to the left: beyond the left edge.
        {"search start leaves the image", &textured, {40.0f, 120}},
        {"bottom row", &textured, {160, float(kSearchHeight) - 0.5f}},
        {"right edge: the far end leaves the image", &textured, {float(kSearchWidth) - 2.0f, 120}},
        {"NaN position", &textured, {std::nanf(""), 120}},
    };
    for (const Case& c : cases) {
        const PixelPoint q = searchIn(*c.record, c.p);
        EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y)) << c.name;
    }
}

TEST(StereoPointSearch, LastSearchedSampleStaysInsideTheImage)
{
    // A second image 20 px narrower than the first. The search runs from 50 px (0.4 m) to 2.5 px
    // (8 m) left of the position over ceil(47.5) + 1 positions, so its last window reaches half a
    // pixel beyond the far end's + 3: at u = 298.5 the far end's check (299 ≤ 300 − 1) passes but
    // the last sample (299.5) lies outside the sampling area.
    FrameImageData record = texturedPair(kSearchBaseline, false);
    const int narrow = kSearchWidth - 20;
    const stereo_test::SmoothTexture texture(kSearchWidth + 40, kSearchHeight, 3.0, 7);
    record.secondaryImage = stereo_test::greyImage(narrow, kSearchHeight, [&](int x, int y) {
        return uint8_t(texture(x + 0.5 + kSearchDisparity, y + 0.5));
    });
    record.secondaryImage->metadata.intrinsics = record.primaryImage->metadata.intrinsics;

    const PixelPoint inside = searchIn(record, {290.0f, 120.0f});
    EXPECT_NEAR(inside.x, 290.0 - kSearchDisparity, 0.25);
    const PixelPoint edge = searchIn(record, {298.5f, float(kSearchHeight) - 1.0f});
    EXPECT_TRUE(std::isnan(edge.x) && std::isnan(edge.y));
    const PixelPoint row = searchIn(record, {298.5f, 120.0f});
    EXPECT_TRUE(std::isnan(row.x) && std::isnan(row.y));
}

TEST(StereoEndpointDepth, DepthOfAMatchedPairAndItsFailures)
{
    const FrameImageData record = texturedPair(kSearchBaseline, false);
    const auto transform = bv::slam::secondToFirstTransform(record.secondaryFromPrimary);
    struct Case {
        PixelPoint p;
        PixelPoint q;
        double depth; // NaN: no depth
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {{160, 120}, {float(160 - kSearchDisparity), 120}, kSearchPlaneDepth},
        {{40.5f, 200.25f}, {float(40.5 - 2 * kSearchDisparity), 200.25f}, kSearchPlaneDepth / 2},
        {{160, 120}, {160, 120}, nan},             // parallel rays: the point at infinity
        {{160, 120}, {150, 121}, nan},             // rays that pass each other (2.5 mm apart)
    };
    for (const Case& c : cases) {
        const float depth = depthIn(record, transform, c.p, c.q);
        if (std::isnan(c.depth))
            EXPECT_TRUE(std::isnan(depth)) << c.q.x << ", " << c.q.y;
        else
            EXPECT_NEAR(depth, c.depth, 1e-4 * c.depth);
    }

    // A distorted first camera: the position is undistorted before its ray is formed.
    FrameImageData distorted = record;
    distorted.primaryMetadata.intrinsics.k1 = 0.1f;
    const float x = 250.0f;
    const float y = 200.0f;
    float ux = x;
    float uy = y;
    KV::Intrinsics::undistortPixel(ux, uy, distorted.primaryMetadata.intrinsics);
    const float depth = depthIn(distorted, transform, {x, y}, {float(ux - kSearchDisparity), uy});
    EXPECT_NEAR(depth, kSearchPlaneDepth, 1e-3);
}

} // namespace
