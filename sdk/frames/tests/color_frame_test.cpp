// Colour frames: planes, RGB copy, timing, rectification, undistortion and derived payloads.

#include "frames/color/ColorFrameThat.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/mesh/MeshData.h"

#include "kvtest/SyntheticImages.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;

namespace {

// Stands for "no answer" in the timing table and for an unknown exposure duration.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The principal point is the exact image centre, and k1 is the only distortion coefficient that
// can be non-zero, so vga() is free of distortion and vga(0.1f) is not.
KV::Intrinsics vga(float k1 = 0)
{
    return KV::Intrinsics(640, 480, 500, 500, 320, 240, k1, 0, 0, 0, 0);
}

// A colour payload of the intrinsics' size: luma a ramp, chroma (cb, cr) everywhere.
std::shared_ptr<ColorFrameData> payloadOf(const KV::Intrinsics& in, uint8_t cameraKind = 0,
                                          uint8_t cb = 128, uint8_t cr = 128)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(in.width, in.height);
    // The ramp covers 20 to 219 and wraps every 200 steps of x + y. The centre pixel (320, 240)
    // gets 560 % 200 + 20 = 180, a value later tests rely on.
    CameraImage& luma = payload->planes->luma;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            luma.pixels.data()[y * luma.stride + x] = uint8_t((x + y) % 200 + 20);
    PixelImage& chroma = payload->planes->chroma;
    // Bounding i + 1 and not i keeps both writes of a pair inside the plane, and an empty plane is
    // skipped.
    for (uint64_t i = 0; i + 1 < chroma.pixels.size(); i += 2) {
        chroma.pixels.data()[i] = cb;
        chroma.pixels.data()[i + 1] = cr;
    }
    // The record is filled first and handed over whole through setMetadata; the tests here change
    // payload metadata only in that way.
    ImageMetadata m;
    m.intrinsics = in;
    m.cameraKind = cameraKind;
    m.timestamp = 1.0;
    payload->setMetadata(m);
    return payload;
}

// The frame holds the same shared payload as the caller, so a test can alter the payload
// afterwards and see the effect through the frame.
KV::ColorFrame frameOf(std::shared_ptr<ColorFrameData> payload)
{
    return KV::ColorFrame(new KV::ColorFrame::That(std::move(payload)));
}

// Giving the payload another timestamp is how the tests announce a new frame: the undistorted and
// copied payloads are reused only while it stays the same.
void setTimestamp(ColorFrameData& payload, double t)
{
    ImageMetadata m = payload.metadata;
    m.timestamp = t;
    payload.setMetadata(m);
}

// Without a payload each accessor has a fixed answer: −1 for dimensions, null for pointers, 0 for
// sizes and NaN for times and matrices.
TEST(ColorFrame, EmptyFrameAnswersNeutrally)
{
    const KV::ColorFrame frame;
    EXPECT_FALSE(frame.isValid());
    EXPECT_EQ(frame.width(), -1);
    EXPECT_EQ(frame.height(), -1);
    EXPECT_EQ(frame.yData(), nullptr);
    EXPECT_EQ(frame.cbcrData(), nullptr);
    EXPECT_EQ(frame.rgbData(), nullptr);
    EXPECT_EQ(frame.ySize(), 0u);
    EXPECT_EQ(frame.cbcrSize(), 0u);
    EXPECT_EQ(frame.rgbSize(), 0u);
    // NaN is unequal even to itself, so an equality check could not express this.
    EXPECT_TRUE(std::isnan(frame.timestamp()));
    // A valid size and timestamp are not enough: null data gives an invalid frame.
    EXPECT_FALSE(KV::createColorFrameFromRawData(nullptr, nullptr, nullptr, 5, 5, 1.0).isValid());

    // Without rectification data.
    const KV::Intrinsics rectified = frame.rectifiedIntrinsics();
    EXPECT_EQ(rectified.width, 0);
    EXPECT_TRUE(std::isnan(rectified.fx) && std::isnan(rectified.k3));
    EXPECT_TRUE(frame.rawFromRectified().hasNan());
    EXPECT_TRUE(frame.firstCameraFromRectifiedCameraExtrinsic().hasNan());
    KV::Mesh mesh;
    // The mesh starts with one vertex, so the count of 0 below shows that copying from an empty
    // frame also clears what was there.
    bigMeshOf(mesh).vertices = {{1, 2, 3}};
    frame.copyRectificationMesh(mesh);
    EXPECT_EQ(mesh.numberOfMeshVertices(0), 0);
}

