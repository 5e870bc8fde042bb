/*
 * Checks the two pixel routines on small hand-made buffers: the colour copy against truncated and
 * oversized input, and the depth registration against coordinates that miss the image.
 */
#include <marv/sensors/frame_assembly.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <vector>

namespace {

TEST(FrameAssembly, CopiesWholeColourPixelsWithinThePlane)
{
    const cv::Size size(4, 3);
    const size_t planeBytes = size_t(size.area()) * 3;
    std::vector<uint8_t> rgb(planeBytes + 16);
    // Starts at 1 so that no source byte is zero and a copied pixel cannot pass for the black
    // fill.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i + 1);
    // The plane holds 36 bytes. 2 is less than one pixel, 7 is two pixels and a spare byte, 35
    // yields 33, and 52 must stop at 36.
    for (const size_t bytes : {size_t(0), size_t(2), size_t(7), planeBytes - 1, planeBytes, planeBytes + 16}) {
        SCOPED_TRACE(bytes);
        cv::Mat plane(size, CV_8UC3, cv::Scalar(0, 0, 0));
        const size_t copied = ntk::copyRgbAsBgr(rgb.data(), bytes, plane);
        EXPECT_EQ(copied, std::min(bytes / 3 * 3, planeBytes));
        for (size_t pixel = 0; pixel < size_t(size.area()); ++pixel) {
            const cv::Vec3b got = plane.at<cv::Vec3b>(int(pixel / 4), int(pixel % 4));
            const cv::Vec3b expected = 3 * pixel < copied
                                           ? cv::Vec3b(rgb[3 * pixel + 2], rgb[3 * pixel + 1], rgb[3 * pixel])
                                           : cv::Vec3b(0, 0, 0);
            EXPECT_EQ(got, expected) << pixel;
        }
    }
}

TEST(FrameAssembly, RegistrationIgnoresCoordinatesOutsideTheImage)
{
    // The fill of 99 shows that places no depth pixel reaches are cleared to 0.
    cv::Mat registered(2, 3, CV_16UC1, cv::Scalar(99));
    // The depth sits above the three lowest bits, hence the shifts.
    const std::vector<uint16_t> packed{10 << 3, 20 << 3, 0, 40 << 3, 50 << 3, 60 << 3};
    // At colour resolution (twice the depth resolution): pixel 0 lands at (2, 1); 1, 3 and 4 fall
    // outside; 2 has no depth; 5 lands on pixel 0's place and overwrites it.
    const std::vector<long> coordinates{4, 2, -2, 0, 0, 0, 6, 0, 0, 4, 5, 3};
    ntk::registerDepthToColor(packed.data(), coordinates.data(), 0.5, registered);
    const cv::Mat expected = (cv::Mat_<uint16_t>(2, 3) << 0, 0, 0, 0, 0, 60);
    EXPECT_EQ(cv::countNonZero(registered != expected), 0) << registered;
}

} // namespace
