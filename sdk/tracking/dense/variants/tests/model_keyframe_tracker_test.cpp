// The model keyframe tracker end to end on the room's orbit with the room mesh as the model:
// tracking modes 0 and 1, references built inline and on the queue in lock-step, anchoring after
// an external pose, the weak and too-close model paths, the quality presets and the frame pool.

#include "MeshTrackerFixtures.h"
#include "ModelKeyframeFixtures.h"

#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTracker.h"
#include "tracking/dense/variants/setup/CommonTrackerSetup.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <condition_variable>
#include <mutex>

namespace modeltest {

namespace {

constexpr int32_t kOrbitFrames = 40;
constexpr double kMaxAte = 0.01; // metres

struct TrackerSetup {
    int32_t trackingMode = 1;
    bool prediction = false; // the motion model predicts each frame's starting pose
    bool asynchronous = false;
    bool lockStep = true;
    bv::ModelKeyframeTrackerConfig config;
};

class ModelKeyframeTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!room.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        mesh = kvtest::roomMesh();
        mesh.setReady(true); // the room renderer holds it
    }

    // Built as the common set-up leaves it: no prediction, no pose history.
    std::unique_ptr<bv::ModelKeyframeTracker> makeTracker(const TrackerSetup& setup)
    {
        auto tracker = std::make_unique<bv::ModelKeyframeTracker>(&mesh, &room.renderer, setup.config);
        tracker->configure(setup.prediction, setup.prediction, 0, true, false);
        tracker->setOptionModeB(setup.trackingMode);
        tracker->setOptionModeA(0);
        tracker->setOptionFlagD(setup.asynchronous);
        tracker->setSynchronousImuIntake(setup.lockStep);
        tracker->setInitialCameraPose(orbitPose(0), 0);
        return tracker;
    }

    bool track(bv::ModelKeyframeTracker& tracker, int32_t i, Pose3f& pose)
    {
        rgbdtest::roomInput(input, orbitPose(i), kStartTime + i * kFrameInterval, false, smallCamera());
        return tracker.trackDepthFrame(input.depth, input.intensity, pose);
    }

    icptest::RoomRenderer room;
    bv::BigMesh mesh;
    rgbdtest::RgbdInput input;
};

struct OrbitRun {
    std::vector<Pose3f> poses;
    std::vector<int32_t> codes;
    double ate = 0;
};

} // namespace

TEST_F(ModelKeyframeTrackerTest, FollowsTheOrbitInBothModesInlineAndOnTheQueueInLockStep)
{
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "tracking mode " << mode);
        OrbitRun runs[2];
        for (int32_t onQueue = 0; onQueue < 2; ++onQueue) {
            TrackerSetup setup;
            setup.trackingMode = mode;
            setup.asynchronous = onQueue != 0;
            auto tracker = makeTracker(setup);
            OrbitRun& run = runs[onQueue];
            std::vector<Eigen::Vector3d> estimated, truth;
            for (int32_t i = 0; i < kOrbitFrames; ++i) {
                Pose3f pose;
                ASSERT_TRUE(track(*tracker, i, pose)) << i;
                run.poses.push_back(pose);
                run.codes.push_back(tracker->lastStatus());
                estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
                const Pose3f t = orbitPose(i);
                truth.emplace_back(t.m[9], t.m[10], t.m[11]);
            }
            run.ate = scenemath::absoluteTrajectoryError(estimated, truth);
            EXPECT_LT(run.ate, kMaxAte);
            // The first frame starts at the initial pose.
            EXPECT_EQ(run.codes[0], bv::kDepthTrackingTracked);
            EXPECT_LT(translationError(run.poses[0], orbitPose(0)), 1e-6);
            // Every later frame is tracked (in mode 0 never degraded nor anchoring either).
            for (size_t i = 1; i < run.codes.size(); ++i)
                EXPECT_GE(run.codes[i], bv::kDepthTrackingNotConverged) << i;
            if (mode == 1) {
                EXPECT_GT(tracker->referenceBuilder().modelViews(), 0);
                EXPECT_GE(tracker->referenceBuilder().scheduler().ring().count(), 1);
            }
            // No more than the pooled frames ever went round.
            EXPECT_EQ(tracker->framePool().pooledCount(), size_t(bv::ModelKeyframeTracker::kPooledFrames));
        }
        // The queue's builds use renderers of their own: the same trajectory.
        for (size_t i = 0; i < runs[0].poses.size(); ++i) {
            EXPECT_EQ(runs[0].codes[i], runs[1].codes[i]) << i;
            EXPECT_LT(translationError(runs[0].poses[i], runs[1].poses[i]), 1e-4) << i;
        }
    }
}