TEST(ColorFrame, PlaneSizesAndRgbCopy)
{
    KV::ColorFrame frame = frameOf(payloadOf(vga(), 0, 85, 255));
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.width(), 640);
    EXPECT_EQ(frame.ySize(), 480u * 640u);
    // 320 x 240 pairs of two bytes. The RGB size below is 640 x 480 x 3.
    EXPECT_EQ(frame.cbcrSize(), 153600u);
    EXPECT_EQ(frame.rgbSize(), 921600u);
    const uint8_t* rgb = frame.rgbData();
    ASSERT_NE(rgb, nullptr);
    // An equal pointer shows that the second call returned the stored image and did not convert
    // again.
    EXPECT_EQ(frame.rgbData(), rgb); // made once
    // Luma 76 with the chroma of red gives (254, 0, 0).
    frame.that()->payload->planes->luma.pixels.data()[0] = 76;
    // The RGB image is converted once and kept, and writing straight into a plane does not
    // invalidate it. It has to be dropped by hand for the changed luma to be seen.
    frame.that()->payload->rgbImage.reset();
    EXPECT_EQ(frame.rgbData()[0], 254);
    EXPECT_EQ(frame.rgbData()[1], 0);
    const KV::ColorFrame copy = frame;
    EXPECT_EQ(copy.rgbData(), frame.rgbData()); // copies share the payload
}

