// Debug image files: the PNG writers of the frames, the readers into the library's image types,
// grey PNGs in memory, plain-text PGM files and the grey-to-RGBA conversion.

#include "frames/codecs/ImageFiles.h"

#include "frames/codecs/ImageCodec.h"
#include "frames/codecs/PngFiles.h"
#include "frames/images/CameraImage.h"
#include "kvtest/Fuzz.h"
#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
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

// Creates the folder on every call but not the file, nor any subfolder named in `name`. A name
// such as "missing/two.pgm" therefore gives a path whose parent is absent, which the PGM test
// relies on. Without the environment variable the folder lies under /tmp.
std::string imageFilesScratch(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames_image_files";
    fs::create_directories(dir);
    return (dir / name).string();
}

// Reads in binary mode so line ends reach the comparison unchanged. The default-constructed second
// iterator marks the end of the stream, and a file that cannot be opened gives an empty string.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates what an earlier run left behind, so a size of 0 leaves an existing but empty file, as
// the damaged-file test needs.
void writeBytes(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

// A grey image of width × height whose rows are `padding` bytes longer than the pixels; pixel
// (x, y) holds 10 y + x and the padding holds 0xEE.
CameraImage paddedGrey(int32_t width, int32_t height, int32_t padding)
{
    // Allocates the padded width and then narrows `width` alone, so the stride and the block keep
    // covering the padding. Width 3 with padding 5 gives rows 8 bytes apart that hold 3 pixels.
    CameraImage image;
    image.allocate(width + padding, height, 1);
    image.width = width;
    // Has to run before the pixel loop, as it fills the whole block. 0xEE is 238, above every
    // pixel value used here (at most 10 * 11 + 15 = 125), so padding that leaks into a result is
    // recognisable.
    std::memset(image.pixels.data(), 0xEE, image.pixels.size());
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            image.pixels.data()[y * image.stride + x] = uint8_t(10 * y + x);
    return image;
}

TEST(ImageFiles, DepthBecomesClampedSixteenBitSamples)
{
    // One sample for each conversion rule: NaN becomes 0, 1234.9 loses its fraction instead of
    // rounding to 1235, 70000 stops at 65535 and a negative depth becomes 0.
    const float depth[4] = {std::numeric_limits<float>::quiet_NaN(), 1234.9f, 70000.0f, -5.0f};
    const std::string path = imageFilesScratch("depth16.png");
    ASSERT_TRUE(savePngFromFloatImage(depth, 4, 1, 16, path));

    // Without IMREAD_UNCHANGED OpenCV would convert to 8-bit colour, and the 16-bit samples could
    // not be compared.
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
    // The stride counts bytes, not samples: 4 samples of 2 bytes.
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
    // OpenCV delivers the channels as blue, green, red, alpha. With three equal colours the order
    // makes no difference to the comparison below.
    const cv::Mat bgra = cv::imread(greyPath, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(bgra.type(), CV_8UC4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(bgra.at<cv::Vec4b>(y, x), cv::Vec4b(10 * y + x, 10 * y + x, 10 * y + x, 255))
                << x << "," << y;

    // RGBA with padded rows goes out as it is and comes back packed with fresh metadata.
    CameraImage padded;
    // Rows of 4 * 4 = 16 bytes narrowed to 3 pixels: 12 bytes of pixels and 4 of padding. The 32
    // bytes written next are the two full rows, and i * 7 peaks at 217, so no value repeats and a
    // swapped channel or row would show.
    padded.allocate(4, 2, 4);
    padded.width = 3;
    for (int i = 0; i < 32; ++i)
        padded.pixels.data()[i] = uint8_t(i * 7);
    const std::string rgbaPath = imageFilesScratch("rgba.png");
    ASSERT_TRUE(saveRgbaPng(padded, rgbaPath));
    CameraImage back;
    // A marker that a successful read must replace; the damaged-file test checks the opposite,
    // that a failed read keeps it.
    back.metadata.timestamp = 5.0;
    ASSERT_TRUE(readRgbaImageFile(rgbaPath, back));
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 2);
    EXPECT_EQ(back.stride, 12);
    EXPECT_NE(back.metadata.timestamp, 5.0);
    // The source steps 16 bytes a row and the packed result 12, so the rows are compared one by
    // one over their 12 pixel bytes.
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(back.pixels.data() + y * 12, padded.pixels.data() + y * 16, 12), 0)
            << y;

    // An image whose block does not hold its rows is refused.
    CameraImage shortImage;
    // The block holds 2 rows of 12 bytes, 24 in all, while the raised height claims 36. The writer
    // has to compare the two before it reads a row.
    shortImage.allocate(3, 2, 4);
    shortImage.height = 3;
    EXPECT_FALSE(saveRgbaPng(shortImage, imageFilesScratch("short.png")));
}

TEST(ImageFiles, GreyPngInMemoryRoundTrips)
{
    const CameraImage grey = paddedGrey(4, 3, 3);
    ByteBuffer png;
    ASSERT_TRUE(encodeGrayImagePng(png, grey));
    // The Mat is just a header over the bytes of `png` and copies nothing, so `png` must stay
    // unchanged until the decoding is done.
    const cv::Mat decoded = cv::imdecode(cv::Mat(1, int(png.size()), CV_8UC1, png.data()),
                                         cv::IMREAD_UNCHANGED);
    // The in-memory encoder keeps a single channel, unlike savePngFromGrayImage, whose file holds
    // four.
    EXPECT_EQ(decoded.type(), CV_8UC1);

    CameraImage back;
    back.metadata.timestamp = 5.0;
    ASSERT_TRUE(decodeGrayImage(png.data(), png.size(), back));
    EXPECT_EQ(back.width, 4);
    EXPECT_EQ(back.height, 3);
    EXPECT_EQ(back.stride, 4);
    EXPECT_NE(back.metadata.timestamp, 5.0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(back.pixels.data()[y * 4 + x], 10 * y + x);

    // Every grey value survives the round trip; a coloured pixel becomes its luminance.
    CameraImage ramp;
    // `png` and `back` still hold the 4 × 3 image at this point, so the calls below also show that
    // earlier contents are replaced and the target takes the new size.
    ramp.allocate(256, 1, 1);
    for (int v = 0; v < 256; ++v)
        ramp.pixels.data()[v] = uint8_t(v);
    ASSERT_TRUE(encodeGrayImagePng(png, ramp));
    ASSERT_TRUE(decodeGrayImage(png.data(), png.size(), back));
    ASSERT_EQ(back.width, 256);
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(back.pixels.data()[v], v);
    // The weights 0.299, 0.587 and 0.114 give 124.2, stored as 124. With red and blue exchanged
    // the sum would be about 96, so the channel order is checked too.
    const std::vector<uint8_t> colour = {200, 100, 50, 255};
    ByteBuffer colourPng;
    ASSERT_TRUE(encodeImageToByteBuffer(kImagePng, colour.data(), 4, kPixelRgba8, 1, 4, 1, colourPng,
                                        1.0f));
    ASSERT_TRUE(decodeGrayImage(colourPng.data(), colourPng.size(), back));
    EXPECT_EQ(back.pixels.data()[0], 124); // 59.8 + 58.7 + 5.7

    // `png` still holds the encoded ramp here, so finding it empty afterwards shows that a refused
    // image clears the output instead of leaving old bytes in it.
    CameraImage empty;
    EXPECT_FALSE(encodeGrayImagePng(png, empty));
    EXPECT_TRUE(png.empty());
}

TEST(ImageFiles, PgmIsPlainTextAndReportsWriteFailures)
{
    PixelImage image;
    image.allocate(2, 1, 1);
    image.pixels.data()[0] = 0;
    image.pixels.data()[1] = 255;
    const std::string path = imageFilesScratch("two.pgm");
    ASSERT_TRUE(writePgmFile(path, image));
    // The header gives the format, the size and the largest value. A space follows every value,
    // the last of a row included, hence the blank before the line end.
    EXPECT_EQ(fileText(path), "P2\n2 1\n255\n0 255 \n");

    // Padded rows: only the pixels are written.
    PixelImage padded;
    // Rows of 3 bytes with 2 pixels: the bytes are 0 1 2 and 3 4 5, and the values 2 and 5 are
    // padding that must not appear in the text.
    padded.allocate(3, 2, 1);
    padded.width = 2;
    for (int i = 0; i < 6; ++i)
        padded.pixels.data()[i] = uint8_t(i);
    ASSERT_TRUE(writePgmFile(path, padded));
    EXPECT_EQ(fileText(path), "P2\n2 2\n255\n0 1 \n3 4 \n");

    // A full device and a folder that does not exist both fail.
    EXPECT_FALSE(writePgmFile("/dev/full", image));
    // This one fails when the file is opened, because the scratch helper does not create
    // "missing". /dev/full can be opened and refuses the data itself, so the writer has to check
    // the stream after writing as well.
    EXPECT_FALSE(writePgmFile(imageFilesScratch("missing/two.pgm"), image));
}

TEST(ImageFiles, GreyToRgbaReusesOnlyAFittingOutput)
{
    CameraImage grey = paddedGrey(3, 2, 2);
    grey.metadata.timestamp = 7.5;

    // The shape the output has before the call, and whether its block must be the one still in use
    // afterwards.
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
        // Kept to recognise the block after the conversion. The 3 × 2 output needs 24 bytes; the
        // one-byte case holds 6, so there a new block is needed even though width and height
        // match.
        const uint8_t* before = rgba.pixels.data();
        ASSERT_TRUE(convertGrayToRgba(grey, rgba));
        // Checked in one direction only: a newly allocated block may happen to lie at the old
        // address, so a changed pointer cannot be demanded in the other cases.
        if (c.keepsBlock) {
            EXPECT_EQ(rgba.pixels.data(), before);
        }
        EXPECT_EQ(rgba.width, 3);
        EXPECT_EQ(rgba.height, 2);
        ASSERT_GE(rgba.stride, 12);
        // The last row needs its 12 pixel bytes but no padding, so two rows take one stride plus
        // 12. This must hold before the loop below reads the pixels.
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
    // The grey block holds 2 rows of 5 bytes, far less than the 9 rows now claimed. The 1 × 1
    // output makes a resize before the check visible.
    CameraImage rgba;
    rgba.allocate(1, 1, 4);
    EXPECT_FALSE(convertGrayToRgba(grey, rgba));
    EXPECT_EQ(rgba.width, 1);
}

TEST(ImageFiles, DamagedFilesFailAndLeaveTheTargetAsItWas)
{
    const CameraImage grey = paddedGrey(16, 12, 0);
    ByteBuffer png;
    ASSERT_TRUE(encodeGrayImagePng(png, grey));
    // The intact file from which the damaged inputs below are cut or altered.
    const std::vector<uint8_t> valid(png.data(), png.data() + png.size());

    // Every strict prefix, changed bytes and noise, ending at a guard page: the decoder never reads
    // past the bytes, and on failure the target keeps its pixels and size.
    CameraImage target;
    target.allocate(2, 2, 1);
    const uint8_t* targetPixels = target.pixels.data();
    // A changed byte can still leave a decodable file, so either outcome is accepted. Success must
    // come with a block large enough for the reported size, computed in 64 bits so large
    // dimensions do not overflow; failure must leave 2 × 2.
    kvtest::fuzzReader(valid, [&](const ByteBuffer& bytes) {
        CameraImage decoded;
        decoded.allocate(2, 2, 1);
        if (decodeGrayImage(bytes.data(), bytes.size(), decoded)) {
            EXPECT_GE(decoded.pixels.size(), uint64_t(decoded.width) * uint64_t(decoded.height));
        } else {
            EXPECT_EQ(decoded.width, 2);
            EXPECT_EQ(decoded.height, 2);
        }
    }, 100, 30);
    GuardedBytes arena(valid.size());
    // A fixed cut at half the length, where failure is certain to be expected. Comparing the
    // address also shows that the target's block was not replaced on the way.
    const ByteBuffer truncated = arena.place(valid.data(), valid.size() / 2);
    EXPECT_FALSE(decodeGrayImage(truncated.data(), truncated.size(), target));
    EXPECT_EQ(target.pixels.data(), targetPixels);
    EXPECT_EQ(target.width, 2);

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
        // Address, width and timestamp together show that the reader touches neither pixels nor
        // metadata until the whole file has been decoded.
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
