// Visible frame creation: the five pixel formats against the kernels they are made of, the tone
// curves, the metadata the frame carries (and keeps through a recording), unusable input and the
// latency line on the head-up display.

#include "base/serialization/MemoryBlockBuffer.h"
#include "base/visual/VisualLogger.h"
#include "calibration/kernels/CameraKernels.h"
#include "calibration/kernels/Demosaic.h"
#include "calibration/kernels/ToneCurves.h"
#include "calibration/live/FrameBuilder.h"
#include "calibration/live/FrameCreator.h"
#include "calibration/live/LiveSensorRecord.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/kernels/ColorConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bv::FrameCreator;
using bv::VisibleFrameInput;
using Bytes = std::vector<uint8_t>;

struct Planes {
    Bytes luma, chroma;
};

// The reference conversion of a packed R, G, B image.
Planes convert(const Bytes& rgb, int w, int h)
{
    // Chroma holds w / 2 pairs of two bytes in each of h / 2 rows, so an odd last column or row
    // gets none: 15 × 7 gives 14 bytes by 3 rows.
    Planes p{Bytes(size_t(w) * h), Bytes(size_t(w / 2) * 2 * (h / 2))};
    ColorConversionJob job;
    job.width = w;
    job.height = h;
    job.rgb = const_cast<uint8_t*>(rgb.data());
    job.rgbStride = 3 * w;
    job.luma = p.luma.data();
    job.lumaStride = w;
    job.chroma = p.chroma.data();
    job.chromaStride = (w / 2) * 2;
    job.run();
    return p;
}

Planes planesOf(const ColorFrameData& frame)
{
    const YCbCrImage& y = *frame.planes;
    Planes p;
    // Whole strides are copied, so comparing with the tightly packed planes of convert() also
    // requires rows without padding.
    p.luma.assign(y.luma.pixels.data(), y.luma.pixels.data() + y.luma.stride * y.luma.height);
    p.chroma.assign(y.chroma.pixels.data(),
                    y.chroma.pixels.data() + y.chroma.stride * y.chroma.height);
    return p;
}

// Takes the bytes by value, which leaves the caller's plane unchanged. The curve is indexed by an
// 8-bit value and so needs at least 256 entries.
Bytes mapped(const std::vector<uint8_t>& curve, Bytes v)
{
    for (uint8_t& b : v)
        b = curve[b];
    return v;
}

// A 10-bit test pattern with structure in both directions.
std::vector<uint16_t> pattern10(int w, int h)
{
    std::vector<uint16_t> s(size_t(w) * h);
    // The modulo keeps each sample within ten bits: x = 20, y = 10 gives 740 + 590 + 200 % 97 =
    // 1336, which wraps to 312.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s[size_t(y) * w + x] = uint16_t((x * 37 + y * 59 + (x * y) % 97) % 1024);
    return s;
}

// Holds only the pointer to the pixels, so the caller's buffer has to outlive the creation call.
// Tone curve and demosaic mode keep their defaults unless a test sets them.
VisibleFrameInput visibleInput(int kind, int w, int h, const void* pixels)
{
    VisibleFrameInput in;
    in.kind = kind;
    in.width = w;
    in.height = h;
    in.pixels = pixels;
    in.exposure = 0.02f;
    in.captureTime = 12.5;
    in.arrivalTime = 12.53;
    in.gain = 2.5f;
    // Kinds from 7 up are given image type 2, which the monochrome tests expect to find again in
    // the metadata.
    in.imageType = kind >= 7 ? 2 : 1;
    return in;
}

