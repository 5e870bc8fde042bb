// The dense tracker facade: its options and failure texts, the frame sizes it tracks at, the
// matrices it returns, and a box-room orbit tracked against the model a dense mapper builds in
// the same scene.

#include "engine/tracking/DenseTrackerThat.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/depthtracker/DenseDepthTracker.h"

#include "kvtest/RoomFrames.h"
#include "kvtest/SyntheticRecording.h"

#include <KV/DenseMapper.h>
#include <KV/OpenGLContext.h>
#include <KV/Scene.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A tracker that records what the facade hands it.
class RecordingTracker : public bv::Tracker
{
public:
    // The scripted answers default to success, so a test changes only the one it studies.
    bool ready = true;
    bool result = true;
    int calls = 0;
    // Sizes seen in the latest trackFrames call; -1 means that no call was made yet or that the
    // frame was null.
    int32_t depthWidth = -1;
    int32_t depthHeight = -1;
    int32_t colorWidth = -1;

    // lastStatus returns this whatever trackFrames answered, so a test can pair a successful call
    // with a lost pose.
    int32_t status = bv::kDepthTrackingTracked;

    bool isReadyToTrack() override { return ready; }
    int32_t lastStatus() override { return status; }
    bool trackFrames(const DepthFrameData* depth, const std::shared_ptr<ColorFrameData>& colour,
                     Pose3f&) override
    {
        // Counted before the scripted result is returned, so a call that fails in here counts too.
        // That separates a failure inside the tracker from a frame the facade refused beforehand.
        ++calls;
        depthWidth = depth ? depth->millimeterImage.width : -1;
        depthHeight = depth ? depth->millimeterImage.height : -1;
        // The colour width is taken from the metadata, not from the pixel planes, so the tests see
        // whether the intrinsics followed a halving.
        colorWidth = colour ? colour->metadata.intrinsics.width : -1;
        return result;
    }
};

// The facade owns the fake through the unique_ptr, and the plain pointer is only valid while the
// tracker member lives. The order of the members matters: the initialiser of tracker reads fake,
// so fake has to be declared first.
struct FakeTrackerFacade {
    RecordingTracker* fake = new RecordingTracker;
    KV::DenseTracker tracker{new KV::DenseTracker::That(nullptr, KV::DenseTrackerOptions(),
                                                         std::unique_ptr<bv::Tracker>(fake))};
};

// Both focal lengths are 0.8 of the width and the principal point is the image centre: a width of
// 640 gives 512 and 320.
KV::Intrinsics pinhole(int width, int height)
{
    return KV::Intrinsics(width, height, 0.8f * float(width), 0.8f * float(width), width / 2.0f, height / 2.0f, 0, 0,
                          0, 0, 0);
}

KV::DepthFrame flatDepth(int width, int height, double time = 1.0)
{
    std::vector<float> mm(size_t(width) * size_t(height));
    // The depths cycle through 1000 to 1096 mm. None of the widths used here is a multiple of 97,
    // so successive rows are shifted against each other and a pixel taken from the wrong row
    // shows: at width 640, row 1 starts at 1058 mm, not 1000.
    for (size_t i = 0; i < mm.size(); ++i)
        mm[i] = 1000.0f + float(i % 97);
    return KV::DepthFrame(new KV::DepthFrame::That(kvtest::millimetreDepthPayload(pinhole(width, height), time, mm.data())));
}

// A colour frame of the luma image (neutral chroma), camera kind 0 with the depth camera.
KV::ColorFrame colourOf(const KV::Intrinsics& k, const uint8_t* luma, int64_t lumaStride, double time)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(k.width, k.height);
    YCbCrImage& planes = *payload->planes;
    // Copied row by row because the stride of the source and that of the plane may each differ
    // from the width; a single block copy would then skew the image.
    for (int y = 0; y < k.height; ++y)
        std::memcpy(planes.luma.pixels.data() + y * planes.luma.stride, luma + y * lumaStride, size_t(k.width));
    std::memset(planes.chroma.pixels.data(), 0x80, planes.chroma.pixels.size());
    ImageMetadata m;
    m.intrinsics = k;
    m.cameraKind = 0;
    m.timestamp = time;
    // The metadata has to be complete here, since the next line moves the payload into the frame.
    payload->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(std::move(payload)));
}

// An even image for the tests that look only at validity and width. Its rows are packed, so the
// stride equals the width.
KV::ColorFrame greyColour(int width, int height, double time = 1.0)
{
    const std::vector<uint8_t> luma(size_t(width) * size_t(height), 100);
    return colourOf(pinhole(width, height), luma.data(), width, time);
}

