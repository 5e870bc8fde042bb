// The distorted point projection and the total-least-squares 2-D line fit.

#include "slam/geometry/CameraProjection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

KV::Intrinsics projectionIntrinsics(float k1, float k2, float k3, float p1, float p2)
{
    // The radial k3 comes before p1 and p2 here. Unequal focal lengths, 500 and 510, make a mix-up
    // of the two axes visible.
    return KV::Intrinsics(640, 480, 500.0f, 510.0f, 320.0f, 240.0f, k1, k2, k3, p1, p2);
}

TEST(CameraProjection, WithoutDistortionIsThePinholeProjection)
{
    // The coefficients are non-zero on purpose: the false flag alone must switch distortion off,
    // giving (445, 176.25).
    const bv::PixelPoint p = bv::projectPointDistorted(
        {0.5f, -0.25f, 2.0f}, projectionIntrinsics(0.1f, 0.01f, 0.0f, 0.0f, 0.0f), false);
    EXPECT_FLOAT_EQ(p.x, 500.0f * 0.5f / 2.0f + 320.0f);
    EXPECT_FLOAT_EQ(p.y, 510.0f * -0.25f / 2.0f + 240.0f);
}

TEST(CameraProjection, ZeroDistortionTermsLeaveThePixelExactlyUnmoved)
{
    const KV::Intrinsics k = projectionIntrinsics(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    const BVVector3<float> point{0.3f, 0.2f, 1.7f};
    const bv::PixelPoint plain = bv::projectPointDistorted(point, k, false);
    const bv::PixelPoint distorted = bv::projectPointDistorted(point, k, true);
    // Equality is exact, so the distorting path may not add even a rounding step that shifts the
    // pixel when its terms are zero.
    EXPECT_EQ(plain.x, distorted.x);
    EXPECT_EQ(plain.y, distorted.y);
}

TEST(CameraProjection, RadialOnlyAndFullModelsAgreeWithTheDistortionOfTheIntrinsics)
{
    const BVVector3<float> point{0.4f, -0.3f, 1.5f};
    // Radial k1, k2 alone: the inline factor 1 + k1 r² + k2 r⁴.
    const KV::Intrinsics radial = projectionIntrinsics(0.12f, -0.03f, 0.0f, 0.0f, 0.0f);
    const bv::PixelPoint r = bv::projectPointDistorted(point, radial, true);
    const float xn = 0.4f / 1.5f;
    const float yn = -0.3f / 1.5f;
    // Here r2 is 0.0711 + 0.04 = 0.1111 and the factor about 1.01296, which moves x from 453.33 to
    // about 455.06.
    const float r2 = xn * xn + yn * yn;
    const float factor = 1.0f + 0.12f * r2 - 0.03f * r2 * r2;
    EXPECT_NEAR(r.x, factor * xn * 500.0f + 320.0f, 1e-3f);
    EXPECT_NEAR(r.y, factor * yn * 510.0f + 240.0f, 1e-3f);

    // With tangential terms: the intrinsics' own distortion of the pinhole pixel.
    const KV::Intrinsics full = projectionIntrinsics(0.12f, -0.03f, 0.001f, 0.002f, -0.001f);
    const bv::PixelPoint f = bv::projectPointDistorted(point, full, true);
    float u = 500.0f * 0.4f / 1.5f + 320.0f;
    float v = 510.0f * -0.3f / 1.5f + 240.0f;
    KV::Intrinsics::distortPixel(u, v, full);
    // Both sides end in the same distortPixel call on the same float pixel, so the match is exact,
    // not within a tolerance.
    EXPECT_EQ(f.x, u);
    EXPECT_EQ(f.y, v);
    // Guards against the added k3, p1 and p2 being ignored, which would give the radial result
    // again.
    EXPECT_NE(f.x, r.x);
}

TEST(LineFit2d, ThreeCollinearPointsOnTheXAxis)
{
    const bv::Line2f line = bv::fitLine2d({{0.0f, 0.0f}, {1.0f, 0.0f}, {2.0f, 0.0f}});
    EXPECT_NEAR(line.a, 0.0f, 1e-6f);
    // A line's normal may point either way, so the sign of b is left open.
    EXPECT_NEAR(std::abs(line.b), 1.0f, 1e-6f);
    EXPECT_NEAR(line.c, 0.0f, 1e-6f);
}

TEST(LineFit2d, NoisyPointsOfASlantedLineGiveAUnitNormalThroughThem)
{
    // y = 0.5 x + 3 with alternating offsets of ±0.01 across the line.
    std::vector<bv::PixelPoint> points;
    for (int i = 0; i < 20; ++i) {
        const float x = float(i);
        // The offset is vertical; measured perpendicular to the line it is 0.01 / sqrt(1.25),
        // about 0.009, which leaves room under the 0.02 limit below for a slightly tilted fit.
        points.push_back({x, 0.5f * x + 3.0f + (i % 2 == 0 ? 0.01f : -0.01f)});
    }
    const bv::Line2f line = bv::fitLine2d(points);
    EXPECT_NEAR(line.a * line.a + line.b * line.b, 1.0f, 1e-5f);
    // The normal is perpendicular to the direction (2, 1).
    EXPECT_NEAR(2.0f * line.a + line.b, 0.0f, 1e-3f);
    for (const bv::PixelPoint& p : points)
        EXPECT_LT(std::abs(line.a * p.x + line.b * p.y + line.c), 0.02f);
}

TEST(LineFit2d, AnEmptyListHasNoLine)
{
    // An empty list is reported through NaN in all three coefficients, not by an exception, so a
    // caller can detect it with isnan.
    const bv::Line2f line = bv::fitLine2d({});
    EXPECT_TRUE(std::isnan(line.a));
    EXPECT_TRUE(std::isnan(line.b));
    EXPECT_TRUE(std::isnan(line.c));
}

} // namespace
