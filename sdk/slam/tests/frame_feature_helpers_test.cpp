// The frame preparation's helpers: the virtual stereo frame of a depth frame, lookup-table
// images, the hints of tracked map points, the brightness above the black level, and the
// World's line detector made on first use, the depth frame of a camera and its depth block.

#include "slam/world/FrameFeatureHelpers.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchTime.h"
#include "features/lines/LineSegmentDetector.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "slam/records/PatchAlignment.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameLineSegments.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"
#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace frame_feature_helpers_test {

using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::FrameId;
using stereo_test::greyImage;
using stereo_test::keypointAt;

// Runs the helpers on small synthetic frames whose results can be worked out by hand: a focal
// length of 500 with the centre in the middle of the image, flat depth and pixel values computed
// from their position. The tests of tracked hints, line detection and depth blocks go through a
// World, which carries state between calls: the map, the live frame slot, the line detector made
// on first use and the task group. That is why they build a new World wherever an earlier call
// could affect the result. Depth work runs asynchronously and its results are read after waiting
// for the group.
KV::Intrinsics camera(int width = 640, int height = 480)
{
    return KV::Intrinsics(width, height, 500, 500, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
}

TEST(FrameFeatureHelpers, VirtualStereoFramePlacesSecondKeypointsByDepth)
{
    Frame source;
    source.id = FrameId{3, 4};
    source.primaryIntrinsics = camera();
    source.primaryImage = greyImage(640, 480, [](int x, int) { return uint8_t(x); });
    source.depthFrame = std::make_shared<DepthFrameData>();
    source.depthFrame->metadata.shiftModel.cmosAndEmitterDistance = 7.5f; // centimetres
    source.detectedKeypoints.keypoints = {keypointAt(320, 100), keypointAt(200, 50)};
    // The second keypoint has NaN for its depth, so no shift can be computed for it.
    source.detectedKeypoints.depths = {2.0, std::nan("")};
    // The gridded set is converted as well as the detected one, so it needs the same content.
    source.griddedKeypoints = source.detectedKeypoints;
    source.levelScales = {1.0, 1.2};
    source.gravityDirection = {0, 1, 0};

    std::shared_ptr<Frame> stereo;
    ASSERT_TRUE(bv::slam::makeVirtualStereoFrame(stereo, source));
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->cameraKind, 2);
    EXPECT_EQ(stereo->id, source.id);
    // Both sides share one image object; the second view exists only as shifted keypoints.
    EXPECT_EQ(stereo->primaryImage, stereo->secondaryImage);
    // The 7.5 centimetres become 0.075 metres. The offset appears twice, as a float in the
    // extrinsics and as a double in the pose, and the two must agree.
    EXPECT_FLOAT_EQ(stereo->secondaryExtrinsics[0], -0.075f);
    EXPECT_DOUBLE_EQ(stereo->secondaryFromPrimary.m[9], -0.075);
    const auto& second = stereo->detectedKeypoints.secondaryKeypoints;
    // The second list keeps an entry for each first keypoint, with or without depth, so both can
    // be read with the same index.
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FLOAT_EQ(second[0].x, 301.25f); // 320 − 0.075 · 500 / 2
    EXPECT_FLOAT_EQ(second[0].y, 100.0f);
    EXPECT_TRUE(std::isnan(second[1].x)); // no depth: the unset keypoint
    EXPECT_TRUE(std::isnan(second[1].y));
    EXPECT_EQ(second[1].octave, -1);
    EXPECT_EQ(stereo->levelScales, source.levelScales);
    EXPECT_EQ(stereo->griddedKeypoints.keypoints.size(), 2u);

    // Without a depth frame there is nothing to make.
    source.depthFrame.reset();
    std::shared_ptr<Frame> none;
    // On failure the output pointer stays null, so a caller can test either the result or the
    // pointer.
    EXPECT_FALSE(bv::slam::makeVirtualStereoFrame(none, source));
    EXPECT_FALSE(none);
}

