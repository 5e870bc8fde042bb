// The floor height estimator on synthetic point images of horizontal planes seen by a camera
// pitched towards the floor.

#include "base/geometry/FloorHeightEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr int32_t kWidth = 160;
constexpr int32_t kHeight = 120;
constexpr float kFocal = 130.0f;

// Gravity in camera axes for a camera pitched down by 40 degrees (y down, z forward).
void pitchedGravity(float g[3])
{
    const float a = 40.0f * float(M_PI) / 180.0f;
    g[0] = 0.0f;
    g[1] = std::cos(a);
    g[2] = std::sin(a);
}

// Every pixel's ray meets the plane u·q = heightAt(x, y) (plus a small deterministic ripple, so
// that cells have a spread); rays that do not reach it stay NaN.
std::vector<float> planeImage(const float g[3], const std::function<float(int32_t, int32_t)>& heightAt,
                              float ripple = 0.001f)
{
    std::vector<float> points(size_t(kWidth) * kHeight * 3, NAN);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const float r[3] = {(float(x) + 0.5f - 0.5f * kWidth) / kFocal,
                                (float(y) + 0.5f - 0.5f * kHeight) / kFocal, 1.0f};
            const float along = g[0] * r[0] + g[1] * r[1] + g[2] * r[2];
            if (!(along > 0.05f))
                continue;
            const float h = heightAt(x, y) + ripple * std::sin(float(x * 7 + y * 13));
            const float t = h / along;
            float* p = &points[(size_t(y) * kWidth + size_t(x)) * 3];
            for (int k = 0; k < 3; ++k)
                p[k] = t * r[k];
        }
    return points;
}

struct Estimate {
    float plane[4];
    int32_t count = 0;
};

Estimate run(bv::FloorHeightEstimator& estimator, const std::vector<float>& points, const float g[3])
{
    Estimate e;
    estimator.estimate(e.plane, e.count, points.data(), kWidth, kHeight, g);
    return e;
}

} // namespace

TEST(FloorHeightEstimator, KernelOfTheDefaultSigmaHasSevenSymmetricTaps)
{
    bv::FloorHeightEstimator estimator;
    ASSERT_EQ(estimator.kernelHalfWidth(), 3);
    const std::vector<float>& k = estimator.kernel();
    ASSERT_EQ(k.size(), 7u);
    EXPECT_NEAR(k[3], 1.0 / (1.2 * std::sqrt(2 * M_PI)), 1e-6);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(k[size_t(i)], k[size_t(6 - i)]);
    EXPECT_GE(k[0], bv::FloorHeightEstimator::kKernelCutoff);
}

TEST(FloorHeightEstimator, SinglePlaneGivesItsHeightAndTheGravityAsNormal)
{
    float g[3];
    pitchedGravity(g);
    bv::FloorHeightEstimator estimator;
    const Estimate e = run(estimator, planeImage(g, [](int32_t, int32_t) { return 1.0f; }), g);
    EXPECT_NEAR(e.plane[3], -1.0f, 0.005f);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(e.plane[k], g[k]);
    // rowStep² × inliers: a multiple of four, and most of the sampled quarter of the image.
    EXPECT_EQ(e.count % 4, 0);
    EXPECT_GT(e.count, kWidth * kHeight / 2);
}

TEST(FloorHeightEstimator, OfTwoPlanesTheFartherAlongGravityIsTheFloor)
{
    float g[3];
    pitchedGravity(g);
    bv::FloorHeightEstimator estimator;
    // A table top at 0.8 m on the left, the floor at 1.5 m on the right.
    const Estimate e = run(
        estimator, planeImage(g, [](int32_t x, int32_t) { return x < kWidth / 2 ? 0.8f : 1.5f; }), g);
    EXPECT_NEAR(e.plane[3], -1.5f, 0.005f);
}

TEST(FloorHeightEstimator, NoFloorCases)
{
    float g[3];
    pitchedGravity(g);
    struct Case {
        const char* name;
        std::vector<float> points;
        bool inliersKept; // the below-floor test fails after inliers were counted
    };
    std::vector<Case> cases;
    cases.push_back({"no valid point", std::vector<float>(size_t(kWidth) * kHeight * 3, NAN), false});
    // Rough ground (never flat) 30 cm beyond a floor covering the top half of the image.
    {
        std::vector<float> p = planeImage(g, [](int32_t, int32_t) { return 1.0f; });
        const std::vector<float> rough = planeImage(
            g, [](int32_t x, int32_t y) { return 1.3f + 0.05f * std::sin(float(x * 31 + y * 17)); }, 0.0f);
        for (size_t i = size_t(kWidth) * (kHeight / 2) * 3; i < p.size(); ++i)
            p[i] = rough[i];
        cases.push_back({"points below the floor", std::move(p), true});
    }
    // Every cell with fewer than three valid points: two points in each 20 × 20 cell.
    {
        std::vector<float> p = planeImage(g, [](int32_t, int32_t) { return 1.0f; });
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                if (y % 20 != 0 || x % 20 > 1)
                    for (int k = 0; k < 3; ++k)
                        p[(size_t(y) * kWidth + size_t(x)) * 3 + size_t(k)] = NAN;
        cases.push_back({"cells too sparse", std::move(p), false});
    }
    bv::FloorHeightEstimator estimator;
    for (const Case& c : cases) {
        const Estimate e = run(estimator, c.points, g);
        EXPECT_TRUE(std::isnan(e.plane[3])) << c.name;
        EXPECT_TRUE(std::isnan(e.plane[0])) << c.name;
        if (c.inliersKept)
            EXPECT_GT(e.count, 0) << c.name;
        else
            EXPECT_EQ(e.count, 0) << c.name;
    }
}

