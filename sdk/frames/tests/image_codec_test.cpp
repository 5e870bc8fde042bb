// JPEG, PNG (8- and 16-bit) and BMP coding, files, and decoding of damaged input.

#include "frames/codecs/ImageCodec.h"

#include "kvtest/Fuzz.h"
#include "kvtest/SyntheticImages.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Round trips and refusals for the image codec. Small synthetic images are encoded, then read back
// either by the codec's own decoder or by OpenCV, so that a matching mistake in encoder and
// decoder can still show. PNG and BMP results are compared exactly, JPEG results within a
// tolerance. Tests that write files work in fixed folders below MARAVEL_TEST_TMP, or /tmp without
// it, which no test clears. Cancellation is driven by scope objects that point at an atomic flag,
// which has to outlive them.
std::string scratchFolder(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames" / name;
    // Succeeds when the folder is already there, so files of an earlier run may still be in it.
    fs::create_directories(dir);
    return dir.string();
}

// The packed RGB chart as OpenCV reads an image file back: BGR.
cv::Mat chartAsBgr(const std::vector<uint8_t>& rgb, int width, int height)
{
    // The Mat only borrows the vector's memory, which must hold width * height * 3 packed bytes.
    // The const_cast serves a constructor that takes a mutable pointer; cvtColor writes into a
    // second Mat, so the caller's pixels stay as they were.
    cv::Mat original(height, width, CV_8UC3, const_cast<uint8_t*>(rgb.data()));
    cv::Mat asBgr;
    cv::cvtColor(original, asBgr, cv::COLOR_RGB2BGR);
    return asBgr;
}

// Takes packed pixels and passes 0 as the row bytes. A failed encode is recorded with EXPECT_TRUE,
// because the ASSERT macros cannot be used in a function that returns a value; the caller then
// goes on with whatever the buffer holds.
std::vector<uint8_t> encoded(ImageFileType type, const std::vector<uint8_t>& pixels,
                             ImagePixelKind kind, int width, int height, float quality = 0.95f)
{
    ByteBuffer out;
    EXPECT_TRUE(encodeImageToByteBuffer(type, pixels.data(), pixels.size(), kind, width, 0,
                                        height, out, quality));
    return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

TEST(ImageCodec, RgbaReachesTheBitmapInBlueGreenRedAlphaOrder)
{
    const std::vector<uint8_t> pixel = {200, 100, 50, 255};
    const std::vector<uint8_t> bmp = encoded(kImageBmp, pixel, kPixelRgba8, 1, 1);
    // A BMP starts with a 14-byte file header and a 40-byte info header, so pixels begin at byte
    // 54. One 32-bit pixel fills its row without padding.
    ASSERT_EQ(bmp.size(), 54u + 4u);
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 54, bmp.end()),
              (std::vector<uint8_t>{50, 100, 200, 255}));
}

