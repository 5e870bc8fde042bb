/*
 * Tests the depth and JPEG codecs on two levels. The depth functions are checked directly against
 * known bit streams, on short or cut input and on random data; ImageCodecs is then checked with
 * whole images, where format and codec id decide what applies and the size of the image must agree
 * with its data. Depth must come back exactly, JPEG only nearly. Failures are expected to return
 * false and, where checked, to log their reason and leave no pixels.
 */
#include "uplink_test_helpers.h"

#include <uplink/image_codecs.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <initializer_list>
#include <random>

namespace {

using namespace uplink;
using namespace uplinktest;

// The encoder returns 0 when it refuses a value, so a refused input gives an empty result here.
Bytes encodeDepth(const std::vector<uint16_t>& values)
{
    Bytes out(values.size() * 2 + 1);
    const size_t size = encodeDepthShifts(values.data(), values.size(), out.data(), out.size());
    out.resize(size);
    return out;
}

struct ImageSize { int width, height; };

// The compressed image relabelled with each size fails to decompress with `message` and gives no
// pixels.
void expectRelabelledSizesFail(ImageCodecs& codecs, const Image& compressed, int codecId,
                               std::initializer_list<ImageSize> sizes, const char* message)
{
    for (const ImageSize& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        // Only the width and height change; the compressed bytes stay as they were, so a failure
        // can come only from the size.
        Image mismatched = compressed;
        mismatched.width = size.width;
        mismatched.height = size.height;
        LogCapture log;
        Image out;
        EXPECT_FALSE(codecs.decompress(mismatched, out, codecId));
        EXPECT_TRUE(log.contains(message));
        EXPECT_EQ(out.data, nullptr);
    }
}

// Bytes from a text of 0 and 1 (spaces ignored), completed with 0 bits.
Bytes bits(const std::string& text)
{
    Bytes out;
    // Starting as if a byte were full makes the first digit open one, and a text without digits
    // gives no bytes at all.
    int used = 8;
    for (char c : text) {
        if (c == ' ')
            continue;
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        // Digits fill a byte from its highest bit down: "11 0111 00" becomes 1101 1100, or 0xDC.
        if (c == '1')
            out.back() |= uint8_t(0x80 >> used);
        ++used;
    }
    return out;
}

TEST(UplinkDepthCodec, EncodesTheGoldenStreams)
{
    EXPECT_EQ(encodeDepth(std::vector<uint16_t>(100, 0)), (Bytes{0x5F, 0x5F, 0x57}));
    EXPECT_EQ(encodeDepth({0, 1, 3, 500, 500}), (Bytes{0x36, 0xB9, 0xF4, 0x00}));
    // The first value is sent whole, as 0111 and 11 bits; then 10 means one less, and 0110 with a
    // 0 means two less.
    EXPECT_EQ(encodeDepth({2047, 2046, 2044}), bits("0111 11111111111 10 0110 0"));
    // Values are coded against the one before, and the first against 0, so five zeros are five
    // repeats: 010 and a 5-bit count that starts at 5. Four are too few for a run and take 00
    // each.
    EXPECT_EQ(encodeDepth({0, 0, 0, 0, 0}), bits("010 00000"));
    EXPECT_EQ(encodeDepth({0, 0, 0, 0}), bits("00 00 00 00"));
    // More than 11 bits cannot be carried.
    EXPECT_TRUE(encodeDepth({5, 2048}).empty());
}

TEST(UplinkDepthCodec, DecodesCodesRunsAndShortInput)
{
    struct Case { const char* stream; size_t count; std::vector<uint16_t> values; };
    // In the second case the run stands for five repeats but only two places are left, so it must
    // stop at the count and not write beyond it. In the third the codes give five values and use
    // up all 16 bits; the rest become 0 and do not repeat the last value.
    const Case cases[] = {
        {"0111 01111111111 11 010 00000", 7, {1023, 1024, 1024, 1024, 1024, 1024, 1024}},
        {"0111 01111111111 11 010 00000", 4, {1023, 1024, 1024, 1024}}, // run cut at the count
        {"11 11 10 0110 1 0110 0", 7, {1, 2, 1, 3, 1, 0, 0}},        // the input ends: 0
        {"11 0111 00", 3, {1, 0, 0}},                                  // absolute code cut short
        {"", 2, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        const Bytes input = bits(c.stream);
        // Filled with a value that no case expects, so a place the decoder leaves unwritten shows
        // up.
        std::vector<uint16_t> values(c.count, 0xBEEF);
        decodeDepthShifts(input.data(), input.size(), values.data(), values.size());
        EXPECT_EQ(values, c.values);
    }
}

TEST(UplinkDepthCodec, RoundTripsAndNeverGrows)
{
    std::mt19937 random(5);
    std::uniform_int_distribution<int> any(0, kMaxDepthShift), step(-3, 3), flat(0, 9);
    // Pattern 0 draws every value anew, pattern 1 moves by at most 3, and pattern 2 holds a value
    // and jumps about once in ten, which gives runs of different lengths.
    for (int pattern = 0; pattern < 3; ++pattern) {
        SCOPED_TRACE(pattern);
        std::vector<uint16_t> values(5000);
        int value = 800;
        for (uint16_t& v : values) {
            if (pattern == 0)
                value = any(random);
            else if (pattern == 1)
                value = std::clamp(value + step(random), 0, int(kMaxDepthShift));
            else if (flat(random) == 0)
                value = any(random);
            v = uint16_t(value);
        }
        // The buffer has just the size of the raw values, so success shows that nothing grew. Even
        // if each value took the 15 bits of a whole one, 5000 values would need 9375 of the 10000
        // bytes.
        Bytes out(values.size() * 2);
        const size_t size = encodeDepthShifts(values.data(), values.size(), out.data(), out.size());
        ASSERT_GT(size, 0u);
        std::vector<uint16_t> decoded(values.size());
        decodeDepthShifts(out.data(), size, decoded.data(), decoded.size());
        EXPECT_EQ(decoded, values);
    }
}

// The pixel bytes are not checked against the size, so a test can also make an image whose buffer
// is too short.
Image rgbImage(int width, int height, const Bytes& pixels)
{
    Image image;
    image.format = ImageFormat_RGB;
    image.width = width;
    image.height = height;
    image.cameraInfo.timestamp = 3.25;
    image.setBuffer(Bytes(pixels));
    return image;
}

TEST(UplinkImageCodecs, ApplyOnlyToTheirInputFormat)
{
    ImageCodecs codecs;
    struct Case { int format; int codec; bool compress; bool decompress; };
    // No codec applies in both directions to one format, and ids outside the table, such as -1 and
    // 3, must answer no for either.
    const Case cases[] = {
        {ImageFormat_Shifts, ImageCodecId_Depth, true, false},
        {ImageFormat_CompressedShifts, ImageCodecId_Depth, false, true},
        {ImageFormat_RGB, ImageCodecId_JPEG, true, false},
        {ImageFormat_JPEG, ImageCodecId_JPEG, false, true},
        {ImageFormat_RGB, ImageCodecId_Depth, false, false},
        {ImageFormat_Unsupported, ImageCodecId_None, false, false},
        {ImageFormat_RGB, ImageCodecId_None, false, false},
        {ImageFormat_RGB, -1, false, false},
        {ImageFormat_RGB, 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " codec " << c.codec);
        // The image has no pixels: the answer depends on format and codec id alone.
        Image image;
        image.format = ImageFormat_Enum(c.format);
        EXPECT_EQ(codecs.canCompress(image, c.codec), c.compress);
        EXPECT_EQ(codecs.canDecompress(image, c.codec), c.decompress);
    }
}

TEST(UplinkImageCodecs, DepthImagesRoundTripThroughTheTable)
{
    ImageCodecs codecs;
    Image depth;
    depth.format = ImageFormat_Shifts;
    depth.width = 3;
    depth.height = 2;
    depth.cameraInfo.streamConfig = 4;
    const std::vector<uint16_t> values = {0, 1, 3, 500, 500, 2047};
    depth.setBuffer(Bytes(reinterpret_cast<const uint8_t*>(values.data()),
                          reinterpret_cast<const uint8_t*>(values.data() + values.size())));
    Image compressed;
    // Set before compressing: the camera data is taken over from the source image, but the session
    // id of the result stays its own.
    compressed.sessionId = 9;
    ASSERT_TRUE(codecs.compress(depth, compressed, ImageCodecId_Depth));
    EXPECT_EQ(compressed.format.value, ImageFormat_CompressedShifts);
    EXPECT_EQ(compressed.width, 3);
    EXPECT_EQ(compressed.cameraInfo.streamConfig, 4);
    EXPECT_EQ(compressed.sessionId, 9);
    EXPECT_LT(compressed.dataSize, depth.dataSize);

    Image restored;
    ASSERT_TRUE(codecs.decompress(compressed, restored, ImageCodecId_Depth));
    EXPECT_EQ(restored.format.value, ImageFormat_Shifts);
    // 3 x 2 values of two bytes each.
    ASSERT_EQ(restored.dataSize, 12u);
    EXPECT_EQ(Bytes(restored.data, restored.data + 12), Bytes(depth.data, depth.data + 12));

    // Not compressible twice, not decompressible as JPEG.
    Image other;
    EXPECT_FALSE(codecs.compress(compressed, other, ImageCodecId_Depth));
    EXPECT_FALSE(codecs.decompress(compressed, other, ImageCodecId_JPEG));

    // A shift beyond 11 bits is refused rather than sent wrong.
    LogCapture log;
    // Makes the first value 65535, whatever the byte order; the largest that can be sent is 2047.
    depth.data[0] = 0xFF;
    depth.data[1] = 0xFF;
    EXPECT_FALSE(codecs.compress(depth, other, ImageCodecId_Depth));
    EXPECT_TRUE(log.contains("BVR compression failed."));
}

// A depth image whose codes cannot hold its values, or end before the last, fails: nothing is
// sized for a size that its bytes cannot fill, and no image arrives partly empty.
TEST(UplinkImageCodecs, ADepthImageWhoseCodesCannotFillItFails)
{
    ImageCodecs codecs;
    Image depth;
    depth.format = ImageFormat_Shifts;
    depth.width = 3;
    depth.height = 2;
    const std::vector<uint16_t> values = {0, 1, 3, 500, 500, 2047};
    depth.setBuffer(Bytes(reinterpret_cast<const uint8_t*>(values.data()),
                          reinterpret_cast<const uint8_t*>(values.data() + values.size())));
    Image compressed;
    ASSERT_TRUE(codecs.compress(depth, compressed, ImageCodecId_Depth));
    // The six values take 41 bits, so the sixth byte ends in 7 zero bits, which could pass for
    // three more repeats. That makes 9 values at most, still short of the 12 that 3 x 4 asks for.
    expectRelabelledSizesFail(codecs, compressed, ImageCodecId_Depth, {{4000, 4000}, {3, 4}},
                              "Could not decompress depth image.");
}

TEST(UplinkImageCodecs, JpegKeepsRedRedAndRgbOrder)
{
    ImageCodecs codecs;
    const Image red = rgbImage(1, 1, {255, 0, 0});
    Image jpeg;
    ASSERT_TRUE(codecs.compress(red, jpeg, ImageCodecId_JPEG));
    EXPECT_EQ(jpeg.format.value, ImageFormat_JPEG);
    EXPECT_EQ(jpeg.cameraInfo.timestamp, 3.25);

    // Any JPEG decoder sees the pixel as blue, green, red in memory: (0, 0, 255).
    const cv::Mat bgr = cv::imdecode(cv::Mat(1, int(jpeg.dataSize), CV_8UC1, jpeg.data), cv::IMREAD_COLOR);
    // A failed decode gives an empty matrix with a total of 0, so this also guards the pixel
    // access below.
    ASSERT_EQ(bgr.total(), 1u);
    // JPEG is lossy, so the channels may be off by up to 8.
    EXPECT_LE(bgr.at<cv::Vec3b>(0, 0)[0], 8);
    EXPECT_GE(bgr.at<cv::Vec3b>(0, 0)[2], 247);

    Image back;
    ASSERT_TRUE(codecs.decompress(jpeg, back, ImageCodecId_JPEG));
    ASSERT_EQ(back.dataSize, 3u);
    // The codec's own output is red, green, blue, so red comes first here, unlike in the matrix
    // above.
    EXPECT_GE(back.data[0], 247);
    EXPECT_LE(back.data[1], 8);
    EXPECT_LE(back.data[2], 8);
}

TEST(UplinkImageCodecs, AJpegOfAnotherSizeThanItsImageFails)
{
    ImageCodecs codecs;
    Image jpeg;
    ASSERT_TRUE(codecs.compress(rgbImage(4, 2, Bytes(24, 128)), jpeg, ImageCodecId_JPEG));
    // Smaller sizes must fail as well as larger ones: 2 x 2 would have pixels enough, but the size
    // has to match exactly.
    expectRelabelledSizesFail(codecs, jpeg, ImageCodecId_JPEG, {{4, 3}, {8, 2}, {2, 2}},
                              "Could not decompress JPEG image.");
    // Garbage is refused the same way.
    Image garbage = jpeg;
    // A JPEG stream starts with the bytes FF D8, which this buffer does not contain.
    garbage.setBuffer(Bytes(64, 0xD8));
    Image out;
    LogCapture log;
    EXPECT_FALSE(codecs.decompress(garbage, out, ImageCodecId_JPEG));
}

TEST(UplinkImageCodecs, AShortRgbBufferIsNotCompressed)
{
    ImageCodecs codecs;
    LogCapture log;
    Image out;
    // An image of 4 x 4 needs 48 bytes and has 10, so it must be refused before the encoder reads
    // beyond the buffer.
    EXPECT_FALSE(codecs.compress(rgbImage(4, 4, Bytes(10, 1)), out, ImageCodecId_JPEG));
    EXPECT_TRUE(log.contains("Could not compress JPEG image."));
}

} // namespace
