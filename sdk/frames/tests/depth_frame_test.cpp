// Depth and infrared frames: metadata layout and rules, neutral answers, conversions and files.

#include "frames/depth/DepthFrameThat.h"
#include "frames/infrared/InfraredFrameData.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "kvtest/Fuzz.h"

#include <plyio/ply_reader.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

namespace fs = std::filesystem;

namespace {

// NaN compares unequal to itself, so results that should be NaN are checked with std::isnan and
// not with EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames" / "depth";
    fs::create_directories(dir);
    return (dir / name).string();
}

// A 640 × 480 camera with focal length 500 and its principal point in the middle of the image.
// With k1 left at 0 there is no lens distortion, which lets tests work out expected points by
// hand.
KV::Intrinsics vga(float k1 = 0)
{
    return KV::Intrinsics(640, 480, 500, 500, 320, 240, k1, 0, 0, 0, 0);
}

// A payload whose millimetre and source images hold `depth` everywhere.
std::shared_ptr<DepthFrameData> planePayload(const KV::Intrinsics& in, float depth,
                                             float source = 100)
{
    auto payload = std::make_shared<DepthFrameData>();
    // Both sets of intrinsics are filled. DepthImageMetadata::isValid() depends on the recorded
    // set, as ValidityBySource shows by filling that one alone. The depth source stays unset, so a
    // test that needs timing or a correction must set it.
    payload->metadata.recordedIntrinsics = in;
    payload->metadata.intrinsics = in;
    payload->millimeterImage.allocate(in.width, in.height);
    payload->shiftImage.allocate(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            // Pixels are reached through row(), so the fill does not depend on how far apart the
            // rows lie in memory.
            payload->millimeterImage.row(y)[x] = depth;
            payload->shiftImage.row(y)[x] = source;
        }
    return payload;
}

