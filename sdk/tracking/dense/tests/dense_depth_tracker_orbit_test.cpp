// The dense depth tracker end to end on the room's orbit: frame-to-frame (mode 0) and against the
// rendered room (mode 1), references built on the background queue or inline, in lock-step, and
// with the queue held back so that frames refine against older references.

#include "DepthTrackerFixtures.h"

#include "frames/camera/CameraModel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace trackertest {

namespace {

constexpr int32_t kOrbitFrames = 120;
constexpr double kOrbitStepDegrees = 0.4;
constexpr double kMaxAte = 0.01; // metres

RunResult runOrbit(RoomScene& scene, const RunSetup& setup, int32_t frames,
                   std::vector<Pose3f>* truthOut = nullptr)
{
    auto tracker = makeTracker(scene, setup, orbitPose(0, kOrbitStepDegrees));
    RunResult run;
    std::vector<Pose3f> truth;
    TrackerFrame frame;
    for (int32_t i = 0; i < frames; ++i) {
        makeFrame(frame, orbitPose(i, kOrbitStepDegrees), kStartTime + i * kFrameInterval);
        Pose3f pose;
        run.results.push_back(tracker->trackDepthFrame(frame.depth, frame.intensity, pose));
        run.poses.push_back(pose);
        run.codes.push_back(tracker->lastStatus());
        truth.push_back(frame.truth);
    }
    summarise(run, truth);
    if (truthOut)
        *truthOut = truth;
    return run;
}

class DenseDepthTrackerOrbit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!scene.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }
    RoomScene scene;
};

} // namespace

TEST_F(DenseDepthTrackerOrbit, FollowsTheOrbitInBothModesInlineAndOnTheQueueInLockStep)
{
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "tracking mode " << mode);
        RunSetup inlineSetup;
        inlineSetup.trackingMode = mode;
        inlineSetup.asynchronous = false;
        RunSetup lockStep = inlineSetup;
        lockStep.asynchronous = true;
        lockStep.waitForReference = true;
        const RunResult a = runOrbit(scene, inlineSetup, kOrbitFrames);
        const RunResult b = runOrbit(scene, lockStep, kOrbitFrames);
        for (const RunResult* run : {&a, &b}) {
            EXPECT_LT(run->ate, kMaxAte);
            // The first frame starts the tracker at the given pose; every other one is tracked.
            EXPECT_EQ(run->codes[0], bv::kDepthTrackingTracked);
            for (size_t i = 1; i < run->codes.size(); ++i) {
                ASSERT_TRUE(run->results[i]) << i;
                ASSERT_GE(run->codes[i], bv::kDepthTrackingNotConverged) << i;
            }
        }
        // The queue's builds render with renderers of their own: the same trajectory.
        ASSERT_EQ(a.poses.size(), b.poses.size());
        for (size_t i = 0; i < a.poses.size(); ++i) {
            EXPECT_EQ(a.codes[i], b.codes[i]) << i;
            EXPECT_LT(positionError(a.poses[i], b.poses[i]), 1e-4) << i;
        }
    }
}

namespace {

// Holds the builds on the queue while closed.
class QueueGate
{
public:
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_waiting > 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_waiting = 0;
};

} // namespace