TEST_F(ModelKeyframeTrackerTest, FollowsTheOrbitFromTheMotionModelsPrediction)
{
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        TrackerSetup setup;
        setup.trackingMode = mode;
        setup.prediction = true;
        auto tracker = makeTracker(setup);
        Pose3f pose;
        for (int32_t i = 0; i < 15; ++i) {
            ASSERT_TRUE(track(*tracker, i, pose));
            EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingNotConverged) << i;
            EXPECT_LT(translationError(pose, orbitPose(i)), kMaxAte) << i;
        }
    }
}

TEST_F(ModelKeyframeTrackerTest, AnExternalPoseStartsTheAnchoringWindow)
{
    TrackerSetup setup;
    auto tracker = makeTracker(setup);
    Pose3f pose;
    for (int32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(track(*tracker, i, pose));

    // An unknown kind changes nothing.
    bv::ReferencedPose unknown = bv::makeReferencedPose(orbitPose(5), 7, DepthImageMetadata());
    tracker->applyPoseSample(unknown, kStartTime + 5 * kFrameInterval);
    ASSERT_TRUE(track(*tracker, 5, pose));
    EXPECT_NE(tracker->lastStatus(), bv::kDepthTrackingAnchoring);
    EXPECT_FALSE(pose.hasNaN());

    const bv::ReferencedPose external = bv::makeReferencedPose(orbitPose(6), 0, DepthImageMetadata());
    tracker->applyPoseSample(external, kStartTime + 6 * kFrameInterval);
    ASSERT_TRUE(track(*tracker, 6, pose));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingAnchoring);
    EXPECT_LT(translationError(pose, orbitPose(6)), 1e-5);
    EXPECT_EQ(tracker->refinementState().anchorCountdown, 80);
    EXPECT_TRUE(tracker->lastStatusDetails().flag3);

    // Each frame with the model term lowers the countdown by 4 when converged, else by 1.
    int32_t countdown = 80;
    for (int32_t i = 7; i < 12; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose));
        if (tracker->refinementState().modelWeak)
            break;
        countdown -= tracker->lastConverged() ? 4 : 1;
        EXPECT_EQ(tracker->refinementState().anchorCountdown, countdown) << i;
        EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingAnchoring) << i;
        EXPECT_LT(translationError(pose, orbitPose(i)), kMaxAte) << i;
    }
    EXPECT_LT(countdown, 80);
}

TEST_F(ModelKeyframeTrackerTest, AWeakOrTooCloseModelReportsCodeOne)
{
    struct Case {
        const char* name;
        int32_t goodDepthCount;
        float minModelDepth;
        bool tooClose;
    };
    const Case cases[] = {{"weak: far too few correspondences for a good match", 10000000, NAN, false},
                          {"too close: every view nearer than 10 m", 1000, 10.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerSetup setup;
        setup.config.goodDepthCount = c.goodDepthCount;
        setup.config.minModelDepth = c.minModelDepth;
        auto tracker = makeTracker(setup);
        Pose3f pose;
        for (int32_t i = 0; i < 6; ++i)
            ASSERT_TRUE(track(*tracker, i, pose));
        EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingDegraded);
        EXPECT_TRUE(tracker->refinementState().modelWeak);
        EXPECT_EQ(tracker->refinementState().modelTooClose != 0, c.tooClose);
        EXPECT_EQ(tracker->lastStatusDetails().flag2, c.tooClose);
        EXPECT_EQ(tracker->lastStatusDetails().flag1, !c.tooClose);
        // The frame term still follows the camera.
        EXPECT_LT(translationError(pose, orbitPose(5)), kMaxAte);
    }
}

