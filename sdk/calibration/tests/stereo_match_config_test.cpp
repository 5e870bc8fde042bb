// Disparity range from depth limits and disparity-to-depth conversion.

#include "calibration/stereo/StereoMatchConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The approximate reciprocal's error differs between processor vendors.
constexpr float kReciprocalTolerance = 1.5f / 4096.0f;

TEST(StereoMatchConfig, RangeFromDepthLimits)
{
    struct Case
    {
        float minimum, maximum, fx, baseline;
        int minDisparity, maxDisparity, count;
    };
    // Disparities are negative, and fx * baseline / depth gives their size. In the first case
    // 30000 / 60 = 500 for the near limit, which fixes the minimum. The upper end is what moves to
    // bring the count to a multiple of 16, here 288 = 18 * 16.
    const Case cases[] = {
        {60.0f, 140.0f, 600.0f, 50.0f, -500, -213, 288},
        // 30000/1000 = 30 and 30000/100 = 300: g = 271 → 272 disparities.
        {100.0f, 1000.0f, 600.0f, 50.0f, -300, -29, 272},
        // Exactly 16 disparities already: nothing added.
        {100.0f, 188.0f, 64.0f, 50.0f, -32, -17, 16},
    };
    for (const Case& c : cases) {
        StereoMatchConfig config;
        // A fresh configuration counts as invalid until the block size and range are set.
        EXPECT_FALSE(config.isValid());
        config.blockSize = 17;
        config.setDisparityRangeFromDepth(c.minimum, c.maximum, c.fx, c.baseline);
        EXPECT_EQ(config.minDisparity, c.minDisparity) << c.maximum;
        EXPECT_EQ(config.maxDisparity, c.maxDisparity) << c.maximum;
        // Both ends count: -29 - (-300) + 1 = 272.
        EXPECT_EQ(config.disparityCount(), c.count) << c.maximum;
        EXPECT_EQ(config.disparityCount() % 16, 0);
        EXPECT_TRUE(config.isValid());
    }
}

TEST(StereoMatchConfig, DisparityToDepth)
{
    const int minDisparity = -500;
    // Odd count: the last values take the scalar tail.
    const std::vector<int16_t> disparity = {-250 * 16, -4000, -213 * 16, int16_t((minDisparity - 1) * 16),
                                            -499 * 16 - 8, -300 * 16 + 3, -260 * 16};
    std::vector<float> depth(disparity.size(), 0.0f);
    disparityRowToDepth(disparity.data(), depth.data(), int32_t(depth.size()), 30000.0f,
                        minDisparity);
    for (size_t i = 0; i < depth.size(); ++i) {
        const float d = disparity[i] / 16.0f;
        // The limit is -499.5. Entry 4 is -499 * 16 - 8 = -7992, exactly -499.5, and so still gets
        // a depth, while entry 3 at -501 becomes NaN.
        if (d < minDisparity + 0.5f) {
            EXPECT_TRUE(std::isnan(depth[i])) << i;
            continue;
        }
        // 30000 is focal length times baseline, and the sign change makes the depth positive:
        // 30000 / 250 = 120. The tolerance is relative, so it grows with the depth.
        const float exact = 30000.0f / -d;
        EXPECT_NEAR(depth[i], exact, exact * kReciprocalTolerance) << i;
    }
    EXPECT_NEAR(depth[0], 120.0f, 120.0f * kReciprocalTolerance);
    EXPECT_TRUE(std::isnan(depth[3]));
    EXPECT_FALSE(std::isnan(depth[4])); // −499.5 is the lowest matched disparity
}

} // namespace