TEST(ImageCodec, DecodedPixelKinds)
{
    // A 2 × 1 image: red 200, green 100, blue 50, then pure grey 80.
    const std::vector<uint8_t> rgb = {200, 100, 50, 80, 80, 80};
    for (ImageFileType type : {kImagePng, kImageBmp}) {
        SCOPED_TRACE(type);
        const std::vector<uint8_t> file = encoded(type, rgb, kPixelRgb8, 2, 1);
        struct Case {
            ImagePixelKind kind;
            std::vector<uint8_t> expected;
        };
        // Grey of the first pixel is 0.299 * 200 + 0.587 * 100 + 0.114 * 50 = 124.2, cut to 124.
        // kPixelFirstChannel8 gives 50, the blue value, not the red that comes first in the RGB
        // input. RGBA output gets alpha 255, since the source has none.
        const Case cases[] = {
            {kPixelGray8, {124, 80}}, // 124.2 truncated
            {kPixelFirstChannel8, {50, 80}},
            {kPixelRgb8, {200, 100, 50, 80, 80, 80}},
            {kPixelRgba8, {200, 100, 50, 255, 80, 80, 80, 255}},
        };
        for (const Case& c : cases) {
            int32_t w = 0, h = 0;
            ByteBuffer pixels;
            ASSERT_TRUE(decodeImage(type, file.data(), file.size(), c.kind, w, h, pixels, 0));
            EXPECT_EQ(w, 2);
            EXPECT_EQ(h, 1);
            EXPECT_EQ(std::vector<uint8_t>(pixels.data(), pixels.data() + pixels.size()),
                      c.expected);
        }
        // Row bytes larger than packed rows size the buffer; pixels stay packed from the start.
        int32_t w = 0, h = 0;
        ByteBuffer pixels;
        ASSERT_TRUE(decodeImage(type, file.data(), file.size(), kPixelGray8, w, h, pixels, 16));
        EXPECT_EQ(pixels.size(), 16u);
        // 16-bit decoding has no path here: success without pixels.
        ASSERT_TRUE(decodeImage(type, file.data(), file.size(), kPixelGray16, w, h, pixels, 0));
        // The buffer held 16 bytes from the call before, so a size of 0 shows it was emptied and
        // not merely left alone.
        EXPECT_EQ(pixels.size(), 0u);
    }
}

TEST(ImageCodec, QualityMapping)
{
    struct Case {
        float quality;
        int32_t jpeg;
    };
    // The product with 100 is truncated, then kept within 1 to 100: 0.999 gives 99, while 0 and -3
    // give 1 and 2 gives 100. The first case guards the arithmetic: 0.95f lies slightly below
    // 0.95, so truncating a product taken in double precision would give 94.
    for (const Case c : {Case{0.95f, 95}, Case{0.999f, 99}, Case{1.0f, 100}, Case{0.0f, 1},
                         Case{-3.0f, 1}, Case{2.0f, 100}}) {
        EXPECT_EQ(jpegQualityFromFloat(c.quality), c.jpeg) << c.quality;
    }
}

TEST(ImageCodec, RefusedEncodings)
{
    // Four rows of 16 bytes make exactly 64, so one byte less is already too short. The last
    // refusal below has more bytes than its 4 × 4 one-byte pixels need, so there the kind is the
    // reason and not the length.
    const std::vector<uint8_t> rgba(4 * 4 * 4, 128);
    ByteBuffer out;
    // Starts with 10 bytes so that the size check after the refusal can tell a cleared buffer from
    // an untouched one.
    out.resize(10, ByteBuffer::kDiscardContents);
    // File type 3 names no encoder; the buffer is left empty.
    EXPECT_FALSE(encodeImageToByteBuffer(static_cast<ImageFileType>(3), rgba.data(), rgba.size(),
                                         kPixelRgba8, 4, 16, 4, out, 1.0f));
    EXPECT_EQ(out.size(), 0u);
    // Pixels shorter than the rows the encoder reads.
    for (ImageFileType type : {kImageJpeg, kImagePng, kImageBmp})
        EXPECT_FALSE(encodeImageToByteBuffer(type, rgba.data(), rgba.size() - 1, kPixelRgba8, 4,
                                             16, 4, out, 1.0f))
            << type;
    // A kind that only decoding knows.
    EXPECT_FALSE(encodeImageToByteBuffer(kImagePng, rgba.data(), rgba.size(), kPixelFirstChannel8,
                                         4, 4, 4, out, 1.0f));
}

