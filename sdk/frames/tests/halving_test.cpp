// Half-size copies of every image type and the reductions beneath them.

#include "frames/depth/DepthKinds.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "frames/images/Halving.h"
#include "frames/images/YCbCrImage.h"

#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Halves small images with known contents and checks the resulting pixels, sizes and camera
// intrinsics against values worked out by hand. Two families of reduction appear: averaging each 2
// x 2 block, rounded down or to nearest, and keeping its top-left sample. Intrinsics follow either
// the corner convention, where the centre is halved, or the pyramid convention, where it becomes
// (c + 0.5) / 2. Further tests cover attached images, reuse of output buffers, odd sizes and the
// rescaling functions called directly.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A failed ASSERT_TRUE leaves this helper before the memcpy, but the calling test goes on.
void fill(ByteBuffer& buffer, const std::vector<uint8_t>& bytes)
{
    ASSERT_TRUE(buffer.resize(bytes.size(), ByteBuffer::kDiscardContents));
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
}

KV::Intrinsics intrinsics640()
{
    return KV::Intrinsics(640, 480, 500, 510, 320, 240, 0, 0, 0, 0, 0);
}

TEST(Halving, GreyMeansRoundDownRoundedVariantRoundsToNearestAndDecimationSamples)
{
    CameraImage grey;
    grey.allocate8bit(4, 2);
    fill(grey.pixels, {10, 11, 20, 21, 12, 13, 22, 23});
    CameraImage half;
    grey.halfSizeInto(half);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    // (10 + 11 + 12 + 13) / 4 = 11.5 and (20 + 21 + 22 + 23) / 4 = 21.5; this mean drops the half.
    EXPECT_EQ(half.pixels.data()[0], 11);
    EXPECT_EQ(half.pixels.data()[1], 21);

    CameraImage rounded;
    halveGrayRounded(grey, rounded);
    EXPECT_EQ(rounded.pixels.data()[0], 12); // 11.5 to nearest
    EXPECT_EQ(rounded.pixels.data()[1], 22);

    // Decimation keeps the top-left sample of each block and rescales pyramid-style.
    grey.metadata.intrinsics = KV::Intrinsics(4, 2, 4, 4, 2, 1, 0, 0, 0, 0, 0);
    CameraImage decimated;
    halveGrayDecimate(grey, decimated);
    ASSERT_EQ(decimated.width, 2);
    ASSERT_EQ(decimated.height, 1);
    EXPECT_EQ(decimated.pixels.data()[0], 10);
    EXPECT_EQ(decimated.pixels.data()[1], 20);
    EXPECT_EQ(decimated.metadata.intrinsics.width, 2);
    EXPECT_FLOAT_EQ(decimated.metadata.intrinsics.fx, 2.0f);
    // Pyramid convention: (2 + 0.5) / 2 = 1.25 for cx and (1 + 0.5) / 2 = 0.75 for cy, while the
    // focal length is simply halved.
    EXPECT_FLOAT_EQ(decimated.metadata.intrinsics.cx, 1.25f);
    EXPECT_FLOAT_EQ(decimated.metadata.intrinsics.cy, 0.75f);
}

TEST(Halving, FloatPlaneMean)
{
    const float in[4] = {1, 2, 3, 4};
    float out = 0;
    // Strides are in bytes: two floats make an input row of 8, one float an output row of 4.
    halveFloatPlane(in, 2, 2, 8, &out, 4);
    EXPECT_FLOAT_EQ(out, 2.5f);
    // Three interleaved channels, each averaged by itself: 1, 2, 3, 4 give 2.5, and the other two
    // give ten and a hundred times that.
    const float in3[12] = {1, 10, 100, 2, 20, 200, 3, 30, 300, 4, 40, 400};
    float out3[3] = {};
    halveFloat3Plane(in3, 2, 2, 24, out3, 12);
    EXPECT_FLOAT_EQ(out3[0], 2.5f);
    EXPECT_FLOAT_EQ(out3[1], 25.0f);
    EXPECT_FLOAT_EQ(out3[2], 250.0f);
}

