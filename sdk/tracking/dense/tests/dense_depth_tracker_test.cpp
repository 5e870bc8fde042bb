// The dense depth tracker's frame handling on the room: start-up, frames without depth, external
// and known poses, the switches and presets, snapshots and resynchronisation, and what its
// reference builder makes (model views checked against the CPU ray-cast of the room, keyframes,
// empty views, the textured view while anchoring).

#include "DepthTrackerFixtures.h"

#include "calibration/imu/ImuSampleQueue.h"
#include "frames/camera/CameraModel.h"
#include "frames/color/ColorFrameData.h"
#include "frames/session/DeviceMotionEvent.h"
#include "frames/images/YCbCrImage.h"
#include "render/gl/TextureObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace trackertest {

namespace {

constexpr double kStepDegrees = 0.4;
constexpr double kTolerance = 0.01; // metres

class DenseDepthTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!scene.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }

    // A lock-step tracker (references built before the next frame) at frame 0 of the orbit.
    std::unique_ptr<bv::DenseDepthTracker> lockStepTracker(int32_t mode)
    {
        RunSetup setup;
        setup.trackingMode = mode;
        setup.waitForReference = true;
        return makeTracker(scene, setup, orbitPose(0, kStepDegrees));
    }

    // Tracks orbit frame i; returns the track step's result.
    bool track(bv::DenseDepthTracker& tracker, int32_t i, Pose3f& pose)
    {
        makeFrame(frame, orbitPose(i, kStepDegrees), timeOf(i));
        return tracker.trackDepthFrame(frame.depth, frame.intensity, pose);
    }
    void trackFrames(bv::DenseDepthTracker& tracker, int32_t first, int32_t end)
    {
        Pose3f pose;
        for (int32_t i = first; i < end; ++i)
            ASSERT_TRUE(track(tracker, i, pose)) << i;
    }
    static double timeOf(int32_t i) { return kStartTime + i * kFrameInterval; }

    struct FrontView {
        double time;
        Pose3f framePose;
        bool modelDepth;
        float coverage;
    };
    static FrontView front(bv::DenseDepthTracker& tracker)
    {
        auto& scheduler = tracker.referenceBuilder().scheduler();
        scheduler.waitIdle();
        auto& slot = scheduler.lockFront();
        const FrontView view{slot.time, slot.framePose, slot.modelKeyframe->hasDepthFrame(),
                             slot.modelKeyframe->depthFrame.coverage};
        scheduler.unlockFront();
        return view;
    }

    RoomScene scene;
    TrackerFrame frame;
};

bv::ReferencedPose sampleOf(const Pose3f& pose, int32_t kind)
{
    bv::ReferencedPose sample;
    sample.pose = pose;
    sample.frameId = kind;
    sample.frameTransform1 = Pose3f::identity();
    sample.frameTransform2 = Pose3f::identity();
    return sample;
}

} // namespace

// A device attitude turned by `angle` about the device's z axis.
bv::DeviceMotionEvent turnedAboutZ(double time, double angle)
{
    bv::DeviceMotionEvent event;
    event.timestamp = time;
    const double c = std::cos(angle), s = std::sin(angle);
    const double r[9] = {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0}; // row-major
    std::copy(r, r + 9, event.motion.rotationMatrix);
    return event;
}

// A frame the tracker takes makes the device attitude at that frame the reference of the attitude
// change: after it, the change is the rotation since that frame, not since the reset.
TEST_F(DenseDepthTrackerTest, AttitudeChangeIsTheRotationSinceTheLastFrame)
{
    std::unique_ptr<bv::DenseDepthTracker> tracker = lockStepTracker(0);
    tracker->configure(true, true, 0, false, true); // device-motion attitude on
    tracker->setInitialCameraPose(orbitPose(0, kStepDegrees), 0);
    Pose3f pose;
    track(*tracker, 0, pose); // the first frame starts the tracker afresh
    tracker->handleDeviceMotionEvent(turnedAboutZ(timeOf(0) + 0.01, 0.0)); // the attitude's reference
    tracker->handleDeviceMotionEvent(turnedAboutZ(timeOf(0) + 0.02, 0.3));
    const Pose3f atFrame = tracker->attitudePose();
    Pose3f change;
    tracker->attitudeChange(change);
    EXPECT_NEAR(densetest::rotationDegrees(change), 0.3 * 180.0 / M_PI, 1e-3) << "no frame since the reference";

    track(*tracker, 1, pose);
    tracker->attitudeChange(change);
    EXPECT_NEAR(densetest::rotationDegrees(change), 0.0, 1e-3) << "no turn since the frame";
    tracker->handleDeviceMotionEvent(turnedAboutZ(timeOf(1) + 0.01, 0.5));
    tracker->attitudeChange(change);
    const Pose3f expected = atFrame.inversed() * tracker->attitudePose();
    EXPECT_NEAR(densetest::rotationDegrees(change), 0.2 * 180.0 / M_PI, 1e-3);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(change.m[i], expected.m[i], 1e-5) << i;
    EXPECT_EQ(change.m[9], 0.0f);
}

