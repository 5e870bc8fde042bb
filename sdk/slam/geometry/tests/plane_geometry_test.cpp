// The plane-induced homography between two cameras and the plane quadric of the mesh simplifier.

#include "slam/geometry/PlaneGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::Matrix3Columns;
using bv::PlaneQuadric;
using bv::PoseColumns;

constexpr float kFx = 500, kFy = 480, kCx = 320, kCy = 240;

PoseColumns translation(float x, float y, float z) { return {1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z}; }

Matrix3Columns camera() { return {kFx, 0, 0, 0, kFy, 0, kCx, kCy, 1}; }

// The homography applied to a pixel, dehomogenised.
std::pair<float, float> mapPixel(const Matrix3Columns& h, float u, float v)
{
    const float x = h[0] * u + h[3] * v + h[6];
    const float y = h[1] * u + h[4] * v + h[7];
    const float w = h[2] * u + h[5] * v + h[8];
    return {x / w, y / w};
}

TEST(PlaneInducedHomography, IdenticalCamerasGiveTheIdentityAndABaselineShiftsByTheDisparity)
{
    Matrix3Columns h{};
    const PoseColumns pose{0.6f, 0.8f, 0, -0.8f, 0.6f, 0, 0, 0, 1, 0.3f, -1, 2};
    bv::planeInducedHomography(h, pose, pose, camera(), camera(), {0.2f, 0.1f, 0.97f, -1.5f});
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(h[size_t(i)], i % 4 == 0 ? 1.0f : 0.0f, 1e-5f) << i;

    // The target camera b to the right; the plane Z = z0 in front of the source camera.
    const float b = 0.1f, z0 = 2.0f;
    bv::planeInducedHomography(h, translation(0, 0, 0), translation(b, 0, 0), camera(), camera(),
                               {0, 0, 1, -z0});
    for (const auto& pixel : {std::pair<float, float>{10, 20}, {320, 240}, {600, 470}}) {
        const auto mapped = mapPixel(h, pixel.first, pixel.second);
        EXPECT_NEAR(mapped.first, pixel.first - kFx * b / z0, 1e-3f);
        EXPECT_NEAR(mapped.second, pixel.second, 1e-3f);
    }
    // A plane through the source camera's centre has no homography.
    bv::planeInducedHomography(h, translation(0, 0, 0), translation(b, 0, 0), camera(), camera(), {0, 0, 1, 0});
    bool finite = true;
    for (float v : h)
        finite = finite && std::isfinite(v);
    EXPECT_FALSE(finite);
}

TEST(PlaneQuadric, EvaluatesSquaredDistanceAccumulatesAndSolves)
{
    const float origin[3] = {0, 0, 0}, up[3] = {0, 0, 1};
    const PlaneQuadric floor = PlaneQuadric::fromPlane(origin, up);
    for (const float z : {-2.0f, 0.0f, 0.5f, 3.0f}) {
        const float point[3] = {1.5f, -7.0f, z};
        EXPECT_DOUBLE_EQ(floor.evaluate(point), double(z) * z);
    }

    // Adding to an empty quadric copies; adding again doubles; scaling multiplies all 13 values.
    PlaneQuadric sum;
    sum.add(floor);
    EXPECT_EQ(sum.c, floor.c);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(sum.a[i], floor.a[i]);
    sum.add(floor);
    EXPECT_EQ(sum.a[8], 2 * floor.a[8]);
    sum.scale(0.5);
    EXPECT_EQ(sum.a[8], floor.a[8]);

    // Three orthogonal planes meet at one point with no error; two leave a line.
    const float px[3] = {1, 0, 0}, nx[3] = {1, 0, 0};
    const float py[3] = {0, 2, 0}, ny[3] = {0, 1, 0};
    const float pz[3] = {0, 0, 3}, nz[3] = {0, 0, 1};
    PlaneQuadric corner;
    corner.add(PlaneQuadric::fromPlane(px, nx));
    corner.add(PlaneQuadric::fromPlane(py, ny));
    float best[3] = {-1, -1, -1};
    double error = -1;
    EXPECT_FALSE(corner.optimalPoint(best, error));
    EXPECT_EQ(best[0], -1.0f);
    EXPECT_EQ(error, -1.0);
    corner.add(PlaneQuadric::fromPlane(pz, nz));
    ASSERT_TRUE(corner.optimalPoint(best, error));
    EXPECT_NEAR(best[0], 1.0f, 1e-6f);
    EXPECT_NEAR(best[1], 2.0f, 1e-6f);
    EXPECT_NEAR(best[2], 3.0f, 1e-6f);
    EXPECT_NEAR(error, 0.0, 1e-9);
    const float away[3] = {2, 2, 3};
    EXPECT_NEAR(corner.evaluate(away), 1.0, 1e-9);
}

} // namespace