// The frame shares the payload with the caller. A test that keeps its own pointer can change
// metadata or pixels afterwards and see the effect through the frame, which several tests below
// rely on.
KV::DepthFrame frameOf(std::shared_ptr<DepthFrameData> payload)
{
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

// Measures the distance between two addresses inside a live object, so it also works for array
// elements and nested members. The field must be part of the record passed, otherwise the result
// means nothing.
template <typename Record, typename Field>
size_t offsetIn(const Record& record, const Field& field)
{
    return size_t(reinterpret_cast<const uint8_t*>(&field) - reinterpret_cast<const uint8_t*>(&record));
}

// Pins the byte positions of the metadata fields and their default values. Moving, resizing or
// inserting a field ahead of a checked one changes an offset and fails here.
TEST(DepthImageMetadata, LayoutAndDefaults)
{
    const DepthImageMetadata m;
    EXPECT_EQ(offsetIn(m, m.timestamp), 48u);
    EXPECT_EQ(offsetIn(m, m.shiftParameters), 64u);
    EXPECT_EQ(offsetIn(m, m.pixelSizeFactor), 136u);
    EXPECT_EQ(offsetIn(m, m.reference0Registered), 144u);
    EXPECT_EQ(offsetIn(m, m.shiftModel), 176u);
    EXPECT_EQ(offsetIn(m, m.shiftCorrection), 192u);
    EXPECT_EQ(offsetIn(m, m.depthOffset), 200u);
    EXPECT_EQ(offsetIn(m, m.recordedIntrinsics), 216u);
    EXPECT_EQ(offsetIn(m, m.depthSource), 304u);
    EXPECT_EQ(offsetIn(m, m.recordedTimestamp), 312u);
    EXPECT_EQ(offsetIn(m, m.arrivalTimestamp), 328u);
    // Each reference takes 29 bytes: seven floats and a one-byte flag, with no padding. Entry 3
    // therefore starts at 344 + 87 = 431, which is not a multiple of four.
    EXPECT_EQ(offsetIn(m, m.references[3]), 344u + 3 * 29);

    // 576 bytes reach exactly to the end of the eight references: 344 + 8 · 29. The defaults are
    // then copied out with memcpy, which avoids reading through a pointer of the wrong type or
    // alignment.
    uint8_t bytes[576];
    std::memcpy(bytes, &m, sizeof(bytes));
    int32_t i32;
    std::memcpy(&i32, bytes + 72, 4);
    EXPECT_EQ(i32, 2147483647);
    int64_t i64;
    std::memcpy(&i64, bytes + 136, 8);
    EXPECT_EQ(i64, -1);
    uint16_t u16;
    std::memcpy(&u16, bytes + 204, 2);
    EXPECT_EQ(u16, 65535);
    EXPECT_EQ(bytes[304], 255);
    // Entry 7 is the last reference and element 6 its last float, so this looks at the far end of
    // the record. NaN marks a pose that has not been set.
    EXPECT_TRUE(std::isnan(m.references[7].extrinsics[6]));

    const ImageMetadata image;
    EXPECT_EQ(offsetIn(image, image.timestamp), 184u);
    EXPECT_EQ(offsetIn(image, image.cameraKind), 232u);
    EXPECT_EQ(offsetIn(image, image.instantExposure), 253u);
    EXPECT_EQ(offsetIn(image, image.frameValue), 272u);
    EXPECT_EQ(offsetIn(image, image.extraData), 288u);
    EXPECT_EQ(offsetIn(image, image.cameraPose), 304u);
    EXPECT_EQ(offsetIn(image, image.kannalaBrandt), 332u);
    EXPECT_EQ(offsetIn(image, image.kannalaBrandt.width), 364u);
    EXPECT_EQ(image.cameraKind, 255);
}

// Which fields must be present depends on the depth source. Unset and stereo sources need no shift
// model. Source 0 needs a model and refuses pixel size factor 3, while source 4 accepts that
// factor.
TEST(DepthImageMetadata, ValidityBySource)
{
    struct Case {
        const char* name;
        uint8_t source;
        int32_t pixelSizeFactor;
        bool model, correctionFlag, correction;
        bool valid;
    };
    const Case cases[] = {
        {"unset source", 255, -1, false, false, false, true},
        {"stereo", 1, -1, false, false, false, true},
        {"shift, complete", 0, 2, true, false, false, true},
        {"shift, factor 3", 0, 3, true, false, false, false},
        {"compact shift, factor 3", 4, 3, true, false, false, true},
        {"shift without model", 0, 1, false, false, false, false},
        {"shift, flagged correction missing", 0, 1, true, true, false, false},
        {"shift, flagged correction present", 0, 1, true, true, true, true},
    };
    for (const Case& c : cases) {
        DepthImageMetadata m;
        // Every case gets usable intrinsics, so the outcome depends on the fields of its row. The
        // block after the loop covers the opposite case, a stereo record without them.
        m.recordedIntrinsics = vga();
        m.depthSource = c.source;
        m.pixelSizeFactor = c.pixelSizeFactor;
        if (c.model)
            m.shiftModel = {6.5f, 90.0f, 0.078f};
        // The flag announces a correction and the two values supply it. A raised flag with the
        // values left at their defaults makes the record invalid; raising it and filling both
        // makes it valid.
        m.shiftCorrectionFlags[0] = c.correctionFlag ? 1 : 0;
        if (c.correction)
            m.shiftCorrection[0] = m.shiftCorrection[1] = 0.5f;
        EXPECT_EQ(m.isValid(), c.valid) << c.name;
    }
    DepthImageMetadata noIntrinsics;
    noIntrinsics.depthSource = 1;
    EXPECT_FALSE(noIntrinsics.isValid());
}

// Derives the start and middle of the exposure from the recorded time, the duration and the
// source. Kind 2 takes the recorded time as the start, kind 1 places the start one duration before
// it, and kind 0 means the timing is unknown.
TEST(DepthImageMetadata, ExposureTiming)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint8_t source;
        double duration;
        int kind;
        double middle, start;
    };
    // For source 5 the middle is the recorded time plus 2.165 ms minus half the duration. With 10
    // ms this gives 2.165 − 5 = −2.835 ms, and with the default of 33 ms it gives −14.335 ms. A
    // missing duration for source 1 puts the middle 8 ms after the start.
    const Case cases[] = {
        {1, nan, 2, 10.008, 10.0},
        {0, 0.0, 2, 10.0, 10.0},
        {0, nan, 1, 10.0, 10.0 - 0.033},
        {5, 0.001, 1, 10.001665, 9.999},
        {5, 0.010, 1, 10.0 - 0.002835, 9.99},
        {5, nan, 1, 10.0 - 0.014335, 10.0 - 0.033}, // the default duration applies
        {255, 0.01, 0, nan, nan},
        {9, 0.01, 0, nan, nan},
    };
    for (const Case& c : cases) {
        // The source is a byte, which a stream would print as a character, so it is widened to int
        // for the trace.
        SCOPED_TRACE(testing::Message() << int(c.source) << " " << c.duration);
        DepthImageMetadata m;
        m.depthSource = c.source;
        m.recordedTimestamp = 10.0;
        m.recordedExposureDuration = c.duration;
        const ExposureTiming timing = m.computeExposureTiming();
        EXPECT_EQ(timing.kind, c.kind);
        // Rows with an unknown source expect NaN, and EXPECT_NEAR would fail on it even when both
        // sides are NaN.
        if (std::isnan(c.middle)) {
            EXPECT_TRUE(std::isnan(timing.midExposure));
        } else {
            EXPECT_NEAR(timing.midExposure, c.middle, 1e-12);
            EXPECT_NEAR(timing.exposureStart, c.start, 1e-12);
        }
    }
    // Infrared timing kinds.
    EXPECT_DOUBLE_EQ(computeInfraredFrameTiming(0, 5.0, nan).midExposure, 5.0);
    // Timing kind 1 adds half the duration to the timestamp, or 8 ms when the duration is NaN.
    // With 10 ms the middle is 5.005.
    EXPECT_DOUBLE_EQ(computeInfraredFrameTiming(1, 5.0, nan).midExposure, 5.008);
    EXPECT_DOUBLE_EQ(computeInfraredFrameTiming(1, 5.0, 0.01).midExposure, 5.005);
    EXPECT_TRUE(std::isnan(computeInfraredFrameTiming(2, 5.0, 0.01).midExposure));
    EXPECT_TRUE(std::isnan(computeInfraredFrameTiming(0, 5.0, nan).exposureStart));
    EXPECT_DOUBLE_EQ(computeInfraredFrameTiming(0, 5.0, nan).duration, 0.033);
    // The 8 ms fallback affects the middle of the exposure but is not reported as a duration,
    // which stays NaN. Kind 0 differs: it reports 0.033.
    EXPECT_TRUE(std::isnan(computeInfraredFrameTiming(1, 5.0, nan).duration));
}