TEST_F(ModelKeyframeTrackerTest, AFrameThatCannotBeRefinedIsLostAtItsPrediction)
{
    TrackerSetup setup;
    setup.trackingMode = 0;
    auto tracker = makeTracker(setup);
    // Textureless frames in frame-to-frame mode: the reference has no points, nothing constrains
    // the pose.
    rgbdtest::RgbdInput flat;
    Pose3f pose;
    makeInput(flat, orbitPose(0), kStartTime, true);
    ASSERT_TRUE(tracker->trackDepthFrame(flat.depth, flat.intensity, pose));
    makeInput(flat, orbitPose(1), kStartTime + kFrameInterval, true);
    Pose3f lost;
    ASSERT_TRUE(tracker->trackDepthFrame(flat.depth, flat.intensity, lost));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
    EXPECT_TRUE(tracker->lastStatusDetails().flag0);
    EXPECT_FALSE(tracker->lastTracked());
    EXPECT_LT(translationError(lost, orbitPose(0)), 1e-6); // the prediction: the last pose
    // The untracked frames still become the frame reference: once a textured frame is the
    // reference, the next one tracks again.
    ASSERT_TRUE(track(*tracker, 2, pose));
    EXPECT_FALSE(tracker->lastTracked());
    ASSERT_TRUE(track(*tracker, 3, pose));
    EXPECT_TRUE(tracker->lastTracked());
    EXPECT_EQ(tracker->framePool().pooledCount(), size_t(bv::ModelKeyframeTracker::kPooledFrames));
}

TEST_F(ModelKeyframeTrackerTest, QualityPresetsFollowTheTrackingMode)
{
    struct Case {
        int32_t quality, tracking;
        std::vector<int32_t> iterations;
        float minUpdate;
        int32_t minSamples;
        float sampleFraction;
    };
    const bv::ModelKeyframeTrackerConfig defaults;
    // goodDepthCount 500: the presets that set minSamples make it 1500; the others keep 1234.
    const Case cases[] = {
        {0, 0, {4, 5, 10}, defaults.minUpdate, 1234, 0.3f},
        {0, 1, {3, 5, 10}, defaults.minUpdate, 1500, 0.18f},
        {1, 0, {1, 5, 5}, defaults.minUpdate, 1500, 0.15f},
        {2, 0, {50, 50, 20}, 2e-5f, 1234, 0.8f},
        {2, 1, {10, 20, 10}, 2e-5f, 1500, 0.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << ", tracking " << c.tracking);
        TrackerSetup setup;
        setup.trackingMode = c.tracking;
        setup.config.minSamples = 1234;
        setup.config.goodDepthCount = 500;
        auto tracker = makeTracker(setup);
        tracker->setOptionModeA(c.quality);
        const bv::ModelKeyframeTrackerConfig& config = tracker->config();
        EXPECT_EQ(config.iterationsPerLevel, c.iterations);
        EXPECT_FLOAT_EQ(config.minUpdate, c.minUpdate);
        EXPECT_EQ(config.minSamples, c.minSamples);
        EXPECT_FLOAT_EQ(config.sampleFraction, c.sampleFraction);
    }
    // setOptionModeB re-applies the stored quality mode for the new tracking mode.
    TrackerSetup setup;
    setup.trackingMode = 0;
    setup.config.minSamples = 1234;
    auto tracker = makeTracker(setup);
    EXPECT_EQ(tracker->config().minSamples, 1234);
    tracker->setOptionModeB(1);
    EXPECT_EQ(tracker->config().minSamples, 3000);
    EXPECT_EQ(tracker->config().iterationsPerLevel, (std::vector<int32_t>{3, 5, 10}));
}