TEST(ColorFrame, TimingTable)
{
    struct Case {
        const char* name;
        uint8_t kind;
        int32_t model;
        int32_t width, height;
        uint8_t shortReadout, instant;
        double exposure;
        int timingKind;
        double middle;
    };
    // The rows with model 18 follow timestamp + (t − exposure) / 2. For 4:3, t is 0.0196, so 10 +
    // (0.0196 − 0.01) / 2 = 10.0048; for 16:9 it is three quarters of that, 0.0147, giving
    // 10.00235. With shortReadout set, t is 0.0037 / 0.75 for 4:3 and the middle falls before the
    // timestamp. Without a model the timestamp itself is expected.
    const Case cases[] = {
        {"unset kind", 255, -1, 640, 480, 0, 255, 0.01, 0, kNaN},
        {"model 18, 4:3", 0, 18, 640, 480, 0, 255, 0.01, 1, 10.0048},
        {"model 18, 16:9", 0, 18, 1280, 720, 0, 255, 0.01, 1, 10.00235},
        {"model 18, 4:3, short", 0, 18, 640, 480, 1, 255, 0.01, 1, 10.0 + (0.0037 / 0.75 - 0.01) / 2},
        {"unknown model", 0, 99, 1280, 720, 1, 255, 0.01, 1, 10.0 + (0.00366 - 0.01) / 2},
        {"centred timestamp", 0, 18, 640, 480, 0, 1, 0.01, 2, 10.0},
        {"no model", 0, -1, 640, 480, 0, 255, 0.01, 1, 10.0},
        {"kind 1, no exposure", 1, -1, 640, 480, 0, 255, kNaN, 2, 10.008},
        {"kind 2, no exposure", 2, -1, 640, 480, 0, 255, kNaN, 2, 10.008},
        {"kind 3", 3, -1, 640, 480, 0, 255, 0.02, 2, 10.01},
        {"kind 5", 5, -1, 640, 480, 0, 255, 0.02, 2, 10.0},
        {"kind 7", 7, -1, 640, 480, 0, 255, 0.02, 1, 10.0},
        {"kind 9", 9, -1, 640, 480, 0, 255, 0.02, 0, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageMetadata m;
        m.cameraKind = c.kind;
        m.deviceModelIndex = c.model;
        m.referenceWidth = c.width;
        m.referenceHeight = c.height;
        m.shortReadout = c.shortReadout;
        m.instantExposure = c.instant;
        m.timestamp = 10.0;
        m.exposureDuration = c.exposure;
        // The function sees only the metadata, so no planes or payload are needed for the table.
        const ColorFrameTiming t = computeColorFrameTiming(m);
        EXPECT_EQ(t.kind, c.timingKind);
        // EXPECT_NEAR fails whenever a value is NaN, so rows without an answer need their own
        // check.
        if (std::isnan(c.middle)) {
            EXPECT_TRUE(std::isnan(t.midExposure));
        } else {
            EXPECT_NEAR(t.midExposure, c.middle, 1e-12);
        }
    }
    // The same rule through a whole frame. Kind 1 without an exposure adds 0.008 to the stored
    // 5.0, the end of exposure stays unknown, and the presentation timestamp is the stored value
    // unchanged.
    auto payload = payloadOf(vga(), 1);
    ImageMetadata m = payload->metadata;
    m.timestamp = 5.0;
    m.exposureDuration = kNaN;
    payload->setMetadata(m);
    const KV::ColorFrame frame = frameOf(payload);
    EXPECT_DOUBLE_EQ(frame.timestamp(), 5.008);
    EXPECT_TRUE(std::isnan(frame.endOfExposureTimestamp()));
    EXPECT_DOUBLE_EQ(frame.presentationTimestamp(), 5.0);
}

TEST(ColorFrame, RectificationAccessors)
{
    auto payload = payloadOf(vga());
    auto data = std::make_shared<RectificationData>();
    data->rectifiedIntrinsics = vga();
    // A translation followed by a quaternion with its real part last, here the identity rotation.
    // The 0.1 comes out at m[12], the x translation of a column-major 4 x 4 matrix.
    const float pose[7] = {0.1f, 0, 0, 0, 0, 0, 1};
    std::copy(pose, pose + 7, data->rectifiedPose);
    // Nine rotation values and then three of translation: entry 9 becomes m[12]. The bottom row is
    // not stored, so the 1 in m[15] has to be supplied by the conversion.
    const double transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5, 0, 0};
    std::copy(transform, transform + 12, data->rawFromRectified);
    // Positions have two coordinates here, but the mesh hands out three floats per vertex, which
    // is why index 3 below is the x of the second vertex.
    data->meshPositions = {{0, 0}, {1, 0}, {0, 1}};
    data->meshTexCoords = {{0.5f, 0.5f}, {1, 0.5f}, {0.5f, 1}};
    data->meshIndices = {0, 1, 2};
    payload->rectification = std::make_shared<RectificationInfo>();
    // The info object only points to the data; both levels must be set before the accessors have
    // anything to return.
    payload->rectification->data = data;
    const KV::ColorFrame frame = frameOf(payload);
    EXPECT_EQ(frame.rectifiedIntrinsics().width, 640);
    EXPECT_FLOAT_EQ(frame.firstCameraFromRectifiedCameraExtrinsic().m[12], 0.1f);
    EXPECT_FLOAT_EQ(frame.rawFromRectified().m[12], 0.5f);
    EXPECT_EQ(frame.rawFromRectified().m[15], 1.0f);
    KV::Mesh mesh;
    frame.copyRectificationMesh(mesh);
    ASSERT_EQ(mesh.numberOfMeshVertices(0), 3);
    EXPECT_EQ(mesh.meshVertices(0)[3], 1.0f);
    // The count is in indices, not triangles: the single triangle reports 3.
    ASSERT_EQ(mesh.numberOfMeshFaces(0), 3);
    EXPECT_EQ(mesh.meshFaces(0)[2], 2);
    EXPECT_EQ(bigMeshOf(mesh).normals[0].x, 1.0f);
    EXPECT_EQ(bigMeshOf(mesh).texCoords[2][0], 0.5f);
}

TEST(ColorFrameUndistortion, SharesWithoutDistortionAndFitsOnePowerOf099)
{
    const KV::ColorFrame ideal = frameOf(payloadOf(vga()));
    // With no distortion to remove, the result is the same payload and not a copy, so a later
    // change to one is visible through the other.
    EXPECT_EQ(ideal.undistorted().that()->payload, ideal.that()->payload);

    const KV::ColorFrame lens = frameOf(payloadOf(vga(0.1f)));
    const KV::ColorFrame straight = lens.undistorted();
    ASSERT_NE(straight.that()->payload, lens.that()->payload);
    const KV::Intrinsics in = straight.intrinsics();
    EXPECT_TRUE(in.k1k2k3p1p2AreZero());
    EXPECT_EQ(in.width, 640);
    // The principal point stays in place and only the focal length is scaled to fit the image.
    EXPECT_EQ(in.cx, 320.0f);
    EXPECT_EQ(in.cy, 240.0f);
    // Solves fx = 500 · 0.99^n for n. A focal length of 485.15, for example, gives n = 3. The
    // tolerance below absorbs the float rounding of fx.
    const double power = std::log(in.fx / 500.0) / std::log(0.99);
    EXPECT_NEAR(power, std::round(power), 1e-3);
    // An exponent of 0 would mean that the focal length had not been adjusted at all.
    EXPECT_NE(std::round(power), 0);
    EXPECT_FLOAT_EQ(in.fy / in.fx, 1.0f);
    ASSERT_NE(straight.yData(), nullptr);
}