TEST(DepthFrame, ANewExtrinsicsRecordIsUnregisteredAndUnset)
{
    const ExtrinsicsFullInfo record;
    EXPECT_EQ(record.registered, 0);
    float values[7];
    // The values are copied into an ordinary float array, so the checks do not touch floats inside
    // the packed record.
    record.copyExtrinsicsTo(values);
    for (float v : values)
        EXPECT_TRUE(std::isnan(v));
}

// A frame without a payload must answer each query without failing: −1 for sizes, NaN for numbers
// and matrices, null for arrays and false for questions.
TEST(DepthFrame, NeutralAnswersWithoutPayload)
{
    KV::DepthFrame frame;
    EXPECT_FALSE(frame.isValid());
    EXPECT_EQ(frame.width(), -1);
    EXPECT_EQ(frame.height(), -1);
    EXPECT_TRUE(std::isnan(frame.timestamp()));
    EXPECT_TRUE(std::isnan(frame.arrivalTimestamp()));
    EXPECT_EQ(frame.depthInMillimeters(), nullptr);
    EXPECT_EQ(frame.depthInMeters(), nullptr);
    EXPECT_EQ(frame.convertDepthToUShortInMillimeters(), nullptr);
    EXPECT_EQ(frame.convertDepthToRgba(), nullptr);
    EXPECT_TRUE(std::isnan(frame(0, 0)));
    EXPECT_TRUE(std::isnan(frame.unprojectPoint(0, 0).z));
    EXPECT_TRUE(frame.glProjectionMatrix().hasNan());
    EXPECT_TRUE(frame.visibleCameraPoseInDepthCoordinateFrame().hasNan());
    EXPECT_FALSE(frame.applyExpensiveCorrection());
    EXPECT_FALSE(frame.isRegisteredToCameraKind(2));
    // The intrinsics of an empty frame report width 0, whereas the frame's own width() reports −1.
    // Code that tests for emptiness must not mix the two.
    const KV::Intrinsics in = frame.intrinsics();
    EXPECT_EQ(in.width, 0);
    EXPECT_TRUE(std::isnan(in.fx));
}