TEST(FrameFeatureHelpers, LookupTableImagesAreMadeOnceAndRefuseShortTables)
{
    // The pixel at (x, y) is 10y + x, from 0 to 24, so one value identifies one position.
    const auto source = greyImage(5, 3, [](int x, int y) { return uint8_t(10 * y + x); });
    source->metadata.timestamp = 12.5;
    std::vector<uint8_t> table(256);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = uint8_t(255 - i);
    // A null target is what asks the function to make an image.
    std::shared_ptr<CameraImage> target;
    bv::slam::applyLookupTable(table, *source, target);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->metadata.timestamp, 12.5);
    // Rows are stride bytes apart, which may be more than the width. The last pixel is 24, and the
    // table maps it to 255 − 24 = 231.
    EXPECT_EQ(target->pixels.data()[2 * target->stride + 4], uint8_t(255 - 24));
    const CameraImage* first = target.get();
    // The all-zero table would give a different picture, but a target that is already set is left
    // as it is.
    bv::slam::applyLookupTable(std::vector<uint8_t>(256, 0), *source, target);
    EXPECT_EQ(target.get(), first); // an existing image stays
    std::shared_ptr<CameraImage> refused;
    // The table has entries 0 to 19 while the last row holds 20 to 24, so the lookup throws before
    // the target is set.
    EXPECT_THROW(bv::slam::applyLookupTable(std::vector<uint8_t>(20), *source, refused), std::out_of_range);
    EXPECT_FALSE(refused);
}

