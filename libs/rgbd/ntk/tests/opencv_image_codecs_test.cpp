// The codecs loaded on first use answer as OpenCV's own calls do: same bytes, same images, same
// failures.

#include <ntk/image/opencv_image_codecs.h>

#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

namespace opencv_image_codecs_test {

// Each channel follows its own formula, so swapped or lost channels show up. Row 2, column 10
// gives (30, 11, 243, 130). At the sizes used here no value leaves 0 to 255: for 37 x 53 the
// largest blue is 3 * 52 = 156 and the largest green 5 * 36 + 1 = 181.
cv::Mat gradientBgra(int rows, int cols)
{
    cv::Mat image(rows, cols, CV_8UC4);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            image.at<cv::Vec4b>(r, c) = cv::Vec4b(uchar(3 * c), uchar(5 * r + 1), uchar(255 - c - r), uchar(128 + r));
    return image;
}

// Size and type are compared first because cv::norm raises an error when they differ. A largest
// difference of 0 then means that every element is equal.
bool sameImage(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(OpenCvImageCodecs, EncodeAndDecodeAsOpenCvDoes)
{
    // Starts with text in it, so the check for an empty string proves that a successful load
    // clears it.
    std::string error = "not asked";
    ASSERT_TRUE(ntk::loadImageCodecs(&error));
    EXPECT_TRUE(error.empty()) << error;

    const cv::Mat image = gradientBgra(37, 53);
    struct Case {
        const char* extension;
        std::vector<int> params;
        int flags;
    };
    const Case cases[] = {
        {".png", {}, cv::IMREAD_UNCHANGED},
        {".png", {cv::IMWRITE_PNG_COMPRESSION, 9}, cv::IMREAD_UNCHANGED},
        {".jpg", {cv::IMWRITE_JPEG_QUALITY, 80}, cv::IMREAD_COLOR},
        {".bmp", {}, cv::IMREAD_GRAYSCALE},
    };
    for (const Case& c : cases) {
        // JPEG stores no alpha, so this case gets a flat three-channel image. Its loss does no
        // harm, as the two results are compared with each other and not with the input.
        const cv::Mat input = std::string(c.extension) == ".jpg" ? cv::Mat(image.size(), CV_8UC3, cv::Scalar(9, 99, 199))
                                                                  : image;
        std::vector<uchar> ours, theirs;
        ASSERT_TRUE(ntk::imencode(c.extension, input, ours, c.params)) << c.extension;
        ASSERT_TRUE(cv::imencode(c.extension, input, theirs, c.params)) << c.extension;
        EXPECT_EQ(ours, theirs) << c.extension;
        EXPECT_TRUE(sameImage(ntk::imdecode(ours, c.flags), cv::imdecode(theirs, c.flags))) << c.extension;
    }
    // Bytes that are no image decode to nothing, as with OpenCV's call.
    const std::vector<uchar> garbage(64, 0x5a);
    EXPECT_TRUE(ntk::imdecode(garbage, cv::IMREAD_UNCHANGED).empty());
    // An extension without an encoder raises OpenCV's own error.
    std::vector<uchar> unused;
    EXPECT_THROW(ntk::imencode(".no-such-format", image, unused), cv::Exception);
}

TEST(OpenCvImageCodecs, WritesFilesOpenCvReadsBack)
{
    testsupport::TempDir dir("opencv-codecs");
    const cv::Mat image = gradientBgra(20, 30);
    const std::string path = dir.fileUtf8("pattern.png");
    ASSERT_TRUE(ntk::imwrite(path, image));
    // PNG is lossless, and IMREAD_UNCHANGED keeps the alpha channel; a three-channel result would
    // fail on the type.
    EXPECT_TRUE(sameImage(cv::imread(path, cv::IMREAD_UNCHANGED), image));
    // A folder that does not exist: false, nothing thrown.
    EXPECT_FALSE(ntk::imwrite(dir.fileUtf8("missing/pattern.png"), image));
}

} // namespace opencv_image_codecs_test
