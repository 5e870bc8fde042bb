// Drawing into four-bytes-a-pixel camera images: rejection of lines beyond one edge, colour
// channels, rounding of positions.

#include "frames/images/CameraImage.h"
#include "slam/records/CameraImageDrawing.h"

#include <gtest/gtest.h>

namespace {

using bv::DrawColor;
using bv::DrawPoint;

constexpr int kDrawingWidth = 16, kDrawingHeight = 12;
const DrawColor kColor{10, 20, 30};

CameraImage blank()
{
    CameraImage image;
    image.allocate(kDrawingWidth, kDrawingHeight, 4);
    std::fill(image.pixels.data(), image.pixels.data() + image.pixels.size(), uint8_t(0));
    return image;
}

const uint8_t* pixel(const CameraImage& image, int x, int y)
{
    return image.pixels.data() + 4 * (y * kDrawingWidth + x);
}

int paintedCount(const CameraImage& image)
{
    int count = 0;
    for (int y = 0; y < kDrawingHeight; ++y)
        for (int x = 0; x < kDrawingWidth; ++x)
            count += pixel(image, x, y)[3] == 255;
    return count;
}

TEST(CameraImageDrawing, LinesBeyondOneEdgeAreSkippedOthersClipped)
{
    struct Case {
        DrawPoint from, to;
        bool drawn;
    } cases[] = {
        {{-5, 10}, {-1, 200}, false},      // both left of the image
        {{2, -3}, {9, -0.5f}, false},      // both above
        {{-5, 10}, {3, 10}, true},         // clipped at the left edge
        {{16, 2}, {16, 9}, true},          // both at x = width: the test is strict
        {{16.5f, 2}, {17, 9}, false},      // both beyond the right edge
        {{3, 12.5f}, {8, 13}, false},      // both below
    };
    for (const Case& c : cases) {
        CameraImage image = blank();
        // Three pixels thick, so that a line on the edge column still shows inside.
        bv::drawLine(image, c.from, c.to, kColor, 3, 1.0f, false);
        EXPECT_EQ(paintedCount(image) > 0, c.drawn) << c.from.x << "," << c.from.y;
    }
    CameraImage image = blank();
    bv::drawLine(image, {-5, 10}, {3, 10}, kColor, 1, 1.0f, false);
    EXPECT_EQ(paintedCount(image), 4); // columns 0-3 of row 10
    const uint8_t* p = pixel(image, 2, 10);
    EXPECT_EQ(p[0], 10);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 30);
    EXPECT_EQ(p[3], 255);
    EXPECT_EQ(pixel(image, 4, 10)[3], 0);

    // The start dot is a filled disc of radius 3 around the start.
    CameraImage dotted = blank();
    bv::drawLine(dotted, {8, 6}, {9, 6}, kColor, 1, 1.0f, true);
    EXPECT_EQ(pixel(dotted, 8, 9)[3], 255);
    EXPECT_EQ(pixel(dotted, 6, 5)[3], 255);
}

TEST(CameraImageDrawing, CircleRoundsTiesToEvenRectangleTruncates)
{
    CameraImage image = blank();
    bv::drawCircle(image, {2.5f, 3.5f}, 0, kColor, -1);
    EXPECT_EQ(paintedCount(image), 1);
    EXPECT_EQ(pixel(image, 2, 4)[3], 255);

    CameraImage box = blank();
    bv::drawRectangle(box, {2.9f, -0.9f}, {5.2f, 3.7f}, kColor, -1);
    EXPECT_EQ(paintedCount(box), 4 * 4); // columns 2-5, rows 0-3
    EXPECT_EQ(pixel(box, 2, 0)[3], 255);
    EXPECT_EQ(pixel(box, 6, 0)[3], 0);

    CameraImage text = blank();
    bv::drawText(text, "1", {2, 11}, 0.4f, kColor, 1);
    EXPECT_GT(paintedCount(text), 0);

    // An image without pixels is left alone.
    CameraImage empty;
    bv::drawCircle(empty, {1, 1}, 3, kColor, -1);
    EXPECT_EQ(empty.pixels.size(), 0u);
}

} // namespace
