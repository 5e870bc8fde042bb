// The wrapper's floor finder made of the floor height estimator: its settings and answers.

#include "tracking/inertial/FloorHeightEstimatorFinder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(FloorHeightEstimatorFinder, TheWrappersSettingsAreTheEstimatorsDefaults)
{
    // A default changed on one side alone fails here; the comparison is exact, so the conversion
    // may not round the values either.
    const bv::FloorHeightSettings s = bv::floorHeightSettingsFrom(bv::FloorFinderSettings());
    const bv::FloorHeightSettings d;
    EXPECT_EQ(s.varianceFactor, d.varianceFactor);
    EXPECT_EQ(s.cellSize, d.cellSize);
    EXPECT_EQ(s.binCount, d.binCount);
    EXPECT_EQ(s.binWidth, d.binWidth);
    EXPECT_EQ(s.kernelSigma, d.kernelSigma);
    EXPECT_EQ(s.peakFraction, d.peakFraction);
    EXPECT_EQ(s.cellTolerance, d.cellTolerance);
    EXPECT_EQ(s.inlierTolerance, d.inlierTolerance);
    EXPECT_EQ(s.belowFloorFactor, d.belowFloorFactor);
    EXPECT_EQ(s.skipCells, d.skipCells);
    EXPECT_EQ(s.rowStep, d.rowStep);
}

TEST(FloorHeightEstimatorFinder, AnswersThePlaneOffsetOrNaN)
{
    // A camera looking straight down (gravity along +z) at a floor 1.2 m away, with a ripple.
    const int32_t w = 100, h = 80;
    std::vector<float> points(size_t(w) * h * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const float z = 1.2f + 0.001f * std::sin(float(3 * x + 11 * y));
            float* p = &points[(size_t(y) * w + size_t(x)) * 3];
            // Each point lies on the ray through its pixel's centre, for a focal length of 90
            // pixels and an image centre at (50, 40): x = 0 gives -49.5 / 90 × 1.2, about -0.66 m.
            p[0] = (float(x) + 0.5f - 50.0f) / 90.0f * z;
            p[1] = (float(y) + 0.5f - 40.0f) / 90.0f * z;
            p[2] = z;
        }
    const float down[3] = {0, 0, 1};
    auto finder = bv::makeFloorHeightEstimatorFinder(bv::FloorFinderSettings());
    // The answer is the offset d of the plane down · p + d = 0, hence negative for a floor below
    // the camera.
    EXPECT_NEAR(finder->cameraHeight(points, w, h, down), -1.2, 0.005);
    // One point short of w × h, the array no longer fits the stated size and the answer is NaN.
    points.resize(points.size() - 3);
    EXPECT_TRUE(std::isnan(finder->cameraHeight(points, w, h, down)));
    bv::FloorFinderSettings bad;
    bad.level = 0;
    EXPECT_THROW(bv::makeFloorHeightEstimatorFinder(bad), std::invalid_argument);
}
