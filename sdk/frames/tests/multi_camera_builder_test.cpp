// Building multi-camera colour frames from rig buffers: each format against a plain reference,
// pooled images, refusals, odd sizes inside guarded memory and the per-camera metadata.

#include "base/visual/VisualLogger.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/images/YCbCrImagePools.h"
#include "frames/kernels/ColorConversion.h"

#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 640, kHeight = 480, kCameras = 2;

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}

const YCbCrImage& planesOf(const KV::MultiCameraColorFrame& frame, int i)
{
    return *frame.that()->frame->cameraAt(i)->planes;
}

const ImageMetadata& metadataOf(const KV::MultiCameraColorFrame& frame, int i)
{
    return frame.that()->frame->cameraAt(i)->metadata;
}

// Camera i's bytes of a side-by-side buffer, packed.
std::vector<uint8_t> cropOf(const std::vector<uint8_t>& buffer, int i, int width, int height,
                            int cameras, int bytesPerPixel)
{
    std::vector<uint8_t> crop(size_t(width) * height * bytesPerPixel);
    for (int r = 0; r < height; ++r)
        std::memcpy(crop.data() + size_t(r) * width * bytesPerPixel,
                    buffer.data() + (size_t(r) * cameras * width + size_t(i) * width) * bytesPerPixel,
                    size_t(width) * bytesPerPixel);
    return crop;
}

bool allNeutral(const YCbCrImage& planes)
{
    for (uint64_t k = 0; k < planes.chroma.pixels.size(); ++k)
        if (planes.chroma.pixels.data()[k] != 0x80)
            return false;
    return true;
}

class RecordingSink : public bv::VisualLogSink
{
public:
    std::vector<std::string> labels;
    void showRgbaImage(const bv::VisualImage& image, const std::string& label) override
    {
        EXPECT_EQ(image.stride, int64_t(image.width) * 4);
        labels.push_back(label);
    }
    void showGrayImage(const bv::VisualImage&, const std::string& label) override
    {
        labels.push_back(label);
    }
};

struct FormatCase {
    const char* format;
    int bytesPerPixel; // of the side-by-side buffer; 0 for one luma buffer per camera
};

TEST(MultiCameraColorFrameBuilder, TwoCamerasInEveryFormat)
{
    RecordingSink sink;
    bv::VisualLogger::instance().setSink(&sink);
    bv::VisualLogger::instance().setVerbosity(2);
    for (const FormatCase& c : {FormatCase{"openvr_raw_monochrome", 1}, FormatCase{"openvr_rgba", 4},
                                FormatCase{"openvr_yuyv", 2}, FormatCase{"grey8", 0},
                                FormatCase{"OPENVR_RGBA", 0}}) {
        SCOPED_TRACE(c.format);
        sink.labels.clear();
        const int bpp = c.bytesPerPixel;
        const std::vector<uint8_t> shared =
            randomBytes(size_t(kWidth) * kHeight * kCameras * std::max(bpp, 1), 11);
        const std::vector<uint8_t> left = randomBytes(size_t(kWidth) * kHeight, 12);
        const std::vector<uint8_t> right = randomBytes(size_t(kWidth) * kHeight, 13);
        KV::SampleBuffer buffers[2];
        if (bpp > 0) {
            buffers[0] = {shared.data(), shared.size()};
        } else {
            buffers[0] = {left.data(), left.size()};
            buffers[1] = {right.data(), 0};
        }
        KV::MultiCameraColorFrame frame;
        ASSERT_TRUE(KV::createMultiCameraColorFrame(frame, kCameras, kWidth, kHeight, buffers,
                                                    c.format, 7.5, 42));
        ASSERT_EQ(frame.getNumberOfCameras(), kCameras);
        EXPECT_EQ(bv::freePooledYCbCrImages(kWidth, kHeight), size_t(bv::kYCbCrPoolSize));
        for (int i = 0; i < kCameras; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(frame.isValid(i));
            EXPECT_EQ(frame.width(i), kWidth);
            EXPECT_EQ(frame.height(i), kHeight);
            const ImageMetadata& m = metadataOf(frame, i);
            EXPECT_EQ(m.timestamp, 7.5);
            EXPECT_EQ(m.arrivalTimestamp, 7.5);
            EXPECT_EQ(m.exposureDuration, 0.03);
            EXPECT_EQ(m.frameValue, 42);
            EXPECT_EQ(m.kannalaBrandt.width, kWidth);
            EXPECT_TRUE(std::isnan(m.kannalaBrandt.fx));
            EXPECT_TRUE(frame.firstCameraFromCameraExtrinsic(i).isApprox(KV::Matrix4::identity()));
            const YCbCrImage& planes = planesOf(frame, i);
            ASSERT_EQ(planes.luma.width, kWidth);
            ASSERT_EQ(planes.chroma.pixels.size(), size_t(kWidth) * kHeight / 2);

            YCbCrImage expected;
            expected.allocate(kWidth, kHeight);
            std::memset(expected.chroma.pixels.data(), 0x80, expected.chroma.pixels.size());
            if (bpp == 0) {
                std::memcpy(expected.luma.pixels.data(), (i == 0 ? left : right).data(), left.size());
            } else {
                std::vector<uint8_t> crop = cropOf(shared, i, kWidth, kHeight, kCameras, bpp);
                if (bpp == 1) {
                    std::memcpy(expected.luma.pixels.data(), crop.data(), crop.size());
                } else if (bpp == 2) {
                    yuyvToYCbCr420Scalar(kWidth, kHeight, crop.data(), kWidth * 2,
                                         expected.luma.pixels.data(), expected.chroma.pixels.data(),
                                         expected.luma.stride, expected.chroma.stride);
                } else {
                    ColorConversionJob job;
                    job.width = kWidth;
                    job.height = kHeight;
                    job.rgb = crop.data();
                    job.rgbStride = kWidth * 4;
                    job.luma = expected.luma.pixels.data();
                    job.lumaStride = expected.luma.stride;
                    job.chroma = expected.chroma.pixels.data();
                    job.chromaStride = expected.chroma.stride;
                    job.order = PixelOrder::RGBA;
                    forwardConversionScalar(job);
                }
            }
            EXPECT_EQ(std::memcmp(planes.luma.pixels.data(), expected.luma.pixels.data(),
                                  expected.luma.pixels.size()), 0);
            EXPECT_EQ(std::memcmp(planes.chroma.pixels.data(), expected.chroma.pixels.data(),
                                  expected.chroma.pixels.size()), 0);
        }
        const std::vector<std::string> shown =
            bpp == 4   ? std::vector<std::string>{"Decoded RGBA - 0", "Decoded RGBA - 1"}
            : bpp != 0 ? std::vector<std::string>{"Decoded Y only - 0", "Decoded Y only - 1"}
                       : std::vector<std::string>{};
        EXPECT_EQ(sink.labels, shown);
        // The cameras hold planes of their own: releasing the frame leaves the pool as it is.
        frame = KV::MultiCameraColorFrame();
        EXPECT_EQ(bv::freePooledYCbCrImages(kWidth, kHeight), size_t(bv::kYCbCrPoolSize));
    }
    bv::VisualLogger::instance().setVerbosity(0);
    bv::VisualLogger::instance().setSink(nullptr);
}