TEST_F(DenseDepthTrackerTest, FirstFrameStartsAtTheModelsPoseAndBecomesTheReference)
{
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        auto tracker = lockStepTracker(mode);
        EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
        Pose3f pose;
        ASSERT_TRUE(track(*tracker, 0, pose));
        EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingTracked);
        EXPECT_TRUE(tracker->lastStatusDetails() == bv::TrackerStatusDetails());
        EXPECT_LT(positionError(pose, orbitPose(0, kStepDegrees)), 1e-6);
        const FrontView view = front(*tracker);
        EXPECT_DOUBLE_EQ(view.time, timeOf(0));
        EXPECT_LT(positionError(view.framePose, pose), 1e-6);
        EXPECT_FALSE(view.modelDepth); // the model is first rendered after a tracked frame
        // The next frame renders the model in mode 1 only.
        ASSERT_TRUE(track(*tracker, 1, pose));
        EXPECT_EQ(front(*tracker).modelDepth, mode == 1);
    }
}

// The model is rendered only from a scene mesh whose ready flag says it was uploaded: a mesh with
// faces that is not (yet) ready gives no model view, and the frames after it becomes ready do.
TEST_F(DenseDepthTrackerTest, ModelViewsWaitForTheSceneMeshToBeReady)
{
    auto tracker = lockStepTracker(1);
    scene.mesh.setReady(false);
    ASSERT_TRUE(scene.mesh.hasFaces());
    Pose3f pose;
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose)) << i;
        EXPECT_FALSE(front(*tracker).modelDepth) << i;
    }
    scene.mesh.setReady(true);
    ASSERT_TRUE(track(*tracker, 3, pose));
    ASSERT_TRUE(track(*tracker, 4, pose));
    EXPECT_TRUE(front(*tracker).modelDepth);
}

TEST_F(DenseDepthTrackerTest, FramesWithoutDepthFollowOnlyAWellTrackedFrame)
{
    auto tracker = lockStepTracker(1);
    Pose3f pose;
    // Before any frame (status -1): nothing to follow.
    makeFrame(frame, orbitPose(0, kStepDegrees), timeOf(0));
    DepthFrameData noDepth;
    EXPECT_FALSE(tracker->trackDepthFrame(noDepth, frame.intensity, pose));
    trackFrames(*tracker, 0, 6);
    ASSERT_GE(tracker->lastStatus(), bv::kDepthTrackingNotConverged);
    // A frame with its intensity only is refined against the references.
    makeFrame(frame, orbitPose(6, kStepDegrees), timeOf(6));
    ASSERT_TRUE(tracker->trackDepthFrame(noDepth, frame.intensity, pose));
    EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingNotConverged);
    EXPECT_LT(positionError(pose, frame.truth), kTolerance);
    // No intensity image: unusable.
    EXPECT_FALSE(tracker->trackDepthFrame(frame.depth, nullptr, pose));
}