TEST(ColorFrameUndistortion, ReusedPerTimestampAndRefreshedForANewFrame)
{
    auto payload = payloadOf(vga(-0.1f), 1);
    const KV::ColorFrame frame = frameOf(payload);
    const auto first = frame.undistorted().that()->payload;
    EXPECT_EQ(frame.undistorted().that()->payload, first);
    // Index 240 · 640 + 320 is the principal point, which distortion does not move, so a change to
    // the source pixel shows at the same place. The value is stored now because the next call
    // refreshes the cached payload.
    const uint8_t before = first->planes->luma.pixels.data()[240 * 640 + 320];
    // The payload receives a new frame: the next call recomputes the same cache.
    payload->planes->luma.pixels.data()[240 * 640 + 320] = uint8_t(before + 50);
    // The changed pixel alone does not count as a new frame; the new timestamp is what makes the
    // cached result stale.
    setTimestamp(*payload, 2.0);
    const auto second = frame.undistorted().that()->payload;
    EXPECT_DOUBLE_EQ(second->metadata.timestamp, 2.0);
    EXPECT_NE(second->planes->luma.pixels.data()[240 * 640 + 320], before);

    // A grey camera with rectified images gets a fresh payload of image A on every call.
    auto grey = payloadOf(vga(-0.1f), 2);
    // Image A is 32 x 16 and filled with 77, unlike the planes in both size and content, so the
    // result reveals which of them it was made from.
    grey->rectification = std::make_shared<RectificationInfo>();
    grey->rectification->imageA = std::make_shared<CameraImage>();
    grey->rectification->imageA->allocate8bit(32, 16);
    std::memset(grey->rectification->imageA->pixels.data(), 77, 32 * 16);
    const KV::ColorFrame greyFrame = frameOf(grey);
    // Both results are held at the same time. If the first were released, the second might reuse
    // its address and the comparison would prove nothing.
    const auto a = greyFrame.undistorted().that()->payload;
    const auto b = greyFrame.undistorted().that()->payload;
    EXPECT_NE(a, b);
    EXPECT_EQ(a->planes->luma.width, 32);
    EXPECT_EQ(a->planes->luma.pixels.data()[5], 77);
}

TEST(ColorFrameUndistortion, FixedPointWeights)
{
    // Two target pixels: one copying its top-left source, one averaging its neighbourhood.
    const uint8_t source[8] = {10, 20, 30, 40, 11, 21, 31, 41};
    // Each entry is a source index and four weights that sum to 512. The first takes all of
    // source[1], which is 20. The second weighs indices 1, 2, 5 and 6 equally: 102 · 128 / 512 =
    // 25.5.
    const FixedPointEntry entries[2] = {{1, 512, 0, 0, 0}, {1, 128, 128, 128, 128}};
    uint8_t out[2] = {};
    applyFixedPointEntries8(entries, 2, 1, source, 4, out, 2);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[1], (20 + 30 + 21 + 31) / 4); // 25.5 rounded down
}

