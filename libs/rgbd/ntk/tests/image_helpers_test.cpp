// Conversions to 8-bit three-channel images and power-of-two sizes.

#include <ntk/image/image_helpers.h>

#include <gtest/gtest.h>

namespace {

TEST(ToMat3b, sharesEightBitColourPixels)
{
    cv::Mat3b input(2, 2, cv::Vec3b(1, 2, 3));
    cv::Mat3b output;
    ntk::toMat3b(output, input);
    // The write goes through output and is read back through input, so this passes only if both
    // headers share one pixel buffer; a copy would leave input at (1, 2, 3).
    output(1, 1) = cv::Vec3b(9, 9, 9);
    EXPECT_EQ(input(1, 1), cv::Vec3b(9, 9, 9));
}

TEST(ToMat3b, convertsOtherDepthsWithRoundingAndSaturation)
{
    cv::Mat1f grey(1, 3);
    // The three values cover clamping below (-3 to 0), rounding to nearest (12.6 to 13, where
    // truncation gives 12) and clamping above (300 to 255); the single channel is repeated in all
    // three.
    grey(0, 0) = -3.f;
    grey(0, 1) = 12.6f;
    grey(0, 2) = 300.f;
    cv::Mat3b output;
    ntk::toMat3b(output, grey);
    ASSERT_EQ(output.cols, 3);
    EXPECT_EQ(output(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(output(0, 1), cv::Vec3b(13, 13, 13));
    EXPECT_EQ(output(0, 2), cv::Vec3b(255, 255, 255));

    cv::Mat3f colour(1, 1, cv::Vec3f(-1.f, 7.4f, 999.f));
    ntk::toMat3b(output, colour);
    EXPECT_EQ(output(0, 0), cv::Vec3b(0, 7, 255));

    cv::Mat4b withAlpha(1, 1, cv::Vec4b(1, 2, 3, 4));
    ntk::toMat3b(output, withAlpha);
    EXPECT_EQ(output(0, 0), cv::Vec3b(1, 2, 3));
}

TEST(NextPowerOfTwo, roundsUp)
{
    // Anything up to 1 gives 1 and exact powers stay. 4.5 must give 8, so the argument cannot be
    // truncated to 4 first.
    const std::pair<double, int> cases[] = {{-2, 1}, {0, 1}, {1, 1}, {3, 4}, {4, 4}, {4.5, 8}, {1025, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(ntk::nextPowerOfTwo(c.first), c.second) << c.first;
}

} // namespace
