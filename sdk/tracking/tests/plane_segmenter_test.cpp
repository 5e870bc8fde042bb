// Region-growing plane segmentation of depth point images: planes recovered from synthetic
// scenes with clutter and noise, the size and seed limits, the depth-noise distance and the
// central window.

#include "frames/camera/UndistortionMapCache.h"
#include "frames/images/DepthImage.h"
#include "tracking/planes/PlaneSegmenter.h"
#include "tracking/planes/SegmentingPlaneDetector.h"

#include "kvtest/SyntheticDepthScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

PointImage pointsOf(const kvtest::DepthSceneCamera& camera, const std::vector<float>& mm)
{
    DepthImage depth;
    depth.allocate(camera.width, camera.height);
    for (std::int32_t y = 0; y < camera.height; ++y)
        std::memcpy(depth.row(y), mm.data() + size_t(y) * size_t(camera.width),
                    size_t(camera.width) * sizeof(float));
    const KV::Intrinsics in(camera.width, camera.height, camera.fx, camera.fy, camera.cx,
                            camera.cy, 0, 0, 0, 0, 0);
    PointImage points;
    points.resize(camera.width, camera.height);
    bv::unprojectDepthMillimetersToPoints(depth, in, points, {});
    // Pixels without depth have no point.
    for (size_t i = 0; i < mm.size(); ++i)
        if (!(mm[i] > 0.0f))
            points.xyz[i * 3] = points.xyz[i * 3 + 1] = points.xyz[i * 3 + 2] = kNaN;
    return points;
}

std::array<float, 4> unitPlane(float nx, float ny, float nz, float d)
{
    const float norm = std::sqrt(nx * nx + ny * ny + nz * nz);
    return {nx / norm, ny / norm, nz / norm, d};
}

// The plane as the segmenter reports it (n.z <= 0).
std::array<float, 4> oriented(std::array<float, 4> p)
{
    if (p[2] > 0.0f)
        for (float& v : p)
            v = -v;
    return p;
}

void expectPlaneNear(const std::array<float, 4>& found, const std::array<float, 4>& expected,
                     float tolerance)
{
    const std::array<float, 4> e = oriented(expected);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(found[size_t(k)], e[size_t(k)], tolerance) << "component " << k;
}

std::int64_t countLabel(const PlaneSegmentation& s, std::uint8_t label)
{
    return std::count(s.labels.begin(), s.labels.end(), label);
}

TEST(PlaneSegmenter, OneTiltedPlaneTakesNearlyEveryPixel)
{
    const kvtest::DepthSceneCamera camera;
    kvtest::DepthScene scene;
    const std::array<float, 4> table = unitPlane(0.0f, -0.6f, -0.8f, 1.0f);
    scene.planes = {table};
    scene.noiseMm = 1.0f;
    scene.dropFraction = 0.05f;
    const PointImage points = pointsOf(camera, kvtest::renderDepthMillimetres(camera, scene));

    PlaneSegmentation s;
    segmentPlanes(PlaneSegmenterConfig(), points, s);
    ASSERT_EQ(s.planes.size(), 1u);
    expectPlaneNear(s.planes[0], table, 2e-3f);
    EXPECT_LE(s.planes[0][2], 0.0f);
    const std::int64_t valid = camera.width * camera.height * 95 / 100;
    EXPECT_GT(s.pixelCounts[0], valid * 98 / 100);
    EXPECT_EQ(countLabel(s, 0), s.pixelCounts[0]);
    EXPECT_EQ(s.centralPlanes, std::vector<std::int32_t>{0});
}

