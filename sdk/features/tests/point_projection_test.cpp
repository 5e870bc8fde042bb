// Projection of camera points with and without the lens model, and the shared empty grey image.

#include "features/camera/PointProjection.h"
#include "frames/images/SharedGrayImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Every case shares this 640 × 480 camera, so cases differ in the lens alone. fx and fy are
// unequal, which makes an axis mix-up show in the results.
KV::Intrinsics camera(float k1, float k2, float k3, float p1, float p2)
{
    return KV::Intrinsics(640, 480, 525.0f, 520.0f, 319.5f, 239.5f, k1, k2, k3, p1, p2);
}

// The full model as KV::Intrinsics::distortPixel applies it to the pinhole pixel.
bv::ProjectedPixel fullModel(double x, double y, double z, const KV::Intrinsics& in)
{
    // The pinhole pixel is worked out in double but narrowed here, because distortPixel works in
    // place on floats; the expected values therefore carry float rounding.
    float u = float(in.fx * x / z + in.cx);
    float v = float(in.fy * y / z + in.cy);
    KV::Intrinsics::distortPixel(u, v, in);
    return {u, v};
}

TEST(PointProjection, ProjectsWithAndWithoutTheLens)
{
    struct Case {
        const char* name;
        double x, y, z;
        KV::Intrinsics intrinsics;
    };
    // The zero coefficients choose how much of the lens model takes part. For the point (0.4,
    // -0.3, 1.5) the pinhole pixel is (459.5, 135.5); with k1 = 0.15, r² is 0.1111 and the radial
    // factor 1.0167, so u moves to about 461.83.
    const Case cases[] = {
        {"optical axis, radial", 0.0, 0.0, 2.0, camera(0.2f, -0.1f, 0, 0, 0)},
        {"optical axis, full", 0.0, 0.0, 2.0, camera(0.2f, -0.1f, 0.05f, 0.01f, -0.02f)},
        {"no distortion", 0.4, -0.3, 1.5, camera(0, 0, 0, 0, 0)},
        {"k1 alone", 0.4, -0.3, 1.5, camera(0.15f, 0, 0, 0, 0)},
        {"k1 and k2", -0.7, 0.2, 1.1, camera(0.15f, -0.05f, 0, 0, 0)},
        {"full model", 0.5, 0.4, 1.2, camera(0.1f, -0.2f, 0.03f, 0.002f, -0.001f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KV::Intrinsics& in = c.intrinsics;
        const bv::ProjectedPixel pinhole =
            bv::projectPointWithIntrinsics(c.x, c.y, c.z, in, false);
        EXPECT_DOUBLE_EQ(pinhole.u, double(in.fx) * c.x / c.z + double(in.cx));
        EXPECT_DOUBLE_EQ(pinhole.v, double(in.fy) * c.y / c.z + double(in.cy));
        const bv::ProjectedPixel lens = bv::projectPointWithIntrinsics(c.x, c.y, c.z, in, true);
        const bv::ProjectedPixel expected = fullModel(c.x, c.y, c.z, in);
        // The radial branch and the full model agree up to float rounding.
        EXPECT_NEAR(lens.u, expected.u, 1e-3);
        EXPECT_NEAR(lens.v, expected.v, 1e-3);
        // On the axis the normalised coordinates are zero and every distortion term vanishes, so
        // the principal point must come back whatever the coefficients.
        if (c.x == 0 && c.y == 0) {
            EXPECT_DOUBLE_EQ(lens.u, double(in.cx));
            EXPECT_DOUBLE_EQ(lens.v, double(in.cy));
        }
        if (in.k1k2k3p1p2AreZero()) {
            EXPECT_NEAR(lens.u, pinhole.u, 1e-4);
            EXPECT_NEAR(lens.v, pinhole.v, 1e-4);
        } else if (c.x != 0) {
            EXPECT_GT(std::fabs(lens.u - pinhole.u), 1e-2); // the lens moved the pixel
        }
    }
}

TEST(PointProjection, ZeroDepthGivesANonFinitePixel)
{
    for (const bool distort : {false, true}) {
        const bv::ProjectedPixel p =
            bv::projectPointWithIntrinsics(0.3, 0.1, 0.0, camera(0.1f, 0, 0, 0, 0), distort);
        // One non-finite coordinate is enough to pass: callers have to test both u and v before
        // using a pixel.
        EXPECT_FALSE(std::isfinite(p.u) && std::isfinite(p.v)) << distort;
    }
}

TEST(SharedGrayImage, IsEmptyWithUnsetIntrinsics)
{
    const std::shared_ptr<CameraImage> image = bv::makeSharedGrayImage();
    ASSERT_NE(image, nullptr);
    // A count of one shows that the caller is the sole owner.
    EXPECT_EQ(image.use_count(), 1);
    EXPECT_EQ(image->width, 0);
    EXPECT_EQ(image->height, 0);
    EXPECT_EQ(image->stride, 0);
    EXPECT_TRUE(image->pixels.empty());
    EXPECT_EQ(image->pixels.data(), nullptr);
    EXPECT_TRUE(std::isnan(image->metadata.intrinsics.fx));
    EXPECT_TRUE(std::isnan(image->metadata.intrinsics.cx));
    EXPECT_TRUE(std::isnan(image->metadata.timestamp));
    // The first image is still alive here, so a differing pointer proves a separate allocation.
    EXPECT_NE(bv::makeSharedGrayImage(), image); // a new image each time
}

} // namespace
