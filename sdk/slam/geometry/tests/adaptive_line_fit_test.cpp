// The reweighted line fit with a fixed and with an adaptive (median-based) scale: collinear points
// keep their line, also when every residual is exactly zero, and outliers stop pulling the line.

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

TEST(AdaptiveLineFit, CollinearPointsKeepTheirLineForEveryScale)
{
    std::vector<bv::PixelPoint> row;     // y = 7 exactly: every residual is 0
    std::vector<bv::PixelPoint> slanted; // y = 0.5 x + 3
    for (int i = 0; i < 12; ++i) {
        row.push_back({float(i), 7.0f});
        slanted.push_back({float(i), 0.5f * float(i) + 3.0f});
    }
    for (const auto* points : {&row, &slanted}) {
        for (float scale : {2.0f, 0.0f}) {
            for (int iterations : {1, 3}) {
                const bv::Line2f line = bv::fitLine2dRobust(*points, scale, iterations);
                ASSERT_FALSE(std::isnan(line.a) || std::isnan(line.b) || std::isnan(line.c))
                    << "scale " << scale << ", " << iterations << " iterations";
                EXPECT_NEAR(line.a * line.a + line.b * line.b, 1.0f, 1e-5f);
                for (const bv::PixelPoint& p : *points)
                    EXPECT_LT(residual(line, p), 1e-4f) << "scale " << scale;
            }
        }
    }
}

TEST(AdaptiveLineFit, MedianScaleDiscountsOutliers)
{
    std::vector<bv::PixelPoint> inliers;
    for (int i = 0; i < 20; ++i)
        inliers.push_back({float(i), -0.25f * float(i) + 10.0f + ((i % 2) ? 0.05f : -0.05f)});
    std::vector<bv::PixelPoint> points = inliers;
    for (float x : {3.0f, 11.0f, 17.0f})
        points.push_back({x, -0.25f * x + 10.0f + 8.0f});

    const bv::Line2f plain = bv::fitLine2d(points);
    const bv::Line2f robust = bv::fitLine2dRobust(points, 0.0f, 4);
    float plainWorst = 0.0f;
    float robustWorst = 0.0f;
    for (const bv::PixelPoint& p : inliers) {
        plainWorst = std::max(plainWorst, residual(plain, p));
        robustWorst = std::max(robustWorst, residual(robust, p));
    }
    EXPECT_GT(plainWorst, 0.5f);
    EXPECT_LT(robustWorst, 0.1f);
}

TEST(AdaptiveLineFit, WeightedFitFollowsTheWeights)
{
    // Two parallel rows; the weights pick one of them or, equal, the line between.
    const std::vector<bv::PixelPoint> points = {{0, 0}, {10, 0}, {0, 4}, {10, 4}};
    struct Case {
        std::vector<double> weights;
        float rowY;
    };
    for (const Case& c : {Case{{1, 1, 0, 0}, 0.0f}, Case{{0, 0, 2, 2}, 4.0f},
                          Case{{1, 1, 1, 1}, 2.0f}}) {
        const bv::Line2f line = bv::fitLine2dWeighted(points, c.weights);
        EXPECT_NEAR(std::abs(line.b), 1.0f, 1e-6f);
        EXPECT_NEAR(-line.c / line.b, c.rowY, 1e-5f);
    }
    const bv::Line2f none = bv::fitLine2dWeighted(points, {0, 0, 0, 0});
    EXPECT_TRUE(std::isnan(none.a));
}

} // namespace