TEST(Halving, DepthKeepsTopLeftSamplesAndRescalesPyramidStyle)
{
    DepthImage depth;
    depth.allocate(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            depth.row(y)[x] = float(10 * y + x);
    // Lies in the first block but not at its top left, so sampling must still give 0 there while
    // the mean must become NaN.
    depth.row(1)[1] = kNaN;
    depth.metadata.intrinsics = KV::Intrinsics(4, 4, 4, 4, 2, 2, 0, 0, 0, 0, 0);
    DepthImage half;
    depth.halfSizeInto(half);
    ASSERT_EQ(half.width, 2);
    EXPECT_EQ(half.row(0)[0], 0.0f);
    EXPECT_EQ(half.row(0)[1], 2.0f);
    EXPECT_EQ(half.row(1)[0], 20.0f);
    EXPECT_EQ(half.row(1)[1], 22.0f);
    EXPECT_FLOAT_EQ(half.metadata.intrinsics.fx, 2.0f);
    EXPECT_FLOAT_EQ(half.metadata.intrinsics.cx, 1.25f);

    DepthImage mean;
    depth.halfSizeMeanInto(mean);
    EXPECT_TRUE(std::isnan(mean.row(0)[0])); // the mean takes the NaN along
    EXPECT_FLOAT_EQ(mean.row(0)[1], (2 + 3 + 12 + 13) / 4.0f);
    // 2 / 2 = 1.0, where the sampled copy above got (2 + 0.5) / 2 = 1.25: the two reductions of
    // the same image move the centre differently.
    EXPECT_FLOAT_EQ(mean.metadata.intrinsics.cx, 1.0f); // corner convention
}

// A 4 × 4 16-bit image with 10·y + x at (x, y).
template <typename Image>
void fillRamp16(Image& image)
{
    // Fits image types that offer allocate(width, height) and row(y), which lets the raw depth
    // images and the disparity image share it.
    ASSERT_TRUE(image.allocate(4, 4));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            image.row(y)[x] = uint16_t(10 * y + x);
}

template <typename Image>
void expectTopLeftSamples16(const Image& half, const char* kind)
{
    ASSERT_EQ(half.width, 2) << kind;
    ASSERT_EQ(half.height, 2) << kind;
    // The stride counts bytes: two 16-bit samples a row make 4.
    EXPECT_EQ(half.stride, 4) << kind;
    // A mean of the first block would be (0 + 1 + 10 + 11) / 4 = 5.5, so the values 0, 2, 20 and
    // 22 tell sampling from averaging.
    EXPECT_EQ(half.row(0)[0], 0) << kind;
    EXPECT_EQ(half.row(0)[1], 2) << kind;
    EXPECT_EQ(half.row(1)[0], 20) << kind;
    EXPECT_EQ(half.row(1)[1], 22) << kind;
}

// Every depth kind's half-resolution copy keeps the top-left raw sample of each 2×2 block
// (halveDepth16, for the raw images and the disparity image alike).
TEST(Halving, DepthKindsHalveTheirSixteenBitImagesByTopLeftSamples)
{
    ShiftDepthKind shift;
    CompactShiftDepthKind compact;
    bv::AppleLiDARRawDepth lidar;
    // kind and raw point into the same object: the image is filled through raw and then halved
    // through the DepthKind interface.
    const struct {
        const char* name;
        DepthKind* kind;
        RawDepthImage* raw;
    } raws[] = {{"shift", &shift, &shift.raw}, {"compact", &compact, &compact.raw}, {"lidar", &lidar, &lidar.raw}};
    for (const auto& c : raws) {
        fillRamp16(*c.raw);
        const std::unique_ptr<DepthKind> half = c.kind->cloneHalfResolution();
        // The copy comes back as a DepthKind, so the address of its source selects the type to
        // cast to. static_cast checks nothing, and a further entry in raws without its own branch
        // would be cast to the last type.
        if (c.kind == &shift)
            expectTopLeftSamples16(static_cast<ShiftDepthKind&>(*half).raw, c.name);
        else if (c.kind == &compact)
            expectTopLeftSamples16(static_cast<CompactShiftDepthKind&>(*half).raw, c.name);
        else
            expectTopLeftSamples16(static_cast<bv::AppleLiDARRawDepth&>(*half).raw, c.name);
    }
    StereoDisparityDepthKind stereo;
    // This kind keeps its disparity in primary and not in raw, so it is handled apart from the
    // table.
    fillRamp16(stereo.primary);
    const std::unique_ptr<DepthKind> half = stereo.cloneHalfResolution();
    expectTopLeftSamples16(static_cast<StereoDisparityDepthKind&>(*half).primary, "stereo");
}

// A camera image's attached 8-bit image is halved (rounded) into a new attached image of the
// output when it has none.
TEST(Halving, TheAttachedImageIsHalvedIntoANewOne)
{
    CameraImage grey;
    grey.allocate8bit(4, 2);
    std::memset(grey.pixels.data(), 0, 8);
    grey.attached = std::make_shared<CameraImage>();
    grey.attached->allocate8bit(4, 2);
    fill(grey.attached->pixels, {10, 11, 20, 21, 12, 13, 22, 23});
    CameraImage half;
    // The attached pixels are rounded to nearest, unlike the image's own: a mean of 11.5 becomes
    // 12 here and 11 in the first grey test.
    grey.halfSizeInto(half);
    // half started without an attached image, so the call must have created one; the assertion
    // also guards the dereferences below.
    ASSERT_NE(half.attached, nullptr);
    ASSERT_EQ(half.attached->width, 2);
    ASSERT_EQ(half.attached->height, 1);
    EXPECT_EQ(half.attached->pixels.data()[0], 12); // 11.5 rounded to nearest
    EXPECT_EQ(half.attached->pixels.data()[1], 22);
}

TEST(Halving, AnOutputOfTheRightSizeIsNotReallocated)
{
    CameraImage grey;
    grey.allocate8bit(8, 8);
    std::memset(grey.pixels.data(), 40, 64);
    CameraImage half;
    grey.halfSizeInto(half);
    const uint8_t* before = half.pixels.data();
    grey.halfSizeInto(half);
    // The same address after a second call shows that the pixel buffer was reused.
    EXPECT_EQ(half.pixels.data(), before);
}

TEST(Halving, LumaOnlySizesTheChromaPlaneWithoutWritingIt)
{
    YCbCrImage image;
    image.allocate(8, 8);
    std::memset(image.luma.pixels.data(), 100, image.luma.pixels.size());
    std::memset(image.chroma.pixels.data(), 200, image.chroma.pixels.size());
    image.setMetadata(ImageMetadata());
    YCbCrImage half;
    half.allocate(4, 4);
    // 7 is a marker: it must survive the luma-only call, and the full call must replace it with
    // 200, the mean of the uniform source chroma.
    std::memset(half.chroma.pixels.data(), 7, half.chroma.pixels.size());
    image.halfSizeInto(half, true);
    EXPECT_EQ(half.chroma.width, 2);
    EXPECT_EQ(half.chroma.height, 2);
    for (uint64_t i = 0; i < half.chroma.pixels.size(); ++i)
        EXPECT_EQ(half.chroma.pixels.data()[i], 7);
    image.halfSizeInto(half, false);
    for (uint64_t i = 0; i < half.chroma.pixels.size(); ++i)
        EXPECT_EQ(half.chroma.pixels.data()[i], 200);
}

TEST(Halving, ColourHalfCarriesOnlyTheRescaledModels)
{
    YCbCrImage image;
    image.allocate(640, 480);
    ImageMetadata m;
    m.intrinsics = intrinsics640();
    // Given valid values so that NaN in the result shows this model was left out and not copied;
    // the timestamp serves the same purpose.
    m.intrinsics2 = intrinsics640();
    m.timestamp = 3.0;
    image.setMetadata(m);
    YCbCrImage half;
    image.halfSizeInto(half, false);
    EXPECT_EQ(half.luma.width, 320);
    EXPECT_FLOAT_EQ(half.metadata.intrinsics.fx, 250.0f);
    // Corner convention, 320 / 2; the pyramid convention would give 160.25.
    EXPECT_FLOAT_EQ(half.metadata.intrinsics.cx, 160.0f);
    EXPECT_TRUE(std::isnan(half.metadata.intrinsics2.fx));
    EXPECT_TRUE(std::isnan(half.metadata.timestamp));
    EXPECT_FLOAT_EQ(half.luma.metadata.intrinsics.fx, 250.0f);
}

// Odd sizes ignore the last row and column: the input ends at an inaccessible page, so a read
// past it would crash.
TEST(Halving, OddSizesNeverReadPastTheInput)
{
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{11, 11}, Case{12, 11}, Case{11, 12}, Case{1, 1}, Case{3, 1}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // Four bytes a pixel are enough for the float plane; the one-byte and two-byte planes use
        // the tail of the same buffer.
        std::vector<uint8_t> bytes(size_t(c.width) * c.height * 4, 9);
        GuardedBytes arena(bytes.size());
        const ByteBuffer view = arena.place(bytes);
        // The added 1 in each direction keeps the buffer from being empty for 1 x 1 and 3 x 1,
        // whose halves have no pixels.
        std::vector<uint8_t> out(size_t(c.width / 2 + 1) * (c.height / 2 + 1) * 4, 0);
        // Starts width * height bytes before the end, so the plane's last pixel is the last
        // readable byte: for 11 x 11, the final 121 of 484 bytes.
        averageGrey2x2(view.data() + bytes.size() - size_t(c.width) * c.height, c.width,
                       c.height, c.width, out.data(), c.width / 2);
        // The float plane fills the whole buffer. Its size is a multiple of four and it ends at a
        // page boundary, so the floats are aligned.
        halveFloatPlane(reinterpret_cast<const float*>(view.data()), c.width, c.height,
                        c.width * 4, reinterpret_cast<float*>(out.data()), (c.width / 2) * 4);
        decimatePlane2x2(view.data() + bytes.size() - size_t(c.width) * c.height * 2, c.width,
                         c.height, c.width * 2, out.data(), c.width, 2);
        // 1 x 1 and 3 x 1 contain no full block and yield nothing to check. Otherwise out[0] is a
        // byte of the decimated sample, as the three calls write to the same buffer in turn.
        if (c.width >= 2 && c.height >= 2) {
            EXPECT_EQ(out[0], 9);
        }
    }
    CameraImage odd;
    odd.allocate8bit(11, 7);
    std::memset(odd.pixels.data(), 50, odd.pixels.size());
    CameraImage half;
    odd.halfSizeInto(half);
    // Halves round down: 11 / 2 = 5 and 7 / 2 = 3.
    EXPECT_EQ(half.width, 5);
    EXPECT_EQ(half.height, 3);
}

