/*
 * Pins the matcher's small helpers to known values: the colour ramp, the height histogram and its
 * bar picture, and the geometry between pixels and horizontal planes. The first two tests walk
 * tables of ordinary and degenerate input. The geometry test checks one helper against another,
 * mapping a pixel through a plane's homography and then intersecting both cameras' rays with that
 * plane. The tests share no state; the intrinsics are built afresh, so one test can set distortion
 * on its own copy.
 */
#include "reloc/planes/PlaneHeightGeometry.h"

#include <Eigen/Geometry>

#include "PlaneHeightFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace bv::planes;

KV::Intrinsics testIntrinsics()
{
    return KV::Intrinsics(640, 480, 525.0f, 525.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
}

using planetest::downwardPose;

} // namespace

TEST(PlaneHeightUtilities, RampColours)
{
    struct Case {
        float value, low, high;
        RampColor colour;
    };
    // The position in the ramp is clamped, and NaN takes the colour of the low end. A falling ramp
    // works the same way: 40 in 32..0 lies at (40 - 32) / (0 - 32) = -0.25, hence white, and -1
    // lies just past 1, hence the dark end.
    const Case cases[] = {
        {0, 0, 32, {255, 255, 255}},   {16, 0, 32, {2, 255, 0}}, {32, 0, 32, {0, 0, 5}},
        {40, 0, 32, {0, 0, 5}},        {NAN, 0, 32, {255, 255, 255}},
        {-3, 0, 32, {255, 255, 255}},  {8, 0, 32, {255, 126, 0}},  // red to yellow
        {40, 32, 0, {255, 255, 255}},  {-1, 32, 0, {0, 0, 5}},     // a falling ramp
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " in " << c.low << ".." << c.high);
        EXPECT_EQ(rampColor(c.value, c.low, c.high), c.colour);
    }
}

TEST(PlaneHeightUtilities, HistogramBinsAndBars)
{
    struct Case {
        float lowest, highest, width;
        size_t bins;
    };
    // A partly filled last bin counts: 0.05 / 0.02 = 2.5 gives 3. As 0.02f is slightly below 0.02,
    // a plain round-up of 2 / 0.02f in double would give 101, not 100. A zero width, a reversed
    // range or a NaN edge gives no bins.
    const Case cases[] = {{-1, 1, 0.02f, 100}, {0, 0.05f, 0.02f, 3}, {-0.8f, 3.2f, 0.02f, 200},
                          {0, 1, 0, 0},        {1, 0, 0.02f, 0},     {0, NAN, 0.02f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lowest << ".." << c.highest << " by " << c.width);
        EXPECT_EQ(HeightHistogram(0, c.lowest, c.highest, c.width).bins.size(), c.bins);
    }
    HeightHistogram histogram(0, 0, 0.1f, 0.02f);
    // The range is half open, so its top edge is already outside. Just below zero matters because
    // -0.05 cut to an integer would land in bin 0.
    EXPECT_EQ(histogram.binOf(0.0f), 0);
    EXPECT_EQ(histogram.binOf(0.099f), 4);
    EXPECT_EQ(histogram.binOf(0.1f), -1);
    EXPECT_EQ(histogram.binOf(-0.001f), -1);
    EXPECT_EQ(histogram.binOf(NAN), -1);

    histogram.bins = {800, 400, 0, 1000, NAN};
    CameraImage image;
    drawHistogramBars(image, histogram, 800);
    ASSERT_EQ(image.width, 400);
    ASSERT_EQ(image.height, 5);
    const auto barLength = [&](int row) {
        int n = 0;
        for (int x = 0; x < image.width; ++x)
            n += image.pixels.data()[row * image.stride + 4 * x] == 160 ? 1 : 0;
        return n;
    };
    // Full scale is 800 over 400 pixels, so 400 draws 200; 1000 is cut to the row's width and NaN
    // fills the row.
    const int expected[] = {400, 200, 0, 400, 400};
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(barLength(row), expected[row]) << "row " << row;
    EXPECT_EQ(image.pixels.data()[image.stride + 4 * 300 + 3], 255); // opaque black beyond a bar
    EXPECT_EQ(image.pixels.data()[image.stride + 4 * 300], 0);
}

TEST(PlaneHeightUtilities, HomographyAndUnprojection)
{
    KV::Intrinsics in = testIntrinsics();
    const Pose3f pose = downwardPose(0.3f, 0.2f, -0.1f);
    const PlaneHomography same = homographyAtHeight(pose, in, pose, in, 1.4f);
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(same[size_t(k)], k % 4 == 0 ? 1.0f : 0.0f, k < 6 ? 1e-5f : 1e-3f) << k;

    // A pixel mapped through the plane meets it where the other camera's ray does, also for a
    // camera turned about all three axes.
    Pose3f moved = downwardPose(0.45f, 0.1f, 0.05f);
    const Eigen::Matrix3f turn =
        (Eigen::AngleAxisf(0.3f, Eigen::Vector3f(0.2f, 0.9f, -0.4f).normalized())).toRotationMatrix();
    Eigen::Matrix3f r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = moved.r(k, c);
    r = turn * r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            moved.r(k, c) = r(k, c);
    CameraImage image;
    image.metadata.intrinsics = in;
    const FrameData first(image, moved), second(image, pose);
    const FramePair pair{first, second};
    const PixelPoint p = {200.5f, 300.5f};
    // The homography leads from the pair's second frame to its first, so p is unprojected with
    // second and q with first, all at the same height.
    const PixelPoint q = mapPixel(pair.homographyAtHeight(1.2f), p);
    const WorldPoint a = unprojectPixelAtHeight(second, p, 1.2f);
    const WorldPoint b = unprojectPixelAtHeight(first, q, 1.2f);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(a[size_t(k)], b[size_t(k)], 1e-4f) << k;
    EXPECT_NEAR(a[1], 1.2f, 1e-5f);

    // A ray parallel to the planes: a level camera's centre row.
    const WorldPoint parallel =
        unprojectPixelAtHeight(Pose3f::identity(), in, PixelPoint{320.0f, 240.0f}, 1.0f);
    // The centre ray has no y component, so reaching y = 1 would divide by zero.
    EXPECT_FALSE(std::isfinite(parallel[0]) && std::isfinite(parallel[1]) && std::isfinite(parallel[2]));

    // Distortion is taken out before the ray is formed.
    in.k1 = 0.5f;
    const WorldPoint centre = unprojectPixelAtHeight(pose, in, PixelPoint{320.0f, 240.0f}, 1.2f);
    EXPECT_NEAR(centre[0], 0.3f, 1e-5f);
    EXPECT_NEAR(centre[2], -0.1f, 1e-5f);
    const WorldPoint off = unprojectPixelAtHeight(pose, in, PixelPoint{520.0f, 240.0f}, 1.2f);
    // One metre below the camera: 200 px off centre is 0.381 m without distortion, less with it.
    EXPECT_LT(std::fabs(off[0] - 0.3f), 200.0f / 525.0f - 0.015f);
    // With the usual radial term, x(1 + 0.5x²) = 0.381 gives x near 0.358, between both bounds;
    // this one catches too strong a correction.
    EXPECT_GT(std::fabs(off[0] - 0.3f), 0.25f);
}