TEST_F(DenseDepthTrackerTest, ExternalPoseAnchorsTheNextFrameWithDepth)
{
    struct Case {
        const char* name;
        int32_t kind;
        bool anchors;
    } cases[] = {
        {"own frame", 0, true},
        {"first frame transform", 1, true},
        {"second frame transform", 2, true},
        // An unknown kind once left a NaN pose pending: now nothing changes.
        {"unknown kind", 3, false},
        {"negative kind", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tracker = lockStepTracker(1);
        trackFrames(*tracker, 0, 5);
        // The camera is said to be where orbit frame 5 is, a known fact at frame 4's time.
        const Pose3f given = orbitPose(5, kStepDegrees);
        tracker->applyPoseSample(sampleOf(given, c.kind), timeOf(4));
        Pose3f pose;
        if (c.anchors) {
            // Without depth the pending pose cannot be taken.
            makeFrame(frame, orbitPose(5, kStepDegrees), timeOf(5));
            DepthFrameData noDepth;
            EXPECT_FALSE(tracker->trackDepthFrame(noDepth, frame.intensity, pose));
        }
        ASSERT_TRUE(track(*tracker, 5, pose));
        if (c.anchors) {
            EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingAnchoring);
            EXPECT_EQ(tracker->refinementState().anchorCountdown, tracker->config().anchorFrames);
            EXPECT_FLOAT_EQ(tracker->refinementState().frameWeight,
                            tracker->config().frameWeightGoodAnchoring);
            EXPECT_LT(positionError(pose, given), 1e-5);
            EXPECT_DOUBLE_EQ(front(*tracker).time, timeOf(5));
            // While anchoring (code 2) a frame without depth is not followed.
            DepthFrameData noDepth;
            EXPECT_FALSE(tracker->trackDepthFrame(noDepth, frame.intensity, pose));
        } else {
            EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingNotConverged);
            EXPECT_EQ(tracker->refinementState().anchorReset, 0);
            EXPECT_FALSE(pose.hasNaN());
        }
        // Either way the tracker goes on following the orbit.
        for (int32_t i = 6; i < 12; ++i) {
            ASSERT_TRUE(track(*tracker, i, pose));
            EXPECT_LT(positionError(pose, frame.truth), kTolerance) << i;
        }
    }
}

TEST_F(DenseDepthTrackerTest, PoseHistoryReceivesTheTrackedPoses)
{
    auto tracker = lockStepTracker(1);
    // Prediction on, the pose history answering lookups; no IMU samples arrive.
    tracker->configure(true, true, 1, false, true);
    ASSERT_NE(tracker->poseHistory(), nullptr);
    Pose3f pose;
    for (int32_t i = 0; i < 12; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose)) << i;
        EXPECT_LT(positionError(pose, frame.truth), kTolerance) << i;
    }
    EXPECT_EQ(tracker->poseHistory()->statistics().poseRecords, 12);
    // An external pose replaces the visual samples by itself.
    tracker->applyPoseSample(sampleOf(orbitPose(12, kStepDegrees), 0), timeOf(12));
    ASSERT_TRUE(track(*tracker, 12, pose));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingAnchoring);
    EXPECT_EQ(tracker->poseHistory()->statistics().poseRecords, 1);
    EXPECT_LT(positionError(pose, orbitPose(12, kStepDegrees)), 1e-5);
    for (int32_t i = 13; i < 18; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose)) << i;
        EXPECT_LT(positionError(pose, frame.truth), kTolerance) << i;
    }
}

TEST_F(DenseDepthTrackerTest, QualityAndTrackingModesApplyTheirPresets)
{
    auto tracker = lockStepTracker(0);
    tracker->setOptionModeA(0);
    EXPECT_EQ(tracker->config().iterationsPerLevel, (std::vector<int32_t>{4, 5, 10}));
    EXPECT_FLOAT_EQ(tracker->config().convergedUpdate, 0.0003f);
    trackFrames(*tracker, 0, 3);
    // Switching to mode 1 re-applies the quality preset for it and drops the model view.
    tracker->setOptionModeB(1);
    EXPECT_EQ(tracker->trackingMode(), 1);
    EXPECT_FLOAT_EQ(tracker->config().keyframeOptions.keepFraction, 0.18f);
    EXPECT_EQ(tracker->config().depthMinSamples, 3 * tracker->config().goodDepthCount);
    EXPECT_DOUBLE_EQ(front(*tracker).time, -1.0);
    tracker->setOptionModeA(1);
    EXPECT_EQ(tracker->qualityMode(), 1);
    EXPECT_EQ(tracker->config().iterationsPerLevel, (std::vector<int32_t>{1, 5, 5}));
    // The refinement reads the new schedule: one iteration at the finest level.
    std::vector<RefinementTraceEntry> trace;
    const_cast<DepthRefinementState&>(tracker->refinementState()).trace = &trace;
    Pose3f pose;
    ASSERT_TRUE(track(*tracker, 3, pose));
    const_cast<DepthRefinementState&>(tracker->refinementState()).trace = nullptr;
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const RefinementTraceEntry& e) { return e.level == 0; }),
              1);
    EXPECT_TRUE(tracker->enableOptionalFeature(false));
}