TEST(FloorHeightEstimator, BinsWithinTheKernelOfTheEndsAreNeverPeaks)
{
    float g[3];
    pitchedGravity(g);
    // The floor at 2.385 m falls into bin 238 of 240, closer than K = 3 to the far end: its
    // smoothed bins stay 0 there and the nearer wall of bins is all that could peak.
    bv::FloorHeightEstimator estimator;
    const Estimate e = run(estimator, planeImage(g, [](int32_t, int32_t) { return 2.385f; }), g);
    EXPECT_GT(estimator.histogram()[238], 0.0f);
    EXPECT_EQ(estimator.smoothedHistogram()[238], 0.0f);
    EXPECT_EQ(estimator.smoothedHistogram()[239], 0.0f);
    EXPECT_FALSE(std::fabs(e.plane[3] + 2.385f) < 0.005f);
}

TEST(FloorHeightEstimator, BadInputIsRefusedWithoutACrash)
{
    bv::FloorHeightSettings bad;
    bad.cellSize = 0;
    EXPECT_THROW(bv::FloorHeightEstimator{bad}, std::invalid_argument);
    bad = bv::FloorHeightSettings();
    bad.binWidth = NAN;
    EXPECT_THROW(bv::FloorHeightEstimator{bad}, std::invalid_argument);

    bv::FloorHeightEstimator estimator;
    float plane[4];
    int32_t count = -1;
    const float zero[3] = {0, 0, 0};
    const std::vector<float> points(size_t(kWidth) * kHeight * 3, 1.0f);
    estimator.estimate(plane, count, points.data(), kWidth, kHeight, zero);
    EXPECT_TRUE(std::isnan(plane[3]));
    EXPECT_EQ(count, 0);
    const float g[3] = {0, 1, 0};
    estimator.estimate(plane, count, nullptr, kWidth, kHeight, g);
    EXPECT_TRUE(std::isnan(plane[3]));
    estimator.estimate(plane, count, points.data(), -3, kHeight, g);
    EXPECT_TRUE(std::isnan(plane[3]));
}

TEST(FloorHeightEstimator, AWideKernelKeepsItsCentreWeight)
{
    bv::FloorHeightSettings wide;
    wide.kernelSigma = 50.0f; // w_0 = 0.008, below the cut-off
    const bv::FloorHeightEstimator estimator(wide);
    EXPECT_EQ(estimator.kernelHalfWidth(), 0);
    ASSERT_EQ(estimator.kernel().size(), 1u);
    EXPECT_NEAR(estimator.kernel()[0], 1.0 / (50.0 * std::sqrt(2 * M_PI)), 1e-7);
}

namespace {

// A VGA depth camera pitched down by 30 degrees over a floor 1.2 m down along gravity, with a table
// top 0.75 m down in the lower middle of the image and 2 mm of depth noise. pitFraction of the
// image (a block in the floor) looks into a rough pit half a metre beyond the floor.
struct RoomScene {
    static constexpr int32_t kW = 640, kH = 480;
    float g[3];
    std::vector<float> points;

    explicit RoomScene(double pitFraction)
    {
        const float a = 30.0f * float(M_PI) / 180.0f;
        g[0] = 0.0f;
        g[1] = std::cos(a);
        g[2] = std::sin(a);
        points.assign(size_t(kW) * kH * 3, NAN);
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0f, 0.002f);
        std::uniform_real_distribution<float> rough(-0.05f, 0.05f);
        const int32_t pitSide = int32_t(std::lround(std::sqrt(pitFraction * kW * kH)));
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const float r[3] = {(float(x) - 319.5f) / 525.0f, (float(y) - 239.5f) / 525.0f, 1.0f};
                const float along = g[0] * r[0] + g[1] * r[1] + g[2] * r[2];
                if (!(along > 0.05f))
                    continue;
                float h = 1.2f;
                if (x >= 220 && x < 420 && y >= 330 && y < 440)
                    h = 0.75f;
                else if (x >= 20 && x < 20 + pitSide && y >= 300 && y < 300 + pitSide)
                    h = 1.7f + rough(random);
                const float t = h / along;
                const float z = t + noise(random);
                float* p = &points[(size_t(y) * kW + size_t(x)) * 3];
                for (int k = 0; k < 3; ++k)
                    p[k] = z * r[k];
            }
    }
};

} // namespace

TEST(FloorHeightEstimator, RoomWithATableAndPointsBeyondTheFloor)
{
    struct Case {
        const char* name;
        double pitFraction;
        bool found;
    };
    for (const Case& c : {Case{"floor and table", 0.0, true}, Case{"a small pit", 0.005, true},
                          Case{"2 % beyond the floor", 0.02, false}}) {
        const RoomScene scene(c.pitFraction);
        bv::FloorHeightEstimator estimator;
        float plane[4];
        int32_t count = 0;
        estimator.estimate(plane, count, scene.points.data(), RoomScene::kW, RoomScene::kH, scene.g);
        if (!c.found) {
            EXPECT_TRUE(std::isnan(plane[3])) << c.name;
            EXPECT_GT(count, 0) << c.name; // the inliers were counted before the check failed
            continue;
        }
        EXPECT_NEAR(plane[3], -1.2f, 0.01f) << c.name;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(plane[k], scene.g[k]) << c.name;
        EXPECT_EQ(count % 4, 0) << c.name;
        EXPECT_GT(count, RoomScene::kW * RoomScene::kH / 4) << c.name;
    }
}
