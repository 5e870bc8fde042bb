// Stereo frame creation (side-by-side pairs into multi-camera frames, with the per-device
// 10-bit curves) and infrared frame creation.

#include "calibration/kernels/CameraKernels.h"
#include "calibration/kernels/Demosaic.h"
#include "calibration/kernels/ToneCurves.h"
#include "calibration/live/FrameCreator.h"
#include "calibration/live/InfraredCreation.h"
#include "calibration/live/LiveSensorRecord.h"
#include "calibration/live/ToneCurveCache.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/kernels/ColorConversion.h"
#include "recording/BVRFormat.h"

#include <KV/InfraredFrame.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using bv::FrameCreator;
using bv::StereoFrameInput;
using Bytes = std::vector<uint8_t>;

// Copies the plane with its full stride. Comparing the result with a buffer of w * h bytes
// therefore also requires that the rows carry no padding.
Bytes lumaOf(const ColorFrameData& camera)
{
    const CameraImage& l = camera.planes->luma;
    return Bytes(l.pixels.data(), l.pixels.data() + l.stride * l.height);
}

// Chroma rows hold two interleaved values for each pair of pixels, so a 20x6 image has 20 * 3 = 60
// bytes.
Bytes chromaOf(const ColorFrameData& camera)
{
    const PixelImage& c = camera.planes->chroma;
    return Bytes(c.pixels.data(), c.pixels.data() + c.stride * c.height);
}

// Camera k's tile of a side-by-side image with bytesPerPixel bytes a pixel.
Bytes tile(const Bytes& input, int w, int h, int rowPixels, int k, int bytesPerPixel)
{
    // Rows advance by rowPixels, the width of the whole side-by-side row, and not by w. With w =
    // 20, rowPixels = 40 and one byte a pixel, camera 1 starts its row 1 at byte 40 + 20 = 60.
    Bytes out(size_t(w) * h * bytesPerPixel);
    for (int y = 0; y < h; ++y)
        std::memcpy(&out[size_t(y) * w * bytesPerPixel],
                    &input[(size_t(y) * rowPixels + size_t(k) * w) * bytesPerPixel],
                    size_t(w) * bytesPerPixel);
    return out;
}

// Takes v by value, so the caller's plain bytes stay as they are and can be compared again. The
// curve needs an entry for each byte value that occurs.
Bytes mapped(const std::vector<uint8_t>& curve, Bytes v)
{
    for (uint8_t& b : v)
        b = curve[b];
    return v;
}

// Gives the expected planes from tightly packed RGB. Chroma has half the width and height with two
// bytes per entry: 36x8 pixels make 288 luma bytes and 18 * 2 * 4 = 144 chroma bytes.
void convert(const Bytes& rgb, int w, int h, Bytes& luma, Bytes& chroma)
{
    luma.assign(size_t(w) * h, 0);
    chroma.assign(size_t(w / 2) * 2 * (h / 2), 0);
    convertRgbToYCbCr(w, h, rgb.data(), 3 * w, PixelOrder::RGB, luma.data(), w, chroma.data(),
                      (w / 2) * 2);
}

// Describes a usable pair that the tests then change field by field. The pixels are borrowed, so
// the caller's buffer must live until the frame has been created.
StereoFrameInput stereoInput(int kind, int w, int h, const void* pixels)
{
    StereoFrameInput in;
    in.kind = kind;
    in.width = w;
    in.height = h;
    in.pixels = pixels;
    in.cameraCount = 2;
    in.rowPixels = 2 * w;
    in.exposure = 0.01f;
    in.captureTime = 3.25;
    in.arrivalTime = 3.3;
    in.gain = 4;
    // The tests find this value again in the metadata: 2 for the monochrome pair and 1 for the
    // colour pairs.
    in.imageType = (kind == 9 || kind == 10) ? 2 : 1;
    // Fills every camera slot, not just the two in use, so that a test can raise cameraCount
    // afterwards. Focal lengths and the x offset grow with k, which reveals a camera that got its
    // neighbour's calibration.
    for (int k = 0; k < StereoFrameInput::kMaxCameras; ++k) {
        in.intrinsics[k] = KV::Intrinsics(w, h, 100.f + k, 100, w / 2.f, h / 2.f, 0, 0, 0, 0, 0);
        in.kbIntrinsics[k].setKBIntrinsics(90.f + k, 90, w / 2.f, h / 2.f, 0.1f, 0, 0, 0, w, h);
        in.extrinsics[k].setExtrinsics(0.05f * k, 0, 0, 0, 0, 0, 1);
    }
    return in;
}

