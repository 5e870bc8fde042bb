// The public pinhole intrinsics value.

#include <KV/Intrinsics.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A 640 × 480 camera with its centre at half the size and equal focal lengths, which keeps the
// expected values below easy to work out.
KV::Intrinsics vga(float k1 = 0, float k2 = 0)
{
    return KV::Intrinsics(640, 480, 500, 500, 320, 240, k1, k2, 0, 0, 0);
}

TEST(Intrinsics, DefaultsAndStorageOrder)
{
    const KV::Intrinsics unset;
    EXPECT_FALSE(unset.isValid());
    // An unset value differs even from itself, as NaN does, so == cannot detect it; isValid can.
    EXPECT_FALSE(unset == unset);
    EXPECT_FALSE(unset.k1k2k3p1p2AreZero());
    EXPECT_EQ(unset.width, 0);

    // Each coefficient has its own power of ten, so an exchanged pair would show. The order is k1,
    // k2, k3, p1, p2, whereas OpenCV puts k3 last.
    const KV::Intrinsics in(640, 480, 500, 500, 320, 240, 0.1f, 0.01f, 0.001f, 0.0001f, 0.00001f);
    EXPECT_FLOAT_EQ(in.k3, 0.001f);
    EXPECT_FLOAT_EQ(in.p1, 0.0001f);
    EXPECT_FLOAT_EQ(in.p2, 0.00001f);
    EXPECT_TRUE(in.isValid());
    EXPECT_TRUE(in == in);
    EXPECT_TRUE(KV::Intrinsics::Identity(4, 3).k1k2k3p1p2AreZero());
    EXPECT_FALSE(KV::Intrinsics::Zero().isValid());
    KV::Intrinsics infinite = vga();
    infinite.fx = INFINITY;
    EXPECT_FALSE(infinite.isValid());

    // The inverse maps pixels to rays: (u - 320) / 500 equals u / 500 - 320 / 500, which gives a
    // focal length of 0.002 and a centre of -0.64.
    const KV::Intrinsics inv = vga().inverted();
    EXPECT_FLOAT_EQ(inv.fx, 1.0f / 500);
    EXPECT_FLOAT_EQ(inv.cx, -320.0f / 500);
}

TEST(Intrinsics, FillFromStrategies)
{
    struct Case {
        KV::Intrinsics::FillingStrategy strategy;
        int width, height;
        float fx, cx, cy;
    };
    // Scale halves everything. ScalePyramid gives a centre of (320 + 0.5) / 2 = 160.25.
    // ScaleCenterVertically takes its factor from the width: 480 rows become 240, and cutting to
    // 180 removes 30 at the top, moving the centre from 120 to 90.
    const Case cases[] = {
        {KV::Intrinsics::Scale, 320, 240, 250, 160, 120},
        {KV::Intrinsics::ScalePyramid, 320, 240, 250, 160.25f, 120.25f},
        {KV::Intrinsics::ScaleCenterVertically, 320, 180, 250, 160, 90},
    };
    for (const Case& c : cases) {
        KV::Intrinsics out;
        out.fillFrom(c.strategy, vga(0.1f), c.width, c.height);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_FLOAT_EQ(out.fx, c.fx);
        // Both focal lengths shrink by the same factor, also in the cropped case, where the height
        // ratio 180 / 480 would have given 187.5 instead of 250.
        EXPECT_FLOAT_EQ(out.fy, c.fx);
        EXPECT_FLOAT_EQ(out.cx, c.cx);
        EXPECT_FLOAT_EQ(out.cy, c.cy);
        EXPECT_FLOAT_EQ(out.k1, 0.1f);
    }
    KV::Intrinsics untouched = vga();
    // A strategy that fillFrom does not handle leaves the target as it was, size included.
    untouched.fillFrom(static_cast<KV::Intrinsics::FillingStrategy>(5), vga(0.3f), 1, 1);
    EXPECT_TRUE(untouched == vga());
}

TEST(Intrinsics, ClosestQvgaLikeSizes)
{
    struct Case {
        int width, height;
        int outWidth, outHeight;
    };
    // The divisor need be neither a power of two nor whole: 1920 × 1080 is divided by 6 and 1440 ×
    // 1080 by 4.5. For 640 × 400 there is no result, which is reported as 0 × 0.
    const Case cases[] = {
        {2592, 1944, 324, 243}, {1296, 968, 324, 242}, {648, 484, 324, 242},
        {3264, 2448, 408, 306}, {1440, 1080, 320, 240}, {1920, 1080, 320, 180},
        {4032, 3024, 504, 378}, {1024, 768, 512, 384},  {1280, 720, 320, 180},
        {640, 480, 320, 240},   {640, 360, 320, 180},   {320, 240, 320, 240},
        {640, 400, 0, 0},       {1296, 729, 324, 243},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const KV::Intrinsics in(c.width, c.height, 1000, 1000, c.width / 2.0f, c.height / 2.0f,
                                0.1f, 0, 0, 0, 0);
        const KV::Intrinsics out = in.closestRoundQVGALikeIntrinsics();
        EXPECT_EQ(out.width, c.outWidth);
        EXPECT_EQ(out.height, c.outHeight);
        if (c.outWidth == 0) {
            EXPECT_TRUE(std::isnan(out.fx));
        } else {
            // The focal length follows the width ratio: 2592 to 324 is an eighth, so 1000 becomes
            // 125. The distortion applies to normalised coordinates and stays the same.
            EXPECT_FLOAT_EQ(out.fx, 1000.0f * c.outWidth / c.width);
            EXPECT_FLOAT_EQ(out.k1, 0.1f);
        }
    }
}