TEST_F(DenseDepthTrackerTest, PosesFromTheHistoryOnly)
{
    auto tracker = lockStepTracker(0);
    ASSERT_TRUE(tracker->enableOptionalFeature(true));
    Pose3f pose = Pose3f::identity();
    // Nothing tracked yet: no pose.
    EXPECT_FALSE(track(*tracker, 0, pose));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
    EXPECT_TRUE(tracker->lastStatusDetails().flag0);
    tracker->enableOptionalFeature(false);
    trackFrames(*tracker, 0, 3);
    tracker->enableOptionalFeature(true);
    ASSERT_TRUE(track(*tracker, 3, pose));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingDegraded);
    EXPECT_TRUE(tracker->lastStatusDetails().flag6);
    EXPECT_FALSE(tracker->lastStatusDetails().flag0);
    Pose3f expected;
    ASSERT_TRUE(tracker->poseAtTime(expected, timeOf(3), nullptr));
    EXPECT_LT(positionError(pose, expected), 1e-6);
}

TEST_F(DenseDepthTrackerTest, SnapshotRestoresTheMotionStateAndALossWaitsForAnExternalPose)
{
    auto tracker = lockStepTracker(1);
    trackFrames(*tracker, 0, 5);
    const std::unique_ptr<bv::StateSnapshot> snapshot = tracker->getState();
    ASSERT_TRUE(snapshot);
    const Pose3f saved = tracker->motionModel().lastPose(nullptr);
    trackFrames(*tracker, 5, 8);
    ASSERT_GT(positionError(tracker->motionModel().lastPose(nullptr), saved), 1e-3);

    // A snapshot of another kind only resets the references.
    tracker->setState(bv::StateSnapshot());
    EXPECT_DOUBLE_EQ(front(*tracker).time, -1.0);
    EXPECT_GT(positionError(tracker->motionModel().lastPose(nullptr), saved), 1e-3);

    tracker->setState(*snapshot);
    EXPECT_LT(positionError(tracker->motionModel().lastPose(nullptr), saved), 1e-6);
    // With the motion state but no references the next frame cannot be refined: lost. With
    // resuming off, mode 1 then waits for an external pose.
    tracker->setOptionFlagE(false);
    Pose3f pose;
    ASSERT_TRUE(track(*tracker, 8, pose));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
    EXPECT_TRUE(tracker->lastStatusDetails().flag0);
    const Pose3f untouched = Pose3f::fromTranslation(7, 7, 7);
    pose = untouched;
    ASSERT_TRUE(track(*tracker, 9, pose));
    EXPECT_LT(positionError(pose, untouched), 1e-9);
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
    tracker->applyPoseSample(sampleOf(orbitPose(10, kStepDegrees), 0), timeOf(10));
    ASSERT_TRUE(track(*tracker, 10, pose));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingAnchoring);
    for (int32_t i = 11; i < 16; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose));
        EXPECT_LT(positionError(pose, frame.truth), kTolerance) << i;
    }
}