TEST(DenseTrackerOptions, ValidOnceATypeIsChosen)
{
    KV::DenseTrackerOptions options;
    EXPECT_FALSE(options.isValid());
    options.trackerType = 3;
    EXPECT_TRUE(options.isValid());
    KV::DenseTrackerOptions copy;
    // Assigning to an existing object and then move-constructing another one covers both ways the
    // type could get lost.
    copy = options;
    EXPECT_TRUE(copy.isValid());
    KV::DenseTrackerOptions moved(std::move(copy));
    EXPECT_EQ(moved.trackerType, 3);
}

// The table fixes the order of the checks: colour first, then depth, then readiness. With colour
// and depth both bad, the text is therefore the one about colour.
TEST(DenseTracker, FailsWithTheTextOfTheFirstMissingInput)
{
    struct Case {
        const char* name;
        bool colour;
        bool depth;
        bool ready;
        const char* error; // null: no text written
        bool tracked;
    };
    const Case cases[] = {
        {"bad colour, good depth", false, true, true, "The selected KVTracker type requires a valid color frame.",
         false},
        {"bad colour and depth", false, false, true, "The selected KVTracker type requires a valid color frame.",
         false},
        {"good colour, bad depth", true, false, true, "The selected KVTracker type requires a valid depth frame.",
         false},
        {"not ready", true, true, false, "KVTracker needs DeviceMotion input for tracking", false},
        {"both good", true, true, true, nullptr, true},
    };
    for (const Case& c : cases) {
        // A new facade for each case starts the call counter at zero.
        FakeTrackerFacade facade;
        facade.fake->ready = c.ready;
        // The marker text shows that a successful call leaves the string alone instead of clearing
        // it.
        std::string error = "untouched";
        const bool ok = facade.tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(
            c.depth ? flatDepth(320, 240) : KV::DepthFrame(), c.colour ? greyColour(320, 240) : KV::ColorFrame(),
            error);
        EXPECT_EQ(ok, c.tracked) << c.name;
        EXPECT_EQ(error, c.error ? c.error : "untouched") << c.name;
        // The tracker must not be called at all when an input is refused or it is not ready.
        EXPECT_EQ(facade.fake->calls, c.tracked ? 1 : 0) << c.name;
    }

    // A failure inside the tracker and depth of another width fail without a text.
    FakeTrackerFacade facade;
    facade.fake->result = false;
    std::string error;
    EXPECT_FALSE(facade.tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(flatDepth(320, 240),
                                                                                   greyColour(320, 240), error));
    facade.fake->result = true;
    EXPECT_FALSE(facade.tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(flatDepth(500, 300),
                                                                                   greyColour(320, 240), error));
    // Only the call that failed inside the tracker was counted; the depth of width 500 was turned
    // away before reaching it.
    EXPECT_EQ(facade.fake->calls, 1);
    // A frame the tracker tracked but reports lost (it kept its prior pose) is no success either;
    // a degraded one is.
    facade.fake->status = bv::kDepthTrackingLost;
    EXPECT_FALSE(facade.tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(flatDepth(320, 240),
                                                                                   greyColour(320, 240), error));
    facade.fake->status = bv::kDepthTrackingDegraded;
    EXPECT_TRUE(facade.tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(flatDepth(320, 240),
                                                                                  greyColour(320, 240), error));
    // The string is shared by the four calls above and not reset between them, so this one check
    // covers them all.
    EXPECT_TRUE(error.empty());
}

TEST(DenseTracker, TheFacadesTrackerIsReadyWithoutImuInput)
{
    KV::DenseTracker tracker(nullptr, KV::DenseTrackerOptions());
    EXPECT_TRUE(tracker.that()->tracker->isReadyToTrack());
    // The cast gives null for any other tracker class, and the assertion then ends the test before
    // the pointer is used.
    auto* dense = dynamic_cast<bv::DenseDepthTracker*>(tracker.that()->tracker.get());
    ASSERT_NE(dense, nullptr);
    EXPECT_EQ(dense->trackingMode(), 1) << "against the model";
    // Configured as waiting for IMU input, the same tracker would never become ready.
    bv::DenseDepthTracker waiting(nullptr, nullptr, bv::DenseDepthTrackerConfig());
    bv::configureFacadeTracker(waiting, true);
    EXPECT_FALSE(waiting.isReadyToTrack());
}