TEST(Halving, FisheyeRescalingTable)
{
    FisheyeIntrinsics f;
    f.fx = 400;
    f.fy = 402;
    f.cx = 640;
    f.cy = 400;
    f.k1 = 0.1f;
    f.k2 = f.k3 = f.k4 = 0.01f;
    f.width = 1280;
    f.height = 800;

    struct Case {
        int width, height, mode;
        float fx, cx, cy;
    };
    // For cx the corner convention gives 640 / 2 = 320 and the pyramid convention (640 + 0.5) / 2
    // = 320.25. 1000 x 625 is the source divided by 1.28, short of a factor of two, so its focal
    // length and centre stay.
    const Case cases[] = {
        {640, 400, 1, 200, 320, 200},        // corner convention halves everything
        {640, 400, 0, 200, 320.25f, 200.25f}, // pyramid convention shifts by a quarter pixel
        {1000, 625, 0, 400, 640, 400},        // less than a halving: unchanged
        {1280, 800, 1, 400, 640, 400},        // same size: unchanged
        {640, 400, 7, 400, 640, 400},         // unknown mode: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " mode " << c.mode);
        const FisheyeIntrinsics r = scaleFisheyeIntrinsics(f, c.width, c.height, c.mode);
        EXPECT_FLOAT_EQ(r.fx, c.fx);
        EXPECT_FLOAT_EQ(r.cx, c.cx);
        EXPECT_FLOAT_EQ(r.cy, c.cy);
        // The requested size is stored even where the focal length and centre stay as they were.
        // The distortion terms are not scaled, since they act on normalised coordinates.
        EXPECT_EQ(r.width, c.width);
        EXPECT_FLOAT_EQ(r.k1, 0.1f);
    }
    FisheyeIntrinsics zero = f;
    // A zero focal length makes the model invalid, and the result is then filled with NaN and has
    // size 0 x 0 instead of the requested size.
    zero.fx = 0;
    const FisheyeIntrinsics r = scaleFisheyeIntrinsics(zero, 640, 400, 1);
    EXPECT_TRUE(std::isnan(r.fx) && std::isnan(r.k4));
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
}

TEST(Halving, PinholeRescalingConventions)
{
    const KV::Intrinsics in = intrinsics640();
    const KV::Intrinsics corner = KV::Intrinsics::scaledToSize(in, 320, 240, 1);
    const KV::Intrinsics pyramid = KV::Intrinsics::scaledToSize(in, 320, 240, 0);
    EXPECT_FLOAT_EQ(corner.cx, 160.0f);
    EXPECT_FLOAT_EQ(pyramid.cx, 160.25f);
    EXPECT_FLOAT_EQ(pyramid.fy, 255.0f);
    // A default-constructed model is not valid, so the requested 320 x 240 is not taken over
    // either.
    const KV::Intrinsics invalid = KV::Intrinsics::scaledToSize(KV::Intrinsics(), 320, 240, 1);
    EXPECT_EQ(invalid.width, 0);
    EXPECT_TRUE(std::isnan(invalid.fx));
}

} // namespace
