// The pixel grid of the optimised-pose colouring: the bilinear rule at centres and borders, and
// the storage's resize, wrap and copy behaviour with foreign memory.

#include <marv/color/image_grid.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(ImageGrid, bilinearLookup)
{
    // Column values 10, 20, 30 on row 0 and 40, 50, 60 on row 1.
    marv::ImageGrid grid;
    grid.resizeFloat(3, 2);
    const float values[6] = {10, 20, 30, 40, 50, 60};
    std::copy(values, values + 6, grid.floats());
    struct Case
    {
        const char* name;
        float x, y, expected;
    };
    const Case cases[] = {
        {"pixelCentre", 1.5f, 0.5f, 20.f},
        {"betweenCentres", 1.f, 1.f, 30.f},
        {"leftEdgeUsesColumnZeroTwice", 0.2f, 0.5f, 10.f},
        {"rightEdgeTakesTheLastColumn", 2.5f, 1.f, 45.f},  // 30 and 60 along y
        {"belowTheGridKeepsTheBase", 0.5f, 1.9f, 40.f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(grid.floatBilinearAt(c.x, c.y), c.expected) << c.name;

    marv::ImageGrid mask(2, 2);
    const unsigned char bytes[4] = {0, 255, 255, 255};
    std::copy(bytes, bytes + 4, mask.bytes());
    const float value = mask.byteBilinearAt(1.f, 1.f);
    EXPECT_FLOAT_EQ(value, 191.25f);
    EXPECT_GE(value / 255.f, 0.f);
    EXPECT_LE(value / 255.f, 1.f);
}

TEST(ImageGrid, ResizeKeepsItsBlockWithinCapacityAndCopiesOwnTheirBytes)
{
    marv::ImageGrid grid;
    grid.resize(2, 2, 3);
    std::fill(grid.bytes(), grid.bytes() + 12, 7);
    const unsigned char* gridBlock = grid.bytes();

    // Within the capacity the block and its bytes stay.
    grid.resize(1, 2, 3);
    EXPECT_EQ(grid.bytes(), gridBlock);
    EXPECT_EQ(grid.bytes()[5], 7);

    // A copy has bytes of its own.
    {
        marv::ImageGrid copy(grid);
        EXPECT_NE(copy.bytes(), grid.bytes());
        EXPECT_EQ(copy.bytes()[5], 7);
        EXPECT_EQ(copy.width(), 1);
        copy.bytes()[5] = 9;
    }
    EXPECT_EQ(grid.bytes()[5], 7);

    ntk::ImageDecodeBuffer a, b;
    a.resize(10);
    unsigned char* block = a.data();
    a.swap(b);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.size(), 10u);
}

} // namespace
