// The reweighted line fit: outliers beyond the scale stop pulling the line, a single pass is the
// plain total-least-squares fit, and a fit that leaves no point within the scale has no line.

#include "slam/geometry/CameraProjection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

float residual(const bv::Line2f& line, const bv::PixelPoint& p)
{
    return std::abs(line.a * p.x + line.b * p.y + line.c);
}

TEST(RobustLineFit, OutliersBeyondTheScaleAreDiscounted)
{
    // y = 0.5 x + 3, and three points 5 pixels above it.
    std::vector<bv::PixelPoint> inliers;
    for (int i = 0; i < 20; ++i)
        inliers.push_back({float(i), 0.5f * float(i) + 3.0f});
    std::vector<bv::PixelPoint> points = inliers;
    for (float x : {2.0f, 9.0f, 15.0f})
        points.push_back({x, 0.5f * x + 3.0f + 5.0f});

    const bv::Line2f plain = bv::fitLine2d(points);
    float plainWorst = 0.0f;
    for (const bv::PixelPoint& p : inliers)
        plainWorst = std::max(plainWorst, residual(plain, p));
    EXPECT_GT(plainWorst, 0.3f); // the outliers pull the plain fit off the line

    const bv::Line2f robust = bv::fitLine2dRobust(points, 2.0f, 3);
    EXPECT_NEAR(robust.a * robust.a + robust.b * robust.b, 1.0f, 1e-5f);
    for (const bv::PixelPoint& p : inliers)
        EXPECT_LT(residual(robust, p), 1e-3f);

    // One pass is the plain fit.
    const bv::Line2f once = bv::fitLine2dRobust(points, 2.0f, 1);
    for (const bv::PixelPoint& p : points)
        EXPECT_NEAR(residual(once, p), residual(plain, p), 1e-3f);
}

TEST(RobustLineFit, NoLineWhenNoPointKeepsWeight)
{
    // The corners of a square: the first line runs through its centre, every corner farther
    // than the scale from it.
    const bv::Line2f square = bv::fitLine2dRobust({{0, 0}, {0, 10}, {10, 0}, {10, 10}}, 1.0f, 3);
    EXPECT_TRUE(std::isnan(square.a) && std::isnan(square.b) && std::isnan(square.c));
    const bv::Line2f empty = bv::fitLine2dRobust({}, 1.0f, 3);
    EXPECT_TRUE(std::isnan(empty.a) && std::isnan(empty.b) && std::isnan(empty.c));
}

} // namespace