TEST(DepthFrame, ConversionsOfMillimetres)
{
    // 30 pixels: the values fall on both the eight-wide vector part and the scalar tail.
    auto payload = planePayload(KV::Intrinsics(15, 2, 10, 10, 8, 1, 0, 0, 0, 0, 0), 500);
    // Row 1, columns 3 to 11, are flat indexes 18 to 26. Blocks of eight end at 24, so the first
    // six values take the vector path and the last three the scalar one.
    const float values[] = {1234.9f, -5, kNaN, 65535.9f, 65536, 70000.5f, 0.4f, 2e9f, 3e10f};
    for (int i = 0; i < 9; ++i)
        payload->millimeterImage.row(1)[i + 3] = values[i];
    // The conversion drops the fraction, turns negatives and NaN into 0 and keeps the low 16 bits
    // of the rest. So 65536 becomes 0 and 70000.5 becomes 4464. 3e10 does not fit a 32-bit integer
    // and gives 0, while 2e9 fits and keeps its low bits.
    const uint16_t expected[] = {1234, 0, 0, 65535, 0, 70000 - 65536, 0, uint16_t(2000000000 & 0xFFFF), 0};
    KV::DepthFrame frame = frameOf(payload);
    ASSERT_TRUE(frame.isValid());
    EXPECT_TRUE(std::isnan(frame.timestamp())); // unset source: no timing
    const uint16_t* shorts = frame.convertDepthToUShortInMillimeters();
    const float* metres = frame.depthInMeters();
    ASSERT_NE(shorts, nullptr);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(shorts[15 + 3 + i], expected[i]) << values[i];
    }
    EXPECT_EQ(shorts[0], 500); // the vector part of the row
    EXPECT_NEAR(metres[15 + 3], 1.2349f, 1e-6);
    EXPECT_NEAR(metres[15 + 3 + 6], 0.0004f, 1e-9); // scalar tail
    EXPECT_FLOAT_EQ(metres[0], 0.5f);
    // The call operator takes the column first and then the row, the reverse of unprojectPoint().
    // Column 15 lies just past the 15-pixel row and gives NaN.
    EXPECT_EQ(frame(3, 1), 1234.9f);
    EXPECT_TRUE(std::isnan(frame(15, 0)));
    // The same arrays come back while the payload is unchanged.
    EXPECT_EQ(frame.depthInMeters(), metres);
    // Copying a frame shares its converted arrays, so the copy returns the same pointer instead of
    // converting again.
    const KV::DepthFrame copy = frame;
    EXPECT_EQ(copy.depthInMeters(), metres);
}

// A depth kind for tests: the costly correction adds 10 mm to every pixel.
class AddingDepthKind : public DepthKind
{
public:
    // The class holds no state, so a newly made object is a full copy.
    std::unique_ptr<DepthKind> clone() const override { return std::make_unique<AddingDepthKind>(); }
    void convert(const DepthImageMetadata&, DepthImage& millimetres, DepthImage&, int mode) override
    {
        // Other modes must leave the image alone. Without this check, any conversion in another
        // mode would also add 10 mm and the expected values would be off.
        if (mode != kExpensiveCorrection)
            return;
        for (int y = 0; y < millimetres.height; ++y)
            for (int x = 0; x < millimetres.width; ++x)
                millimetres.row(y)[x] += 10;
    }
};