namespace {

// Holds the reference builds on the queue while closed.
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

TEST_F(ModelKeyframeTrackerTest, HeldQueueBuildsLeaveFramesRefiningAgainstOlderReferences)
{
    TrackerSetup setup;
    setup.asynchronous = true;
    auto tracker = makeTracker(setup);
    QueueGate gate;
    bv::ModelReferenceBuilder::Scheduler& scheduler = tracker->referenceBuilder().scheduler();
    scheduler.setQueueBuildHook([&gate] { gate.pass(); });
    auto frontTime = [&] {
        const double t = scheduler.lockFront().time;
        scheduler.unlockFront();
        return t;
    };
    Pose3f pose;
    for (int32_t i = 0; i < 8; ++i)
        ASSERT_TRUE(track(*tracker, i, pose));
    tracker->setSynchronousImuIntake(false);
    const double held = frontTime();
    EXPECT_DOUBLE_EQ(held, kStartTime + 7 * kFrameInterval);

    gate.close();
    ASSERT_TRUE(track(*tracker, 8, pose));
    gate.waitUntilHeld();
    for (int32_t i = 9; i < 13; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose));
        EXPECT_DOUBLE_EQ(frontTime(), held);
        EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingAnchoring) << i;
        EXPECT_LT(translationError(pose, orbitPose(i)), kMaxAte) << i;
    }
    gate.open();
    scheduler.waitIdle();
    // The held build took the newest frame; the ones queued behind it found nothing newer.
    EXPECT_DOUBLE_EQ(frontTime(), kStartTime + 12 * kFrameInterval);
    tracker->setSynchronousImuIntake(true);
    for (int32_t i = 13; i < 20; ++i) {
        ASSERT_TRUE(track(*tracker, i, pose));
        EXPECT_LT(translationError(pose, orbitPose(i)), kMaxAte) << i;
    }
    scheduler.setQueueBuildHook(nullptr);
    EXPECT_EQ(tracker->framePool().pooledCount(), size_t(bv::ModelKeyframeTracker::kPooledFrames));
}

TEST_F(ModelKeyframeTrackerTest, ACorrectedPoseMovesTheFrontReference)
{
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        TrackerSetup setup;
        setup.trackingMode = mode;
        auto tracker = makeTracker(setup);
        Pose3f pose;
        for (int32_t i = 0; i < 5; ++i)
            ASSERT_TRUE(track(*tracker, i, pose));
        // The whole trajectory shifted by 0.2 m along x from frame 4 on. In mode 1 the model frame
        // is dropped with the correction: the next frame follows the shifted reference, later ones
        // are drawn back by the model, which did not move.
        Pose3f shifted = orbitPose(4);
        shifted.m[9] += 0.2f;
        tracker->setPoseAtTime(shifted, kStartTime + 4 * kFrameInterval);
        for (int32_t i = 5; i < (mode == 0 ? 8 : 6); ++i) {
            ASSERT_TRUE(track(*tracker, i, pose));
            Pose3f expected = orbitPose(i);
            expected.m[9] += 0.2f;
            EXPECT_LT(translationError(pose, expected), kMaxAte) << i;
            EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingNotConverged) << i;
        }
    }
}

TEST(ModelKeyframeTrackerSetUp, TheCommonSetUpLeavesThePresetOfTheFinalTrackingMode)
{
    // The catalogue's defaults select tracking mode 1 and quality mode 0; the tracking mode is
    // set first, so the preset in force is the one of mode 1.
    bv::ModelKeyframeTrackerConfig config;
    config.minSamples = 1234;
    bv::ModelKeyframeTracker tracker(nullptr, nullptr, config);
    bv::applyCommonTrackerOptions(tracker, bv::defaultTrackerOptionsJson(), true, true);
    EXPECT_EQ(tracker.trackingMode(), 1);
    EXPECT_EQ(tracker.qualityMode(), 0);
    EXPECT_EQ(tracker.config().minSamples, 3 * config.goodDepthCount);
    EXPECT_EQ(tracker.config().iterationsPerLevel, (std::vector<int32_t>{3, 5, 10}));
}

} // namespace modeltest
