// Steps of the live frame's assembly beyond its images and motion: the World's frame context and
// its frame listeners, the line features extracted on the live path, and the stereo camera poses
// taken from the World's pose history (in the assembly and in the state initialisation).

#include "slam/frontend/LiveFrameCreation.h"
#include "slam/frontend/LiveFrameState.h"
#include "slam/world/FramePoseFromHistory.h"
#include "slam/world/LiveFrameAssembly.h"

#include "slam/records/FrameContext.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "live_input_fixture.h"
#include "slam_record_fixtures.h"

#include "features/lines/LineSegmentDetector.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace live_frame_assembly_steps_test {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;
using bv::slam::World;

// The principal point in pinhole() (80, 60), the rectangle's corners and the keypoint raster are
// all chosen for an image of this size, so a change here has to be carried through to them.
constexpr int32_t kAssemblyWidth = 160;
constexpr int32_t kAssemblyHeight = 120;
using livetest::kInstantTimingKind;

// The focal length of 120 pixels is repeated as a literal in kStereoDepth, so the two have to
// change together.
KV::Intrinsics pinhole()
{
    return KV::Intrinsics(kAssemblyWidth, kAssemblyHeight, 120.0f, 120.0f, 80.0f, 60.0f, 0, 0, 0, 0, 0);
}

// A colour payload of the test camera whose pixel (x, y) is pixel(x, y), its camera cameraX
// metres to the right of the body, taken at time (seconds).
std::shared_ptr<ColorFrameData> payloadOf(const std::function<uint8_t(int32_t, int32_t)>& pixel,
                                          float cameraX = 0.0f, double time = 5.0)
{
    // The payload is filled in place through its shared image. Rows are addressed by the image's
    // stride rather than its width, because a row may be longer than the pixels it shows.
    auto p = livetest::colourPayload(pinhole(), cameraX, time);
    CameraImage& image = *p->sharedImage();
    for (int32_t y = 0; y < kAssemblyHeight; ++y)
        for (int32_t x = 0; x < kAssemblyWidth; ++x)
            image.pixels.data()[size_t(y) * size_t(image.stride) + size_t(x)] = pixel(x, y);
    return p;
}

// A bright rectangle on a dark background, its border pixels mid grey so that each edge has one
// strongest pixel across it.
std::shared_ptr<ColorFrameData> rectanglePayload()
{
    // Both limits of each range belong to the rectangle: along y = 50, x = 39 gives 40, x = 40
    // gives 120 and x = 41 gives 200. The difference between left and right neighbours is then 160
    // at x = 40 but only 80 at x = 39 and x = 41, which makes the edge's peak unique.
    return payloadOf([](int32_t x, int32_t y) -> uint8_t {
        const bool inside = x >= 40 && x <= 120 && y >= 30 && y <= 90;
        const bool border = x == 40 || x == 120 || y == 30 || y == 90;
        return !inside ? 40 : border ? 120 : 200;
    });
}

// Each call builds a new detector, so no case shares one with another. Its parameters take the
// width of the test image and therefore belong to payloads made by payloadOf.
std::shared_ptr<bv::LineSegmentDetector> detector()
{
    return std::make_shared<bv::LineSegmentDetector>(
        bv::LineSegmentDetector::slamWorldParameters(2000.0f, 20.0f, kAssemblyWidth));
}

// The x offset ends up in m[9] of the pose, the element the tests below read; without a rotation
// the inverse pose simply holds -x there.
Pose3d translation(double x) { return slamtest::poseAt(0.0, x, 0.0, 0.0); }

