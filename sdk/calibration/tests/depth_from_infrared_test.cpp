// Depth from a side-by-side infrared pair: a random-dot pair rendered with a known disparity,
// and inputs that do not fit the configuration.

#include "calibration/stereo/DepthFromInfraredGenerator.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <random>

namespace {

constexpr int kHalfWidth = 160;
constexpr int kHeight = 64;
constexpr int kShift = 40; // pixels: right(x) = left(x − 40), a disparity of −40
constexpr float kFx = 600.0f;
constexpr float kBaseline = 50.0f;

StereoMatchConfig config()
{
    StereoMatchConfig c;
    c.blockSize = 17;
    c.width = kHalfWidth;
    c.height = kHeight;
    c.setDisparityRangeFromDepth(500.0f, 1500.0f, kFx, kBaseline); // −60 … −13
    return c;
}

PixelImage randomDotPair()
{
    std::mt19937 random(5);
    PixelImage image;
    image.allocate(2 * kHalfWidth, kHeight, 2);
    for (int y = 0; y < kHeight; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(image.pixels.data() + y * image.stride);
        for (int x = 0; x < kHalfWidth; ++x)
            row[x] = uint16_t(random() % 256);
        for (int x = 0; x < kHalfWidth; ++x)
            row[kHalfWidth + x] = x >= kShift ? row[x - kShift] : uint16_t(random() % 256);
    }
    return image;
}

TEST(DepthFromInfrared, RandomDotPairGivesTheRenderedDepth)
{
    bv::DepthFromInfraredGenerator generator;
    generator.setConfig(config());
    ASSERT_EQ(generator.config().disparityCount(), 48);
    PixelImage disparity, depth;
    ASSERT_TRUE(generator.computeDisparityFromSideBySide(disparity, randomDotPair()));
    EXPECT_EQ(disparity.width, kHalfWidth + 2 * 48);
    EXPECT_EQ(disparity.height, kHeight);
    ASSERT_TRUE(generator.depthFromDisparity(depth, disparity, kFx, kBaseline));
    ASSERT_EQ(depth.width, kHalfWidth);
    ASSERT_EQ(depth.height, kHeight);

    const float expected = kFx * kBaseline / kShift; // 750 mm
    int inside = 0, close = 0;
    for (int y = 12; y < kHeight - 12; ++y)
        // Left pixel x is seen at x + 40 in the right image.
        for (int x = 12; x < kHalfWidth - kShift - 12; ++x) {
            float value;
            std::memcpy(&value, depth.pixels.data() + y * depth.stride + x * 4, 4);
            ++inside;
            close += std::fabs(value - expected) < expected * 0.005f;
        }
    EXPECT_GT(close, inside * 9 / 10);

    // Every step-th pixel of every step-th row holds the whole image's value, bit for bit (NaN
    // where unmatched); a step below 1 is refused.
    for (int step : {2, 3}) {
        PixelImage sparse;
        ASSERT_TRUE(generator.depthFromDisparity(sparse, disparity, kFx, kBaseline, step));
        ASSERT_EQ(sparse.width, kHalfWidth / step);
        ASSERT_EQ(sparse.height, kHeight / step);
        for (int y = 0; y < sparse.height; ++y)
            for (int x = 0; x < sparse.width; ++x)
                ASSERT_EQ(0, std::memcmp(sparse.pixels.data() + y * sparse.stride + x * 4,
                                         depth.pixels.data() + y * step * depth.stride +
                                             x * step * 4,
                                         4))
                    << "step " << step << " at " << x << ", " << y;
    }
    PixelImage refused;
    EXPECT_FALSE(generator.depthFromDisparity(refused, disparity, kFx, kBaseline, 0));
}

// The halves go to 8 bits inside their padded images without intermediate copies, and columns
// that cannot match are left out of the matching: frame after frame (the second with samples
// above 255, which saturate) the disparity is the one of the block matcher on the whole pair,
// split, converted and padded one step at a time. The ranges cover one where nothing can be left
// out, mostly negative ones (the sensor's kind, where most of the left border is skipped), one
// that spans zero, a larger block and a scaled one, and a range changed after the first frame.
TEST(DepthFromInfrared, DisparityIsTheBlockMatchersOnTheSplitConvertedPaddedHalves)
{
    struct Case
    {
        int minDisparity, maxDisparity, blockSize, scale;
        int laterMinDisparity; // set after the first frame; the count stays the first one's
    };
    const Case cases[] = {
        {-60, -13, 17, 1, -60},  {-100, -5, 17, 1, -100}, {-500, -213, 17, 1, -500},
        {-70, 25, 17, 1, -70},   {-100, -5, 9, 1, -100},  {-100, -5, 21, 1, -100},
        {-100, -5, 9, 2, -100},  {-100, -5, 17, 1, -40},  {0, 47, 17, 1, 0},
    };
    PixelImage brightPair = randomDotPair();
    std::mt19937 random(8);
    for (int y = 0; y < kHeight; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(brightPair.pixels.data() + y * brightPair.stride);
        for (int x = 0; x < 2 * kHalfWidth; ++x)
            row[x] = uint16_t(row[x] * 3 + (random() % 64 == 0 ? 1000 : 0));
    }
    const PixelImage plain = randomDotPair();
    const PixelImage& bright = brightPair;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "disparities " << k.minDisparity << " to "
                                        << k.maxDisparity << ", block " << k.blockSize
                                        << ", scale " << k.scale);
        StereoMatchConfig c = config();
        c.minDisparity = k.minDisparity;
        c.maxDisparity = k.maxDisparity;
        c.blockSize = k.blockSize;
        c.scale = k.scale;
        bv::DepthFromInfraredGenerator generator;
        generator.setConfig(c);
        const int n = c.disparityCount();
        int block = k.scale * k.blockSize;
        block += block % 2 == 0;
        cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(n, block);
        matcher->setMinDisparity(c.minDisparity);
        matcher->setUniquenessRatio(4);
        matcher->setPreFilterType(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE);
        matcher->setPreFilterCap(1);
        matcher->setPreFilterSize(k.blockSize);
        matcher->setSpeckleRange(3);
        matcher->setSpeckleWindowSize(int(double(k.blockSize) * double(k.blockSize) * 1.1));

