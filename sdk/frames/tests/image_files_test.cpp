// Debug image files: the PNG writers of the frames, the readers into the library's image types
// and the grey-to-RGBA conversion.

#include "frames/codecs/ImageFiles.h"

#include "frames/codecs/PngFiles.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string imageFilesScratch(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames_image_files";
    fs::create_directories(dir);
    return (dir / name).string();
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

// A grey image of width × height whose rows are `padding` bytes longer than the pixels; pixel
// (x, y) holds 10 y + x and the padding holds 0xEE.
CameraImage paddedGrey(int32_t width, int32_t height, int32_t padding)
{
    CameraImage image;
    image.allocate(width + padding, height, 1);
    image.width = width;
    std::memset(image.pixels.data(), 0xEE, image.pixels.size());
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            image.pixels.data()[y * image.stride + x] = uint8_t(10 * y + x);
    return image;
}

TEST(ImageFiles, DepthBecomesClampedSixteenBitSamples)
{
    const float depth[4] = {std::numeric_limits<float>::quiet_NaN(), 1234.9f, 70000.0f, -5.0f};
    const std::string path = imageFilesScratch("depth16.png");
    ASSERT_TRUE(savePngFromFloatImage(depth, 4, 1, 16, path));

    const cv::Mat read = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_16UC1);
    const std::vector<uint16_t> expected = {0, 1234, 65535, 0};
    EXPECT_EQ(std::vector<uint16_t>(read.ptr<uint16_t>(0), read.ptr<uint16_t>(0) + 4), expected);

    // Our own reader gets the same samples, packed, with the format word kept.
    PixelImage samples;
    samples.format = 42;
    ASSERT_TRUE(readGray16ImageFile(path, samples));
    EXPECT_EQ(samples.width, 4);
    EXPECT_EQ(samples.height, 1);
    EXPECT_EQ(samples.stride, 8);
    EXPECT_EQ(samples.format, 42);
    std::vector<uint16_t> values(4);
    std::memcpy(values.data(), samples.pixels.data(), 8);
    EXPECT_EQ(values, expected);
}

TEST(ImageFiles, GreyAndRgbaFilesHoldFourChannels)
{
    // Grey: four channels, the three colours equal to the grey value, alpha 255.
    const CameraImage grey = paddedGrey(3, 2, 5);
    const std::string greyPath = imageFilesScratch("grey.png");
    ASSERT_TRUE(savePngFromGrayImage(grey.pixels.data(), grey.width, grey.height, grey.stride,
                                     greyPath));
    const cv::Mat bgra = cv::imread(greyPath, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(bgra.type(), CV_8UC4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(bgra.at<cv::Vec4b>(y, x), cv::Vec4b(10 * y + x, 10 * y + x, 10 * y + x, 255))
                << x << "," << y;

    // An RGBA file comes back packed, red first, with fresh metadata.
    cv::Mat written(2, 3, CV_8UC4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            written.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(10 * y + x), uint8_t(50 + x),
                                                    uint8_t(100 + y), uint8_t(200 + x + y));
    const std::string rgbaPath = imageFilesScratch("rgba.png");
    ASSERT_TRUE(cv::imwrite(rgbaPath, written));
    CameraImage back;
    back.metadata.timestamp = 5.0;
    ASSERT_TRUE(readRgbaImageFile(rgbaPath, back));
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 2);
    EXPECT_EQ(back.stride, 12);
    EXPECT_NE(back.metadata.timestamp, 5.0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const cv::Vec4b bgra = written.at<cv::Vec4b>(y, x);
            const uint8_t* p = back.pixels.data() + y * 12 + x * 4;
            EXPECT_EQ(std::vector<uint8_t>(p, p + 4),
                      (std::vector<uint8_t>{bgra[2], bgra[1], bgra[0], bgra[3]}))
                << x << "," << y;
        }
}

TEST(ImageFiles, GreyToRgbaReusesOnlyAFittingOutput)
{
    CameraImage grey = paddedGrey(3, 2, 2);
    grey.metadata.timestamp = 7.5;

    struct Case {
        const char* name;
        int32_t width, height, bytesPerPixel;
        bool keepsBlock;
    };
    const Case cases[] = {
        {"same size", 3, 2, 4, true},
        {"other size", 5, 5, 4, false},
        {"same size, one byte a pixel", 3, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraImage rgba;
        rgba.allocate(c.width, c.height, c.bytesPerPixel);
        const uint8_t* before = rgba.pixels.data();
        ASSERT_TRUE(convertGrayToRgba(grey, rgba));
        if (c.keepsBlock) {
            EXPECT_EQ(rgba.pixels.data(), before);
        }
        EXPECT_EQ(rgba.width, 3);
        EXPECT_EQ(rgba.height, 2);
        ASSERT_GE(rgba.stride, 12);
        ASSERT_GE(rgba.pixels.size(), uint64_t(rgba.stride) + 12);
        EXPECT_EQ(rgba.metadata.timestamp, 7.5);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                const uint8_t* p = rgba.pixels.data() + y * rgba.stride + x * 4;
                const uint8_t g = uint8_t(10 * y + x);
                EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{g, g, g, 255}));
            }
    }

    // A grey image that does not hold its rows leaves the output alone.
    grey.height = 9;
    CameraImage rgba;
    rgba.allocate(1, 1, 4);
    EXPECT_FALSE(convertGrayToRgba(grey, rgba));
    EXPECT_EQ(rgba.width, 1);
}

TEST(ImageFiles, DamagedFilesFailAndLeaveTheTargetAsItWas)
{
    const CameraImage grey = paddedGrey(16, 12, 0);
    const std::string validPath = imageFilesScratch("valid.png");
    ASSERT_TRUE(savePngFromGrayImage(grey.pixels.data(), grey.width, grey.height, grey.stride,
                                     validPath));
    const std::string text = fileText(validPath);
    const std::vector<uint8_t> valid(text.begin(), text.end());
    ASSERT_GT(valid.size(), 8u);

    // Files: truncated, empty and missing.
    const std::string halfPath = imageFilesScratch("half.png");
    writeBytes(halfPath, valid.data(), valid.size() / 2);
    const std::string emptyPath = imageFilesScratch("empty.png");
    writeBytes(emptyPath, valid.data(), 0);
    for (const std::string& path : {halfPath, emptyPath, imageFilesScratch("absent.png")}) {
        SCOPED_TRACE(path);
        CameraImage rgba;
        rgba.allocate(2, 2, 4);
        rgba.metadata.timestamp = 3.0;
        const uint8_t* rgbaPixels = rgba.pixels.data();
        EXPECT_FALSE(readRgbaImageFile(path, rgba));
        EXPECT_EQ(rgba.pixels.data(), rgbaPixels);
        EXPECT_EQ(rgba.width, 2);
        EXPECT_EQ(rgba.metadata.timestamp, 3.0);

        PixelImage samples;
        samples.allocate(2, 2, 2);
        const uint8_t* samplePixels = samples.pixels.data();
        EXPECT_FALSE(readGray16ImageFile(path, samples));
        EXPECT_EQ(samples.pixels.data(), samplePixels);
        EXPECT_EQ(samples.width, 2);
    }
}

} // namespace
