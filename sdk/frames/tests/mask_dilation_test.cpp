/*
 * Checks the cross-shaped dilation and erosion of 8-bit images and the creation of an image from a
 * size and metadata. Small pictures, written as text or as byte lists, are turned into images,
 * changed in place by the operation and turned back for comparison. A pass combines a pixel with
 * its four direct neighbours and zeroes the outermost rows and columns, and the next pass starts
 * from that result. Wide rows are compared with a plain pixel-by-pixel pass run the same number of
 * times on a packed copy. Padding is filled with 7 so that a write beyond the row shows.
 */
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A mask from rows of '#' (255) and '.' (0), stored at a stride wider than its rows.
CameraImage maskOf(const std::vector<std::string>& rows)
{
    CameraImage mask;
    // The width comes from the first row, so there must be at least one row and none may be
    // shorter than the first.
    const int32_t width = int32_t(rows[0].size());
    mask.allocate(width + 3, int32_t(rows.size()), 1);
    mask.width = width;
    // Whatever is not a '#' gets 7, the '.' pixels and the padding alike. Dilation keeps the two
    // kinds apart, since 255 | 7 is 255 and 7 | 7 is 7.
    for (size_t y = 0; y < rows.size(); ++y)
        for (int32_t x = 0; x < width + 3; ++x)
            mask.pixels.data()[int64_t(y) * mask.stride + x] = x < width && rows[y][size_t(x)] == '#' ? 255 : 7;
    return mask;
}

