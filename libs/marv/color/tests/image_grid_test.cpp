// The pixel grid of the optimised-pose colouring: the bilinear rule at centres and borders, and
// the storage's resize, wrap and copy behaviour with foreign memory.

#include <marv/color/image_grid.h>

#include <gtest/gtest.h>

#include <vector>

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

TEST(ImageGrid, storageKeepsOrHandsBackItsBlock)
{
    std::vector<unsigned char> foreign(12, 7);
    int released = 0;
    marv::ImageGrid grid;
    grid.wrapColor(2, 2, foreign.data(), false, [&] { ++released; });
    EXPECT_EQ(grid.bytes(), foreign.data());
    EXPECT_FALSE(grid.storage().owned());

    // Within the capacity the block and its bytes stay.
    grid.resize(1, 2, 3);
    EXPECT_EQ(grid.bytes(), foreign.data());
    EXPECT_EQ(grid.storage().size(), 6u);
    EXPECT_EQ(released, 0);

    // A copy owns its bytes; destroying it does not hand the source's memory back.
    {
        marv::ImageGrid copy(grid);
        EXPECT_NE(copy.bytes(), foreign.data());
        EXPECT_TRUE(copy.storage().owned());
        EXPECT_EQ(copy.bytes()[5], 7);
        EXPECT_EQ(copy.width(), 1);
    }
    EXPECT_EQ(released, 0);

    // Beyond the capacity the foreign block goes back through its callback, once.
    grid.resize(4, 4, 3);
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(grid.storage().owned());
    EXPECT_NE(grid.bytes(), foreign.data());
    grid.resize(8, 8, 3);
    EXPECT_EQ(released, 1);

    ntk::ImageDecodeBuffer a, b;
    a.resize(10);
    unsigned char* block = a.data();
    a.swap(b);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.size(), 10u);
}

} // namespace
