// YCbCr 4:2:0 and interleaved colour conversions.

#include "frames/images/CameraImage.h"
#include "frames/images/YCbCrImage.h"
#include "frames/kernels/ColorConversion.h"
#include "frames/kernels/ColorConversionBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A 2 x 2 image is the smallest with one full chroma pair, and it is far too narrow for the block
// path, so these are the values of the tail arithmetic. Red shows it: the usual full-range formula
// puts Cb at about 84.97, which comes out here as 84, while the block path in the golden pixel
// test below gives 85.
TEST(ColorConversion, ForwardValues)
{
    struct Case {
        uint8_t r, g, b;
        uint8_t y, cb, cr;
    };
    // Red and blue also reach the end of the range: their Cr and Cb respectively come to about
    // 255.5 and must stay at 255 instead of wrapping to 0.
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
            // In the four-byte orders the 17 stays behind in the alpha byte. The expected values
            // are the same for three and four bytes, so alpha must not leak into luma or chroma.
            std::vector<uint8_t> image(4 * bytes, 17);
            for (int i = 0; i < 4; ++i) {
                // Only red and blue trade places between the orders; green sits at byte 1 in all
                // four of them.
                image[i * bytes + (bgr ? 2 : 0)] = c.r;
                image[i * bytes + 1] = c.g;
                image[i * bytes + (bgr ? 0 : 2)] = c.b;
            }
            // Four pixels give four luma samples but share a single (Cb, Cr) pair, stored
            // interleaved in that order.
            uint8_t luma[4], chroma[2];
            convertRgbToYCbCr(2, 2, image.data(), 2 * bytes, order, luma, 2, chroma, 2);
            // Index 3 is the second pixel of the second row, so a wrong row stride or pixel step
            // would show here.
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
    // Two rows of four pixels with four bytes each, which makes the row stride 16.
    uint8_t rgba[2 * 4 * 4];
    ColorConversionJob job;
    job.width = 4;
    job.height = 2;
    job.rgb = rgba;
    job.rgbStride = 16;
    // A job uses the same pointers for both directions, so they are not const even though the
    // planes are the input here.
    job.luma = const_cast<uint8_t*>(luma);
    job.lumaStride = 4;
    job.chroma = const_cast<uint8_t*>(chroma);
    job.chromaStride = 4;
    job.order = PixelOrder::RGBA;
    job.runInverse();
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            const uint8_t* p = rgba + y * 16 + x * 4;
            // Red comes back as 76 + 1.402 · 127 = 254.05, hence 254 and not 255. Green is about
            // 0.1, and blue is 76 − 1.772 · 43 = −0.2, which has to be clamped to 0.
            EXPECT_EQ(p[0], 254);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(p[2], 0);
            EXPECT_EQ(p[3], 255);
        }
        // Byte 12 is the red of the last pixel in the row. Chroma 128 is neutral, so the grey
        // block returns its luma unchanged.
        EXPECT_EQ(rgba[y * 16 + 12], 90);
        EXPECT_EQ(rgba[y * 16 + 15], 255);
    }
    // An order outside 0-3 writes nothing.
    uint8_t untouched[4] = {1, 2, 3, 4};
    // This buffer holds one RGBA pixel, less than the 2 x 2 image the job now describes. That is
    // enough only because the unknown order must be rejected before the first write.
    job.rgb = untouched;
    job.width = job.height = 2;
    job.order = static_cast<PixelOrder>(9);
    job.runInverse();
    EXPECT_EQ(untouched[0], 1);
}