TEST_F(DenseDepthTrackerTest, KnownFramePosesAndResynchronisation)
{
    auto tracker = lockStepTracker(0);
    trackFrames(*tracker, 0, 3);
    // A pose with a NaN is ignored.
    makeFrame(frame, orbitPose(3, kStepDegrees), timeOf(3));
    const int32_t codeBefore = tracker->lastStatus();
    tracker->feedDepthFrameWithPose(&frame.depth, frame.intensity, Pose3f());
    EXPECT_EQ(tracker->lastStatus(), codeBefore);
    EXPECT_DOUBLE_EQ(front(*tracker).time, timeOf(2));

    // Another tracker's recorded frames: the last one with a usable status is taken.
    std::vector<bv::RecordedDepthFrame> recorded;
    for (int32_t i : {20, 21, 22}) {
        TrackerFrame f;
        makeFrame(f, orbitPose(i, kStepDegrees), timeOf(i));
        bv::RecordedDepthFrame r;
        r.depth = std::make_shared<DepthFrameData>();
        r.depth->copyFrom(f.depth);
        r.intensity = f.intensity;
        r.pose = f.truth;
        r.statusCode = i == 22 ? -1 : 4;
        r.time = f.time;
        recorded.push_back(r);
    }
    ImuSampleQueue log;
    const std::unique_ptr<bv::StateSnapshot> snapshot = tracker->getState();
    EXPECT_FALSE(tracker->resynchronize({recorded[2]}, log, snapshot.get()));
    EXPECT_DOUBLE_EQ(front(*tracker).time, timeOf(2));
    ASSERT_TRUE(tracker->resynchronize(recorded, log, snapshot.get()));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingTracked);
    const FrontView view = front(*tracker);
    EXPECT_DOUBLE_EQ(view.time, timeOf(21));
    EXPECT_LT(positionError(view.framePose, orbitPose(21, kStepDegrees)), 1e-6);
    EXPECT_LT(positionError(tracker->motionModel().lastPose(nullptr), orbitPose(21, kStepDegrees)), 1e-6);
    // Tracking goes on from the recorded frame.
    Pose3f pose;
    for (int32_t i = 22; i < 27; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose));
        EXPECT_LT(positionError(pose, frame.truth), kTolerance) << i;
    }
}

// Another tracker's window of results, as a tracker set hands it over at a choice: the depth
// tracker takes the pose of the last frame that tracker tracked (its colour frame's luma as the
// intensity) and tracks on from there; a window without such a frame changes nothing.
TEST_F(DenseDepthTrackerTest, AdoptsTheLastTrackedPoseOfAnotherTrackersWindow)
{
    auto tracker = lockStepTracker(0);
    trackFrames(*tracker, 0, 3);
    bv::TrackerResultSet window;
    for (int32_t i : {20, 21, 22}) {
        TrackerFrame f;
        makeFrame(f, orbitPose(i, kStepDegrees), timeOf(i));
        bv::TrackerFrameResult result;
        auto depth = std::make_shared<DepthFrameData>();
        depth->copyFrom(f.depth);
        result.depthPayload = depth;
        auto colour = std::make_shared<ColorFrameData>();
        colour->planes = std::make_shared<YCbCrImage>();
        colour->planes->luma.copyFrom(*f.intensity);
        KV::Intrinsics& lens = colour->metadata.intrinsics;
        lens.k1 = lens.k2 = lens.k3 = lens.p1 = lens.p2 = 0;
        result.colourFrame = colour;
        result.tracked = i != 22;
        result.status = result.tracked ? 4 : -1;
        if (result.tracked) {
            result.pose.pose = f.truth;
            result.pose.frameId = 0;
        }
        window.addResult(result);
    }
    bv::TrackerResultSet failedOnly;
    failedOnly.addResult(window.results().back());
    EXPECT_FALSE(tracker->adoptPoseFromResults(failedOnly, 1, nullptr));
    EXPECT_FALSE(tracker->adoptPoseFromResults(bv::TrackerResultSet(), 1, nullptr));
    EXPECT_DOUBLE_EQ(front(*tracker).time, timeOf(2));

    ASSERT_TRUE(tracker->adoptPoseFromResults(window, 1, nullptr));
    const FrontView view = front(*tracker);
    EXPECT_DOUBLE_EQ(view.time, timeOf(21));
    EXPECT_LT(positionError(view.framePose, orbitPose(21, kStepDegrees)), 1e-6);
    Pose3f pose;
    for (int32_t i = 22; i < 27; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose));
        EXPECT_LT(positionError(pose, frame.truth), kTolerance) << i;
    }
}

TEST_F(DenseDepthTrackerTest, SetPoseAtTimeMovesTheReference)
{
    auto tracker = lockStepTracker(0);
    trackFrames(*tracker, 0, 5);
    // The world is said to be 5 cm further along x than tracked so far.
    const Pose3f shift = Pose3f::fromTranslation(0.05f, 0.0f, 0.0f);
    Pose3f tracked;
    ASSERT_TRUE(tracker->poseAtTime(tracked, timeOf(4), nullptr));
    tracker->setPoseAtTime(shift * tracked, timeOf(4));
    EXPECT_LT(positionError(front(*tracker).framePose, shift * orbitPose(4, kStepDegrees)), 2e-3);
    Pose3f pose;
    for (int32_t i = 5; i < 9; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose));
        EXPECT_LT(positionError(pose, shift * frame.truth), kTolerance) << i;
    }
}