TEST(MultiCameraColorFrameBuilder, RefusesWhatItCannotDecode)
{
    const std::vector<uint8_t> bytes(64 * 48 * 2, 1);
    KV::MultiCameraColorFrame frame;
    const KV::SampleBuffer ok{bytes.data(), bytes.size()};
    ASSERT_TRUE(KV::createMultiCameraColorFrame(frame, 1, 64, 48, &ok, "openvr_yuyv", 1, 0));
    const KV::MultiCameraColorFrame before = frame;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KV::createMultiCameraColorFrame(frame, 1, 64, 48, &ok, "android_yuv", 1, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("android_yuv"), std::string::npos);
    EXPECT_EQ(frame.getNumberOfCameras(), 0);
    EXPECT_EQ(before.getNumberOfCameras(), 1);
    // A buffer that says it is shorter than the layout needs is not read.
    const KV::SampleBuffer shortBuffer{bytes.data(), bytes.size()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KV::createMultiCameraColorFrame(frame, 2, 64, 48, &shortBuffer, "openvr_yuyv", 1, 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(frame.getNumberOfCameras(), 0);
}

TEST(MultiCameraColorFrameBuilder, OddSizesStayInsideTheBuffers)
{
    struct Size {
        int width, height;
    };
    for (const Size s : {Size{22, 7}, Size{18, 5}, Size{30, 9}, Size{16, 3}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        for (const FormatCase& c : {FormatCase{"openvr_yuyv", 2}, FormatCase{"openvr_rgba", 4},
                                    FormatCase{"openvr_raw_monochrome", 1}}) {
            SCOPED_TRACE(c.format);
            const std::vector<uint8_t> source =
                randomBytes(size_t(s.width) * s.height * kCameras * c.bytesPerPixel, 5);
            GuardedBytes arena(source.size());
            const ByteBuffer placed = arena.place(source.data(), source.size());
            const KV::SampleBuffer buffer{placed.data(), 0};
            KV::MultiCameraColorFrame frame;
            ASSERT_TRUE(KV::createMultiCameraColorFrame(frame, kCameras, s.width, s.height,
                                                        &buffer, c.format, 0, 0));
            const YCbCrImage& planes = planesOf(frame, 1);
            const std::vector<uint8_t> crop =
                cropOf(source, 1, s.width, s.height, kCameras, c.bytesPerPixel);
            if (c.bytesPerPixel == 2) {
                // The last row's luma is its Y bytes; even rows match the reference decoder.
                YCbCrImage expected;
                expected.allocate(s.width, s.height);
                yuyvToYCbCr420Scalar(s.width, s.height, crop.data(), s.width * 2,
                                     expected.luma.pixels.data(), expected.chroma.pixels.data(),
                                     expected.luma.stride, expected.chroma.stride);
                for (int x = 0; x < s.width; ++x)
                    EXPECT_EQ(planes.luma.pixels.data()[(s.height - 1) * s.width + x],
                              crop[size_t((s.height - 1) * s.width + x) * 2]);
                EXPECT_EQ(std::memcmp(planes.luma.pixels.data(), expected.luma.pixels.data(),
                                      size_t(s.width) * (s.height - 1)), 0);
                EXPECT_EQ(std::memcmp(planes.chroma.pixels.data(), expected.chroma.pixels.data(),
                                      expected.chroma.pixels.size()), 0);
            } else if (c.bytesPerPixel == 1) {
                EXPECT_EQ(std::memcmp(planes.luma.pixels.data(), crop.data(), crop.size()), 0);
                EXPECT_TRUE(allNeutral(planes));
            }
        }
    }
}

TEST(MultiCameraColorFrameBuilder, MetadataOfEveryCamera)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    KV::Intrinsics intrinsics[2] = {KV::Intrinsics(32, 16, 30, 31, 16, 8, 0.1f, 0, 0, 0, 0),
                                    KV::Intrinsics()};
    intrinsics[1].width = 400;
    intrinsics[1].height = 300;
    intrinsics[1].fx = nan;
    KV::KBIntrinsics kb[2];
    kb[0].setKBIntrinsics(20, 21, 16, 8, 0.01f, 0.02f, 0.03f, 0.04f, 32, 16);
    kb[1].setKBIntrinsics(200, 200, 400, 300, 0, 0, 0, 0, 800, 600);
    KV::Extrinsics extrinsics[2];
    extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
    extrinsics[1].setExtrinsics(0.1f, 0.2f, 0.3f, 0, 0, 0, 1);
    const float first[2] = {1.5f, 2.5f}, second[2] = {3.5f, 4.5f};
    KV::WhiteBalanceGains gains[2];
    gains[1].setWhiteBalanceGains(1.1f, 1.0f, 1.9f);
    const std::vector<uint8_t> luma0(32 * 16, 9), luma1(800 * 600, 10);
    const KV::SampleBuffer buffers[2] = {{luma0.data(), luma0.size()}, {luma1.data(), luma1.size()}};
    const double times[2] = {1, 2}, arrivals[2] = {3, 4}, exposures[2] = {0.01, 0.02};
    KV::MultiCameraColorFrame frame;
    ASSERT_TRUE(KV::createMultiCameraColorFrameWithMetadata(frame, 2, intrinsics, kb, extrinsics,
                                                            first, second, gains, buffers,
                                                            "Unknown", times, arrivals,
                                                            exposures, 77));
    EXPECT_TRUE(frame.isValid(0));
    // NaN pinhole intrinsics: the fisheye model's 800 × 600 sizes the planes; not valid.
    EXPECT_FALSE(frame.isValid(1));
    EXPECT_EQ(planesOf(frame, 1).luma.width, 800);
    EXPECT_EQ(planesOf(frame, 1).luma.height, 600);
    const ImageMetadata& m = metadataOf(frame, 1);
    EXPECT_EQ(m.cameraKind, ImageMetadata::kUnknownCameraKind);
    EXPECT_EQ(m.timestamp, 2);
    EXPECT_EQ(m.arrivalTimestamp, 4);
    EXPECT_EQ(m.exposureDuration, 0.02);
    EXPECT_EQ(m.frameValue, 77);
    EXPECT_FLOAT_EQ(m.cameraPose[2], 0.3f);
    EXPECT_EQ(m.kannalaBrandt.width, 800);
    float carried;
    std::memcpy(&carried, &m.carriedWord, 4);
    EXPECT_EQ(carried, 2.5f);
    EXPECT_EQ(m.cameraSettings[0], 1.1f);
    EXPECT_EQ(m.cameraSettings[2], 1.9f);
    EXPECT_EQ(m.cameraSettings[3], 4.5f);
    EXPECT_FLOAT_EQ(metadataOf(frame, 0).intrinsics.k1, 0.1f);
    EXPECT_FLOAT_EQ(metadataOf(frame, 0).kannalaBrandt.k4, 0.04f);
    EXPECT_TRUE(allNeutral(planesOf(frame, 0)));
    EXPECT_EQ(planesOf(frame, 0).luma.pixels.data()[5], 9);
}

} // namespace
