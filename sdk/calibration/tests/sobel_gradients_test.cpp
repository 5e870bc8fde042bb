// Sobel gradients: known edges, flat and short images, and the block path against the scalar
// reference over many widths.

#include "calibration/kernels/SobelGradients.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// The bytes per pixel come from stride / width: 2 for a single gradient, 4 for the interleaved
// pair, where channel 1 lies two bytes further on. This requires rows without padding. The copy by
// memcpy reads the value without relying on the alignment of the byte buffer.
int16_t at(const PixelImage& image, int x, int y, int channel = 0)
{
    int16_t value;
    std::memcpy(&value, image.pixels.data() + y * image.stride + (x * (image.stride / image.width)) +
                            channel * 2,
                2);
    return value;
}

// The pixel argument is a plain function pointer, so the lambdas passed in cannot capture
// anything. Rows are written through the stride, which keeps the pattern right if it exceeds the
// width.
CameraImage makeImage(int width, int height, uint8_t (*pixel)(int x, int y))
{
    CameraImage image;
    image.allocate8bit(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.pixels.data()[y * image.stride + x] = pixel(x, y);
    return image;
}

TEST(SobelGradients, StepEdge)
{
    // 0 up to column 6, 255 from column 7 on.
    const CameraImage step = makeImage(21, 6, [](int x, int) { return uint8_t(x <= 6 ? 0 : 255); });
    PixelImage gx, gy, both;
    sobelGradients(step, gx, gy);
    sobelGradientsInterleaved(step, both);
    ASSERT_EQ(gx.width, 21);
    ASSERT_EQ(gy.height, 6);
    ASSERT_EQ(both.stride, 21 * 4);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 21; ++x) {
            // The outermost rows and columns lack a full 3x3 neighbourhood and are expected to be
            // zero.
            const bool interior = y >= 1 && y <= 4 && x >= 1 && x <= 19;
            // The weights 1, 2, 1 sum to 4, and 4 * 255 = 1020. Column 6 sees 255 on its right and
            // 0 on its left, and so does column 7; at column 8 both sides are 255 and cancel out.
            const int expected = interior && (x == 6 || x == 7) ? 1020 : 0;
            EXPECT_EQ(at(gx, x, y), expected) << x << "," << y;
            EXPECT_EQ(at(gy, x, y), 0) << x << "," << y;
            EXPECT_EQ(at(both, x, y, 0), expected) << x << "," << y;
            EXPECT_EQ(at(both, x, y, 1), 0) << x << "," << y;
        }
    // A horizontal edge gives the negative of a falling step in gy.
    const CameraImage falling = makeImage(12, 5, [](int, int y) { return uint8_t(y < 2 ? 255 : 0); });
    // The targets still hold the 21x6 result and must take the new 12x5 size.
    sobelGradients(falling, gx, gy);
    // The gradient is the row below minus the row above. Row 1 compares row 2 with row 0, (0 -
    // 255) * 4 = -1020; row 2 compares row 3 with row 1 and gives the same; row 3 has zeros on
    // both sides.
    EXPECT_EQ(at(gy, 5, 1), -1020);
    EXPECT_EQ(at(gy, 5, 2), -1020);
    EXPECT_EQ(at(gy, 5, 3), 0);
    EXPECT_EQ(at(gx, 5, 2), 0);
}

TEST(SobelGradients, FlatAndShortImagesGiveZeros)
{
    struct Case
    {
        int width, height;
        uint8_t value;
    };
    // Heights 2 and 1 have no interior pixel, and 3x3 has a single one. The larger sizes do have
    // an interior, where equal neighbours cancel out.
    const Case cases[] = {{16, 16, 77}, {9, 5, 200}, {3, 3, 255}, {40, 2, 9}, {1, 1, 1}};
    for (const Case& c : cases) {
        CameraImage image;
        image.allocate8bit(c.width, c.height);
        std::memset(image.pixels.data(), c.value, image.pixels.size());
        PixelImage gx, gy, both;
        // Stale values in reused targets must be cleared.
        gx.allocate(c.width, c.height, 2);
        // A non-zero byte pattern, so a pixel the gradient code skips, border pixels included,
        // would be read back as something other than 0.
        std::memset(gx.pixels.data(), 0x5A, gx.pixels.size());
        sobelGradients(image, gx, gy);
        sobelGradientsInterleaved(image, both);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                EXPECT_EQ(at(gx, x, y), 0) << c.width << "x" << c.height;
                EXPECT_EQ(at(gy, x, y), 0) << c.width << "x" << c.height;
                EXPECT_EQ(at(both, x, y, 0), 0);
                EXPECT_EQ(at(both, x, y, 1), 0);
            }
    }
    // Height 2 with structure is still all zero.
    CameraImage two = makeImage(20, 2, [](int x, int y) { return uint8_t(x * 13 + y * 90); });
    PixelImage gx, gy;
    sobelGradients(two, gx, gy);
    for (int x = 0; x < 20; ++x)
        EXPECT_EQ(at(gx, x, 1), 0);
}

TEST(SobelGradients, BlockPathMatchesScalar)
{
    // A fixed seed makes a failure repeat with the same images.
    std::mt19937 random(7);
    // Consecutive widths leave changing remainders after whole blocks, including images narrower
    // than a block and rows that end just before or after one. The height runs through 3 to 7, so
    // there is at least one interior row.
    for (int width = 3; width <= 70; ++width) {
        const int height = 3 + width % 5;
        CameraImage image;
        image.allocate8bit(width, height);
        for (uint64_t i = 0; i < image.pixels.size(); ++i)
            image.pixels.data()[i] = uint8_t(random());
        PixelImage gx, gy, both, refX, refY, refBoth;
        sobelGradients(image, gx, gy);
        sobelGradientsScalar(image, refX, refY);
        sobelGradientsInterleaved(image, both);
        sobelGradientsInterleavedScalar(image, refBoth);
        // Checked with an assertion first, since memcmp would otherwise read beyond the shorter
        // buffer. The comparison covers entire buffers and so the borders too.
        ASSERT_EQ(gx.pixels.size(), refX.pixels.size());
        EXPECT_EQ(std::memcmp(gx.pixels.data(), refX.pixels.data(), gx.pixels.size()), 0) << width;
        EXPECT_EQ(std::memcmp(gy.pixels.data(), refY.pixels.data(), gy.pixels.size()), 0) << width;
        EXPECT_EQ(std::memcmp(both.pixels.data(), refBoth.pixels.data(), both.pixels.size()), 0)
            << width;
        // The reference against the formula at one interior pixel.
        const uint8_t* p = image.pixels.data();
        // Indexes rows by width, so it relies on the 8-bit image having no row padding. The
        // conversion to int keeps the sums below from wrapping.
        auto I = [&](int x, int y) { return int(p[y * width + x]); };
        // Interior for each size in the loop: the smallest width 3 gives x = 1, and row 1 has a
        // row on either side from height 3 on.
        const int x = width / 2, y = 1;
        EXPECT_EQ(at(refX, x, y), (I(x + 1, 0) + 2 * I(x + 1, 1) + I(x + 1, 2)) -
                                      (I(x - 1, 0) + 2 * I(x - 1, 1) + I(x - 1, 2)));
        EXPECT_EQ(at(refY, x, y), (I(x - 1, 2) + 2 * I(x, 2) + I(x + 1, 2)) -
                                      (I(x - 1, 0) + 2 * I(x, 0) + I(x + 1, 0)));
    }
}

} // namespace
