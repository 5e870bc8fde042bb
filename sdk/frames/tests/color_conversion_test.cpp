// YCbCr 4:2:0 and interleaved colour conversions.

#include "frames/kernels/ColorConversion.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ColorConversion, ForwardValues)
{
    struct Case {
        uint8_t r, g, b;
        uint8_t y, cb, cr;
    };
    const Case cases[] = {
        {255, 0, 0, 76, 84, 255},
        {0, 0, 0, 0, 128, 128},
        {128, 128, 128, 128, 128, 128},
        {255, 255, 255, 255, 128, 128},
        {0, 0, 255, 29, 255, 107},
    };
    for (const Case& c : cases) {
        for (PixelOrder order : {PixelOrder::RGB, PixelOrder::BGR, PixelOrder::RGBA, PixelOrder::BGRA}) {
            const int bytes = (order == PixelOrder::RGBA || order == PixelOrder::BGRA) ? 4 : 3;
            const bool bgr = order == PixelOrder::BGR || order == PixelOrder::BGRA;
            std::vector<uint8_t> image(4 * bytes, 17);
            for (int i = 0; i < 4; ++i) {
                image[i * bytes + (bgr ? 2 : 0)] = c.r;
                image[i * bytes + 1] = c.g;
                image[i * bytes + (bgr ? 0 : 2)] = c.b;
            }
            uint8_t luma[4], chroma[2];
            convertRgbToYCbCr(2, 2, image.data(), 2 * bytes, order, luma, 2, chroma, 2);
            EXPECT_EQ(luma[3], c.y) << int(c.r) << " " << int(order);
            EXPECT_EQ(chroma[0], c.cb) << int(c.r) << " " << int(order);
            EXPECT_EQ(chroma[1], c.cr) << int(c.r) << " " << int(order);
        }
    }
}

TEST(ColorConversion, InverseReplicatesChromaOverItsBlock)
{
    // Two blocks: red (76, 85, 255) and grey (90, 128, 128).
    const uint8_t luma[8] = {76, 76, 90, 90, 76, 76, 90, 90};
    const uint8_t chroma[4] = {85, 255, 128, 128};
    uint8_t rgba[2 * 4 * 4];
    ColorConversionJob job;
    job.width = 4;
    job.height = 2;
    job.rgb = rgba;
    job.rgbStride = 16;
    job.luma = const_cast<uint8_t*>(luma);
    job.lumaStride = 4;
    job.chroma = const_cast<uint8_t*>(chroma);
    job.chromaStride = 4;
    job.order = PixelOrder::RGBA;
    job.runInverse();
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            const uint8_t* p = rgba + y * 16 + x * 4;
            EXPECT_EQ(p[0], 254);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(p[2], 0);
            EXPECT_EQ(p[3], 255);
        }
        EXPECT_EQ(rgba[y * 16 + 12], 90);
        EXPECT_EQ(rgba[y * 16 + 15], 255);
    }
    // An order outside 0-3 writes nothing.
    uint8_t untouched[4] = {1, 2, 3, 4};
    job.rgb = untouched;
    job.width = job.height = 2;
    job.order = static_cast<PixelOrder>(9);
    job.runInverse();
    EXPECT_EQ(untouched[0], 1);
}

} // namespace
