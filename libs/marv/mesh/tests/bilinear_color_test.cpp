// Sub-pixel colour sampling.

#include <marv/mesh/bilinear_color.h>

#include <gtest/gtest.h>

namespace {

TEST(BilinearColorAt, blendsNeighboursAndFallsBackInsideTheImage)
{
    cv::Mat3b image(2, 3);
    image(0, 0) = cv::Vec3b(0, 0, 0);
    image(0, 1) = cv::Vec3b(100, 100, 100);
    image(1, 0) = cv::Vec3b(100, 100, 100);
    image(1, 1) = cv::Vec3b(200, 200, 200);
    image(0, 2) = cv::Vec3b(10, 20, 30);
    image(1, 2) = cv::Vec3b(50, 60, 70);
    struct Case
    {
        float y, x;
        cv::Vec3b expected;
    };
    const Case cases[] = {
        {0.5f, 0.5f, cv::Vec3b(100, 100, 100)}, // half-way between 0, 100, 100 and 200
        {1.f, 2.f, cv::Vec3b(50, 60, 70)},      // an integer position is that pixel
        {0.f, 1.f, cv::Vec3b(100, 100, 100)},
        // Right of the last column the right neighbours fall back to (0, 2), so the lower pixel
        // only weighs in through its own quarter.
        {0.5f, 2.5f, cv::Vec3b(20, 30, 40)},
        {0.25f, 0.f, cv::Vec3b(25, 25, 25)},
        // Far outside: everything clamps to the corner pixel.
        {-3.f, -3.f, cv::Vec3b(0, 0, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(marv::bilinearColorAt(image, c.y, c.x), c.expected) << c.y << ", " << c.x;
}

} // namespace