TEST(VisibleFrameCreation, Rgb565SamplesBecomeFullRangeColours)
{
    // Each 2 × 2 cell one sample, so the chroma of each cell is that colour's.
    const uint16_t samples[4] = {0xFFFF, 0xF800, 0x07E0, 0x001F};
    // Each lit channel is at its maximum, 31 or 63, and has to widen to 255; a plain left shift
    // would stop at 248 or 252.
    const uint8_t rgb[4][3] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const int w = 32, h = 4;
    std::vector<uint16_t> input(size_t(w) * h);
    Bytes expected(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Cells advance by one colour every two columns and every two rows: row 0 starts with
            // white, row 2 with red. Aligning them to the chroma grid keeps two colours from being
            // averaged into one chroma pair.
            const int cell = (x / 2 + y / 2) % 4;
            input[size_t(y) * w + x] = samples[cell];
            std::memcpy(&expected[(size_t(y) * w + x) * 3], rgb[cell], 3);
        }
    FrameCreator creator;
    auto frame = creator.createVisibleFrame(visibleInput(bv::kVisibleRgb565, w, h, input.data()));
    ASSERT_TRUE(frame);
    const Planes got = planesOf(*frame), want = convert(expected, w, h);
    EXPECT_EQ(got.luma, want.luma);
    EXPECT_EQ(got.chroma, want.chroma);
    EXPECT_EQ(got.luma[0], 255);                       // white
    EXPECT_EQ(frame->metadata.toneCurveKind(), 0);
}

TEST(VisibleFrameCreation, MonochromeWithAndWithoutTheToneCurve)
{
    const int w = 8, h = 4;
    std::vector<uint16_t> samples(size_t(w) * h);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 37 % 1024);
    samples[3] = 1023;
    samples[4] = 4000; // beyond ten bits
    // Built with black level 0, the level the creator is expected to stamp on these frames below.
    std::vector<uint8_t> bt709;
    buildToneLut10(true, 0, bt709);

    FrameCreator creator;
    for (bool tone : {false, true}) {
        for (int kind : {bv::kVisibleMonochrome10, bv::kVisibleMonochrome10B}) {
            VisibleFrameInput in = visibleInput(kind, w, h, samples.data());
            in.toneCurve = tone;
            auto frame = creator.createVisibleFrame(in);
            ASSERT_TRUE(frame);
            const Planes got = planesOf(*frame);
            for (size_t i = 0; i < samples.size(); ++i) {
                // The two paths treat 4000 differently. With the curve it is clamped to 1023 and
                // gives 255; without it, 4000 >> 2 = 1000 is cut to its low byte, 232.
                const uint8_t want =
                    tone ? bt709[std::min<uint16_t>(samples[i], 1023)] : uint8_t(samples[i] >> 2);
                ASSERT_EQ(got.luma[i], want) << tone << " " << i;
            }
            if (tone) {
                EXPECT_EQ(got.luma[3], 255);
                EXPECT_EQ(got.luma[4], 255);
            }
            // A monochrome image has no colour, so each chroma byte is the neutral 128.
            EXPECT_EQ(got.chroma, Bytes(got.chroma.size(), 128));
            EXPECT_EQ(frame->metadata.toneCurveKind(), tone ? 1 : 0);
            EXPECT_EQ(frame->metadata.blackLevel(), 0);
            EXPECT_EQ(frame->metadata.imageType, 2);
        }
    }
}

TEST(VisibleFrameCreation, BgrIsSwappedAndWhiteBalanced)
{
    const int w = 36, h = 6; // block and tail columns
    Bytes bgr(size_t(w) * h * 3);
    // 29 * i alone would repeat every 256 bytes; the i / 7 term breaks that period, so misplaced
    // pixels do not go unnoticed.
    for (size_t i = 0; i < bgr.size(); ++i)
        bgr[i] = uint8_t((i * 29 + i / 7) % 256);
    Bytes rgb(bgr.size()), balanced(bgr.size());
    // The swap comes first because the white balance expects R, G, B order; the other way round it
    // would treat blue as red.
    swapRedBlueScalar(bgr.data(), rgb.data(), size_t(w) * h);
    whiteBalanceRgb(rgb.data(), balanced.data(), w, h);

    FrameCreator creator;
    auto frame = creator.createVisibleFrame(visibleInput(bv::kVisibleBgr, w, h, bgr.data()));
    ASSERT_TRUE(frame);
    const Planes got = planesOf(*frame), want = convert(balanced, w, h);
    EXPECT_EQ(got.luma, want.luma);
    EXPECT_EQ(got.chroma, want.chroma);
}