TEST_F(DenseDepthTrackerTest, ModelViewMatchesTheRoomAndStoresKeyframesByDistance)
{
    auto tracker = lockStepTracker(1);
    // 0.4 degrees a frame on the orbit: about 7 mm a frame.
    trackFrames(*tracker, 0, 60);
    auto& scheduler = tracker->referenceBuilder().scheduler();
    scheduler.waitIdle();
    const bv::TextureKeyframeRing& ring = scheduler.ring();
    ASSERT_GE(ring.count(), 3);
    for (int32_t i = 0; i + 1 < ring.count(); ++i) {
        const bv::PoseDifference d = bv::poseDifference(ring.at(i)->pose, ring.at(i + 1)->pose);
        EXPECT_TRUE(d.squaredDistance > 0.01f || d.cosAngle < std::cos(5.0f * float(M_PI) / 180.0f)) << i;
        EXPECT_GT(ring.at(i)->validCount, 0) << i; // the model view seen from it
    }

    // The model view of the front against the CPU ray-cast of the room at the same pose.
    auto& slot = scheduler.lockFront();
    const DepthImage rendered = [&] {
        DepthImage copy;
        copy.copyFrom(slot.modelKeyframe->depthFrame.depthLevels[0]);
        return copy;
    }();
    const Pose3f modelPose = slot.modelPose;
    const float coverage = slot.modelKeyframe->depthFrame.coverage;
    scheduler.unlockFront();
    EXPECT_FLOAT_EQ(coverage, 1.0f); // the room surrounds the camera
    TrackerFrame truth;
    makeFrame(truth, modelPose, 0.0);
    std::vector<float> differences;
    for (int32_t y = 0; y < rendered.height; ++y)
        for (int32_t x = 0; x < rendered.width; ++x) {
            const float a = *rendered.pixelAt(x, y), b = *truth.depth.millimeterImage.pixelAt(x, y);
            ASSERT_FALSE(std::isnan(a));
            differences.push_back(std::fabs(a - b));
        }
    std::sort(differences.begin(), differences.end());
    // The model pose carries the tracking error (about a millimetre); the sphere's facets lie up
    // to a few millimetres inside it. A flipped or shifted view would differ by decimetres.
    EXPECT_LT(differences[differences.size() / 2], 3.0f);
    EXPECT_LT(differences[differences.size() * 95 / 100], 10.0f);
}

TEST_F(DenseDepthTrackerTest, ModelOutOfViewGivesAnEmptyView)
{
    // The room moved 100 m away: the model renders nothing from the orbit.
    bv::BigMesh far = scene.mesh;
    for (auto& v : far.vertices)
        v.x += 100.0f;
    scene.renderer->uploadMesh(far, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles);
    auto tracker = lockStepTracker(1);
    trackFrames(*tracker, 0, 4);
    const FrontView view = front(*tracker);
    ASSERT_TRUE(view.modelDepth);
    EXPECT_FLOAT_EQ(view.coverage, 0.0f);
    Pose3f pose;
    ASSERT_TRUE(track(*tracker, 4, pose));
    EXPECT_FLOAT_EQ(tracker->modelCoverage(), 0.0f);
    // No model sample is accepted: the model term is poor and the frame degraded.
    EXPECT_EQ(tracker->refinementState().modelPoor, 1);
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingDegraded);
    EXPECT_TRUE(tracker->lastStatusDetails().flag1);
    // With resuming off, the 91st poor frame in a row is a loss: 90 degraded frames before it.
    tracker = lockStepTracker(1);
    tracker->setOptionFlagE(false);
    int32_t degraded = 0;
    for (int32_t i = 0; i < 120 && (i == 0 || tracker->lastStatus() != bv::kDepthTrackingLost); ++i) {
        ASSERT_TRUE(track(*tracker, i, pose)) << i;
        degraded += tracker->lastStatus() == bv::kDepthTrackingDegraded ? 1 : 0;
    }
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
    EXPECT_TRUE(tracker->lastStatusDetails().flag0);
    EXPECT_EQ(degraded, bv::kMaxPoorFramesWithoutResume);
}