TEST(ImageCodec, Gray16AlwaysBecomesA16BitPngOfExactSize)
{
    // 640 * 480 samples of two bytes are 614400 bytes, in rows of 1280. The sample values wrap at
    // 65536.
    std::vector<uint16_t> depth(640 * 480);
    for (size_t i = 0; i < depth.size(); ++i)
        depth[i] = uint16_t(i * 7);
    const auto* bytes = reinterpret_cast<const uint8_t*>(depth.data());
    ByteBuffer out;
    // JPEG is asked for on purpose: 16-bit grey must come out as a PNG whatever file type is
    // named.
    EXPECT_TRUE(encodeImageToByteBuffer(kImageJpeg, bytes, 614400, kPixelGray16, 640, 1280, 480,
                                        out, 0.95f));
    // Without IMREAD_UNCHANGED OpenCV would reduce the image to 8-bit colour and the type check
    // below would fail.
    const cv::Mat back = cv::imdecode(cv::Mat(1, int(out.size()), CV_8U, out.data()),
                                      cv::IMREAD_UNCHANGED);
    // Has to stop the test on a mismatch, because at<uint16_t> below reads the memory as 16-bit
    // samples without converting.
    ASSERT_EQ(back.type(), CV_16UC1);
    ASSERT_EQ(back.cols, 640);
    // Row 1, column 3 is sample 643, with the value 4501 or 0x1195. Its two bytes differ, so
    // samples stored in the wrong byte order would read as 0x9511 and fail.
    EXPECT_EQ(back.at<uint16_t>(1, 3), uint16_t((640 + 3) * 7));
    EXPECT_FALSE(encodeImageToByteBuffer(kImageJpeg, bytes, 614399, kPixelGray16, 640, 1280, 480,
                                         out, 0.95f));

    int32_t w = 0, h = 0;
    ByteBuffer samples;
    ASSERT_TRUE(encodeGray16Png(bytes, 614400, 640, 480, out));
    ASSERT_TRUE(decodeGray16Png(out.data(), out.size(), w, h, samples));
    ASSERT_EQ(samples.size(), 614400u);
    EXPECT_EQ(std::memcmp(samples.data(), bytes, 614400), 0);
}