// The mosaic pipeline, step by step from the kernels.
Planes mosaicReference(const std::vector<uint16_t>& samples, int w, int h, int mode, bool tone)
{
    const size_t n = size_t(w) * h;
    // The RGB buffer is needed in each mode, since demosaicToYCbCr also takes one besides its two
    // output planes.
    Bytes mono(n), rgb(n * 3);
    tenBitToEightBitScalar(samples.data(), mono.data(), n);
    // Works in place on the 8-bit mosaic, before demosaicing mixes neighbouring samples.
    whiteBalanceMosaic(mono.data(), mono.data(), w, h);
    std::vector<uint8_t> srgb;
    buildSrgbLut(true, 0, srgb);
    Planes p;
    if (mode == 2) {
        // Half a byte of chroma per pixel, which assumes even sides: 48 × 10 pixels give 480 luma
        // and 240 chroma bytes.
        p = {Bytes(n), Bytes(n / 2)};
        demosaicToYCbCr(mono.data(), rgb.data(), p.luma.data(), p.chroma.data(), w, h);
        // In this mode the curve is applied to the finished luma only, so chroma is the same with
        // and without it. The other modes map the RGB values before conversion, which changes
        // chroma as well.
        if (tone)
            p.luma = mapped(srgb, p.luma);
    } else {
        if (mode == 3)
            demosaicDirectional(mono.data(), rgb.data(), w, h);
        else
            demosaicBilinear(mono.data(), rgb.data(), w, h);
        p = convert(tone ? mapped(srgb, rgb) : rgb, w, h);
    }
    // Filtering follows the tone curve and the conversion; swapping these steps would change the
    // expected bytes.
    spikeFilterScalar(p.luma.data(), p.luma.data(), w, h);
    // The interleaved chroma plane is filtered as an image w bytes wide and h / 2 rows high.
    spikeFilterScalar(p.chroma.data(), p.chroma.data(), w, h / 2);
    // The gain comes last and touches chroma only, so the spike filter has seen the values before
    // they are amplified.
    chromaGainScalar(p.chroma.data(), p.chroma.data(), 2.25f, p.chroma.size());
    return p;
}

TEST(VisibleFrameCreation, MosaicInEachDemosaicMode)
{
    const int w = 48, h = 10;
    const std::vector<uint16_t> samples = pattern10(w, h);
    // One creator serves all eight combinations, so nothing left in its work images by one mode
    // may show up in the next.
    FrameCreator creator;
    // Mode 0 (not a known mode) demosaics bilinearly.
    for (int mode : {1, 2, 3, 0}) {
        for (bool tone : {false, true}) {
            VisibleFrameInput in = visibleInput(bv::kVisibleMosaic10, w, h, samples.data());
            in.demosaicMode = mode;
            in.toneCurve = tone;
            auto frame = creator.createVisibleFrame(in);
            ASSERT_TRUE(frame);
            const Planes got = planesOf(*frame);
            // The reference gets mode 1 in place of 0, which is how the bilinear fallback is
            // checked.
            const Planes want = mosaicReference(samples, w, h, mode == 0 ? 1 : mode, tone);
            EXPECT_EQ(got.luma, want.luma) << mode << " " << tone;
            EXPECT_EQ(got.chroma, want.chroma) << mode << " " << tone;
            // Mosaic frames report curve kind 2, where monochrome frames with the switch on report
            // 1.
            EXPECT_EQ(frame->metadata.toneCurveKind(), tone ? 2 : 0);
        }
    }
}