// Shows exactly 255 as '#' and any other value as '.', so an untouched 7 and a cleared 0 look the
// same. The padding is left out.
std::vector<std::string> rowsOf(const CameraImage& mask)
{
    std::vector<std::string> rows;
    for (int32_t y = 0; y < mask.height; ++y) {
        std::string row;
        for (int32_t x = 0; x < mask.width; ++x)
            row += mask.pixels.data()[y * mask.stride + x] == 255 ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

} // namespace

TEST(CameraImageDilateCross, GrowsInnerPixelsByTheCrossAndClearsTheBorder)
{
    struct Case {
        const char* name;
        int iterations;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    // In "border" the '#' at (0, 1) reaches (1, 1) before its own column is cleared, while the one
    // in the corner (4, 2) has just border pixels as neighbours and vanishes. With two rows every
    // pixel is border. A negative count acts like zero: no pass runs, so the '#' in the corner
    // stays.
    const Case cases[] = {
        {"none", 0, {".....", "..#..", "....."}, {".....", "..#..", "....."}},
        {"one pass is a cross", 1,
         {"......", "......", "...#..", "......", "......"},
         {"......", "...#..", "..###.", "...#..", "......"}},
        {"two passes are a diamond", 2,
         {".......", ".......", ".......", "...#...", ".......", ".......", "......."},
         {".......", "...#...", "..###..", ".#####.", "..###..", "...#...", "......."}},
        {"negative count", -2, {"#....", "..#..", "....."}, {"#....", "..#..", "....."}},
        // A border pixel spreads inwards and is itself cleared.
        {"border", 1, {".....", "#....", "....#"}, {".....", ".#...", "....."}},
        {"two rows", 1, {".#.#", "####"}, {"....", "...."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraImage mask = maskOf(c.input);
        CameraImage::dilateCross(mask, c.iterations);
        EXPECT_EQ(rowsOf(mask), c.expected);
        // Bytes beyond the rows are not touched.
        EXPECT_EQ(mask.pixels.data()[mask.width + 1], 7);
    }
}

TEST(CameraImageDilateCross, ClearsThinImagesAndLeavesImagesWithoutRowsAsTheyAre)
{
    // A 2 × 2 image has no inner pixel, so one pass leaves nothing but the cleared border.
    CameraImage thin = maskOf({"#.", ".#"});
    CameraImage::dilateCross(thin, 1);
    EXPECT_EQ(rowsOf(thin), (std::vector<std::string>{"..", ".."}));
    // In a single column each pixel is both the left and the right border, so it is cleared
    // however many rows there are. The erosion follows the same rule as the dilation.
    CameraImage column = maskOf({"#", "#", "#", "#"});
    CameraImage::erodeCross(column, 1);
    EXPECT_EQ(rowsOf(column), (std::vector<std::string>{".", ".", ".", "."}));
    CameraImage empty;
    CameraImage::dilateCross(empty, 2);
    EXPECT_EQ(empty.width, 0);
    // A buffer shorter than its rows claim is left alone.
    CameraImage short_;
    short_.allocate8bit(4, 4);
    // The block holds 16 bytes while 40 rows of 4 would need 160; the size has to be checked
    // before the first row is read.
    short_.height = 40;
    CameraImage::dilateCross(short_, 1);
    EXPECT_EQ(short_.height, 40);
}

TEST(CameraImageCreateSized, MakesPackedEightBitImagesWithACopyOfTheMetadata)
{
    ImageMetadata metadata;
    metadata.timestamp = 12.5;
    metadata.cameraKind = 3;
    CameraImage image = CameraImage::createSized(5, 3, metadata);
    EXPECT_EQ(image.width, 5);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.stride, 5);
    EXPECT_EQ(image.pixels.size(), 15u);
    // Changed after the image was made: the image must still say 3, so it holds its own copy and
    // not a reference.
    metadata.cameraKind = 4;
    EXPECT_EQ(image.metadata.cameraKind, 3);
    EXPECT_EQ(image.metadata.timestamp, 12.5);
    // Without a width there are no pixels, yet the height and the metadata are still taken over. A
    // negative width also gives an empty block.
    const CameraImage empty = CameraImage::createSized(0, 4, metadata);
    EXPECT_EQ(empty.pixels.size(), 0u);
    EXPECT_EQ(empty.height, 4);
    EXPECT_EQ(empty.metadata.cameraKind, 4);
    EXPECT_EQ(CameraImage::createSized(-3, 4, metadata).pixels.size(), 0u);
}

namespace {

// A 5 × 5 image of the given bytes, row by row.
CameraImage bytesOf(const std::vector<uint8_t>& values)
{
    // The bytes are copied in one run, which relies on allocate8bit packing the rows at a stride
    // of 5. More than 25 values would run past the block.
    CameraImage image;
    image.allocate8bit(5, 5);
    std::copy(values.begin(), values.end(), image.pixels.data());
    return image;
}

std::vector<uint8_t> bytesIn(const CameraImage& image)
{
    // Reads the 25 bytes in one run, so it suits just the packed 5 × 5 images of bytesOf.
    return std::vector<uint8_t>(image.pixels.data(), image.pixels.data() + 25);
}

} // namespace

TEST(CameraImageCrossOperations, DilationIsTheBitwiseOrAndErosionTheAndWithAZeroBorder)
{
    // Labels 1 and 2 side by side: the dilation ORs them where they meet, which the largest of
    // the five would not.
    CameraImage labels = bytesOf({0, 0, 0, 0, 0,
                                  0, 1, 2, 2, 0,
                                  0, 1, 2, 2, 0,
                                  0, 1, 2, 2, 0,
                                  0, 0, 0, 0, 0});
    // At (1, 1) the label 1 meets a 2 on its right, and 1 | 2 = 3; the largest value would be 2.
    // At (3, 1) there are just 2s and zeros around, so it stays 2.
    CameraImage::dilateCross(labels, 1);
    EXPECT_EQ(bytesIn(labels), (std::vector<uint8_t>{0, 0, 0, 0, 0,
                                                     0, 3, 3, 2, 0,
                                                     0, 3, 3, 2, 0,
                                                     0, 3, 3, 2, 0,
                                                     0, 0, 0, 0, 0}));

    CameraImage eroded = bytesOf({7, 7, 7, 7, 7,
                                  7, 7, 7, 5, 7,
                                  7, 7, 7, 7, 7,
                                  7, 7, 7, 7, 7,
                                  7, 7, 7, 7, 7});
    // In bits 7 is 111 and 5 is 101, so 7 & 5 = 5: the single 5 spreads to its inner neighbours at
    // (2, 1) and (3, 2). The border pixels still count with their old value 7 in this pass,
    // although they end up as 0.
    CameraImage::erodeCross(eroded, 1);
    EXPECT_EQ(bytesIn(eroded), (std::vector<uint8_t>{0, 0, 0, 0, 0,
                                                     0, 7, 5, 5, 0,
                                                     0, 7, 7, 5, 0,
                                                     0, 7, 7, 7, 0,
                                                     0, 0, 0, 0, 0}));
    // The second pass sees the zero border of the first.
    CameraImage twice = bytesOf(std::vector<uint8_t>(25, 255));
    // The first pass leaves the inner 3 × 3 block at 255. In the second all of its pixels but the
    // centre touch the zeroed border and become 0.
    CameraImage::erodeCross(twice, 2);
    EXPECT_EQ(bytesIn(twice), (std::vector<uint8_t>{0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0,
                                                    0, 0, 255, 0, 0,
                                                    0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0}));
    // Without passes nothing changes, the border included.
    CameraImage untouched = bytesOf(std::vector<uint8_t>(25, 9));
    CameraImage::erodeCross(untouched, 0);
    EXPECT_EQ(bytesIn(untouched), std::vector<uint8_t>(25, 9));
}

namespace {

// One pass of the cross operation pixel by pixel, as the operation is defined.
template <typename Combine>
std::vector<uint8_t> crossPassOf(const std::vector<uint8_t>& in, int32_t width, int32_t height, Combine combine)
{
    // Writing to a separate vector lets each pixel see its neighbours as they were before the
    // pass; in place, a value could travel several pixels at once. The border stays at the initial
    // 0 because the loops skip it. An image under 3 pixels in either direction comes out all zero.
    std::vector<uint8_t> out(in.size(), 0);
    for (int32_t y = 1; y + 1 < height; ++y)
        for (int32_t x = 1; x + 1 < width; ++x) {
            const auto at = [&](int32_t u, int32_t v) { return in[size_t(v) * size_t(width) + size_t(u)]; };
            out[size_t(y) * size_t(width) + size_t(x)] = uint8_t(
                combine(combine(combine(at(x, y), at(x - 1, y)), combine(at(x + 1, y), at(x, y - 1))), at(x, y + 1)));
        }
    return out;
}

} // namespace

// Rows wide enough to be combined several pixels at a time, with widths that leave a rest of
// every length, a stride wider than the rows, and bytes of any value.
TEST(CameraImageCrossOperations, WideRowsGiveWhatThePixelRuleGives)
{
    // A fixed start gives the same bytes on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    const auto next = [&seed] {
        // Unsigned arithmetic wraps at 32 bits by definition. The result is taken from bits 16 to
        // 23, as the lowest bits of such a generator repeat after very few steps.
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (const int32_t width : {9, 10, 16, 17, 23, 64, 71, 640}) {
        for (const bool dilate : {true, false}) {
            SCOPED_TRACE(std::to_string(width) + (dilate ? " dilate" : " erode"));
            const int32_t height = 13;
            const int32_t stride = width + 5;
            std::vector<uint8_t> expected(size_t(width) * size_t(height));
            CameraImage image;
            image.allocate(stride, height, 1);
            image.width = width;
            // About 40 of 256 pixels get a random byte and the rest the neutral value, 0 for OR
            // and 255 for AND, so three passes do not flatten the whole picture. The image gets
            // padded rows while `expected` is packed, hence the two different index formulas.
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < stride; ++x) {
                    // Sparse set bits for the dilation, sparse clear ones for the erosion.
                    const uint8_t value = dilate ? (next() < 40 ? next() : 0) : (next() < 40 ? next() : 255);
                    image.pixels.data()[int64_t(y) * stride + x] = x < width ? value : 7;
                    if (x < width)
                        expected[size_t(y) * size_t(width) + size_t(x)] = value;
                }
            const int passes = 3;
            // Each pass takes the previous output as its input, zero border included, just as the
            // library's passes must build on one another.
            for (int pass = 0; pass < passes; ++pass)
                expected = dilate ? crossPassOf(expected, width, height, [](int a, int b) { return a | b; })
                                  : crossPassOf(expected, width, height, [](int a, int b) { return a & b; });
            if (dilate)
                CameraImage::dilateCross(image, passes);
            else
                CameraImage::erodeCross(image, passes);
            // Runs over the full stride, so the five padding bytes of each row are checked for
            // their 7 as well. The assertion ends the test at the first wrong byte and names its
            // position.
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < stride; ++x) {
                    const uint8_t got = image.pixels.data()[int64_t(y) * stride + x];
                    ASSERT_EQ(got, x < width ? expected[size_t(y) * size_t(width) + size_t(x)] : 7)
                        << "at " << x << ", " << y;
                }
        }
    }
}