TEST(ImageCodec, OpenCvReadsWhatWeWrite)
{
    const int w = 64, h = 48;
    const std::vector<uint8_t> rgb = kvtest::colourChart(w, h, 16);
    const std::string dir = scratchFolder("codec");
    struct Case {
        ImageFileType type;
        const char* name;
        bool lossless;
    };
    for (const Case c : {Case{kImageJpeg, "chart.jpg", false}, Case{kImagePng, "chart.png", true},
                         Case{kImageBmp, "chart.bmp", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        ASSERT_TRUE(saveImageFile(c.type, rgb.data(), rgb.size(), kPixelRgb8, w, w * 3, h, path,
                                  0.95f));
        const cv::Mat read = cv::imread(path, cv::IMREAD_COLOR);
        // imread reports failure by returning an empty Mat, which is caught here. The comparisons
        // below also need both images to have the same size.
        ASSERT_EQ(read.cols, w);
        ASSERT_EQ(read.rows, h);
        const cv::Mat asBgr = chartAsBgr(rgb, w, h);
        if (c.lossless) {
            // NORM_INF is the largest difference in any channel of any pixel, so 0 means that
            // every byte matches.
            EXPECT_EQ(cv::norm(read, asBgr, cv::NORM_INF), 0.0);
        } else {
            EXPECT_GT(cv::PSNR(read, asBgr), 30.0);
        }
    }
}

TEST(ImageCodec, RgbaJpegIsTheImageAndNegativeSizesAreRefused)
{
    const int w = 64, h = 48;
    const int64_t rowBytes = w * 4; // rows are read packed
    const std::vector<uint8_t> rgb = kvtest::colourChart(w, h, 16);
    std::vector<uint8_t> rgba(size_t(rowBytes) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Copies the three colour bytes only; the alpha byte after them is set separately.
            std::memcpy(&rgba[size_t(y * rowBytes + x * 4)], &rgb[size_t((y * w + x) * 3)], 3);
            rgba[size_t(y * rowBytes + x * 4 + 3)] = 255;
        }
    const std::string dir = scratchFolder("rgba");
    const std::string path = dir + "/chart.jpg";
    ASSERT_TRUE(saveRgbaImageAsJpeg(rgba.data(), w, rowBytes, h, path, 0.95f));
    const cv::Mat read = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(read.cols, w);
    ASSERT_EQ(read.rows, h);
    EXPECT_GT(cv::PSNR(read, chartAsBgr(rgb, w, h)), 30.0);

    // Negative sizes are refused and write nothing.
    const std::string refused = dir + "/refused.jpg";
    // The folder outlives a run, so an old file of this name would make the final check fail.
    fs::remove(refused);
    EXPECT_FALSE(saveRgbaImageAsJpeg(rgba.data(), w, -rowBytes, h, refused, 0.95f));
    EXPECT_FALSE(saveRgbaImageAsJpeg(rgba.data(), w, rowBytes, -h, refused, 0.95f));
    EXPECT_FALSE(fs::exists(refused));
}

TEST(ImageCodec, SavingReportsFailuresAndKeepsExistingFiles)
{
    const std::string dir = scratchFolder("save");
    const std::string path = dir + "/kept.png";
    {
        // The enclosing block closes the stream, so the text is on disk before the save and the
        // read that follow.
        std::ofstream(path) << "previous";
    }
    // Sixteen bytes are too few for the 8 × 8 image, which needs 64, but exactly enough for the 4
    // × 4 ones further down. Those calls therefore do not fail for lack of pixels.
    const std::vector<uint8_t> grey(16, 1);
    // Encoding fails (too few pixels): the file is not touched.
    EXPECT_FALSE(saveImageFile(kImagePng, grey.data(), grey.size(), kPixelGray8, 8, 8, 8, path,
                               1.0f));
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "previous");
    // A missing folder is a failed write.
    EXPECT_FALSE(saveImageFile(kImagePng, grey.data(), grey.size(), kPixelGray8, 4, 4, 4,
                               dir + "/missing/x.png", 1.0f));
    // A UTF-8 name is written under that name.
    const std::string utf8 = dir + "/gr\xC3\xBC\xC3\x9F.png";
    EXPECT_TRUE(saveImageFile(kImagePng, grey.data(), grey.size(), kPixelGray8, 4, 4, 4, utf8,
                              1.0f));
    // u8path reads the bytes as UTF-8 on every platform; a path made directly from the string
    // would use the native narrow encoding, which may differ.
    EXPECT_TRUE(fs::exists(fs::u8path(utf8)));
}

TEST(ImageCodec, YCbCrJpegShowsTheImageColours)
{
    const int w = 32, h = 32;
    // Chroma is one interleaved Cb, Cr pair for each 2 × 2 block: 16 rows of 32 bytes, hence w * h
    // / 2 and the same row bytes as luma. Luma 76 is 0.299 * 255, the brightness of pure red.
    std::vector<uint8_t> luma(w * h, 76), chroma(w * h / 2);
    for (size_t i = 0; i < chroma.size(); i += 2) {
        chroma[i] = 85;      // Cb of red
        chroma[i + 1] = 255; // Cr of red
    }
    ByteBuffer jpeg;
    ASSERT_TRUE(encodeYCbCrImageAsJpeg(luma.data(), chroma.data(), w, h, w, w, jpeg, 0.95f));
    int32_t dw = 0, dh = 0;
    ByteBuffer rgb;
    ASSERT_TRUE(decodeImage(kImageJpeg, jpeg.data(), jpeg.size(), kPixelRgb8, dw, dh, rgb, 0));
    const uint8_t* centre = rgb.data() + (16 * w + 16) * 3;
    // Red is 76 + 1.402 * (255 - 128), about 254, while green and blue come out near 0. With Cb
    // and Cr exchanged red would be about 16, far outside the tolerance of 4 that allows for JPEG
    // loss.
    EXPECT_NEAR(centre[0], 254, 4);
    EXPECT_NEAR(centre[1], 0, 4);
    EXPECT_NEAR(centre[2], 0, 4);
}

// The size in an image's header is read without decoding anything: the encoded size for each
// coder; nothing for a header cut short or for bytes of no known kind.
TEST(ImageCodec, HeaderSizeIsReadWithoutDecoding)
{
    const std::vector<uint8_t> rgb = kvtest::colourChart(24, 16, 8);
    for (ImageFileType type : {kImageJpeg, kImagePng, kImageBmp}) {
        SCOPED_TRACE(type);
        const std::vector<uint8_t> file = encoded(type, rgb, kPixelRgb8, 24, 16);
        // Starting from -1 shows that a successful call really sets both sizes.
        int32_t w = -1, h = -1;
        ASSERT_TRUE(readImageSize(file.data(), file.size(), w, h));
        EXPECT_EQ(w, 24);
        EXPECT_EQ(h, 16);
        // Twelve bytes end before the size in each format; a PNG, for example, stores its width
        // from byte 16.
        EXPECT_FALSE(readImageSize(file.data(), 12, w, h));
    }
    const uint8_t noise[] = {1, 2, 3, 4, 5};
    int32_t w = 0, h = 0;
    EXPECT_FALSE(readImageSize(noise, sizeof(noise), w, h));
    EXPECT_FALSE(readImageSize(nullptr, 0, w, h));
}

// A JPEG or PNG decode (8-bit colour, 16-bit grey) on a thread whose cancellation flag is set
// gives up; an inner scope's flag counts while it lives, and once the scopes end decodes run to
// the end again.
TEST(ImageCodec, ACancelledDecodeGivesUp)
{
    const std::vector<uint8_t> rgb = kvtest::colourChart(64, 48, 8);
    std::vector<uint8_t> grey16(64 * 48 * 2);
    for (size_t i = 0; i < grey16.size(); ++i)
        grey16[i] = uint8_t(i * 7);
    ByteBuffer grey16Png;
    ASSERT_TRUE(encodeGray16Png(grey16.data(), grey16.size(), 64, 48, grey16Png));
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool sixteenBits;
    };
    const Case cases[] = {
        {"jpeg", encoded(kImageJpeg, rgb, kPixelRgb8, 64, 48), false},
        {"png", encoded(kImagePng, rgb, kPixelRgb8, 64, 48), false},
        {"16-bit png", std::vector<uint8_t>(grey16Png.data(), grey16Png.data() + grey16Png.size()), true},
    };
    // The scopes receive pointers to these flags, so the flags are declared outside them and live
    // longer.
    const std::atomic<bool> stop{true}, carryOn{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts as decoded only when the call succeeds with the right size. The PNG is also
        // passed as kImageJpeg and is still expected to decode, so the named type must not tie the
        // decoder to one format.
        auto decodes = [&] {
            int32_t w = 0, h = 0;
            ByteBuffer pixels;
            const bool ok = c.sixteenBits
                                ? decodeGray16Png(c.file.data(), c.file.size(), w, h, pixels)
                                : decodeImage(kImageJpeg, c.file.data(), c.file.size(), kPixelRgb8, w,
                                              h, pixels, 0);
            return ok && w == 64 && h == 48;
        };
        {
            ScopedDecodeCancellation cancel(&stop);
            EXPECT_FALSE(decodes());
            {
                // The inner flag takes the place of the outer one instead of adding to it: the
                // decode runs although the outer flag is still set. Leaving the block must bring
                // the outer flag back, which the next check relies on.
                ScopedDecodeCancellation inner(&carryOn);
                EXPECT_TRUE(decodes());
            }
            EXPECT_FALSE(decodes());
        }
        EXPECT_TRUE(decodes());
    }
}