TEST(PlaneSegmenter, TableAndWallAmongClutter)
{
    const kvtest::DepthSceneCamera camera;
    kvtest::DepthScene scene;
    const std::array<float, 4> table = unitPlane(0.0f, -0.6f, -0.8f, 1.0f);
    const std::array<float, 4> wall = unitPlane(-1.0f, 0.0f, 0.0f, 0.35f); // x = 0.35 m
    scene.planes = {table, wall};
    // Balls lying on the table (centres one radius above it, along the table normal).
    for (const auto& ball : {std::array<float, 3>{-0.25f, 0.0f, 0.10f},
                             std::array<float, 3>{0.0f, -0.15f, 0.08f},
                             std::array<float, 3>{-0.1f, 0.25f, 0.06f}}) {
        // The table's point at (x, y); the normal points towards the camera.
        const float onTable[3] = {ball[0], ball[1], -(table[3] + table[0] * ball[0] +
                                                       table[1] * ball[1]) / table[2]};
        scene.spheres.push_back({onTable[0] + ball[2] * table[0], onTable[1] + ball[2] * table[1],
                                 onTable[2] + ball[2] * table[2], ball[2]});
    }
    scene.noiseMm = 1.0f;
    scene.dropFraction = 0.02f;
    const PointImage points = pointsOf(camera, kvtest::renderDepthMillimetres(camera, scene));

    PlaneSegmentation s;
    segmentPlanes(PlaneSegmenterConfig(), points, s);
    ASSERT_GE(s.planes.size(), 2u);
    // The table is the largest plane; the wall the next.
    const auto largest = std::max_element(s.pixelCounts.begin(), s.pixelCounts.end());
    const size_t tableIndex = size_t(largest - s.pixelCounts.begin());
    expectPlaneNear(s.planes[tableIndex], table, 3e-3f);
    bool wallFound = false;
    for (size_t i = 0; i < s.planes.size(); ++i)
        if (i != tableIndex && std::fabs(s.planes[i][0]) > 0.99f) {
            expectPlaneNear(s.planes[i], wall, 3e-3f);
            wallFound = true;
        }
    EXPECT_TRUE(wallFound);
    // The balls' surfaces stay unlabelled except where they graze the planes.
    for (size_t i = 0; i < s.planes.size(); ++i)
        EXPECT_GE(s.pixelCounts[i], 400);
}

// Points on z = 2 m with one row moved off the plane by offset.
PointImage planeWithOffsetRow(float offset, std::int32_t row)
{
    kvtest::DepthSceneCamera camera;
    camera.width = camera.height = 100;
    camera.cx = camera.cy = 50.0f;
    camera.fx = camera.fy = 100.0f;
    std::vector<float> mm(100 * 100, 2000.0f);
    for (std::int32_t x = 0; x < 100; ++x)
        mm[size_t(row) * 100 + size_t(x)] = 2000.0f + offset * 1000.0f;
    return pointsOf(camera, mm);
}

TEST(PlaneSegmenter, DepthNoiseWidensTheJoinDistance)
{
    struct Case
    {
        double noiseQuadratic;
        float offset; // metres off the plane z = 2
        bool joins;
    };
    // σ(2) = 0.0075 · 4 = 0.03: inside ±σ a point is on the plane, beyond it the distance is
    // |c| − σ, which must stay below 0.01.
    const Case cases[] = {{0.0075, 0.035f, true}, {0.0075, 0.045f, false},
                          {0.0075, -0.035f, true}, {0.0, 0.035f, false},
                          {0.0, 0.005f, true}};
    for (const Case& c : cases) {
        PlaneSegmenterConfig config;
        config.noiseQuadratic = c.noiseQuadratic;
        const std::int32_t row = 55;
        PlaneSegmentation s;
        segmentPlanes(config, planeWithOffsetRow(c.offset, row), s);
        ASSERT_EQ(s.planes.size(), 1u) << c.offset;
        const std::int64_t joined = std::count(s.labels.begin() + row * 100,
                                               s.labels.begin() + (row + 1) * 100, 0);
        EXPECT_EQ(joined, c.joins ? 100 : 0) << c.noiseQuadratic << " " << c.offset;
        EXPECT_EQ(s.pixelCounts[0], c.joins ? 10000 : 9900);
    }
}

// A w × h patch of points on z = 1 in an otherwise empty 100 × 100 image.
PointImage patch(std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0)
{
    kvtest::DepthSceneCamera camera;
    camera.width = camera.height = 100;
    camera.cx = camera.cy = 50.0f;
    camera.fx = camera.fy = 100.0f;
    std::vector<float> mm(100 * 100, 0.0f);
    for (std::int32_t y = y0; y < y0 + h; ++y)
        for (std::int32_t x = x0; x < x0 + w; ++x)
            mm[size_t(y) * 100 + size_t(x)] = 1000.0f;
    return pointsOf(camera, mm);
}