TEST(DepthFrame, CachesFollowTheCorrectedPayload)
{
    auto payload = planePayload(KV::Intrinsics(8, 4, 10, 10, 4, 2, 0, 0, 0, 0, 0), 1000);
    payload->kind = std::make_unique<AddingDepthKind>();
    // The correction depends on the depth source as well as on the kind object. With the stereo
    // source it is accepted; the end of the test switches to a registered shift source and it is
    // refused.
    payload->metadata.depthSource = kDepthSourceStereo;
    KV::DepthFrame frame = frameOf(payload);
    // Both conversions are requested before the correction so that their cached arrays exist. The
    // later reads then prove that the correction renews them: 1000 mm becomes 1010, and 1.0 m
    // becomes 1.01.
    EXPECT_FLOAT_EQ(frame.depthInMeters()[5], 1.0f);
    EXPECT_EQ(frame.convertDepthToUShortInMillimeters()[5], 1000);
    ASSERT_TRUE(frame.applyExpensiveCorrection());
    EXPECT_FLOAT_EQ(frame.depthInMeters()[5], 1.01f);
    EXPECT_EQ(frame.convertDepthToUShortInMillimeters()[5], 1010);

    // A registered shift frame refuses the correction.
    payload->metadata.depthSource = kDepthSourceShift;
    payload->metadata.reference0Registered = 1;
    EXPECT_FALSE(frame.applyExpensiveCorrection());
}