TEST(VisibleFrameCreation, MetadataIsStampedAndRecorded)
{
    const int w = 16, h = 8;
    std::vector<uint16_t> samples(size_t(w) * h, 400);
    VisibleFrameInput in = visibleInput(bv::kVisibleMonochrome10, w, h, samples.data());
    in.toneCurve = true;
    in.intrinsics = KV::Intrinsics(640, 480, 500, 501, 320.5f, 240.5f, 0.1f, 0.2f, 0.3f, 0, 0);
    in.kbIntrinsics.setKBIntrinsics(300, 301, 319.5f, 239.5f, 0.01f, 0.02f, 0.03f, 0.04f, 640, 480);
    in.pose = Pose3f::fromTranslationAndQuaternion({0.1f, 0.2f, 0.3f}, {0, 0, 0, 1});

    FrameCreator creator;
    auto frame = creator.createVisibleFrame(in);
    ASSERT_TRUE(frame);
    // The same record has to be found on the frame, on its plane pair and on the luma image, so a
    // reader of any of the three sees the same values.
    for (const ImageMetadata* m : {&frame->metadata, &frame->planes->metadata,
                                   &frame->planes->luma.metadata}) {
        EXPECT_EQ(m->intrinsics, in.intrinsics);
        // The reference size is that of the 16 × 8 image, not the 640 × 480 stated in the
        // intrinsics.
        EXPECT_EQ(m->referenceWidth, w);
        EXPECT_EQ(m->referenceHeight, h);
        EXPECT_EQ(m->timestamp, 12.5);
        EXPECT_EQ(m->arrivalTimestamp, 12.53);
        // The input exposure is a float. Widened to double it is not exactly 0.02, so the expected
        // value has to take the same route for an exact comparison.
        EXPECT_EQ(m->exposureDuration, double(0.02f));
        EXPECT_EQ(m->gain(), 2.5f);
        EXPECT_EQ(m->toneCurveKind(), 1);
        EXPECT_EQ(m->blackLevel(), 0);
        EXPECT_EQ(m->imageType, 2);
        EXPECT_EQ(m->extendedIntrinsicsWord(), 1.0f);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(m->cameraSettings[i], 0.0f);
        EXPECT_EQ(m->kannalaBrandt.fx, 300.0f);
        EXPECT_EQ(m->kannalaBrandt.k4, 0.04f);
        EXPECT_EQ(m->kannalaBrandt.width, 640);
        // Translation leads the stored pose, and index 6 holds the 1 of the identity quaternion
        // {0, 0, 0, 1}.
        EXPECT_NEAR(m->cameraPose[0], 0.1f, 1e-7);
        EXPECT_NEAR(m->cameraPose[2], 0.3f, 1e-7);
        EXPECT_NEAR(m->cameraPose[6], 1.0f, 1e-7);
    }

    // Gain, tone curve and black level survive the recorded form of a colour frame.
    ImageMetadata stamped = frame->metadata;
    // Creation stamped 0, so a distinct level is set by hand; a round trip that lost the value
    // could otherwise go unnoticed.
    stamped.setBlackLevel(64);
    frame->setMetadata(stamped);
    bv::MemoryBlockBuffer buffer;
    ASSERT_GT(frame->serializeWithMode(buffer, 1), 0u); // the records without the image
    const std::vector<uint8_t> bytes(buffer.block().data(),
                                     buffer.block().data() + buffer.block().size());
    auto back = ColorFrameData::create();
    // The view refers to `bytes` without owning it, so that vector has to live through the call.
    ASSERT_GT(back->deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 0u);
    EXPECT_EQ(back->metadata.gain(), 2.5f);
    EXPECT_EQ(back->metadata.toneCurveKind(), 1);
    EXPECT_EQ(back->metadata.blackLevel(), 64);
    EXPECT_EQ(back->metadata.extendedIntrinsicsWord(), 1.0f);
    // The values sit at their documented offsets of the shared-memory layout.
    std::vector<uint8_t> bytes376(ImageMetadata::kByteSize);
    stamped.toBytes(bytes376.data());
    float gainAt220;
    int32_t toneAt260, blackAt264;
    // Copied out with memcpy because a byte vector may not be read through float or int32_t
    // pointers.
    std::memcpy(&gainAt220, &bytes376[220], 4);
    std::memcpy(&toneAt260, &bytes376[260], 4);
    std::memcpy(&blackAt264, &bytes376[264], 4);
    EXPECT_EQ(gainAt220, 2.5f);
    EXPECT_EQ(toneAt260, 1);
    EXPECT_EQ(blackAt264, 64);
    EXPECT_EQ(bytes376[233], 2);
    // A new record has every value unset.
    const ImageMetadata fresh;
    // Integers have marker constants for unset and floats use NaN, which needs isnan because NaN
    // never equals itself.
    EXPECT_EQ(fresh.toneCurveKind(), ImageMetadata::kUnsetToneCurve);
    EXPECT_EQ(fresh.imageType, ImageMetadata::kUnsetImageType);
    EXPECT_TRUE(std::isnan(fresh.gain()));
    EXPECT_TRUE(std::isnan(fresh.extendedIntrinsicsWord()));
}