// Covers the whole life of the context on a frame: shared with the World at creation, replaced
// when the World is copied, dropped on reset. It ends with a creation that fails half way through
// the listeners.
TEST(LiveFrameAssemblySteps, TheFrameTakesTheWorldsContextAndCallsItsFrameListeners)
{
    const bv::SparseConfig config;
    World world(config);
    world.frameInput.colorFrame = rectanglePayload();
    world.trackedFeatureKinds = 2; // no keypoint detection
    world.frameContext = std::make_shared<bv::slam::FrameContext>();
    std::vector<std::pair<char, FrameId>> calls;
    // The tag is captured by value because the loop variable is gone by the time the listeners
    // run, while calls is captured by reference so that all of them append to one list.
    for (const char tag : {'a', 'b'})
        world.frameContext->listenersC.push_back(
            [&calls, tag](const FrameId& id) { calls.emplace_back(tag, id); });

    // Two creations in a row show that the listeners run for each frame and not just for the
    // first. The expected list also fixes the order: a before b within a frame, and frame 0
    // completely before frame 1.
    bv::slam::createLiveFrame(config, &world);
    bv::slam::createLiveFrame(config, &world);
    const std::vector<std::pair<char, FrameId>> expected = {
        {'a', FrameId{0, 0}}, {'b', FrameId{0, 0}}, {'a', FrameId{0, 1}}, {'b', FrameId{0, 1}}};
    EXPECT_EQ(calls, expected);
    const Frame& live = *world.liveFrameSlot->frame;
    EXPECT_EQ(live.context, world.frameContext);

    // A copy of the World points its copied frames at its own context; a reset frame lets go.
    const World copy(world);
    // The copied World owns a separate context object, so its frames must not keep pointing at the
    // source World's one.
    ASSERT_TRUE(copy.frameContext);
    EXPECT_NE(copy.frameContext, world.frameContext);
    EXPECT_EQ(copy.liveFrameSlot->frame->context, copy.frameContext);
    // The reset is done on a copy because live refers to the frame still held in the World's slot.
    // The copy starts with the same context, so the null pointer afterwards is the work of
    // reset().
    Frame recycled(live);
    recycled.reset();
    EXPECT_FALSE(recycled.context);

    // An empty listener fails the creation after the listeners before it have run.
    world.frameContext->listenersC.insert(world.frameContext->listenersC.begin() + 1,
                                          bv::slam::FrameContext::FrameListener());
    // The list is now a, empty, b. Clearing the record first means that the single call counted
    // below comes from the failing creation: a ran, the empty std::function threw, and b was not
    // reached.
    calls.clear();
    EXPECT_THROW(bv::slam::createLiveFrame(config, &world), std::bad_function_call);
    ASSERT_EQ(calls.size(), 1u);
    // The listener already received the third frame's id, so the id is assigned before the
    // listeners are called.
    EXPECT_EQ(calls[0].second, (FrameId{0, 2}));
}

