#include "reloc/planes/ColorSamplingHeightMatcher.h"

#include "PlaneHeightFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace bv::planes;

CameraImage texturedImage(int32_t width, int32_t height)
{
    CameraImage image;
    image.allocate8bit(width, height);
    image.metadata.intrinsics = KV::Intrinsics(width, height, 100.0f, 100.0f, width * 0.5f,
                                               height * 0.5f, 0, 0, 0, 0, 0);
    image.metadata.timestamp = 1.0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            image.pixels.data()[y * image.stride + x] = uint8_t((x * x * 7 + y * 31 + x * y) % 253);
    return image;
}

} // namespace

TEST(PlaneHeightEdgeRules, SamplePlacement)
{
    const CameraImage image = texturedImage(640, 480);
    for (int32_t n : {0, 1, 2, 9, 10, 16, 24, 25, 26, 36}) {
        SCOPED_TRACE(n);
        const bool patterned = n == 1 || n == 9 || n == 16 || n == 25;
        EXPECT_EQ(fixedSamplePattern(640, 480, n).size(), patterned ? size_t(n) : 0u);
        EXPECT_EQ(gradientGridSamples(image, nullptr, n).size(), n == 25 ? 25u : 0u);
    }
    const std::vector<PixelPoint> nine = fixedSamplePattern(640, 480, 9);
    EXPECT_EQ(nine.front(), (PixelPoint{260.5f, 200.5f}));
    EXPECT_EQ(nine[1], (PixelPoint{320.5f, 200.5f}));
    EXPECT_EQ(nine.back(), (PixelPoint{380.5f, 280.5f}));
    EXPECT_EQ(fixedSamplePattern(640, 480, 16).front(), (PixelPoint{230.5f, 180.5f}));

    // Only masked pixels take part, and a cell without any gives no point.
    CameraImage mask;
    mask.allocate8bit(640, 480);
    std::fill_n(mask.pixels.data(), size_t(mask.stride) * 480, uint8_t(0));
    for (int32_t x = 100; x < 540; ++x)
        mask.pixels.data()[300 * mask.stride + x] = 1;
    const std::vector<PixelPoint> masked = gradientGridSamples(image, &mask, 25);
    ASSERT_EQ(masked.size(), 5u); // the grid row that crosses row 300
    for (const PixelPoint& p : masked)
        EXPECT_EQ(p[1], 300.5f);

    // The plain grid gives a point for every cell, even of a tiny image.
    const std::vector<PixelPoint> tiny = gradientGridSamples(texturedImage(4, 4), nullptr, 25);
    ASSERT_EQ(tiny.size(), 25u);
    for (const PixelPoint& p : tiny)
        EXPECT_TRUE(p[0] > 0.0f && p[0] < 4.0f && p[1] > 0.0f && p[1] < 4.0f);
}

TEST(PlaneHeightEdgeRules, PatchesThatWouldLeaveTheImageAreDropped)
{
    struct Case {
        int32_t width, height, sampling;
        size_t samples;
    };
    // 200 × 150, fixed 5 × 5 pattern: only the inner 3 × 3 points keep their 25-pixel patch.
    // 20 × 20 gradient grid: a 25-pixel patch never fits.
    const Case cases[] = {{200, 150, 0, 9}, {640, 480, 0, 25}, {20, 20, 1, 0}, {640, 480, 1, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", sampling " << c.sampling);
        PlaneHeightMatcher::Config config;
        config.samplingMode = c.sampling;
        ColorSamplingHeightMatcher matcher(config);
        const CameraImage image = texturedImage(c.width, c.height);
        matcher.processFrame(image, Pose3f::identity(), CameraImage());
        ASSERT_EQ(matcher.references().size(), 1u);
        const auto& samples = matcher.references().begin()->second->samples;
        EXPECT_EQ(samples.size(), c.samples);
        for (const SamplePoint& s : samples) {
            ASSERT_EQ(s.patchValues.size(), 625u);
            EXPECT_GE(s.patchPositions.front()[0], 0.0f);
            EXPECT_LT(s.patchPositions.back()[0], float(c.width));
            EXPECT_LT(s.patchPositions.back()[1], float(c.height));
        }
    }
}