// The conversion of decoded pixels to the kind asked for reads the flag between blocks: a set
// flag stops it before it writes anything (a BMP, whose decoder has no cancellation of its own,
// then fails too), and a clear one converts every pixel.
TEST(ImageCodec, PixelConversionStopsWhenCancelled)
{
    // Two full blocks and five pixels over, so the conversion crosses block borders and ends in a
    // partial block.
    const uint64_t count = kConversionBlockPixels * 2 + 5;
    std::vector<uint8_t> rgba(count * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = uint8_t(i * 13 + 1);
    const std::atomic<bool> stop{true};
    for (ImagePixelKind kind : {kPixelGray8, kPixelFirstChannel8, kPixelRgb8, kPixelRgba8}) {
        SCOPED_TRACE(kind);
        const size_t bytes = count * size_t(bytesPerPixel(kind));
        // The filler makes writes visible: after the cancelled call each byte must still be 0xEE.
        std::vector<uint8_t> out(bytes, 0xEE);
        {
            ScopedDecodeCancellation cancel(&stop);
            EXPECT_FALSE(convertRgbaPixels(rgba.data(), count, kind, out.data()));
        }
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), long(bytes));
        ASSERT_TRUE(convertRgbaPixels(rgba.data(), count, kind, out.data()));
        // Looks at the first pixel, the first one of the second block and the last one of the
        // partial block, where a wrong offset between blocks would show.
        for (uint64_t i : {uint64_t(0), kConversionBlockPixels, count - 1}) {
            const uint8_t* p = rgba.data() + 4 * i;
            switch (kind) {
            case kPixelGray8:
                // Repeats the float weights and the truncation, as rounding would differ. Pixel 0
                // is 1, 14, 27: the sum is about 11.6, and 11 is expected.
                EXPECT_EQ(out[i], uint8_t(int(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2])));
                break;
            case kPixelFirstChannel8: EXPECT_EQ(out[i], p[2]); break;
            case kPixelRgb8: EXPECT_EQ(std::memcmp(&out[3 * i], p, 3), 0); break;
            default: EXPECT_EQ(std::memcmp(&out[4 * i], p, 4), 0); break;
            }
        }
    }

    const std::vector<uint8_t> bmp = encoded(kImageBmp, kvtest::colourChart(64, 48, 8), kPixelRgb8, 64, 48);
    int32_t w = 0, h = 0;
    ByteBuffer pixels;
    {
        ScopedDecodeCancellation cancel(&stop);
        EXPECT_FALSE(decodeImage(kImageBmp, bmp.data(), bmp.size(), kPixelGray8, w, h, pixels, 0));
    }
    // The same bytes decode once the scope has ended, so the failure above came from the flag and
    // not from the file.
    EXPECT_TRUE(decodeImage(kImageBmp, bmp.data(), bmp.size(), kPixelGray8, w, h, pixels, 0));
}