TEST(StereoFrameCreation, MonochromePairWithAndWithoutTheCurve)
{
    const int w = 20, h = 6;
    Bytes input(size_t(2 * w) * h);
    // The same column in the two tiles is 20 bytes apart, and 20 * 13 leaves 9 modulo 251. The
    // tiles therefore differ, and swapped cameras would fail.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint8_t((i * 13) % 251);
    // The expected curve is built for black level 20 although the input sets none for this kind;
    // the metadata has to name the same 20.
    std::vector<uint8_t> srgb20;
    buildSrgbLut(true, 20, srgb20);

    FrameCreator creator;
    // The same creator runs with the curve first and without it second, so a curve left from the
    // first pass must not reach the plain frame.
    for (bool tone : {true, false}) {
        StereoFrameInput in = stereoInput(bv::kStereoMono8, w, h, input.data());
        in.toneCurve = tone;
        auto frame = creator.createStereoFrame(in);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->cameraCount(), 2);
        for (int k = 0; k < 2; ++k) {
            const ColorFrameData& camera = *frame->cameraAt(k);
            const Bytes plain = tile(input, w, h, 2 * w, k, 1);
            EXPECT_EQ(lumaOf(camera), tone ? mapped(srgb20, plain) : plain) << k;
            // 128 is the neutral chroma value, so a monochrome frame shows no colour tint. It
            // stays neutral with the curve on, which applies to luma here.
            EXPECT_EQ(chromaOf(camera), Bytes(size_t(w) * (h / 2), 128));
            const ImageMetadata& m = camera.metadata;
            EXPECT_EQ(m.toneCurveKind(), tone ? 2 : 0);
            EXPECT_EQ(m.blackLevel(), tone ? 20 : 0);
            EXPECT_EQ(m.intrinsics, in.intrinsics[k]);
            EXPECT_EQ(m.kannalaBrandt.fx, 90.f + k);
            // The camera pose comes from the extrinsics of camera k. Element 0 is the x
            // translation, and element 6 the last quaternion value, 1 without a rotation.
            EXPECT_NEAR(m.cameraPose[0], 0.05f * k, 1e-7);
            EXPECT_NEAR(m.cameraPose[6], 1.f, 1e-7);
            EXPECT_EQ(m.referenceWidth, w);
            EXPECT_EQ(m.timestamp, 3.25);
            EXPECT_EQ(m.arrivalTimestamp, 3.3);
            // The exposure is a float widened to double. The literal 0.01 as a double is a
            // slightly different number and would fail an exact comparison.
            EXPECT_EQ(m.exposureDuration, double(0.01f));
            EXPECT_EQ(m.gain(), 4.f);
            EXPECT_EQ(m.imageType, 2);
            EXPECT_EQ(m.extendedIntrinsicsWord(), 1.f);
        }
    }
}

TEST(StereoFrameCreation, TenBitPairUsesTheCurveOfItsBlackLevel)
{
    const int w = 10, h = 4; // not a multiple of four
    std::vector<uint16_t> samples(size_t(2 * w) * h);
    // Sample 20 is 20 * 53 = 1060, more than the 1023 that ten bits can hold, so the clamp below
    // is exercised.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 53 % 1100); // some beyond ten bits
    FrameCreator creator;
    // Each black level gets its own curve, whichever came first.
    for (int black : {64, 32}) {
        StereoFrameInput in = stereoInput(bv::kStereoMono10, w, h, samples.data());
        in.toneCurve = 1;
        in.blackLevel = black;
        auto frame = creator.createStereoFrame(in);
        ASSERT_TRUE(frame);
        std::vector<uint8_t> curve;
        buildToneLut10(true, black, curve);
        for (int k = 0; k < 2; ++k) {
            const Bytes luma = lumaOf(*frame->cameraAt(k));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Camera k starts k * w samples into a row of 2 * w. For y = 1, k = 1, x = 2
                    // that is 20 + 10 + 2 = 32.
                    const uint16_t s = samples[size_t(y) * 2 * w + size_t(k) * w + x];
                    // Samples above 1023 take the last entry of the curve; without the clamp they
                    // would index past its end.
                    ASSERT_EQ(luma[size_t(y) * w + x], curve[std::min<uint16_t>(s, 1023)])
                        << black << " " << k << " " << x << "," << y;
                }
            EXPECT_EQ(chromaOf(*frame->cameraAt(k)), Bytes(size_t(w) * (h / 2), 128));
        }
    }
}