TEST(PlaneHeightEdgeRules, CostCurvesFusionAndRefinement)
{
    // A minimum within three steps of either end never counts; a clear one does.
    const auto valley = planetest::costCurve({9, 8, 7, 6, 2, 6, 7, 8, 9});
    EXPECT_TRUE(isLocalCostMinimum(valley, 4, 2, 3, kHistogramL1));
    const auto early = planetest::costCurve({8, 2, 6, 7, 8, 9, 9, 9, 9});
    EXPECT_FALSE(isLocalCostMinimum(early, 1, 2, 3, kHistogramL1));
    const auto late = planetest::costCurve({9, 9, 9, 9, 8, 7, 6, 2, 8});
    EXPECT_FALSE(isLocalCostMinimum(late, 7, 2, 3, kHistogramL1));
    // A shallow valley fails the wall depth; a cosine curve has its own small margins.
    EXPECT_FALSE(isLocalCostMinimum(planetest::costCurve({9, 8.6f, 8.5f, 8.4f, 8.3f, 8.4f, 8.5f, 8.6f, 9}), 4, 8.3f, 3,
                                    kHistogramL1));
    EXPECT_TRUE(isLocalCostMinimum(planetest::costCurve({.09f, .08f, .07f, .06f, .02f, .06f, .07f, .08f, .09f}), 4, .02f, 3,
                                   kHistogramCosine));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(isLocalCostMinimum(planetest::costCurve({9, 8, 7, 6, nan, 6, 7, 8, 9}), 4, 6, 3, kHistogramL1));

    // The same observation offered twice changes a bin once.
    HeightBin bin;
    EXPECT_TRUE(bin.offer({5, 7, 2, 1.20f, 0.0004f}));
    EXPECT_FLOAT_EQ(bin.mean, 1.20f);
    EXPECT_FLOAT_EQ(bin.variance, 0.0004f);
    EXPECT_FALSE(bin.offer({5, 7, 2, 1.30f, 0.0001f}));
    EXPECT_FLOAT_EQ(bin.mean, 1.20f);
    EXPECT_TRUE(bin.offer({5, 8, 2, 1.25f, 0.0004f}));
    EXPECT_FLOAT_EQ(bin.mean, 1.225f);
    EXPECT_FLOAT_EQ(bin.variance, 0.0002f);

    // A refinement that drifted 2 pixels sideways has no height.
    EXPECT_TRUE(std::isnan(refinedResult(0.1f, 1.2f, 2.0f).height));
    EXPECT_TRUE(std::isnan(refinedResult(0.1f, 1.2f, -2.5f).cost));
    EXPECT_FLOAT_EQ(refinedResult(0.1f, 1.2f, 1.99f).height, 1.2f);
}

TEST(PlaneHeightEdgeRules, PeakSelection)
{
    const std::vector<bool> none(9, false);
    // Mirror-image peaks: equal at every radius; the widening ends and the first is taken.
    const std::vector<float> mirror = {0, 1, 5, 1, 0, 1, 5, 1, 0};
    EXPECT_EQ(selectPeakBin(mirror, none, 1.0f), 2);
    // Tied peaks apart from their neighbourhoods: the richer neighbourhood wins.
    EXPECT_EQ(selectPeakBin({0, 1, 5, 1, 0, 3, 5, 1, 0}, none, 1.0f), 6);
    // Below the threshold nothing; the end bins never become peaks.
    EXPECT_EQ(selectPeakBin(mirror, none, 6.0f), -1);
    EXPECT_EQ(selectPeakBin({9, 1, 2, 1, 9}, std::vector<bool>(5, false), 1.0f), 2);
    // A taken bin is passed over.
    std::vector<bool> taken = none;
    taken[2] = true;
    EXPECT_EQ(selectPeakBin(mirror, taken, 1.0f), 6);
}