// Colour is halved while it is at least 1280 wide: 2560 goes through 1280 to 640, 1280 becomes
// 640, and 1279 stays as it is. Depth of width 640 is tracked at 320, and depth of width 320 is
// left alone.
TEST(DenseTracker, WideColourIsHalvedAndVgaDepthTrackedAtQvga)
{
    struct Case {
        int colourWidth;
        int trackedColourWidth;
        int depthWidth;
        int trackedDepthWidth;
    };
    const Case cases[] = {
        {2560, 640, 640, 320},
        {1280, 640, 320, 320},
        {1279, 1279, 640, 320},
        {640, 640, 320, 320},
    };
    for (const Case& c : cases) {
        FakeTrackerFacade facade;
        const KV::DepthFrame depth = flatDepth(c.depthWidth, c.depthWidth * 3 / 4);
        // A copy made before tracking, so that halving the caller's buffer in place would be
        // noticed.
        const std::vector<float> before(depth.depthInMillimeters(),
                                        depth.depthInMillimeters() + depth.width() * depth.height());
        std::string error;
        ASSERT_TRUE(facade.tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(
            depth, greyColour(c.colourWidth, c.colourWidth / 2), error))
            << error;
        EXPECT_EQ(facade.fake->colorWidth, c.trackedColourWidth) << c.colourWidth;
        EXPECT_EQ(facade.fake->depthWidth, c.trackedDepthWidth);
        EXPECT_EQ(facade.fake->depthHeight, c.trackedDepthWidth * 3 / 4);
        // The caller's frame keeps its size and depth.
        ASSERT_EQ(depth.width(), c.depthWidth);
        // The width assertion above has to come first: the comparison reads as many floats as the
        // copy holds and would run past the end of a frame that had shrunk.
        EXPECT_EQ(std::memcmp(before.data(), depth.depthInMillimeters(), before.size() * sizeof(float)), 0);
    }
}

TEST(DenseTracker, HalvedDepthKeepsTheMillimetresAndHalvesTheIntrinsics)
{
    KV::DepthFrame depth = flatDepth(640, 480, 4.5);
    DepthFrameData half;
    // The function writes into the buffer it is given and returns a pointer to the payload to
    // track. Getting the address of half back shows that the halved one was chosen, so half must
    // outlive the returned pointer.
    const DepthFrameData* tracked = bv::trackedDepthPayload(*depth.that()->payload, half);
    ASSERT_EQ(tracked, &half);
    EXPECT_EQ(half.metadata.recordedIntrinsics.width, 320);
    // The full frame has a focal length of 0.8 * 640 = 512, so half of it is 256.
    EXPECT_NEAR(half.metadata.intrinsics.fx, 256.0f, 1e-3f);
    EXPECT_DOUBLE_EQ(half.metadata.timestamp, 4.5);
    // Halving picks a pixel and does not average. Pixel (6, 4) has index 4 * 640 + 6 = 2566, and
    // 2566 % 97 = 44 gives 1044 mm; the mean of its 2 x 2 block would be 1025 mm.
    EXPECT_FLOAT_EQ(*half.millimeterImage.pixelAt(3, 2), *depth.that()->payload->millimeterImage.pixelAt(6, 4));
}

TEST(DenseTracker, ReturnedMatricesEndInAnAffineRow)
{
    KV::DenseTracker tracker(nullptr, KV::DenseTrackerOptions());
    // The matrices are stored column by column, so the bottom row sits at 3, 7, 11 and 15 and the
    // translation at 12 to 14.
    auto bottomRowIsAffine = [](const KV::Matrix4& m) {
        return m.m[3] == 0.0f && m.m[7] == 0.0f && m.m[11] == 0.0f && m.m[15] == 1.0f;
    };
    // Nothing tracked yet.
    EXPECT_TRUE(bottomRowIsAffine(tracker.lastFrameCameraPose()));
    EXPECT_TRUE(bottomRowIsAffine(tracker.initialCameraPose()));

    // An initial pose given with another bottom row comes back with the affine one.
    KV::Matrix4 pose = KV::Matrix4::identity().translated(1.0f, 2.0f, 3.0f);
    pose.m[3] = 5.0f;
    // A NaN survives scaling and compares unequal to 1, so the check passes only if the element is
    // overwritten.
    pose.m[15] = std::nanf("");
    tracker.setInitialCameraPose(pose);
    const KV::Matrix4 initial = tracker.initialCameraPose();
    EXPECT_TRUE(bottomRowIsAffine(initial));
    // Replacing the bottom row must leave the translation and the rotation as they were given.
    EXPECT_FLOAT_EQ(initial.m[12], 1.0f);
    EXPECT_FLOAT_EQ(initial.m[13], 2.0f);
    EXPECT_FLOAT_EQ(initial.m[14], 3.0f);
    EXPECT_FLOAT_EQ(initial.m[0], 1.0f);
}