TEST(PlaneSegmenter, SizeSeedAndWindowLimits)
{
    PlaneSegmentation s;
    // 399 pixels are one too few: the plane is dropped and its pixels freed again.
    segmentPlanes(PlaneSegmenterConfig(), patch(21, 19, 40, 40), s);
    EXPECT_TRUE(s.planes.empty());
    EXPECT_EQ(countLabel(s, PlaneSegmentation::kNoPlane), 100 * 100);
    segmentPlanes(PlaneSegmenterConfig(), patch(20, 20, 40, 40), s);
    ASSERT_EQ(s.planes.size(), 1u);
    EXPECT_EQ(s.pixelCounts[0], 400);
    EXPECT_EQ(s.centralPlanes, std::vector<std::int32_t>{0});

    // A patch in a corner outside the central window (2 × 2 cells of a 5 × 5 grid) is a plane,
    // but not a central one.
    PlaneSegmenterConfig small;
    small.windowCellsX = small.windowCellsY = 2;
    segmentPlanes(small, patch(20, 20, 80, 80), s);
    ASSERT_EQ(s.planes.size(), 1u);
    EXPECT_TRUE(s.centralPlanes.empty());
    // Only the centre cell may seed: empty there, nothing is found.
    segmentPlanes(small, patch(20, 20, 80, 80), s, {false, true, false});
    EXPECT_TRUE(s.planes.empty());

    // Rough points (every seed's residual above the threshold's square) give no plane.
    kvtest::DepthSceneCamera camera;
    camera.width = camera.height = 100;
    kvtest::DepthScene rough;
    rough.planes = {unitPlane(0.0f, 0.0f, -1.0f, 1.0f)};
    rough.noiseMm = 40.0f;
    segmentPlanes(PlaneSegmenterConfig(), pointsOf(camera, kvtest::renderDepthMillimetres(camera, rough)), s);
    EXPECT_TRUE(s.planes.empty());

    // No valid point, or no image at all: empty results.
    segmentPlanes(PlaneSegmenterConfig(), patch(0, 0, 0, 0), s);
    EXPECT_TRUE(s.planes.empty());
    segmentPlanes(PlaneSegmenterConfig(), PointImage(), s);
    EXPECT_TRUE(s.labels.empty());
}

TEST(PlaneSegmenter, KeepsAtMostFivePlanesOrEightExtended)
{
    // Nine separate 30 × 30 patches at different depths, each facing the camera.
    kvtest::DepthSceneCamera camera;
    camera.width = camera.height = 120;
    camera.cx = camera.cy = 60.0f;
    camera.fx = camera.fy = 100.0f;
    std::vector<float> mm(120 * 120, 0.0f);
    for (int i = 0; i < 9; ++i)
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 30; ++x)
                mm[size_t((i / 3) * 40 + 5 + y) * 120 + size_t((i % 3) * 40 + 5 + x)] =
                    1000.0f + 200.0f * float(i);
    PointImage points = pointsOf(camera, mm);
    PlaneSegmentation s;
    segmentPlanes(PlaneSegmenterConfig(), points, s);
    EXPECT_EQ(s.planes.size(), 5u);
    segmentPlanes(PlaneSegmenterConfig(), points, s, {false, false, true});
    EXPECT_EQ(s.planes.size(), 8u);
    EXPECT_EQ(s.centralPlanes.size(), 8u);
}

TEST(PlaneSegmenter, PixelNormalsMustAgreeWithThePlane)
{
    PointImage points = patch(40, 40, 30, 30);
    PointImage normals;
    normals.resize(100, 100);
    // Normals of the right half point sideways: those pixels may not join.
    for (std::int32_t y = 0; y < 100; ++y)
        for (std::int32_t x = 0; x < 100; ++x) {
            float* n = normals.at(x, y);
            n[0] = x >= 50 ? 1.0f : 0.0f;
            n[1] = 0.0f;
            n[2] = x >= 50 ? 0.0f : -1.0f;
        }
    PlaneSegmentation s;
    segmentPlanesWithNormals(PlaneSegmenterConfig(), points, &normals, s);
    ASSERT_EQ(s.planes.size(), 1u);
    EXPECT_EQ(s.pixelCounts[0], 20 * 40);
}

TEST(SegmentingPlaneDetector, PassesItsSettingsAndReportsCentralPlanes)
{
    PlaneDetectionSettings settings;
    settings.minPlanePixels = 500; // a 20 × 20 patch is now too small
    SegmentingPlaneDetector detector;
    std::vector<PointImagePlane> planes;
    std::vector<std::int32_t> counts, candidates;
    detector.detect(settings, patch(20, 20, 40, 40), planes, counts, candidates);
    EXPECT_TRUE(planes.empty());
    detector.detect(PlaneDetectionSettings(), patch(20, 20, 40, 40), planes, counts, candidates);
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_NEAR(planes[0][2], -1.0f, 1e-5f);
    EXPECT_NEAR(planes[0][3], 1.0f, 1e-4f);
    EXPECT_EQ(counts, std::vector<std::int32_t>{400});
    EXPECT_EQ(candidates, std::vector<std::int32_t>{0});
    EXPECT_EQ(detector.lastSegmentation().width, 100);
}

} // namespace