TEST(ColorFrameDerived, DownsamplingSizesAndIntrinsics)
{
    auto payload = payloadOf(vga(), 0, 100, 150);
    ImageMetadata m = payload->metadata;
    // The fisheye intrinsics are filled in as well, because they must be scaled along with the
    // pinhole ones.
    m.kannalaBrandt.width = 640;
    m.kannalaBrandt.height = 480;
    m.kannalaBrandt.fx = 300;
    payload->setMetadata(m);
    KV::ColorFrame frame = frameOf(payload);
    KV::ColorFrame half;
    frame.downsample2x(half, false);
    EXPECT_EQ(half.width(), 320);
    EXPECT_EQ(half.height(), 240);
    // Focal length and principal point are plainly halved, 500 to 250 and 320 to 160, with no
    // half-pixel shift.
    EXPECT_EQ(half.intrinsics().fx, 250.0f);
    EXPECT_EQ(half.intrinsics().cx, 160.0f);
    EXPECT_EQ(half.that()->payload->metadata.kannalaBrandt.fx, 150.0f);
    // Chroma width counts pairs and not bytes, so half of the new 320 luma columns is 160.
    EXPECT_EQ(half.that()->payload->planes->chroma.width, 160);
    EXPECT_EQ(half.that()->payload->planes->chroma.height, 120);
    // Byte 1 is the Cr of the first pair; averaging a uniform plane must leave it at 150.
    EXPECT_EQ(half.cbcrData()[1], 150);

    // The RGB image is made before the planes shrink, so that a stale 640 x 480 copy exists for
    // the later size check to catch.
    const uint8_t* rgbBefore = frame.rgbData();
    ASSERT_NE(rgbBefore, nullptr);
    // Each axis shrinks by 4, so the pixel count drops to a sixteenth and the intrinsics to a
    // quarter.
    frame.downsample4x4InPlace(false);
    EXPECT_EQ(frame.width(), 160);
    EXPECT_EQ(frame.height(), 120);
    EXPECT_EQ(frame.intrinsics().fx, 125.0f);
    EXPECT_EQ(frame.intrinsics().cy, 60.0f);
    // The RGB copy follows the new planes.
    EXPECT_EQ(frame.rgbSize(), 160u * 120u * 3u);

    // The cached half-size payload follows the timestamp.
    auto source = payloadOf(vga());
    const auto cachedHalf = source->halfSizePayload();
    // With an unchanged timestamp the second call returns the same object and does not downsample
    // again.
    EXPECT_EQ(source->halfSizePayload(), cachedHalf);
    EXPECT_EQ(cachedHalf->planes->luma.width, 320);
}

TEST(ColorFrameDerived, DeepCopiesAndDroppedCaches)
{
    auto payload = payloadOf(vga());
    const auto copy = payload->copyPayload();
    ASSERT_NE(copy, nullptr);
    // The copy is cached, so a second request yields the same payload.
    EXPECT_EQ(payload->copyPayload(), copy);
    EXPECT_NE(copy->planes->luma.pixels.data(), payload->planes->luma.pixels.data());
    // Pixel 0 of the ramp is 20. If the copy shared its memory with the source, it would now read
    // 3 too.
    payload->planes->luma.pixels.data()[0] = 3;
    EXPECT_NE(copy->planes->luma.pixels.data()[0], 3);
    setTimestamp(*payload, 9.0);
    EXPECT_NE(payload->copyPayload(), copy);
    // Once copying is disabled and the caches are dropped, a request returns null and must not
    // fill the cache again.
    payload->copyDisabled = 1;
    payload->dropCaches();
    EXPECT_EQ(payload->copyPayload(), nullptr);
    EXPECT_EQ(payload->copyCache, nullptr);
}

TEST(ColorFrameDerived, ResamplingReplacesThePlanes)
{
    auto payload = payloadOf(vga(), 0, 90, 170);
    const KV::ColorFrame frame = frameOf(payload);
    // Creates the RGB image beforehand, so that the null check after resampling shows it was
    // dropped.
    ASSERT_NE(frame.rgbData(), nullptr);
    const float pose[7] = {1, 2, 3, 0, 0, 0, 1};
    KV::Intrinsics target = vga();
    target.fx = 400;
    target.fy = 400;
    // No rotation is given, so the metadata takes the target's focal length of 400, not the 500 of
    // the last argument. The rotation test below covers the other case.
    payload->resampleInto(vga(), target, pose, std::nullopt, vga());
    EXPECT_EQ(payload->rgbImage, nullptr);
    EXPECT_EQ(payload->metadata.intrinsics.fx, 400.0f);
    EXPECT_EQ(payload->metadata.cameraPose[2], 3.0f);
    // The chroma was (90, 170) before: this call does not resample it but leaves it neutral.
    EXPECT_EQ(payload->planes->chroma.pixels.data()[0], 0x80);
    // A shorter focal length sees the wider scene: the image centre keeps its pixel.
    EXPECT_NEAR(payload->planes->luma.pixels.data()[240 * 640 + 320], (320 + 240) % 200 + 20, 2);

    auto fisheye = payloadOf(vga(), 0);
    // With all four coefficients zero the model is the plain equidistant one, where the distance
    // from the centre is the focal length times the angle.
    FisheyeIntrinsics kb;
    kb.fx = kb.fy = 300;
    kb.cx = 320;
    kb.cy = 240;
    kb.k1 = kb.k2 = kb.k3 = kb.k4 = 0;
    kb.width = 640;
    kb.height = 480;
    fisheye->resampleFisheyeInto(kb, vga(), std::nullopt, std::nullopt, nullptr, true);
    EXPECT_EQ(fisheye->metadata.intrinsics.fx, 500.0f);
    // The image is now a pinhole one, so the fisheye record is cleared; a width of 0 marks it as
    // absent.
    EXPECT_EQ(fisheye->metadata.kannalaBrandt.width, 0);
    EXPECT_NEAR(fisheye->planes->chroma.pixels.data()[1], 128, 1);
}