TEST(Intrinsics, ZeroDistortionFieldOfView)
{
    KV::Intrinsics in = vga(0.2f);
    in.fy = 600;
    // Half the width over tan(45°) gives 320. That is 0.64 of the old 500, and fy takes the same
    // factor, 600 * 0.64 = 384, so the ratio of the two is kept.
    in.setZeroDistortionAndHorizontalFOV(90);
    EXPECT_NEAR(in.fx, 320.0f, 1e-3);
    EXPECT_NEAR(in.fy, 384.0f, 1e-3);
    EXPECT_TRUE(in.k1k2k3p1p2AreZero());
}

// The focal length found for each strategy is the edge of its test: the test pixels map inside
// the source at the result (or just outside, for the shrinking searches) and not one step further.
TEST(Intrinsics, ZeroDistortionSearches)
{
    const KV::Intrinsics source = vga(-0.25f, 0.05f); // barrel distortion
    // Turns a pixel of the undistorted camera into a ray, applies the source's radial distortion
    // and projects it into the source image. At focal length 500, pixel (0.5, 240) has x = -0.639
    // and g of about 0.906 and lands near u = 30.5, so there is room to widen the view.
    auto mapsInside = [&](const KV::Intrinsics& t, float u, float v) {
        const float x = (u - t.cx) / t.fx, y = (v - t.cy) / t.fy;
        const float r2 = x * x + y * y;
        const float g = 1 + source.k1 * r2 + source.k2 * r2 * r2;
        const float mu = source.fx * g * x + source.cx, mv = source.fy * g * y + source.cy;
        return mu >= 0 && mv >= 0 && mu < 640 && mv < 480;
    };
    KV::Intrinsics edges = source;
    edges.setZeroDistortion(KV::Intrinsics::EdgeMidpoints, source);
    EXPECT_TRUE(edges.k1k2k3p1p2AreZero());
    EXPECT_TRUE(mapsInside(edges, 0.5f, 240) && mapsInside(edges, 639.5f, 240) &&
                mapsInside(edges, 320, 0.5f) && mapsInside(edges, 320, 479.5f));
    // A smaller focal length widens the view. One further step of 1 % must push the top or the
    // left midpoint out of the source.
    KV::Intrinsics wider = edges;
    wider.fx *= 0.99f;
    wider.fy *= 0.99f;
    EXPECT_FALSE(mapsInside(wider, 320, 0.5f) && mapsInside(wider, 0.5f, 240));

    KV::Intrinsics left = source;
    left.setZeroDistortion(KV::Intrinsics::LeftMidpoint, source);
    EXPECT_FALSE(mapsInside(left, 0.5f, 240));
    // This search stops at the first focal length whose test pixel falls outside, so undoing one
    // step of 0.99 must bring the pixel back inside.
    KV::Intrinsics previous = left;
    previous.fx /= 0.99f;
    previous.fy /= 0.99f;
    EXPECT_TRUE(mapsInside(previous, 0.5f, 240));

    KV::Intrinsics corners = source;
    corners.setZeroDistortion(KV::Intrinsics::Corners, source);
    EXPECT_FALSE(mapsInside(corners, 0, 0));
    EXPECT_FALSE(mapsInside(corners, 639, 479));
    // Barrel distortion pulls the corners in more strongly than the left midpoint, so the search
    // has to shrink further before they leave the source.
    EXPECT_LT(corners.fx, left.fx);

    // Sources that cannot answer only clear the distortion, and the searches end.
    for (const KV::Intrinsics& bad : {KV::Intrinsics(), KV::Intrinsics::Zero()}) {
        KV::Intrinsics in = vga(0.3f);
        in.setZeroDistortion(KV::Intrinsics::EdgeMidpoints, bad);
        EXPECT_FLOAT_EQ(in.fx, 500);
        EXPECT_TRUE(in.k1k2k3p1p2AreZero());
    }
}

TEST(Intrinsics, DistortAndUndistortAreInverse)
{
    const KV::Intrinsics lens(640, 480, 500, 510, 322, 238, -0.2f, 0.05f, 0.001f, 0.0005f, -0.0003f);
    for (const float start : {10.0f, 200.0f, 320.0f, 600.0f}) {
        // The factor 0.7 keeps the points in the image, from (10, 7) near a corner to (600, 420)
        // near the opposite one. Both functions change x and y in place.
        float x = start, y = start * 0.7f;
        KV::Intrinsics::distortPixel(x, y, lens);
        KV::Intrinsics::undistortPixel(x, y, lens);
        EXPECT_NEAR(x, start, 0.05f);
        EXPECT_NEAR(y, start * 0.7f, 0.05f);
    }
    // Two unset values count as nearly equal here, although == calls them different.
    EXPECT_TRUE(KV::intrinsicsNearlyEqual(KV::Intrinsics(), KV::Intrinsics(), 1e-7f));
    EXPECT_FALSE(KV::intrinsicsNearlyEqual(vga(), vga(0.1f), 1e-7f));
}

} // namespace