// The colour comes from the source image, not from the millimetre image, which holds 1000
// everywhere here. Sources from 1 to 2046 get an opaque colour; 0, 2047, negative values and NaN
// become fully transparent.
TEST(DepthFrame, RgbaRamp)
{
    auto payload = planePayload(KV::Intrinsics(8, 1, 10, 10, 4, 0.5f, 0, 0, 0, 0, 0), 1000);
    const float sources[8] = {0, 1, 2046, kNaN, 2047, -3, 600, 1000};
    for (int i = 0; i < 8; ++i)
        payload->shiftImage.row(0)[i] = sources[i];
    KV::DepthFrame frame = frameOf(payload);
    const uint8_t* rgba = frame.convertDepthToRgba();
    ASSERT_NE(rgba, nullptr);
    auto pixel = [&](int i) {
        return std::vector<int>{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
    };
    EXPECT_EQ(pixel(0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(1), (std::vector<int>{255, 255, 255, 255}));
    // 2046 gives (2046/2048)³·9216 ≈ 9189, which is segment 35, far beyond the coloured segments
    // worked out below, and it comes out white. Source 1 is white for another reason: it falls at
    // the very start of segment 0.
    EXPECT_EQ(pixel(2), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(3), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(5), (std::vector<int>{0, 0, 0, 0}));
    // 600: (600/2048)³·9216 = 231.7 → segment 0, u = 231: (255, 24, 24).
    EXPECT_EQ(pixel(6), (std::vector<int>{255, 24, 24, 255}));
    // 1000: (1000/2048)³·9216 = 1072.9 → segment 4, u = 48: (0, 207, 255).
    EXPECT_EQ(pixel(7), (std::vector<int>{0, 207, 255, 255}));
}

// The visible camera pose comes from reference 2 if that is set, otherwise from reference 1, and
// is NaN when neither is. The registered flag plays no part in this choice: reference 2 wins below
// although it is stored as unregistered.
TEST(DepthFrame, RegistrationsAndVisibleCameraPose)
{
    auto payload = planePayload(vga(), 1000);
    KV::DepthFrame frame = frameOf(payload);
    EXPECT_TRUE(frame.visibleCameraPoseInDepthCoordinateFrame().hasNan());
    const float kind1[7] = {0.1f, 0, 0, 0, 0, 0, 1};
    const float kind2[7] = {0.2f, 0, 0, 0, 0, 0, 1};
    payload->metadata.setReference(1, kind1, true);
    EXPECT_FLOAT_EQ(frame.visibleCameraPoseInDepthCoordinateFrame().m[12], 0.1f);
    payload->metadata.setReference(2, kind2, false);
    EXPECT_FLOAT_EQ(frame.visibleCameraPoseInDepthCoordinateFrame().m[12], 0.2f);
    EXPECT_TRUE(frame.isRegisteredToCameraKind(1));
    EXPECT_FALSE(frame.isRegisteredToCameraKind(2));
    // The references are numbered 0 to 7, so −1 and 8 lie just outside the array, and 255 is the
    // default camera kind of an image. All must answer false instead of indexing the array.
    for (int kind : {-1, 8, 255})
        EXPECT_FALSE(frame.isRegisteredToCameraKind(kind)) << kind;
    // Seven zeros, including a zero quaternion, stand for "same frame" and are not a normal unit
    // rotation. referencePose() must still turn them into a pose without NaN.
    const float identity[7] = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(isSameFrameExtrinsics(identity));
    payload->metadata.setReference(0, identity, true);
    // Registering reference 0 also raises this separate field, the one that makes
    // applyExpensiveCorrection() refuse a shift frame.
    EXPECT_EQ(payload->metadata.reference0Registered, 1);
    EXPECT_FALSE(payload->metadata.referencePose(0).hasNaN());
    EXPECT_TRUE(payload->metadata.referencePose(5).hasNaN());
}

TEST(DepthFrame, UnprojectionAndProjection)
{
    for (const float k1 : {0.0f, -0.1f}) {
        SCOPED_TRACE(k1);
        // The half pixel in the principal point matches the sampling rule that a pixel's centre
        // lies at its index plus 0.5. Row 240, column 320 is therefore exactly on the optical
        // axis.
        const KV::Intrinsics in(640, 480, 500, 500, 320.5f, 240.5f, k1, 0, 0, 0, 0);
        KV::DepthFrame frame = frameOf(planePayload(in, 1000));
        // The pixel whose centre is the principal point.
        const KV::Vector3<float> centre = frame.unprojectPoint(240, 320);
        EXPECT_NEAR(centre.x, 0, 1e-3);
        EXPECT_NEAR(centre.y, 0, 1e-3);
        EXPECT_EQ(centre.z, 1000);
        const KV::Vector3<float> corner = frame.unprojectPoint(0, 0);
        if (k1 == 0) {
            // x is (column + 0.5 − cx) · z / fx, so (0.5 − 320.5) · 1000 / 500 = −640 mm.
            EXPECT_NEAR(corner.x, (0.5f - 320.5f) * 2, 1e-3);
        } else {
            EXPECT_LT(corner.x, (0.5f - 320.5f) * 2); // barrel: the corner sees farther out
        }
        // The row comes first, so 480 is one past the last row. Positions outside the image give
        // NaN instead of a point built from foreign memory.
        EXPECT_TRUE(std::isnan(frame.unprojectPoint(480, 0).x));
        EXPECT_TRUE(std::isnan(frame.unprojectPoint(0, -1).x));
    }
    // The projection takes camera points (y down, z forward) to OpenGL clip space, whose window
    // y grows upwards: the point lands on the pixel of its ray, the near plane at depth −1.
    KV::DepthFrame frame = frameOf(planePayload(vga(), 1000));
    const KV::Matrix4 p = frame.glProjectionMatrix();
    // The point has x/z = 0.2 and y/z = 0.1. With focal length 500 it must land at column 320 +
    // 100 = 420 and row 240 + 50 = 290.
    const KV::Vector4 clip = p * KV::Vector4{0.4f, 0.2f, 2.0f, 1};
    const float column = (clip.x / clip.w + 1) * 0.5f * 640;
    // Clip space grows upwards while image rows are counted from the top, hence the subtraction
    // from 1. The column above needs no such flip.
    const float rowFromTop = (1 - (clip.y / clip.w + 1) * 0.5f) * 480;
    EXPECT_NEAR(column, 320 + 500 * 0.2f, 1e-2);
    EXPECT_NEAR(rowFromTop, 240 + 500 * 0.1f, 1e-2);
    const KV::Vector4 nearPoint = p * KV::Vector4{0, 0, 0.1f, 1};
    EXPECT_NEAR(nearPoint.z / nearPoint.w, -1, 1e-4);
    const KV::Vector4 farPoint = p * KV::Vector4{0, 0, 20.0f, 1};
    EXPECT_NEAR(farPoint.z / farPoint.w, 1, 1e-4);
}

// A plane at 1 m, with and without lens distortion: the PNG and the point cloud read back.
TEST(DepthFrame, PngAndPointCloudFilesOfAPlane)
{
    for (const float k1 : {0.0f, -0.15f}) {
        SCOPED_TRACE(k1);
        KV::DepthFrame frame = frameOf(planePayload(vga(k1), 1000));
        const std::string png = scratchFile("plane.png");
        ASSERT_TRUE(frame.saveImageToPngFile(png));
        // The unchanged flag keeps the single 16-bit channel. The default mode would convert to
        // 8-bit colour and lose the millimetre values.
        const cv::Mat read = cv::imread(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(read.type(), CV_16UC1);
        ASSERT_EQ(read.cols, 640);
        EXPECT_EQ(cv::countNonZero(read != 1000), 0);

        const std::string ply = scratchFile("plane.ply");
        ASSERT_TRUE(frame.saveImageAsPointCloudMesh(ply));
        // The reader works on this open file, so the file must outlive it. Since the reader is
        // declared later, it is destroyed first.
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(ply.c_str(), "rb"), std::fclose);
        ASSERT_TRUE(file);
        std::string error;
        auto reader = plyio::PlyReader::open(file.get(), &error);
        ASSERT_TRUE(reader) << error;
        // 307200 is 640 · 480: one vertex for each pixel.
        ASSERT_EQ(reader->element(0).count, 307200u);
        reader->selectElement(0);
        struct Vertex {
            float x, y, z;
        };
        // The requests tell the reader where in Vertex each value goes and must come before the
        // first readInstance() call.
        ASSERT_TRUE(reader->requestScalar("x", plyio::PlyType::Float32, offsetof(Vertex, x)));
        ASSERT_TRUE(reader->requestScalar("y", plyio::PlyType::Float32, offsetof(Vertex, y)));
        ASSERT_TRUE(reader->requestScalar("z", plyio::PlyType::Float32, offsetof(Vertex, z)));
        float minX = 1e9f, maxX = -1e9f;
        for (int i = 0; i < 307200; ++i) {
            Vertex v{};
            reader->readInstance(&v);
            ASSERT_EQ(v.z, 1000.0f);
            minX = std::min(minX, v.x);
            maxX = std::max(maxX, v.x);
        }
        // Without distortion the outer pixel centres are 319.5 pixels from the axis, which is ±639
        // mm at 1 m, and their sum is 0. Distortion moves both edges by the same amount, so the
        // sum must stay near 0.
        EXPECT_NEAR(maxX + minX, 0, 1.0f); // symmetric about the optical axis
    }
}

TEST(DepthFrameData, CopiesAreIndependentAndTheRecordedFormRoundTrips)
{
    auto payload = planePayload(KV::Intrinsics(6, 4, 5, 5, 3, 2, 0, 0, 0, 0, 0), 700, 42);
    payload->metadata.recordedTimestamp = 3.5;
    payload->hasStoredMillimeterImage = true;
    payload->hasStoredShiftImage = true;
    DepthFrameData copy;
    copy.copyFrom(*payload);
    // Changing the original after the copy shows that the two do not share pixels. It also gives
    // the recorded image one pixel that differs from the rest, so the read below checks positions
    // as well as values.
    payload->millimeterImage.row(0)[0] = 1;
    EXPECT_EQ(copy.millimeterImage.row(0)[0], 700.0f);

    bv::MemoryBlockBuffer buffer;
    ASSERT_GT(payload->writeTo(buffer), 0u);
    const std::vector<uint8_t> bytes(buffer.block().data(),
                                     buffer.block().data() + buffer.block().size());
    DepthFrameData back;
    // readFrom() returns the number of bytes it used, which must be the whole recording.
    ASSERT_EQ(back.readFrom(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    // The intrinsics are compared byte by byte, so they must survive the recording without any
    // rounding.
    EXPECT_EQ(std::memcmp(&back.metadata.recordedIntrinsics, &payload->metadata.recordedIntrinsics,
                          sizeof(KV::Intrinsics)), 0);
    EXPECT_EQ(back.metadata.recordedTimestamp, 3.5);
    EXPECT_EQ(back.millimeterImage.row(0)[0], 1.0f);
    EXPECT_EQ(back.millimeterImage.row(3)[5], 700.0f);
    EXPECT_EQ(back.shiftImage.row(1)[1], 42.0f);
    EXPECT_TRUE(back.hasStoredMillimeterImage);
    EXPECT_TRUE(back.hasStoredShiftImage);

    // Each input is read into a fresh object, so nothing carries over from an earlier one.
    // Whatever the bytes say, the reader must not claim more than it was given or hold more pixels
    // than its stated size allows.
    kvtest::fuzzReader(bytes, [](const ByteBuffer& input) {
        DepthFrameData data;
        const uint64_t used = data.readFrom(input, 0);
        EXPECT_LE(used, input.size());
        // The first factor is widened to 64 bits so that a large width and height taken from the
        // input cannot overflow the limit. Four is the size of one float pixel.
        EXPECT_LE(data.millimeterImage.pixels.size(),
                  uint64_t(data.millimeterImage.width) * data.millimeterImage.height * 4);
    });
}

TEST(InfraredFrame, NeutralAnswersTimingAndPng)
{
    KV::InfraredFrame empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.width(), -1);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_TRUE(std::isnan(empty.timestamp()));
    EXPECT_TRUE(std::isnan(empty.arrivalTimestamp()));
    EXPECT_EQ(empty.intrinsics().width, 0);
    EXPECT_TRUE(std::isnan(empty.intrinsics().fx));

    auto payload = std::make_shared<InfraredFrameData>();
    payload->metadata.setIntrinsics(KV::Intrinsics(4, 2, 3, 3, 2, 1, 0, 0, 0, 0, 0));
    payload->metadata.timingKind = 1;
    payload->metadata.timestamp = 7.0;
    // The last argument is the sample size in bytes: 4 · 2 · 2 = 16, the same as the sample array,
    // so one copy fills the image.
    payload->image.allocate(4, 2, 2);
    const uint16_t samples[8] = {1023, 0, 1, 512, 7, 8, 9, 10};
    std::memcpy(payload->image.pixels.data(), samples, sizeof(samples));
    KV::InfraredFrame frame(new KV::InfraredFrame::That(payload));
    EXPECT_TRUE(frame.isValid());
    EXPECT_EQ(frame.width(), 4);
    // Timing kind 1 with no duration set puts the middle of the exposure 8 ms after the timestamp
    // of 7.0, and that middle is what the frame reports.
    EXPECT_DOUBLE_EQ(frame.timestamp(), 7.008);
    EXPECT_EQ(frame.data()[3], 512);
    const std::string png = scratchFile("infrared.png");
    ASSERT_TRUE(frame.saveImageToPngFile(png));
    const cv::Mat read = cv::imread(png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_16UC1);
    // Samples are shifted left by six bits in the PNG, which spreads 10-bit values over 16 bits:
    // 1023 · 64 = 65472.
    EXPECT_EQ(read.at<uint16_t>(0, 0), 65472);
    EXPECT_EQ(read.at<uint16_t>(0, 3), 512 << 6);
}

} // namespace

// Both times must move by the same amount. The exposure timing is computed from the recorded one,
// so moving just the other would leave the two disagreeing.
TEST(DepthFrame, ShiftingTheTimeMovesTheFrameTimestamp)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.timestamp = 2.0;
    payload->metadata.recordedTimestamp = 2.0;
    payload->shiftTime(0.5);
    EXPECT_EQ(payload->metadata.timestamp, 2.5);
    EXPECT_EQ(payload->metadata.recordedTimestamp, 2.5);
}