// A depth frame at 1.5 m that is not registered to the colour camera yet: the live frame takes
// the registered copy, whether the registration runs on the World's secondary queue or, without
// one, inline; one registered to that camera already is taken as it is.
TEST(LiveFrameAssemblySteps, TheFrameTakesItsDepthRegisteredToTheColourCamera)
{
    const float atOrigin[7] = {0, 0, 0, 0, 0, 0, 1};
    for (const bool onQueue : {true, false}) {
        SCOPED_TRACE(onQueue ? "on the secondary queue" : "inline");
        const bv::SparseConfig config;
        World world(config);
        // The queued case relies on the queue the World was constructed with; dropping it is what
        // sends the other case down the inline path.
        if (!onQueue)
            world.secondaryQueue.reset();
        world.trackedFeatureKinds = 2; // no keypoint detection
        world.frameInput.colorFrame = rectanglePayload();
        const int kind = world.frameInput.colorFrame->metadata.cameraKind;
        auto depth = std::make_shared<DepthFrameData>();
        // Size, focal lengths and principal point are all half of the colour camera's, so both
        // cameras cover the same field of view and the depth image's centre still looks along the
        // colour camera's axis.
        depth->metadata.intrinsics =
            KV::Intrinsics(kAssemblyWidth / 2, kAssemblyHeight / 2, 60.0f, 60.0f, 40.0f, 30.0f, 0, 0, 0, 0, 0);
        depth->metadata.recordedIntrinsics = depth->metadata.intrinsics;
        depth->metadata.setReference(kind, atOrigin, false);
        DepthImage& mm = depth->millimeterImage;
        mm.resetTo(kAssemblyWidth / 2, kAssemblyHeight / 2);
        // Depth is stored as 32-bit floats in millimetres. The row offset is added before the
        // cast, so the stride counts elements of the raw buffer and not floats.
        for (int32_t y = 0; y < mm.height; ++y)
            for (int32_t x = 0; x < mm.width; ++x)
                reinterpret_cast<float*>(mm.pixels.data() + y * mm.stride)[x] = 1500.0f;
        world.frameInput.primaryFrame = depth;

        bv::slam::createLiveFrame(config, &world);
        // A shared pointer is kept by value here because the second creation below replaces the
        // live frame.
        const std::shared_ptr<DepthFrameData> registered = world.liveFrameSlot->frame->depthFrame;
        ASSERT_TRUE(registered);
        // A different object shows that a copy was registered. The input frame stays unregistered
        // until the test itself changes its flag further down.
        EXPECT_NE(registered, depth);
        EXPECT_TRUE(registered->metadata.isRegisteredTo(kind));
        const DepthImage& out = registered->millimeterImage;
        ASSERT_EQ(out.width, kAssemblyWidth / 2);
        // The constant 1500 mm plane seen from the same position must keep its depth, so the
        // centre pixel may differ only by the rounding of the resampling, here at most 1 mm.
        EXPECT_NEAR(reinterpret_cast<const float*>(out.pixels.data() +
                                                   (out.height / 2) * out.stride)[out.width / 2],
                    1500.0f, 1.0f);

        // The World's input still points at this same object, so changing its metadata is enough
        // for the next creation to see it as registered. Pointer equality then proves that no copy
        // was made.
        depth->metadata.setReference(kind, atOrigin, true);
        bv::slam::createLiveFrame(config, &world);
        EXPECT_EQ(world.liveFrameSlot->frame->depthFrame, depth);
    }
}