TEST(StereoFrameCreation, ColourPairsAgainstTheirKernels)
{
    const int w = 36, h = 8;
    FrameCreator creator;
    std::vector<uint8_t> srgb20;
    buildSrgbLut(true, 20, srgb20);
    for (int kind : {bv::kStereoBgr, bv::kStereoMosaic8}) {
        // The BGR pair has three bytes a pixel and the mosaic one, and the buffer and the tile
        // offsets both scale with it.
        const int bpp = kind == bv::kStereoBgr ? 3 : 1;
        Bytes input(size_t(2 * w) * h * bpp);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = uint8_t((i * 31 + i / 5) % 256);
        for (bool tone : {false, true}) {
            StereoFrameInput in = stereoInput(kind, w, h, input.data());
            in.toneCurve = tone;
            auto frame = creator.createStereoFrame(in);
            ASSERT_TRUE(frame);
            for (int k = 0; k < 2; ++k) {
                // The tile is cut out before anything is computed. Demosaicing then sees no pixels
                // of the other camera at the seam, and the white balance is worked out for each
                // camera alone.
                const Bytes part = tile(input, w, h, 2 * w, k, bpp);
                Bytes rgb(size_t(w) * h * 3), balanced(rgb.size());
                if (kind == bv::kStereoBgr)
                    swapRedBlueScalar(part.data(), rgb.data(), size_t(w) * h);
                else
                    demosaicBilinear(part.data(), rgb.data(), w, h);
                // The order of the steps matters: RGB order first, then white balance, then the
                // curve, then the conversion. The curve is not linear, so applying it before the
                // balance or to the finished luma would give other values.
                whiteBalanceRgb(rgb.data(), balanced.data(), w, h);
                Bytes luma, chroma;
                convert(tone ? mapped(srgb20, balanced) : balanced, w, h, luma, chroma);
                EXPECT_EQ(lumaOf(*frame->cameraAt(k)), luma) << kind << " " << tone << " " << k;
                EXPECT_EQ(chromaOf(*frame->cameraAt(k)), chroma) << kind << " " << tone;
                EXPECT_EQ(frame->cameraAt(k)->metadata.toneCurveKind(), tone ? 2 : 0);
                EXPECT_EQ(frame->cameraAt(k)->metadata.imageType, 1);
            }
        }
    }
}

TEST(StereoFrameCreation, CameraCountsAndUnusableInput)
{
    const int w = 16, h = 4;
    // Sized for the largest accepted frame below, four cameras with three bytes a pixel: 64 * 4 *
    // 3 = 768 bytes.
    Bytes input(size_t(4 * w) * h * 3, 90);
    FrameCreator creator;

    // No cameras is a valid request and gives a frame with none, not a null result as for the
    // unusable inputs further down.
    StereoFrameInput none = stereoInput(bv::kStereoMono8, w, h, input.data());
    none.cameraCount = 0;
    auto empty = creator.createStereoFrame(none);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->cameraCount(), 0);

    // Four cameras in rows wider than two camera images.
    StereoFrameInput four = stereoInput(bv::kStereoBgr, w, h, input.data());
    // Both fields change together: a row must hold all the camera images, here 4 * 16 = 64 pixels.
    four.cameraCount = 4;
    four.rowPixels = 4 * w;
    auto wide = creator.createStereoFrame(four);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->cameraCount(), 4);
    // The last camera is checked, since it would be the one to miss its calibration if just the
    // first pair were filled in.
    EXPECT_EQ(wide->cameraAt(3)->metadata.intrinsics, four.intrinsics[3]);

    struct Case {
        int kind, cameras, rowPixels, w, h;
        bool pixels;
    };
    // Refused in turn: the kinds 8 and 13, a row one pixel short of two images, five cameras, a
    // null pixel pointer, a width of zero and the odd width 15. The remaining values of each case
    // fit one another, so one condition is tested at a time.
    for (const Case& c : {Case{8, 2, 2 * w, w, h, true}, Case{13, 2, 2 * w, w, h, true},
                          Case{10, 2, 2 * w - 1, w, h, true}, Case{10, 5, 5 * w, w, h, true},
                          Case{10, 2, 2 * w, w, h, false}, Case{10, 2, 0, 0, h, true},
                          Case{12, 2, 2 * 15, 15, h, true}}) {
        StereoFrameInput in = stereoInput(c.kind, c.w, c.h, c.pixels ? input.data() : nullptr);
        in.cameraCount = c.cameras;
        // Set after stereoInput, which has already filled in 2 * w and would overwrite it.
        in.rowPixels = c.rowPixels;
        EXPECT_FALSE(creator.createStereoFrame(in)) << c.kind << " " << c.cameras;
    }
}