TEST(VisibleFrameCreation, UnusableInputGivesNoFrame)
{
    std::vector<uint16_t> samples(64 * 64, 100);
    struct Case {
        int kind, w, h;
        bool pixels;
    };
    FrameCreator creator;
    // In order: two kinds that are refused, a zero width, a negative height, missing pixels, and
    // kind 6 with an odd width and then an odd height.
    for (const Case& c : {Case{3, 16, 16, true}, Case{9, 16, 16, true}, Case{7, 0, 16, true},
                          Case{7, 16, -2, true}, Case{7, 16, 16, false},
                          Case{6, 15, 16, true}, Case{6, 16, 15, true}}) {
        VisibleFrameInput in = visibleInput(c.kind, c.w, c.h, c.pixels ? samples.data() : nullptr);
        // A known demosaic mode in each case leaves kind, size and pixels as the reasons for a
        // refusal.
        in.demosaicMode = 1;
        EXPECT_FALSE(creator.createVisibleFrame(in)) << c.kind << " " << c.w << "x" << c.h;
    }
    // Odd sizes of the other kinds leave the half-size chroma alone past its last pair.
    auto odd = creator.createVisibleFrame(visibleInput(bv::kVisibleRgb565, 15, 7, samples.data()));
    ASSERT_TRUE(odd);
    // Both sides are halved rounding down: 15 gives 7 pairs and 7 gives 3 rows.
    EXPECT_EQ(odd->planes->chroma.width, 7);
    EXPECT_EQ(odd->planes->chroma.height, 3);
}