TEST(FrameFeatureHelpers, BrightnessAboveTheBlackLevel)
{
    std::vector<uint8_t> doubling(256);
    // Doubling is capped at 255, since a plain cast would wrap: 2 · 128 = 256 would become 0.
    for (size_t i = 0; i < 256; ++i)
        doubling[i] = uint8_t(std::min<size_t>(255, 2 * i));
    const auto image = [](uint8_t kind, int black, int width = 4, int height = 2) {
        auto im = greyImage(width, height, [](int x, int y) { return uint8_t(10 + 10 * x + y); });
        im->metadata.imageType = kind;
        im->metadata.setBlackLevel(black);
        return im;
    };
    // The black level is subtracted after the table, and a pixel below it counts as 0. In the
    // colour case row 0 becomes 20, 40, 60, 80 through the table and 0, 10, 30, 50 above level 30.
    // With row 1 the sum is 186, and 186 / 8 = 23.25.
    struct Case {
        const char* name;
        std::shared_ptr<CameraImage> im;
        std::vector<uint8_t> table;
        float expected; // NaN: not a number
    };
    // Pixels 10, 20, 30, 40 in row 0 and 11, 21, 31, 41 in row 1: mean 25.5.
    const std::vector<Case> cases = {
        {"raw bytes, no black level", image(ImageMetadata::kUnsetImageType, -1), {}, 25.5f},
        {"kind 0 counts raw bytes", image(0, 15), {}, (0 + 5 + 15 + 25 + 0 + 6 + 16 + 26) / 8.0f},
        {"monochrome through the table", image(ImageMetadata::kMonochromeImage, -1), doubling, 51.0f},
        {"colour above the black level", image(ImageMetadata::kColorImage, 30), doubling, (0 + 10 + 30 + 50 + 0 + 12 + 32 + 52) / 8.0f},
        {"black level above every pixel", image(0, 200), {}, 0.0f},
        {"an unknown kind adds nothing", image(7, -1), {}, 0.0f},
        {"an empty image", image(0, -1, 0, 0), {}, std::nanf("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float value = bv::slam::meanIntensityAboveBlackLevel(*c.im, c.table);
        // NaN is not equal to itself, so the empty image, a mean over no pixels, needs a check of
        // its own.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(value));
        else
            EXPECT_FLOAT_EQ(value, c.expected);
    }
    // A table that ends before a pixel's value.
    EXPECT_THROW(bv::slam::meanIntensityAboveBlackLevel(*image(ImageMetadata::kColorImage, -1), std::vector<uint8_t>(15)),
                 std::out_of_range);
}

// Sets up a host frame that owns the landmarks and a live frame that has matched them. Both have
// the identity pose, so a landmark's coordinates are also its coordinates in the live camera, and
// it projects to u = 320 + 500x / z and v = 240 + 500y / z.
class TrackedHints : public ::testing::Test
{
protected:
    TrackedHints() : world(config)
    {
        host = std::make_shared<Frame>();
        host->id = FrameId{1, 1};
        host->setPose(Pose3d::identity());
        // The host has to be in the map, because a match names its landmark by handle and the
        // handle is resolved through the map.
        world.map.insert(host);
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        live = std::make_shared<Frame>();
        live->id = FrameId{1, 2};
        live->primaryIntrinsics = camera();
        live->setPose(Pose3d::identity());
        // The slot shares the frame with the fixture, so a test can change the live frame through
        // its own pointer.
        world.liveFrameSlot->frame = live;
    }

    // A landmark at `point` (world = host body) matched by a new live keypoint.
    void observe(const bv::slam::Vector3& point, int32_t outlier = 0)
    {
        // The number of the new keypoint is also its x coordinate and the landmark's detection,
        // and the first descriptor byte is one higher. A hint can thus be traced back to its
        // match.
        const int32_t index = int32_t(live->detectedKeypoints.keypoints.size());
        live->detectedKeypoints.keypoints.push_back(keypointAt(float(index), 0));
        bv::slam::Descriptor d{};
        d[0] = uint8_t(index + 1);
        const bv::slam::FeatureRef ref =
            host->addPointFeature(Frame::kFrameCamera, index, 0, point, d, {0, 0, 1}, 0.1, 20);
        // The camera goes into the low 32 bits and the keypoint number into the high ones. Casting
        // the camera to uint32_t first keeps a negative value from spreading its sign bits into
        // the upper half.
        FeatureMatch m = FeatureMatch::make(live->id, uint32_t(Frame::kFrameCamera) | (uint64_t(index) << 32), ref, 0, 0, 0);
        m.outlier = outlier;
        world.liveFrameSlot->matchesA.push_back(m);
    }

    // The config must be declared before the world, because members are initialised in this order
    // and the world is constructed from it.
    bv::SparseConfig config;
    bv::slam::World world;
    std::shared_ptr<Frame> host, live;
};

TEST_F(TrackedHints, OnlyPointsInFrontWithinTenMetresAndInsideTheImage)
{
    observe({0.1, 0.1, 2.0});      // kept: (345, 265)
    observe({0, 0, 12.0});         // too far ahead
    observe({-0.642, 0, 1.0});     // u = 320 − 321 = −1 < 0
    // Half a pixel outside still counts as outside. Truncating −0.5 to an integer before the test
    // would give 0 and let the point in.
    observe({-0.641, 0, 1.0});     // u = −0.5 < 0
    observe({0.2, 0.0, 3.0}, 1);   // rejected by the pose solve
    observe({0, 0, 0.05});         // nearer than 0.1 m
    observe({0.0, -0.2, 4.0});     // kept: (320, 215)
    bv::slam::TrackedFeatureHints hints;
    bv::slam::collectTrackedFeatureHints(config, world, hints, Frame::kFrameCamera);
    // Of the seven matches the first and the last remain. The three lists run in parallel, so
    // entry 1 of each belongs to the seventh match.
    ASSERT_EQ(hints.positions.size(), 2u);
    ASSERT_EQ(hints.keypoints.size(), 2u);
    ASSERT_EQ(hints.descriptors.size(), 2u);
    EXPECT_FLOAT_EQ(hints.positions[0].x, 345.0f);
    EXPECT_FLOAT_EQ(hints.positions[0].y, 265.0f);
    EXPECT_EQ(hints.keypoints[1].x, 6.0f); // the live keypoint of the seventh match
    EXPECT_EQ(hints.descriptors[1][0], 7);
}

TEST_F(TrackedHints, ALiveFrameWithoutPoseIsPredictedForTheCallOnly)
{
    observe({0.0, 0.0, 2.0});
    // A default pose is made of NaNs and stands for a frame that has not been located yet.
    live->setPose(Pose3d());
    world.liveFrameSlot->poseSource = 5;
    int predictions = 0;
    world.posePredictor = [&](const bv::SparseConfig&, bv::slam::World* w, bool) {
        ++predictions;
        w->liveFrameSlot->frame->setPose(Pose3d::identity());
        w->liveFrameSlot->poseSource = 1;
    };
    bv::slam::TrackedFeatureHints hints;
    bv::slam::collectTrackedFeatureHints(config, world, hints, Frame::kFrameCamera);
    EXPECT_EQ(predictions, 1);
    EXPECT_EQ(hints.positions.size(), 1u);
    // The pose is NaN again and the source is 5 again, so the prediction served the projection and
    // left no trace in the live frame.
    EXPECT_TRUE(live->pose.hasNaN());
    EXPECT_EQ(world.liveFrameSlot->poseSource, 5);

    // The live frame is still without a pose, so the predictor is needed again, and calling an
    // empty std::function throws.
    world.posePredictor = nullptr;
    EXPECT_THROW(bv::slam::collectTrackedFeatureHints(config, world, hints, Frame::kFrameCamera),
                 std::bad_function_call);
}

TEST(FrameFeatureHelpers, LineDetectorLengthFollowsTheImageWidthAndIsMadeOnce)
{
    bv::SparseConfig config;
    config.lineMinLength = 20.0f;
    // The configured length of 20 holds up to 650 pixels, is doubled at 1280 and 1300, and is
    // doubled once more at 1301. The pairs 640/650 and 1280/1300 show some tolerance above the
    // common widths.
    for (const auto& [width, length] : std::vector<std::pair<int, float>>{{640, 20.0f}, {650, 20.0f}, {1280, 40.0f}, {1300, 40.0f}, {1301, 80.0f}}) {
        SCOPED_TRACE(width);
        // The detector stays with its World, so each width needs a new one.
        bv::slam::World world(config);
        Frame frame;
        frame.primaryIntrinsics = camera(width, 480);
        bv::slam::ensureLineDetector(config, world, frame);
        const std::shared_ptr<bv::LineSegmentDetector> detector = bv::slam::worldLineDetector(world);
        ASSERT_TRUE(detector);
        EXPECT_FLOAT_EQ(detector->parameters().minLength, length);
        EXPECT_TRUE(world.lineRecordBuilder);
        // A later frame of another width keeps the detector.
        Frame wide;
        wide.primaryIntrinsics = camera(2000, 480);
        // A width of 2000 would ask for a longer minimum, but the detector made first is returned
        // unchanged.
        bv::slam::ensureLineDetector(config, world, wide);
        EXPECT_EQ(bv::slam::worldLineDetector(world), detector);
    }
    // A frame with camera records is measured by its first record.
    bv::slam::World world(config);
    Frame rig;
    rig.primaryIntrinsics = camera(640, 480);
    rig.cameras.resize(2);
    // The frame's own width of 640 would give 20, so the 80 below can come only from the record's
    // 1400.
    rig.cameras[0].primaryIntrinsics = camera(1400, 480);
    bv::slam::ensureLineDetector(config, world, rig);
    EXPECT_FLOAT_EQ(bv::slam::worldLineDetector(world)->parameters().minLength, 80.0f);
}

TEST(FrameFeatureHelpers, WorldLineSegmentsOfAFrameAndItsCameraRecords)
{
    bv::SparseConfig config;
    config.lineFeaturesEnabled = true;
    bv::slam::World world(config);
    Frame frame;
    frame.primaryIntrinsics = camera();
    frame.cameras.resize(1);
    frame.cameras[0].primaryIntrinsics = camera();
    // A bright square on a dark background: four strong edges.
    const auto image = greyImage(640, 480, [](int x, int y) {
        return uint8_t(x > 200 && x < 440 && y > 120 && y < 360 ? 220 : 20);
    });
    image->metadata.intrinsics = camera();
    bv::slam::detectLineSegments(config, *image, world, frame, Frame::kFrameCamera);
    // A lower bound is enough, since an edge may be found as several segments.
    EXPECT_GE(frame.lineSegments.size(), 4u);
    // A camera index stores the segments in that camera's record, while kFrameCamera stores them
    // in the frame. The same image gives the same number in both places.
    bv::slam::detectLineSegments(config, *image, world, frame, 0);
    EXPECT_EQ(frame.cameras[0].lineSegments.size(), frame.lineSegments.size());
    // The frame has one camera record, so index 3 names none and the call throws.
    EXPECT_THROW(bv::slam::detectLineSegments(config, *image, world, frame, 3), std::out_of_range);

    // Without line features nothing is made.
    config.lineFeaturesEnabled = false;
    bv::slam::World quiet(config);
    Frame other;
    other.primaryIntrinsics = camera();
    bv::slam::detectLineSegments(config, *image, quiet, other, Frame::kFrameCamera);
    EXPECT_TRUE(other.lineSegments.empty());
    // With line features off, the costly part is skipped too: no detector is left in the World.
    EXPECT_FALSE(quiet.lineDetector);
}

constexpr int kDepthCameraKind = 1;
const float kAtOrigin[7] = {0, 0, 0, 0, 0, 0, 1};

// A 64 × 48 depth frame at 1.5 m, not yet registered to camera kind 1, and that camera's
// metadata at twice the size.
struct DepthForCamera {
    std::shared_ptr<DepthFrameData> depth = std::make_shared<DepthFrameData>();
    ImageMetadata colour;

    DepthForCamera()
    {
        depth->metadata.intrinsics =
            KV::Intrinsics(64, 48, 50.0f, 50.0f, 32.0f, 24.0f, 0, 0, 0, 0, 0);
        depth->metadata.recordedIntrinsics = depth->metadata.intrinsics;
        // The last argument marks the depth as not yet registered to the camera; the tests set it
        // to true for the opposite case.
        depth->metadata.setReference(kDepthCameraKind, kAtOrigin, false);
        DepthImage& mm = depth->millimeterImage;
        // The image needs its size and storage before the loop can write into it.
        mm.resetTo(64, 48);
        // Pixels are floats in millimetres, and rows are found through the stride in bytes, so the
        // cast is applied after the row offset is added.
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                reinterpret_cast<float*>(mm.pixels.data() + y * mm.stride)[x] = 1500.0f;
        colour.cameraKind = kDepthCameraKind;
        // Size, focal length and centre are all doubled, so this camera covers the same field of
        // view as the depth image, at twice the resolution.
        colour.intrinsics = KV::Intrinsics(128, 96, 100.0f, 100.0f, 64.0f, 48.0f, 0, 0, 0, 0, 0);
    }
};

TEST(FrameFeatureHelpers, DepthFrameForACameraIsRegisteredOnlyWhenItIsNotYet)
{
    DepthForCamera d;
    // Without a depth frame the result is null and not an exception.
    EXPECT_EQ(bv::slam::depthFrameForCamera(nullptr, d.colour), nullptr);
    const std::shared_ptr<DepthFrameData> registered =
        bv::slam::depthFrameForCamera(d.depth, d.colour);
    ASSERT_TRUE(registered);
    // Registration yields a new frame and leaves the sample's own frame alone, which other holders
    // may share.
    EXPECT_NE(registered, d.depth);
    EXPECT_TRUE(registered->metadata.isRegisteredTo(kDepthCameraKind));
    const DepthImage& out = registered->millimeterImage;
    // An empty image has to end the test here, because the next check reads its centre pixel.
    ASSERT_GT(out.width, 0);
    EXPECT_NEAR(reinterpret_cast<const float*>(out.pixels.data() + (out.height / 2) * out.stride)[out.width / 2],
                1500.0f, 1.0f);
    // Registered to that camera already: the sample's own frame.
    d.depth->metadata.setReference(kDepthCameraKind, kAtOrigin, true);
    // Comparing pointers shows that a frame already registered to this camera is handed back
    // without a copy.
    EXPECT_EQ(bv::slam::depthFrameForCamera(d.depth, d.colour), d.depth);
}

// The depth blocks of two frames, dispatched in one group, each store their own result.
TEST(FrameFeatureHelpers, DepthBlockStoresTheCamerasDepthFrame)
{
    DepthForCamera unregistered, ready;
    ready.depth->metadata.setReference(kDepthCameraKind, kAtOrigin, true);
    bv::SparseConfig config;
    bv::slam::World world(config);
    world.createTaskSlots(false);
    // The result cell is itself shared: the block and the test each hold it, so the block can
    // store a frame that the test reads later. Separate cells keep the two blocks from overwriting
    // each other.
    auto registered = std::make_shared<std::shared_ptr<DepthFrameData>>();
    auto same = std::make_shared<std::shared_ptr<DepthFrameData>>();
    cxx_dispatch_group_async(world.taskGroup, world.secondaryQueue,
                             bv::slam::makeDepthBlock(unregistered.depth, unregistered.colour,
                                                      registered));
    cxx_dispatch_group_async(world.taskGroup, world.secondaryQueue,
                             bv::slam::makeDepthBlock(ready.depth, ready.colour, same));
    // The blocks may still be running until this returns; reading the cells earlier would race
    // with their writes.
    cxx_dispatch_group_wait(world.taskGroup, kDispatchTimeForever);
    ASSERT_TRUE(*registered);
    EXPECT_NE(*registered, unregistered.depth);
    EXPECT_TRUE((*registered)->metadata.isRegisteredTo(kDepthCameraKind));
    EXPECT_EQ(*same, ready.depth) << "registered to that camera already: the frame itself";
}

} // namespace frame_feature_helpers_test