// The room at one orbit angle as the public frames: depth and its luma, both 640 × 480.
void roomFrames(double degrees, double time, KV::DepthFrame& depth, KV::ColorFrame& colour, Pose3f& truth)
{
    kvtest::RoomFrameOptions options;
    // With the simulated sensor errors switched off, the position error measured later does not
    // come from them.
    options.noise = options.quantise = options.edgeHoles = false;
    options.headlight = false;
    kvtest::RoomRgbdFrame frame;
    truth = kvtest::roomOrbitPose(degrees);
    const KV::Intrinsics k = kvtest::roomCameraIntrinsics();
    kvtest::renderRoomFrame(frame, truth, options, k);
    // The helper takes a bare pointer without a stride, so the pixels are gathered into a packed
    // array first.
    std::vector<float> mm(size_t(k.width) * size_t(k.height));
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x)
            mm[size_t(y) * size_t(k.width) + size_t(x)] = *frame.depth.pixelAt(x, y);
    auto payload = kvtest::millimetreDepthPayload(k, time, mm.data());
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    payload->metadata.setReference(0, identity, true);
    // A plain millimetre source timed at mid-exposure.
    payload->metadata.depthSource = kDepthSourcePlain;
    payload->metadata.exposureDuration = payload->metadata.recordedExposureDuration = 0.0;
    depth = KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
    colour = colourOf(k, frame.intensity.pixels.data(), frame.intensity.stride, time);
}

TEST(DenseTracker, TracksTheBoxRoomAgainstTheMapperModelOfTheSameScene)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    auto scene = std::make_shared<KV::Scene>(context.get());
    KV::DenseMapperOptions mapperOptions;
    mapperOptions.mapperType = 0;
    mapperOptions.voxelSizeInMeters = 0.02f;
    mapperOptions.volumeBoundsInVoxels = {0, 0, 0};
    KV::DenseMapper mapper(scene, mapperOptions);
    // Tracker and mapper are given the same scene, which is how the model built by the one reaches
    // the other.
    KV::DenseTracker tracker(scene, KV::DenseTrackerOptions());

    constexpr int kFrames = 30;
    double worst = 0;
    int tracked = 0;
    for (int i = 0; i < kFrames; ++i) {
        KV::DepthFrame depth;
        KV::ColorFrame colour;
        Pose3f truth;
        // Frame 0 is at 0 degrees and 10 s; the last one, frame 29, is at 43.5 degrees and about
        // 10.97 s.
        roomFrames(1.5 * i, 10.0 + i / 30.0, depth, colour, truth);
        // Starting from the true pose of the first frame puts the tracked poses in the same
        // coordinates as the truth. Later true poses serve only for comparison.
        if (i == 0)
            tracker.setInitialCameraPose(bv::matrixOfPose(truth));
        std::string error;
        // A failure without a text is a lost frame, which the count at the end reveals. A text
        // means that an input was refused, and that ends the test at once.
        if (!tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(depth, colour, error)) {
            ASSERT_TRUE(error.empty()) << error;
            continue;
        }
        ++tracked;
        const KV::Matrix4 pose = tracker.lastFrameCameraPose();
        // The depth is integrated at the tracked pose, not the true one, so tracking errors enter
        // the model and can build up as in real use.
        mapper.integrateDepthFrame(depth, pose);
        // The two types keep their translation in different places: elements 12 to 14 of the
        // matrix, 9 to 11 of the pose.
        const double dx = pose.m[12] - truth.m[9], dy = pose.m[13] - truth.m[10], dz = pose.m[14] - truth.m[11];
        worst = std::max(worst, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    mapper.finalizeTriangleMesh();
    std::printf("box room through the facades: %d of %d frames tracked, worst position error %.1f mm\n", tracked,
                kFrames, worst * 1000);
    // Lost frames are left out of the worst error, so the limit below means little unless every
    // frame was tracked.
    EXPECT_EQ(tracked, kFrames);
    // 1.5 degrees a frame around the sphere, 44 degrees in all: about 2 cm at the end.
    EXPECT_LT(worst, 0.03);
    EXPECT_TRUE(scene->hasSceneMesh());
}

} // namespace