// Each case runs one creation with line features enabled and checks where the segments end up: in
// the frame itself for set-up 0, in camera record 0 for set-up 3, or nowhere.
TEST(LiveFrameAssemblySteps, LiveLinesOnTheCameraTheFeaturesComeFrom)
{
    struct Case {
        const char* name;
        int32_t setup;
        bool liveLines;
        int32_t mode; // lineExtractionMode
        bool detector;
        bool frameLines;
        bool recordLines;
    };
    // Extraction needs liveLines on and a mode other than 2: modes 0 and 1 both give lines, while
    // either liveLines = false or mode 2 leaves the frame without any, even with a detector
    // present.
    const Case cases[] = {
        {"own camera", 0, true, 0, true, true, false},
        {"own camera, mode 1", 0, true, 1, true, true, false},
        {"keyframes only", 0, true, 2, true, false, false},
        {"not on the live path", 0, false, 0, true, false, false},
        {"detector made on first use", 0, true, 0, false, true, false},
        {"camera records: record 0", 3, true, 0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::SparseConfig config;
        config.cameraSetup() = c.setup;
        config.lineFeaturesEnabled = true;
        config.liveLineExtraction = c.liveLines;
        config.lineExtractionMode = c.mode;
        World world(config);
        world.trackedFeatureKinds = 2; // lines only
        // When the slot is left empty, the creation has to make a detector of its own; the case
        // without one still expects lines.
        if (c.detector)
            world.lineDetector = detector();
        if (c.setup == 0) {
            world.frameInput.colorFrame = rectanglePayload();
        } else {
            // All three cameras get the same rectangle, so a record without segments is empty
            // because its camera is skipped and not because its image has no edges.
            auto rig = std::make_shared<bv::MultiCameraColorFrame>();
            for (int i = 0; i < 3; ++i)
                rig->addCamera(rectanglePayload());
            world.frameInput.multiCameraColorFrame = rig;
        }
        bv::slam::createLiveFrame(config, &world);
        const Frame& live = *world.liveFrameSlot->frame;
        // Checked for set-up 3 as well, where the frame's own list must stay empty although record
        // 0 has lines.
        EXPECT_EQ(!live.lineSegments.empty(), c.frameLines);
        if (c.setup == 3) {
            ASSERT_EQ(live.cameras.size(), 3u);
            EXPECT_EQ(!live.cameras[0].lineSegments.empty(), c.recordLines);
            EXPECT_TRUE(live.cameras[2].lineSegments.empty());
        }
        // Every segment found lies on the rectangle's border and carries its side profile.
        const auto& found = c.setup == 0 ? live.lineSegments : live.cameras[0].lineSegments;
        // An empty list passes this loop without a check; whether it may be empty has been settled
        // by the expectations above.
        for (const auto& s : found) {
            EXPECT_TRUE(s.hasSideData());
            // Two pixels of tolerance allow for the fitting of the segment: an end at x = 41.3
            // passes by the left edge at x = 40.
            for (const auto& p : {s.start, s.end})
                EXPECT_TRUE(std::fabs(p.x - 40.0f) < 2.0f || std::fabs(p.x - 120.0f) < 2.0f ||
                            std::fabs(p.y - 30.0f) < 2.0f || std::fabs(p.y - 90.0f) < 2.0f)
                    << p.x << ", " << p.y;
        }
    }
}

// The source gets values that differ from a new frame's, so a field that was not taken over shows
// up as a mismatch. The target is given its own camera geometry beforehand to prove that this part
// is left alone.
TEST(LiveFrameAssemblySteps, AConvertedFrameTakesOverTheLiveState)
{
    Frame source;
    source.trackingStatus = 2;
    source.setPose(translation(1.5));
    source.hasPosePrior = true;
    source.linearVelocity = {0.1, 0.2, 0.3};
    source.angularVelocity = {0.0, 0.0, 0.4};
    source.imuBiases.gyroBias = {0.01, 0.02, 0.03};
    source.context = std::make_shared<bv::slam::FrameContext>();
    source.depthFrame = std::make_shared<DepthFrameData>();
    source.depthMetadata.timestamp = 4.0;
    source.lineSegments.emplace_back(bv::ImageLineSegment::Point{1, 2},
                                     bv::ImageLineSegment::Point{30, 2});
    source.lineSegmentDepths.push_back({2.0, 2.5});
    source.auxHandle = std::make_shared<int>(7);

    Frame converted;
    converted.cameraKind = 2;
    converted.secondaryExtrinsics = {-0.075f, 0, 0, 0, 0, 0, 1};
    // The first argument is read and the second is filled. The comparisons with source afterwards
    // also need source to keep its context, depth frame and handle, so these are shared between
    // both frames.
    bv::slam::adoptLiveFrameState(source, converted);
    EXPECT_EQ(converted.trackingStatus, 2);
    EXPECT_EQ(converted.pose.m[9], 1.5);
    EXPECT_EQ(converted.inversePose.m[9], -1.5);
    EXPECT_TRUE(converted.hasPosePrior);
    EXPECT_EQ(converted.linearVelocity, source.linearVelocity);
    EXPECT_EQ(converted.angularVelocity, source.angularVelocity);
    EXPECT_EQ(converted.imuBiases.gyroBias, source.imuBiases.gyroBias);
    EXPECT_EQ(converted.context, source.context);
    EXPECT_EQ(converted.depthFrame, source.depthFrame);
    EXPECT_EQ(converted.depthMetadata.timestamp, 4.0);
    ASSERT_EQ(converted.lineSegments.size(), 1u);
    EXPECT_EQ(converted.lineSegments[0].end.x, 30.0f);
    ASSERT_EQ(converted.lineSegmentDepths.size(), 1u);
    EXPECT_EQ(converted.auxHandle, source.auxHandle);
    // Its own camera geometry stays.
    EXPECT_EQ(converted.cameraKind, 2);
    EXPECT_EQ(converted.secondaryExtrinsics[0], -0.075f);
}

// A World whose pose history moved the camera from x = 0 at 1 s to x = 1 at 2 s.
void recordTrack(World& world)
{
    // One sample object is refilled for both entries, which are added in order of time. Positions
    // between them follow linearly: x = 0.25 at 1.25 s and x = 0.5 at 1.5 s.
    bv::PoseSample sample;
    sample.pose = translation(0.0);
    world.poseHistory->addSample(sample, 1.0, 2);
    sample.pose = translation(1.0);
    world.poseHistory->addSample(sample, 2.0, 2);
}

void stampImage(ImageMetadata& metadata, double time)
{
    // With this camera kind the history is read at the timestamp itself, without an offset for the
    // exposure, so the expected positions can be worked out directly from the time.
    metadata.cameraKind = kInstantTimingKind;
    metadata.timestamp = time;
}

TEST(FramePoseFromHistory, PoseAtTheImageTimeThenTheStereoDepths)
{
    const bv::SparseConfig config;
    World world(config);
    recordTrack(world);

    Frame frame;
    stampImage(frame.primaryMetadata, 1.5);
    // Three keypoints without partners are enough to see that the depth list is resized to match
    // the keypoints even when nothing can be triangulated.
    frame.detectedKeypoints.keypoints.assign(3, bv::KeyPoint(10.0f, 10.0f, 7.0f, 0.0f, 0.0f));
    EXPECT_TRUE(bv::slam::predictFramePoseFromHistory(config, world, frame));
    EXPECT_NEAR(frame.pose.m[9], 0.5, 1e-9);
    EXPECT_NEAR(frame.inversePose.m[9], -0.5, 1e-9);
    // No stereo partners: every keypoint has its depth entry, none measured.
    ASSERT_EQ(frame.detectedKeypoints.depths.size(), 3u);
    EXPECT_TRUE(std::isnan(frame.detectedKeypoints.depths[0]));

    // The overload for a camera record writes cameraPose and its inverse instead of the frame's
    // pose. Another time, 1.25 s, gives a result that cannot be mistaken for the frame's 0.5.
    FrameImageData record;
    stampImage(record.primaryMetadata, 1.25);
    EXPECT_TRUE(bv::slam::predictFramePoseFromHistory(config, world, record));
    EXPECT_NEAR(record.cameraPose.m[9], 0.25, 1e-9);
    EXPECT_NEAR(record.inverseCameraPose.m[9], -0.25, 1e-9);

    // Before the first pose, or with nothing recorded, the pose stays as it was.
    Frame early;
    // Half a second lies before the first sample at 1 s. The lookup does not extrapolate, so the
    // new frame keeps its initial NaN pose.
    stampImage(early.primaryMetadata, 0.5);
    EXPECT_FALSE(bv::slam::predictFramePoseFromHistory(config, world, early));
    EXPECT_TRUE(early.pose.hasNaN());
    // The frame that already has a pose is used again here, so a failed lookup that cleared or
    // overwrote the pose would be noticed.
    World empty(config);
    EXPECT_FALSE(bv::slam::predictFramePoseFromHistory(config, empty, frame));
    EXPECT_NEAR(frame.pose.m[9], 0.5, 1e-9);
}

TEST(FramePoseFromHistory, TheStateSetsTheStereoRecordsPosesFromTheHistory)
{
    bv::SparseConfig config;
    config.cameraSetup() = 0;
    config.predictPoseFromHistory = true;
    World world(config);
    recordTrack(world);
    // The slot and its frame are built by hand because applyLiveFrameState works on a live frame
    // that exists already.
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.liveFrameSlot->frame = std::make_shared<Frame>();
    Frame& live = *world.liveFrameSlot->frame;
    live.cameras.resize(3);
    live.adoptCameraRecords();
    for (int32_t i = 0; i < 3; ++i) {
        FrameImageData& r = live.cameras[size_t(i)];
        r.frameId = FrameId{0, 7};
        r.cameraIndex = i;
        r.primaryIntrinsics = pinhole();
        // Kind 2 is a stereo pair and kind 3 a single camera. Only record 0 is both a pair and
        // fully identified, so it alone qualifies for the history's pose.
        r.cameraKind = i == 1 ? 3 : 2;
        // With an identity mounting, a record that follows the frame gets exactly the frame's x,
        // and no camera offset enters the comparison.
        r.bodyFromCamera = Pose3d::identity();
        stampImage(r.primaryMetadata, 1.5);
    }
    live.cameras[2].cameraIndex = -1; // its ids are not set

    bool prepared = true;
    // The frame's pose at x = 3 lies outside the recorded track from 0 to 1, so each record's x
    // tells which source it came from: 0.5 from the history at 1.5 s, 3 from the frame.
    bv::slam::applyLiveFrameState(config, &world, translation(3.0), {0.0, 0.0, 0.0},
                                  {0.0, 0.0, 0.0}, bv::slam::ImuBiases(), prepared);
    EXPECT_NEAR(live.cameras[0].cameraPose.m[9], 0.5, 1e-9); // the history's
    EXPECT_EQ(live.cameras[1].cameraPose.m[9], 3.0);         // one camera: the frame's
    EXPECT_EQ(live.cameras[2].cameraPose.m[9], 3.0);         // ids unset: the frame's
    EXPECT_EQ(live.pose.m[9], 3.0);

    config.predictPoseFromHistory = false;
    // The second call on the same frame must replace the 0.5 left by the first, so record poses
    // are set anew on each call.
    bv::slam::applyLiveFrameState(config, &world, translation(3.0), {0.0, 0.0, 0.0},
                                  {0.0, 0.0, 0.0}, bv::slam::ImuBiases(), prepared);
    EXPECT_EQ(live.cameras[0].cameraPose.m[9], 3.0);
}

// Image noise that tells every 7 x 3 window apart; the second camera, 0.1 m to the right, sees
// the scene kDisparity pixels to the left (a depth of f · 0.1 / kDisparity everywhere).
constexpr int32_t kDisparity = 6;
// 120 · 0.1 / 6 gives 2 m. The baseline of 0.1 m has to match the cameraX given to the second
// camera of the rig.
constexpr double kStereoDepth = 120.0 * 0.1 / kDisparity;

// The value depends on the coordinates alone, so two images can show the same scene point with the
// same grey. The arithmetic is unsigned because its overflow is meant to wrap.
uint8_t noiseAt(int32_t x, int32_t y)
{
    uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return uint8_t((h ^ (h >> 16)) & 0xFF);
}

std::shared_ptr<ColorFrameData> noisePayload(int32_t shift, float cameraX, double time)
{
    // Column x of the image shows scene column x + shift. With a shift of 6, the point at x = 40
    // in the first camera appears at x = 34 in the second.
    return payloadOf([shift](int32_t x, int32_t y) { return noiseAt(x + shift, y); }, cameraX,
                     time);
}

// Keypoints on a fixed raster, whatever the image.
bv::slam::KeypointDetector rasterDetector()
{
    return [](const CameraImage&, std::shared_ptr<void>&, const bv::slam::Vector3&,
              const bv::slam::Vector3&, const bv::KeypointPrior&,
              std::vector<bv::KeyPoint>& keypoints, std::vector<bv::slam::Descriptor>&,
              bv::slam::DetectionTiming*) {
        // Four rows (30 to 90) by seven columns (40 to 130) make the 28 keypoints expected below.
        // The leftmost column still lies at x = 34 after the disparity, well inside the second
        // image.
        for (int32_t y = 30; y <= 90; y += 20)
            for (int32_t x = 40; x <= 130; x += 15)
                keypoints.emplace_back(float(x), float(y), 7.0f, 0.0f, 1.0f);
    };
}

// Runs the same stereo pair twice and varies only the source of the pose. Partners and depths must
// come out the same, while the depth count statistic and the record's pose tell the two paths
// apart.
TEST(LiveFrameAssemblySteps, StereoRecordDepthsStatisticsAndTheHistoryPose)
{
    for (const bool fromHistory : {false, true}) {
        SCOPED_TRACE(fromHistory ? "pose from the history" : "triangulated");
        bv::SparseConfig config;
        config.cameraSetup() = 3;
        config.predictPoseFromHistory = fromHistory;
        config.matchingValue1 = false; // block matching: the raster carries no descriptors
        config.enabledFlags = {bv::slam::kStereoPartnerCountStatistic,
                              bv::slam::kStereoDepthCountStatistic,
                              bv::slam::kStereoMeasureStatistic};
        World world(config);
        world.trackedFeatureKinds = 1;
        world.keypointExtractor = rasterDetector();
        // The track is recorded in both runs, so the missing pose in the triangulated run is due
        // to the switch and not to an empty history.
        recordTrack(world);
        auto rig = std::make_shared<bv::MultiCameraColorFrame>();
        // Both images are taken at 1.5 s, half way along the track, hence the expected x of 0.5.
        rig->addCamera(noisePayload(0, 0.0f, 1.5));
        rig->addCamera(noisePayload(kDisparity, 0.1f, 1.5));
        world.frameInput.multiCameraColorFrame = rig;

        bv::slam::createLiveFrame(config, &world);
        const Frame& live = *world.liveFrameSlot->frame;
        ASSERT_EQ(live.cameras.size(), 2u);
        const FrameImageData& record = live.cameras[0];
        const size_t count = record.detectedKeypoints.keypoints.size();
        ASSERT_EQ(count, 28u);
        ASSERT_EQ(record.detectedKeypoints.secondaryKeypoints.size(), count);
        ASSERT_EQ(record.detectedKeypoints.depths.size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_NEAR(record.detectedKeypoints.secondaryKeypoints[i].x,
                        record.detectedKeypoints.keypoints[i].x - float(kDisparity), 1e-3)
                << i;
            EXPECT_NEAR(record.detectedKeypoints.depths[i], kStereoDepth, 1e-3) << i;
        }
        EXPECT_GT(record.featureGrid.reservedCells(), 0u);

        const auto& partners = world.metrics.doubleSeries(bv::slam::kStereoPartnerCountStatistic);
        // One creation adds one value for the pair, not one for each of its two cameras.
        ASSERT_EQ(partners.size(), 1u);
        EXPECT_EQ(partners[0], double(count));
        // The depth count belongs to the triangulation; the history pose replaces it.
        const auto& depths = world.metrics.doubleSeries(bv::slam::kStereoDepthCountStatistic);
        if (fromHistory) {
            EXPECT_TRUE(depths.empty());
            EXPECT_NEAR(record.cameraPose.m[9], 0.5, 1e-9);
        } else {
            ASSERT_EQ(depths.size(), 1u);
            EXPECT_EQ(depths[0], double(count));
            EXPECT_TRUE(record.cameraPose.hasNaN()); // no prior: the record has no pose yet
        }
        const auto& measure = world.metrics.pairSeries(bv::slam::kStereoMeasureStatistic);
        ASSERT_EQ(measure.size(), 1u);
        // The first value of the pair is the image time. The second varies from run to run, so
        // only its sign is checked.
        EXPECT_EQ(measure[0].first, 1.5);
        EXPECT_GE(measure[0].second, 0.0);
    }
}

} // namespace live_frame_assembly_steps_test