// Depth known only in millimetres (no shift model, as in recordings of other sensors) is
// compared against the model views as shifts of the default model: a poor model term would mean
// too few depth samples accepted. It tracks exactly as the same frames given that model by their
// sender, and the sender's frames are left as they were.
TEST_F(DenseDepthTrackerTest, MillimetreOnlyDepthTracksAgainstTheModel)
{
    constexpr int32_t kFrames = 8;
    const ShiftModel none{NAN, NAN, NAN};
    std::vector<Pose3f> poses[2];
    for (const bool modelFromSender : {false, true}) {
        SCOPED_TRACE(modelFromSender);
        auto tracker = lockStepTracker(1);
        for (int32_t i = 0; i < kFrames; ++i) {
            makeFrame(frame, orbitPose(i, kStepDegrees), timeOf(i));
            frame.depth.metadata.shiftModel = none;
            frame.depth.millimeterImage.shiftModel = none;
            DepthFrameData withModel;
            if (modelFromSender) {
                DepthImage millimetres;
                millimetres.copyFrom(frame.depth.millimeterImage);
                millimetres.metadata = frame.depth.metadata;
                withModel.buildShiftFromMillimeters(millimetres, true, 255, nullptr);
            }
            DepthFrameData& depth = modelFromSender ? withModel : frame.depth;
            Pose3f pose;
            ASSERT_TRUE(tracker->trackDepthFrame(depth, frame.intensity, pose)) << i;
            poses[modelFromSender].push_back(pose);
            // Frame 1 is the first aligned to a model view.
            if (i >= 1) {
                EXPECT_EQ(tracker->refinementState().modelPoor, 0) << i;
                EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingNotConverged) << i;
            }
            EXPECT_TRUE(std::isnan(frame.depth.millimeterImage.shiftModel.cmosAndEmitterDistance)) << i;
        }
        EXPECT_LT(positionError(poses[modelFromSender].back(), orbitPose(kFrames - 1, kStepDegrees)), kTolerance);
    }
    for (int32_t i = 0; i < kFrames; ++i)
        EXPECT_EQ(std::memcmp(poses[0][size_t(i)].m, poses[1][size_t(i)].m, sizeof(poses[0][0].m)), 0) << i;
}

TEST_F(DenseDepthTrackerTest, AnchoringTexturesTheModelWithAStoredKeyframe)
{
    auto tracker = lockStepTracker(1);
    trackFrames(*tracker, 0, 6);
    EXPECT_EQ(tracker->referenceBuilder().texturedViews(), 0);
    tracker->applyPoseSample(sampleOf(orbitPose(6, kStepDegrees), 0), timeOf(6));
    trackFrames(*tracker, 6, 8);
    EXPECT_GT(tracker->referenceBuilder().texturedViews(), 0);
    EXPECT_EQ(tracker->refinementState().closeStoredKeyframe.load(), 1);
    // The model's intensity from the stored keyframe looks like the frame itself.
    auto& scheduler = tracker->referenceBuilder().scheduler();
    scheduler.waitIdle();
    auto& slot = scheduler.lockFront();
    ASSERT_TRUE(slot.modelKeyframe->hasIntensity());
    const std::shared_ptr<CameraImage> textured = slot.modelKeyframe->levels[0].intensity;
    const Pose3f modelPose = slot.modelPose;
    scheduler.unlockFront();
    TrackerFrame truth;
    makeFrame(truth, modelPose, 0.0);
    double sum = 0;
    int32_t covered = 0;
    for (int32_t y = 0; y < textured->height; ++y)
        for (int32_t x = 0; x < textured->width; ++x) {
            const uint8_t t = textured->pixels.data()[y * textured->stride + x];
            if (t == 0)
                continue;
            sum += std::abs(int(t) - int(truth.intensity->pixels.data()[y * truth.intensity->stride + x]));
            ++covered;
        }
    ASSERT_GT(covered, textured->width * textured->height / 2);
    EXPECT_LT(sum / covered, 12.0);
}