TEST(ColorFrameDerived, ResamplingUnderARotationTurnsTheImage)
{
    // A half turn about the optical axis through the principal point mirrors the image in both
    // directions: target pixel (x, y) shows source pixel (639 − x, 479 − y).
    auto payload = payloadOf(vga());
    // Resampling replaces the planes, so the source pixels have to be copied out first.
    std::vector<uint8_t> before(payload->planes->luma.pixels.data(),
                                payload->planes->luma.pixels.data() + 640 * 480);
    const std::array<double, 9> halfTurn = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
    const float pose[7] = {0, 0, 0, 0, 0, 0, 1};
    KV::Intrinsics recorded = vga();
    // The value 321 occurs in neither the source nor the target intrinsics, so finding it in the
    // metadata proves where it came from.
    recorded.fx = 321;
    payload->resampleInto(vga(), vga(), pose, halfTurn, recorded);
    const uint8_t* after = payload->planes->luma.pixels.data();
    for (const auto& [x, y] : {std::pair{100, 50}, std::pair{400, 300}, std::pair{320, 240}})
        EXPECT_NEAR(after[y * 640 + x], before[(479 - y) * 640 + (639 - x)], 1) << x << " " << y;
    EXPECT_EQ(payload->metadata.intrinsics.fx, 321.0f); // the recorded intrinsics with a rotation
}

TEST(ColorFrame, DepthRegistrationOfItsCamera)
{
    auto depth = std::make_shared<DepthFrameData>();
    const float pose[7] = {0.05f, 0, 0, 0, 0, 0, 1};
    // The depth frame is registered to camera kind 2. A colour frame of another kind does not
    // match, nor does one whose kind is unset (255).
    depth->metadata.setReference(2, pose, true);
    const KV::DepthFrame depthFrame(new KV::DepthFrame::That(depth));
    EXPECT_TRUE(depthFrame.isRegisteredTo(frameOf(payloadOf(vga(), 2))));
    EXPECT_FALSE(depthFrame.isRegisteredTo(frameOf(payloadOf(vga(), 1))));
    EXPECT_FALSE(depthFrame.isRegisteredTo(frameOf(payloadOf(vga(), 255))));
}

TEST(ColorFrame, PngFiles)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames" / "colour";
    fs::create_directories(dir);
    const KV::ColorFrame colour = frameOf(payloadOf(vga(), 0, 85, 255));
    ASSERT_TRUE(colour.saveImageToPngFile((dir / "colour.png").string()));
    // IMREAD_UNCHANGED keeps the alpha channel; the default mode would deliver three channels and
    // the type check would fail.
    const cv::Mat read = cv::imread((dir / "colour.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_8UC4);
    EXPECT_EQ(read.at<cv::Vec4b>(0, 0)[3], 255);
    EXPECT_GT(read.at<cv::Vec4b>(10, 10)[2], read.at<cv::Vec4b>(10, 10)[0]); // reddish (BGRA)

    auto grey = payloadOf(KV::Intrinsics(8, 4, 5, 5, 4, 2, 0, 0, 0, 0, 0));
    // An empty chroma plane makes the image grey, and saving has to work from luma alone.
    grey->planes->chroma = PixelImage();
    ASSERT_TRUE(frameOf(grey).saveImageToPngFile((dir / "grey.png").string()));
    const cv::Mat g = cv::imread((dir / "grey.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(g.at<cv::Vec4b>(1, 2)[0], g.at<cv::Vec4b>(1, 2)[1]);
    // Row 1, column 2 of an image 8 pixels wide, which the ramp sets to 23.
    EXPECT_EQ(g.at<cv::Vec4b>(1, 2)[0], grey->planes->luma.pixels.data()[8 + 2]);
}

} // namespace