// A uniform colour image of the given width (two rows) through the block path or the tail.
TEST(ColorConversion, GoldenPixelsOfBlockAndTail)
{
    struct Case {
        const char* name;
        int width;
        PixelOrder order;
        uint8_t r, g, b;
        uint8_t y, cb, cr;
    };
    // The width decides the path: 8, 16 and 32 fill whole blocks, while 4 and 6 are handled by the
    // tail alone. Red tells the two apart by its Cb, 85 against 84; grey has to give the same
    // bytes on both.
    const Case cases[] = {
        {"red, block", 16, PixelOrder::RGB, 255, 0, 0, 76, 85, 255},
        {"red, RGBA block", 8, PixelOrder::RGBA, 255, 0, 0, 76, 85, 255},
        {"red, BGR block", 32, PixelOrder::BGR, 255, 0, 0, 76, 85, 255},
        {"red, tail", 6, PixelOrder::RGB, 255, 0, 0, 76, 84, 255},
        {"red, RGBA tail", 6, PixelOrder::RGBA, 255, 0, 0, 76, 84, 255},
        {"grey, block", 16, PixelOrder::BGRA, 90, 90, 90, 90, 128, 128},
        {"grey, tail", 4, PixelOrder::BGRA, 90, 90, 90, 90, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int bytes = (c.order == PixelOrder::RGBA || c.order == PixelOrder::BGRA) ? 4 : 3;
        const bool bgr = c.order == PixelOrder::BGR || c.order == PixelOrder::BGRA;
        std::vector<uint8_t> image(size_t(2 * c.width * bytes), 17);
        for (int i = 0; i < 2 * c.width; ++i) {
            image[size_t(i * bytes + (bgr ? 2 : 0))] = c.r;
            image[size_t(i * bytes + 1)] = c.g;
            image[size_t(i * bytes + (bgr ? 0 : 2))] = c.b;
        }
        // Two rows share one chroma row, and width / 2 pairs of two bytes make that row exactly as
        // long as a luma row.
        std::vector<uint8_t> luma(size_t(2 * c.width)), chroma(size_t(c.width));
        convertRgbToYCbCr(c.width, 2, image.data(), c.width * bytes, c.order, luma.data(), c.width,
                          chroma.data(), c.width);
        // The second pixel of the second row, so the luma stride takes part in the result.
        EXPECT_EQ(luma[size_t(c.width) + 1], c.y);
        EXPECT_EQ(chroma[0], c.cb);
        EXPECT_EQ(chroma[1], c.cr);

        // Back again, alpha 255 in four-byte orders, tail columns included.
        std::vector<uint8_t> back(image.size(), 0);
        // The fields are filled by position: size, RGB buffer and stride, luma and stride, chroma
        // and stride, order. Reordering the struct would silently change what this line means.
        ColorConversionJob job{c.width, 2, back.data(), c.width * bytes, luma.data(), c.width,
                               chroma.data(), c.width, c.order};
        job.runInverse();
        // The last pixel of the second row lies in the tail whenever the width leaves one, so
        // columns skipped by the inverse would still hold the 0 they were filled with.
        const uint8_t* last = back.data() + (2 * c.width - 1) * bytes;
        // Saturated red does not survive the round trip exactly. With a Cb of either 84 or 85, red
        // gives 254 while green and blue end at 0, so one expectation serves both paths. Grey
        // returns exactly.
        if (c.r == 255) {
            EXPECT_EQ(last[bgr ? 2 : 0], 254);
            EXPECT_EQ(last[1], 0);
            EXPECT_EQ(last[bgr ? 0 : 2], 0);
        } else {
            EXPECT_EQ(last[0], c.r);
            EXPECT_EQ(last[1], c.g);
        }
        if (bytes == 4) {
            // The source alpha was 17 and the target started at 0, so 255 can only have been set
            // by the inverse conversion itself.
            EXPECT_EQ(last[3], 255);
        }
    }

    // Tile 0 is the left-most bytes of each row, tile 1 the next.
    const uint8_t side[2][6] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    // Tiles are 2 bytes by 2 rows, taken from rows 6 bytes apart and packed without gaps. Tile 1
    // starts at byte 2 of each row, which gives 3, 4 from the first row and 9, 10 from the second.
    uint8_t tile[4];
    copyImageTile(&side[0][0], 2, 2, 6, 0, tile);
    EXPECT_EQ(std::vector<uint8_t>(tile, tile + 4), (std::vector<uint8_t>{1, 2, 7, 8}));
    copyImageTile(&side[0][0], 2, 2, 6, 1, tile);
    EXPECT_EQ(std::vector<uint8_t>(tile, tile + 4), (std::vector<uint8_t>{3, 4, 9, 10}));
}

// Buffers with a sentinel area behind the caller's bytes: a write past the end shows.
struct Guarded {
    std::vector<uint8_t> bytes;
    // The caller's byte count, kept because bytes.size() also includes the 64 sentinel bytes.
    size_t size;
    // The first n bytes get the fill, and the resize then appends the sentinels. An overrun of up
    // to 64 bytes therefore lands in memory the vector owns and can be detected afterwards.
    Guarded(size_t n, uint8_t fill) : bytes(n, fill), size(n) { bytes.resize(n + 64, 0xA5); }
    uint8_t* data() { return bytes.data(); }
    bool intact() const
    {
        return std::all_of(bytes.begin() + long(size), bytes.end(), [](uint8_t b) { return b == 0xA5; });
    }
};

TEST(ColorConversion, BlockPathsMatchTheirScalarReferences)
{
    // A fixed seed yields the same images on every run, so a failing size and order can be
    // reproduced.
    std::mt19937 random(21);
    const PixelOrder orders[] = {PixelOrder::RGB, PixelOrder::BGR, PixelOrder::RGBA, PixelOrder::BGRA};
    // The odd widths and heights leave a last column or row without a partner, and the small ones
    // never fill a block.
    for (int width : {1, 2, 7, 8, 14, 16, 17, 30, 32, 46, 64, 70}) {
        for (int height : {1, 2, 3, 6}) {
            for (PixelOrder order : orders) {
                SCOPED_TRACE(testing::Message() << width << " x " << height << " order " << int(order));
                const int bytes = (order == PixelOrder::RGBA || order == PixelOrder::BGRA) ? 4 : 3;
                // The three spare bytes make a stride computed from the width go wrong: an RGB row
                // of 7 pixels takes 21 bytes, but the next row starts at 24.
                const int64_t rgbStride = int64_t(width) * bytes + 3; // rows not packed
                // Rounded up, because the last row of an odd height still needs chroma: 3 rows
                // give 2 chroma rows.
                const size_t chromaRows = size_t(height + 1) / 2;
                std::vector<uint8_t> image(size_t(rgbStride) * size_t(height));
                for (uint8_t& v : image)
                    v = uint8_t(random());
                Guarded lumaA(size_t(width) * size_t(height), 0), lumaB(lumaA.size, 0);
                // A chroma row has a stride of width + 1 so that an odd width has room for its
                // last pair: 7 pixels need 4 pairs, which is 8 bytes. With an even width one byte
                // per row is left over.
                Guarded chromaA(size_t(width + 1) * chromaRows, 0), chromaB(chromaA.size, 0);
                ColorConversionJob simd{width, height, image.data(), rgbStride, lumaA.data(), width,
                                        chromaA.data(), width + 1, order};
                // The copy shares source, strides and order, so only the destination planes may
                // differ between the two runs.
                ColorConversionJob scalar = simd;
                scalar.luma = lumaB.data();
                scalar.chroma = chromaB.data();
                simd.run();
                forwardConversionScalar(scalar);
                // The vectors are compared whole, so row padding and sentinels must match as well
                // as the converted samples.
                EXPECT_EQ(lumaA.bytes, lumaB.bytes);
                EXPECT_EQ(chromaA.bytes, chromaB.bytes);
                EXPECT_TRUE(lumaA.intact() && chromaA.intact());

                Guarded outA(image.size(), 0), outB(image.size(), 0);
                // The copied job still points at the planes the forward pass has just filled, so
                // run() must come first; both inverse forms then read the same input.
                ColorConversionJob back = simd;
                back.rgb = outA.data();
                back.runInverse();
                back.rgb = outB.data();
                inverseConversionScalar(back);
                EXPECT_EQ(outA.bytes, outB.bytes);
                EXPECT_TRUE(outA.intact());
            }
        }
    }
}

// The AVX2 form of the forward block path against the SSSE3/SSE4.1 form and the scalar reference,
// row pair by row pair: the same bytes in the block columns and nothing written beyond them.
// Widths leave 8, 16 and 24 block columns after the last 32-pixel step, and tails after the
// blocks; the image rows end where the pixels do, so a read past them shows under sanitizers.
TEST(ColorConversion, Avx2BlockPathEqualsSse41PathAndScalar)
{
    // This must come before the first call of the AVX2 form, whose instructions would raise an
    // illegal instruction fault on a processor lacking them.
    if (!processorHasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 random(77);
    for (int width : {8, 16, 24, 32, 40, 56, 64, 70, 90, 96, 126, 160, 1282}) {
        // Height 7 has three row pairs and a last row without a partner, which the block functions
        // are never given.
        for (int height : {2, 4, 7}) {
            for (PixelOrder order : {PixelOrder::RGB, PixelOrder::BGR, PixelOrder::RGBA, PixelOrder::BGRA}) {
                SCOPED_TRACE(testing::Message() << width << " x " << height << " order " << int(order));
                const bool fourBytes = order == PixelOrder::RGBA || order == PixelOrder::BGRA;
                const bool bgr = order == PixelOrder::BGR || order == PixelOrder::BGRA;
                // Filled by position: bytes per pixel, then the offsets of red, green and blue.
                const PixelLayout layout{fourBytes ? 4 : 3, bgr ? 2 : 0, 1, bgr ? 0 : 2};
                const int64_t rgbStride = int64_t(width) * layout.bytes;
                std::vector<uint8_t> image(size_t(rgbStride) * size_t(height));
                for (uint8_t& v : image)
                    v = uint8_t(random());
                const int32_t n = blockColumns(width, order);
                const size_t lumaSize = size_t(width) * size_t(height);
                // Rounded down, unlike in the test above: height 7 has three chroma rows here.
                const size_t chromaSize = size_t(width) * size_t(height / 2);
                // [0] the AVX2 form, [1] the SSE4.1 form, [2] the scalar reference.
                std::vector<uint8_t> luma[3], chroma[3];
                for (int i = 0; i < 3; ++i) {
                    // All three start from the same filler, so a byte left unwritten can be told
                    // from a converted one in the checks below.
                    luma[i].assign(lumaSize, 0x5A);
                    chroma[i].assign(chromaSize, 0x5A);
                }
                // For height 7, r runs over 0, 1 and 2 and covers rows 0 to 5; row 6 would need a
                // row 7.
                for (int r = 0; 2 * r + 1 < height; ++r) {
                    const uint8_t* row0 = image.data() + 2 * r * rgbStride;
                    // Luma advances by two rows for each chroma row. Both strides equal the width,
                    // since width / 2 pairs take two bytes each.
                    const size_t y = size_t(2 * r) * size_t(width), c = size_t(r) * size_t(width);
                    forwardBlocksAvx2(layout, row0, row0 + rgbStride, &luma[0][y], &luma[0][y + size_t(width)],
                                      &chroma[0][c], n);
                    forwardBlocksSimd(layout, row0, row0 + rgbStride, &luma[1][y], &luma[1][y + size_t(width)],
                                      &chroma[1][c], n);
                }
                const ColorConversionJob scalar{width, height, image.data(), rgbStride, luma[2].data(), width,
                                                chroma[2].data(), width, order};
                forwardConversionScalar(scalar);
                EXPECT_EQ(luma[0], luma[1]);
                EXPECT_EQ(chroma[0], chroma[1]);
                // The block columns equal the reference's, the rest is untouched.
                for (int row = 0; row < height; ++row)
                    for (int x = 0; x < width; ++x) {
                        // One index serves both planes because their strides are equal; for chroma
                        // it is valid only in the first height / 2 rows.
                        const size_t i = size_t(row) * size_t(width) + size_t(x);
                        const bool block = x < n && row < height / 2 * 2;
                        ASSERT_EQ(luma[0][i], block ? luma[2][i] : 0x5A) << "luma " << x << ", " << row;
                        if (row < height / 2) {
                            ASSERT_EQ(chroma[0][i], x < n ? chroma[2][i] : 0x5A) << "chroma " << x << ", " << row;
                        }
                    }

                // The whole conversion, tail included, equals the reference.
                std::vector<uint8_t> wholeLuma(lumaSize, 0x5A), wholeChroma(chromaSize, 0x5A);
                ColorConversionJob job = scalar;
                job.luma = wholeLuma.data();
                job.chroma = wholeChroma.data();
                job.run();
                EXPECT_EQ(wholeLuma, luma[2]);
                EXPECT_EQ(wholeChroma, chroma[2]);
            }
        }
    }
}

TEST(ColorConversion, YuyvMatchesItsScalarReferenceAlignedOrNot)
{
    std::mt19937 random(5);
    for (int width : {16, 32, 40, 6}) {
        // Offset 1 moves every row off its 16-byte boundary, and the result must not depend on
        // that.
        for (size_t offset : {size_t(0), size_t(1)}) {
            const int height = 4;
            std::vector<uint8_t> source(size_t(width) * 2 * height);
            for (uint8_t& v : source)
                v = uint8_t(random());
            // 16-byte aligned planes, or planes one byte off.
            alignas(16) static uint8_t planesA[2][4096];
            alignas(16) static uint8_t planesB[2][4096];
            // The planes are static and keep the bytes of the previous round, so both are reset
            // before each comparison.
            std::memset(planesA, 0xA5, sizeof(planesA));
            std::memset(planesB, 0xA5, sizeof(planesB));
            // Rounded up to a multiple of 16, 40 to 48 and 6 to 16, so every row has the same
            // alignment as the first.
            const int64_t stride = ((width + 15) / 16) * 16;
            yuyvToYCbCr420(width, height, source.data(), width * 2, planesA[0] + offset,
                           planesA[1] + offset, stride, stride);
            yuyvToYCbCr420Scalar(width, height, source.data(), width * 2, planesB[0] + offset,
                                 planesB[1] + offset, stride, stride);
            // Comparing the full arrays also covers the byte before an offset plane and the
            // padding after each row.
            EXPECT_EQ(std::memcmp(planesA, planesB, sizeof(planesA)), 0) << width << " " << offset;
            // Luma occupies the even source bytes, so pixel 1 of row 1 is byte 2 of that row.
            EXPECT_EQ(planesA[0][offset + stride + 1], source[size_t(width) * 2 + 2]);
            // Byte 1 of the chroma plane is Cr, found at source byte 3. Two rows are averaged with
            // halves rounded up: 10 and 13 give (10 + 13 + 1) >> 1 = 12.
            EXPECT_EQ(planesA[1][offset + 1],
                      (source[3] + source[size_t(width) * 2 + 3] + 1) >> 1);
        }
    }
}

TEST(ColorConversion, CameraImageToYCbCr)
{
    CameraImage image;
    // Width 18 is 16 block columns plus 2 tail columns, so one image passes through both paths.
    image.allocate(18, 4, 4);
    for (int i = 0; i < 18 * 4; ++i) {
        uint8_t* p = image.pixels.data() + i * 4;
        // Red is byte 0. Were the bytes taken in BGR order, this would be blue and the luma 29
        // instead of 76.
        p[0] = 255;
        p[1] = p[2] = 0;
        p[3] = 9;
    }
    image.metadata.cameraKind = 3;
    YCbCrImage target;
    image.convertToYCbCr(target);
    EXPECT_EQ(target.luma.width, 18);
    EXPECT_EQ(target.luma.pixels.data()[0], 76);
    EXPECT_EQ(target.chroma.pixels.data()[0], 85);  // block path
    EXPECT_EQ(target.chroma.pixels.data()[16], 84); // columns 16 and 17: the tail
    // The metadata has to reach both the target and its luma plane, as each carries its own copy.
    EXPECT_EQ(target.metadata.cameraKind, 3);
    EXPECT_EQ(target.luma.metadata.cameraKind, 3);
}

} // namespace