        for (const PixelImage* frame : {&plain, &bright, &plain}) {
            const PixelImage& pair = *frame;
            PixelImage disparity;
            ASSERT_TRUE(generator.computeDisparityFromSideBySide(disparity, pair));
            const cv::Mat side(kHeight, 2 * kHalfWidth, CV_16UC1,
                               const_cast<uint8_t*>(pair.pixels.data()), size_t(pair.stride));
            cv::Mat left16, right16, left8, right8, left, right, expected;
            side.colRange(0, kHalfWidth).copyTo(left16);
            side.colRange(kHalfWidth, 2 * kHalfWidth).copyTo(right16);
            left16.convertTo(left8, CV_8U);
            right16.convertTo(right8, CV_8U);
            cv::copyMakeBorder(left8, left, 0, 0, n, n, cv::BORDER_CONSTANT, 0);
            cv::copyMakeBorder(right8, right, 0, 0, n, n, cv::BORDER_CONSTANT, 0);
            matcher->compute(left, right, expected);
            ASSERT_EQ(disparity.width, expected.cols);
            ASSERT_EQ(disparity.height, expected.rows);
            for (int y = 0; y < expected.rows; ++y)
                ASSERT_EQ(0, std::memcmp(disparity.pixels.data() + y * disparity.stride,
                                         expected.ptr(y), size_t(expected.cols) * 2))
                    << "row " << y;
            if (k.laterMinDisparity != c.minDisparity) {
                // The range moves: the matcher takes the new minimum and keeps its count.
                c.maxDisparity += k.laterMinDisparity - c.minDisparity;
                c.minDisparity = k.laterMinDisparity;
                generator.setConfig(c);
                matcher->setMinDisparity(c.minDisparity);
            }
        }
    }
}

TEST(DepthFromInfrared, InputsThatDoNotFitAreRefused)
{
    struct Case
    {
        int width, height;
    };
    const Case cases[] = {{0, 0}, {2 * kHalfWidth - 2, kHeight}, {2 * kHalfWidth, kHeight + 1},
                          {kHalfWidth, kHeight}};
    for (const Case& c : cases) {
        bv::DepthFromInfraredGenerator generator;
        generator.setConfig(config());
        PixelImage infrared, disparity;
        infrared.allocate(c.width, c.height, 2);
        disparity.allocate(3, 3, 2);
        EXPECT_FALSE(generator.computeDisparityFromSideBySide(disparity, infrared)) << c.width;
        EXPECT_EQ(disparity.width, 3);
    }
    // Without a valid configuration nothing is matched.
    bv::DepthFromInfraredGenerator unconfigured;
    PixelImage disparity, depth;
    EXPECT_FALSE(unconfigured.computeDisparityFromSideBySide(disparity, randomDotPair()));
    // A disparity image narrower than the padded width is refused.
    bv::DepthFromInfraredGenerator generator;
    generator.setConfig(config());
    disparity.allocate(kHalfWidth, kHeight, 2);
    EXPECT_FALSE(generator.depthFromDisparity(depth, disparity, kFx, kBaseline));
}

} // namespace