TEST(VisibleFrameCreation, WorkImagesFollowTheSizeAndPresetsTheSensor)
{
    FrameCreator creator;
    // -1 marks a creator that has not yet made a frame.
    EXPECT_EQ(creator.width(), -1);
    EXPECT_EQ(creator.height(), -1);
    EXPECT_EQ(creator.colorMatrix(), ColorCorrectionPresets::lookup("DEFAULT"));
    creator.selectColorPreset("IDENTITY");
    EXPECT_EQ(creator.colorMatrix(), (ColorCorrectionPresets::Matrix{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // Selected right after IDENTITY, so an unknown name is seen to fall back to the default matrix
    // and not to keep the previous one.
    creator.selectColorPreset("no such sensor");
    EXPECT_EQ(creator.colorMatrix(), ColorCorrectionPresets::lookup("DEFAULT"));

    std::vector<uint16_t> samples(32 * 16, 300);
    ASSERT_TRUE(creator.createVisibleFrame(visibleInput(7, 32, 16, samples.data())));
    EXPECT_EQ(creator.width(), 32);
    EXPECT_EQ(creator.height(), 16);
    // A smaller frame after a larger one: the work size follows the latest input and does not stay
    // at the largest. The sample buffer covers both sizes.
    ASSERT_TRUE(creator.createVisibleFrame(visibleInput(7, 16, 8, samples.data())));
    EXPECT_EQ(creator.width(), 16);
}

TEST(VisibleFrameCreation, BuilderLoadsTheDeviceDefaults)
{
    bv::FrameBuilder builder;
    builder.loadDeviceDefaults("IDENTITY");
    EXPECT_EQ(builder.colorMatrix(), (ColorCorrectionPresets::Matrix{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // The sensor name also lands in a record shared through instance(), not only in the builder,
    // so it remains set after the builder is gone.
    EXPECT_EQ(bv::LiveSensorRecord::instance().sensorId(), "IDENTITY");
    std::vector<uint16_t> samples(8 * 4, 1000);
    auto frame = builder.buildVisibleFrame(visibleInput(7, 8, 4, samples.data()));
    ASSERT_TRUE(frame);
    // No tone curve is requested, so the sample is simply reduced to eight bits: 1000 >> 2 = 250.
    EXPECT_EQ(frame->planes->luma.pixels.data()[0], 250);
}

// A clock the test moves by hand.
double g_now = 100.0;
// Handed to the creator by address; it reads the global on each call, so assigning g_now is enough
// to move the creator's time.
double testClock() { return g_now; }

// The member order matches the arguments of logValue, on which the brace initialisation in
// RecordingSink relies.
struct Line {
    std::string value, key, window;
};

class RecordingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key,
                  const std::string& window) override
    {
        lines.push_back({value, key, window});
    }
    std::vector<Line> lines;
};

TEST(VisibleFrameCreation, LatencyLineOnTheHud)
{
    RecordingSink sink;
    bv::VisualLogger::instance().setSink(&sink);
    bv::VisualLogger::instance().setVerbosity(1);
    FrameCreator creator;
    creator.setClock(&testClock);
    std::vector<uint16_t> samples(8 * 4, 1000);
    // Two 4 × 4 cameras side by side make rows of 8 pixels, 32 bytes in all at one byte per pixel.
    // The 32 samples of two bytes each are more than enough to serve as that image too.
    bv::StereoFrameInput stereo;
    stereo.kind = bv::kStereoMono8;
    stereo.width = 4;
    stereo.height = 4;
    stereo.cameraCount = 2;
    stereo.rowPixels = 8;
    stereo.pixels = samples.data();
    // Frames 0.1 s apart; the clock stands still during creation, so every latency is 0.
    for (int i = 0; i < 12; ++i) {
        // The time runs from 100.0 to 101.1 over the twelve rounds, and within that span each kind
        // of creation is expected to log exactly one line.
        g_now = 100.0 + 0.1 * i;
        ASSERT_TRUE(creator.createVisibleFrame(visibleInput(7, 8, 4, samples.data())));
        ASSERT_TRUE(creator.createStereoFrame(stereo));
    }
    // The logger instance outlives this test, so it goes back to no sink and verbosity 0 before
    // the local sink is destroyed.
    bv::VisualLogger::instance().setSink(nullptr);
    bv::VisualLogger::instance().setVerbosity(0);
    // The visible line comes first because the loop creates the visible frame before the stereo
    // frame in each round.
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[1].key, "stereoFrameCreation");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rate itself is left unchecked. The stereo line writes "FPS =" where the visible one writes
    // "FPS:".
    EXPECT_EQ(sink.lines[1].value.rfind("[FPS = ", 0), 0u) << sink.lines[1].value;
    EXPECT_EQ(sink.lines[0].key, "visibleFrameCreation");
    EXPECT_EQ(sink.lines[0].window, "PontraEngine HUD");
    EXPECT_EQ(sink.lines[0].value.rfind("[FPS: ", 0), 0u) << sink.lines[0].value;
    EXPECT_NE(sink.lines[0].value.find("Lat: 0.0 Avg / 0.0 Min / 0.0 Max (ms)]"),
              std::string::npos) << sink.lines[0].value;
}

} // namespace