TEST(ImageCodec, DamagedInputFailsCleanly)
{
    const std::vector<uint8_t> rgb = kvtest::colourChart(24, 16, 8);
    for (ImageFileType type : {kImageJpeg, kImagePng, kImageBmp}) {
        SCOPED_TRACE(type);
        const std::vector<uint8_t> file = encoded(type, rgb, kPixelRgb8, 24, 16);
        // Damaged bytes may still decode, so success is not an error here; what must hold is that
        // the buffer fits the size reported. Both decoders get the same bytes, so the 16-bit one
        // also meets JPEG and BMP data.
        kvtest::fuzzReader(file, [&](const ByteBuffer& bytes) {
            int32_t w = -1, h = -1;
            ByteBuffer pixels;
            if (decodeImage(type, bytes.data(), bytes.size(), kPixelRgba8, w, h, pixels, 0)) {
                // The sides are widened before multiplying, because damaged headers can claim
                // large sizes: 50000 * 50000 would already overflow 32 bits.
                EXPECT_GE(pixels.size(), uint64_t(w) * uint64_t(h) * 4);
            }
            ByteBuffer samples;
            if (decodeGray16Png(bytes.data(), bytes.size(), w, h, samples)) {
                EXPECT_EQ(samples.size(), uint64_t(w) * uint64_t(h) * 2);
            }
        }, 150, 50);
    }
    const uint8_t noise[] = {1, 2, 3, 4, 5};
    int32_t w, h;
    ByteBuffer pixels;
    EXPECT_FALSE(decodeImage(kImagePng, noise, sizeof(noise), kPixelRgb8, w, h, pixels, 0));
    EXPECT_FALSE(decodeImage(kImagePng, nullptr, 0, kPixelRgb8, w, h, pixels, 0));
}

} // namespace