TEST(InfraredFrameCreation, PayloadCarriesTheCalibrationAndTimes)
{
    const int w = 6, h = 3;
    std::vector<uint16_t> samples(size_t(w) * h);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 61);
    bv::InfraredFrameInput in;
    in.kind = 2;
    in.width = w;
    in.height = h;
    in.exposure = 0.004f;
    in.captureTime = 8.0;
    in.arrivalTime = 8.02;
    in.pixels = samples.data();
    in.intrinsics = KV::Intrinsics(w, h, 50, 50, 3, 1.5f, 0, 0, 0, 0, 0);
    // The translation 1, 2, 3 differs from the pose's 4, 5, 6, so extrinsics and pose cannot be
    // confused without a failed check.
    in.extrinsics.setExtrinsics(1, 2, 3, 0, 0, 0, 1);
    in.pose = Pose3f::fromTranslationAndQuaternion({4, 5, 6}, {0, 0, 0, 1});

    auto frame = bv::createInfraredFrameData(in);
    ASSERT_TRUE(frame);
    const InfraredFrameMetadata& m = frame->metadata;
    EXPECT_EQ(m.timingKind, 1);
    EXPECT_EQ(m.intrinsics(), in.intrinsics);
    const ShiftModel model = infraredShiftModel(m);
    // The input has no fields set for the shift model, so these values come from the creation
    // itself.
    EXPECT_EQ(model.cmosAndEmitterDistance, 6.5f);
    EXPECT_EQ(model.referencePlaneDistance, 90.f);
    EXPECT_EQ(model.planePixelSize, 0.078f);
    float extrinsics[7];
    infraredExtrinsics(m, extrinsics);
    EXPECT_EQ(extrinsics[0], 1.f);
    EXPECT_EQ(extrinsics[2], 3.f);
    EXPECT_EQ(extrinsics[6], 1.f);
    // The input sets no sync id, and -1 is what is reported in that case.
    EXPECT_EQ(infraredSyncId(m), -1);
    // 5 is the y translation of the pose; a 2 here would mean that the extrinsics had been used.
    EXPECT_NEAR(frame->cameraPose[1], 5.f, 1e-6);
    // The metadata keeps the capture time as given. The shift to the middle of the exposure is
    // seen on the handle further down, so adding it here as well would count it twice.
    EXPECT_EQ(m.timestamp, 8.0);
    EXPECT_EQ(m.exposureDuration, double(0.004f));
    EXPECT_EQ(m.arrivalTimestamp, 8.02);
    EXPECT_EQ(frame->image.stride, 2 * w);
    // Two bytes for each of the 18 samples. The assertion guards the memcmp that follows against a
    // shorter buffer.
    ASSERT_EQ(frame->image.pixels.size(), samples.size() * 2);
    EXPECT_EQ(std::memcmp(frame->image.pixels.data(), samples.data(), samples.size() * 2), 0);

    // Timed from the start of the exposure: the frame's time is its middle.
    KV::InfraredFrame handle(new KV::InfraredFrame::That(frame));
    // Half of the 0.004 exposure is 0.002, so the frame's time is 8.002.
    EXPECT_NEAR(handle.timestamp(), 8.0 + 0.002, 1e-9);

    // The rest of the input is unchanged from the accepted one, so the null pointer alone causes
    // the refusal.
    in.pixels = nullptr;
    EXPECT_FALSE(bv::createInfraredFrameData(in));
}

TEST(LiveSensorRecord, ResetOnFirstUse)
{
    // One record is shared by the whole process. The initial values checked below hold as long as
    // nothing else in the same run has written to it before.
    bv::LiveSensorRecord& record = bv::LiveSensorRecord::instance();
    EXPECT_EQ(&record, &bv::LiveSensorRecord::instance());
    ASSERT_EQ(record.cameraIntrinsics.size(), 2u);
    for (const auto& modes : record.cameraIntrinsics) {
        ASSERT_EQ(modes.size(), 3u);
        for (int key : {2, 3, 4}) {
            // Three entries, with 2, 3 and 4 each present, leave no room for another key. The
            // assertion comes before at(), which throws for a missing key.
            ASSERT_EQ(modes.count(key), 1u);
            EXPECT_FALSE(modes.at(key).isValid());
            EXPECT_EQ(modes.at(key).width, 0);
        }
    }
    // Three rows of four values: ones at 0, 5 and 10 form the identity rotation, and the fourth
    // column is a zero translation.
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(record.cameraMatrix[i], identity[i]) << i;
    // NaN compares unequal even to itself, so an equality check could not detect it.
    EXPECT_TRUE(std::isnan(record.calibrationValues[0]));
    // The free function writes into the same shared record, so the reference taken above sees the
    // new identifier, which also stays set for later tests in the process.
    bv::setCurrentSensorIdentifier("UNKNOWN");
    EXPECT_EQ(record.sensorId(), "UNKNOWN");
}

} // namespace