TEST_F(DenseDepthTrackerOrbit, DelayedQueueRefinesAgainstOlderReferencesAndStaysTracked)
{
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        RunSetup setup;
        setup.trackingMode = mode;
        auto tracker = makeTracker(scene, setup, orbitPose(0, kOrbitStepDegrees));
        QueueGate gate;
        tracker->referenceBuilder().scheduler().setQueueBuildHook([&gate] { gate.pass(); });
        TrackerFrame frame;
        auto track = [&](int32_t i) {
            makeFrame(frame, orbitPose(i, kOrbitStepDegrees), kStartTime + i * kFrameInterval);
            Pose3f pose;
            EXPECT_TRUE(tracker->trackDepthFrame(frame.depth, frame.intensity, pose));
            return pose;
        };
        // In lock-step first: every frame refines against the one before.
        tracker->setSynchronousImuIntake(true);
        for (int32_t i = 0; i < 10; ++i)
            track(i);
        tracker->setSynchronousImuIntake(false);
        auto frontTime = [&] {
            auto& front = tracker->referenceBuilder().scheduler().lockFront();
            const double t = front.time;
            tracker->referenceBuilder().scheduler().unlockFront();
            return t;
        };
        const double heldFront = frontTime();
        EXPECT_DOUBLE_EQ(heldFront, kStartTime + 9 * kFrameInterval);

        gate.close();
        track(10);
        gate.waitUntilHeld(); // the build of frame 10 waits on the queue
        for (int32_t i = 11; i < 16; ++i) {
            const Pose3f pose = track(i);
            // Refined against the reference of frame 9, five to six frames back.
            EXPECT_DOUBLE_EQ(frontTime(), heldFront);
            EXPECT_GE(tracker->lastStatus(), mode == 1 ? bv::kDepthTrackingAnchoring
                                                       : bv::kDepthTrackingNotConverged);
            EXPECT_LT(positionError(pose, frame.truth), kMaxAte) << i;
        }
        const int32_t droppedBefore = tracker->referenceBuilder().scheduler().droppedBuilds();
        gate.open();
        tracker->referenceBuilder().scheduler().waitIdle();
        // The held build takes the newest frame (15, refined against the front it still finds)
        // and publishes it; the five builds queued behind it find nothing newer.
        EXPECT_DOUBLE_EQ(frontTime(), kStartTime + 15 * kFrameInterval);
        EXPECT_EQ(tracker->referenceBuilder().scheduler().droppedBuilds() - droppedBefore, 5);
        tracker->setSynchronousImuIntake(true);
        for (int32_t i = 16; i < 30; ++i) {
            const Pose3f pose = track(i);
            EXPECT_LT(positionError(pose, frame.truth), kMaxAte) << i;
        }
        tracker->referenceBuilder().scheduler().setQueueBuildHook(nullptr);
        // No more than the three pooled records ever went round.
        EXPECT_EQ(tracker->recordPool().pooledCount(), size_t(bv::DenseDepthTracker::kPooledRecords));
    }
}

} // namespace trackertest

namespace trackertest {

TEST_F(DenseDepthTrackerOrbit, WideAngleCameraCompletesTheFrameReferenceFromAPinholeRendering)
{
    // A 97-degree camera: the frame reference's depth is resampled from a distortion-free
    // rendering of the model instead of having its holes filled from the model view.
    KV::Intrinsics wide = smallCamera();
    wide.fx = wide.fy = 140.0f;
    ASSERT_TRUE(::Intrinsics::isWideAngle(wide));
    RunSetup setup;
    setup.trackingMode = 1;
    setup.asynchronous = false;
    auto tracker = makeTracker(scene, setup, orbitPose(0, kOrbitStepDegrees));
    // The frame reference keeps no depth of its own: all of it comes from the rendering.
    tracker->setOptionFlagA(true);
    TrackerFrame frame;
    std::vector<Pose3f> truth;
    RunResult run;
    for (int32_t i = 0; i < 40; ++i) {
        makeFrame(frame, orbitPose(i, kOrbitStepDegrees), kStartTime + i * kFrameInterval, false, wide);
        Pose3f pose;
        ASSERT_TRUE(tracker->trackDepthFrame(frame.depth, frame.intensity, pose)) << i;
        ASSERT_GE(tracker->lastStatus(), bv::kDepthTrackingNotConverged) << i;
        run.poses.push_back(pose);
        truth.push_back(frame.truth);
    }
    summarise(run, truth);
    EXPECT_LT(run.ate, kMaxAte);
    // The reference's depth is the model's rendering: complete, the room surrounds the camera.
    auto& scheduler = tracker->referenceBuilder().scheduler();
    auto& front = scheduler.lockFront();
    const DepthImage& depth = front.frameKeyframe->levels[0].depth;
    int32_t valid = 0;
    for (int32_t y = 0; y < depth.height; ++y)
        for (int32_t x = 0; x < depth.width; ++x)
            valid += std::isnan(*depth.pixelAt(x, y)) ? 0 : 1;
    scheduler.unlockFront();
    EXPECT_GT(valid, depth.width * depth.height * 9 / 10);
}

} // namespace trackertest