// The keyframe textures of the textured view: the intensity one is uploaded once per keyframe and
// then found again, the depth one (the visibility test) takes each keyframe's image size.
TEST_F(DenseDepthTrackerTest, KeyframeTexturesAreMadeOnceAndSizedToTheKeyframe)
{
    ASSERT_TRUE(bv::makeGLContextCurrent(scene.renderer->context()));
    bv::ReferenceThreadGL gl;
    gl.textures.reset(scene.renderer->context());
    TextureKeyframe keyframe;
    keyframe.time = 2.5;
    EXPECT_EQ(bv::ensureKeyframeIntensityTexture(gl, keyframe), nullptr);
    EXPECT_FALSE(bv::ensureKeyframeDepthTexture(gl, keyframe));

    keyframe.intensity = std::make_shared<CameraImage>();
    keyframe.intensity->allocate8bit(8, 6);
    std::memset(keyframe.intensity->pixels.data(), 90, size_t(keyframe.intensity->stride) * 6);
    bv::TextureObject* intensity = bv::ensureKeyframeIntensityTexture(gl, keyframe);
    ASSERT_NE(intensity, nullptr);
    EXPECT_EQ(intensity->width(), 8);
    EXPECT_EQ(intensity->height(), 6);
    EXPECT_EQ(bv::ensureKeyframeIntensityTexture(gl, keyframe), intensity);
    EXPECT_EQ(gl.textures.grayAllocations(), 1);

    ASSERT_TRUE(bv::ensureKeyframeDepthTexture(gl, keyframe));
    const uint32_t depth = gl.shadow.depthTexture.glId();
    EXPECT_NE(depth, 0u);
    EXPECT_EQ(gl.shadow.depthTexture.width(), 8);
    EXPECT_EQ(gl.shadow.depthTexture.height(), 6);
    EXPECT_TRUE(bv::ensureKeyframeDepthTexture(gl, keyframe));
    EXPECT_EQ(gl.shadow.depthTexture.glId(), depth);

    TextureKeyframe larger;
    larger.time = 3.0;
    larger.intensity = std::make_shared<CameraImage>();
    larger.intensity->allocate8bit(16, 12);
    ASSERT_TRUE(bv::ensureKeyframeDepthTexture(gl, larger));
    EXPECT_EQ(gl.shadow.depthTexture.width(), 16);
    EXPECT_EQ(gl.shadow.depthTexture.height(), 12);
    gl.release(scene.renderer->context());
}

} // namespace trackertest

namespace trackertest {

namespace {

// Without a scene model there is no model view: a tracked frame's quality is the share of the
// frame reference's pixels that carry depth, so that a well-tracked frame reports a number.
TEST(DenseDepthTrackerWithoutModel, TheQualityIsTheFrameReferencesDepthCoverage)
{
    struct Case {
        const char* what;
        int32_t blankedColumns; // of the 320, from the left
        float coverage;
    };
    const Case cases[] = {{"whole depth", 0, 1.0f}, {"left half blanked", 160, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<bv::DenseDepthTracker> made = facadeTracker(nullptr, nullptr);
        bv::DenseDepthTracker& tracker = *made;
        tracker.setSynchronousImuIntake(true);
        tracker.setInitialCameraPose(orbitPose(0, kStepDegrees), 0);
        TrackerFrame frame;
        for (int32_t i = 0; i < 4; ++i) {
            makeFrame(frame, orbitPose(i, kStepDegrees), kStartTime + i * kFrameInterval);
            DepthImage& depth = frame.depth.millimeterImage;
            for (int32_t y = 0; y < depth.height; ++y)
                std::fill(depth.row(y), depth.row(y) + c.blankedColumns, NAN);
            Pose3f pose;
            ASSERT_TRUE(tracker.trackDepthFrame(frame.depth, frame.intensity, pose)) << i;
            if (i == 0)
                continue; // the start-up frame becomes the reference
            EXPECT_GE(tracker.lastStatus(), bv::kDepthTrackingNotConverged) << i;
            EXPECT_FLOAT_EQ(tracker.lastStatusDetails().statusValue, c.coverage) << i;
            EXPECT_LT(positionError(pose, frame.truth), kTolerance) << i;
        }
    }
}

} // namespace

} // namespace trackertest
