// The live intensity tracker's frame branches on the room: the start frame, lost frames before
// any reference has depth, the frame after an applied pose, tracking mode 0, the quality presets,
// and reference builds held back on the queue.

#include "IntensityTrackerFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace intensitytest {

namespace {

constexpr double kPoseTolerance = 1e-5;

double poseDifference(const Pose3f& a, const Pose3f& b)
{
    double worst = 0;
    for (int32_t k = 0; k < 12; ++k)
        worst = std::max(worst, double(std::fabs(a.m[k] - b.m[k])));
    return worst;
}

class LiveIntensityTrackerFrames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!scene.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }
    // Frame i of the orbit through tracker; the pose written (or `unwritten` when left alone).
    Pose3f track(bv::LiveIntensityTracker& tracker, int32_t i, const Pose3f& unwritten = Pose3f::identity())
    {
        trackertest::makeFrame(frame, trackertest::orbitPose(i, kOrbitStepDegrees), kStartTime + i * kFrameInterval);
        Pose3f pose = unwritten;
        EXPECT_TRUE(tracker.trackDepthFrame(frame.depth, frame.intensity, pose));
        return pose;
    }
    trackertest::RoomScene scene;
    TrackerFrame frame;
};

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
        ++m_held;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_held > 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int32_t m_held = 0;
};

} // namespace

TEST_F(LiveIntensityTrackerFrames, StartFrameThenLostUntilAPoseIsApplied)
{
    auto tracker = makeTracker(scene, TrackerSetup());
    const Pose3f start = trackertest::orbitPose(0, kOrbitStepDegrees);
    tracker->setInitialCameraPose(start, 0);
    tracker->setRelocalizationKeyframes(orbitKeyframes(20, 10));

    // The first frame starts at the motion model's initial pose.
    EXPECT_LT(poseDifference(track(*tracker, 0), start), kPoseTolerance);
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingTracked);
    EXPECT_FALSE(tracker->lastStatusDetails().flag0);

    // Its reference has no depth: the next frame cannot be refined and is reported lost with the
    // prediction. Untracked, it still becomes the frame reference, without a model view.
    EXPECT_LT(poseDifference(track(*tracker, 1), start), kPoseTolerance);
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
    EXPECT_TRUE(tracker->lastStatusDetails().flag0);
    EXPECT_EQ(tracker->referenceBuilder().modelViews(), 0);
    {
        bv::ReferenceSlot& front = tracker->referenceBuilder().lockFront();
        const double frontTime = front.time;
        tracker->referenceBuilder().unlockFront();
        EXPECT_DOUBLE_EQ(frontTime, frame.depth.metadata.computeExposureTiming().midExposure);
    }

    // Without resuming after a loss, later frames are skipped: pose untouched, status kept.
    tracker->setOptionFlagE(false);
    const Pose3f sentinel = Pose3f::fromTranslation(7.0f, 7.0f, 7.0f);
    EXPECT_LT(poseDifference(track(*tracker, 2, sentinel), sentinel), kPoseTolerance);
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);

    // An applied pose is taken by the next frame, which starts an anchoring window.
    const Pose3f applied = trackertest::orbitPose(3, kOrbitStepDegrees);
    tracker->applyPoseSample(poseSample(applied), kStartTime + 3 * kFrameInterval);
    EXPECT_LT(poseDifference(track(*tracker, 3), applied), 1e-4);
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingAnchoring);
    EXPECT_GE(tracker->referenceBuilder().modelViews(), 1);
    // From then on frames are tracked again.
    track(*tracker, 4);
    EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingDegraded);
}

TEST_F(LiveIntensityTrackerFrames, AppliedPoseAnchorsInBothTrackingModes)
{
    struct Case {
        int32_t trackingMode;
        int32_t code;
        bool modelView;
    };
    const Case cases[] = {{1, bv::kDepthTrackingAnchoring, true}, {0, bv::kDepthTrackingTracked, false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "tracking mode " << test.trackingMode);
        TrackerSetup setup;
        setup.trackingMode = test.trackingMode;
        auto tracker = makeTracker(scene, setup);
        tracker->setRelocalizationKeyframes(orbitKeyframes(20, 10));
        const Pose3f applied = trackertest::orbitPose(2, kOrbitStepDegrees);
        tracker->applyPoseSample(poseSample(applied), kStartTime);
        EXPECT_TRUE(tracker->externalPosePending());
        // Without motion the applied pose carried to the frame time is the pose itself.
        EXPECT_LT(poseDifference(track(*tracker, 2), applied), 1e-4);
        EXPECT_EQ(tracker->lastStatus(), test.code);
        EXPECT_FALSE(tracker->externalPosePending());
        EXPECT_EQ(tracker->refinementState().anchorCountdown, tracker->config().anchorWindow);
        EXPECT_FLOAT_EQ(tracker->refinementState().f2fWeight, tracker->config().f2fWeightModelGoodAnchored);
        EXPECT_EQ(tracker->referenceBuilder().modelViews() > 0, test.modelView);
    }
}

TEST_F(LiveIntensityTrackerFrames, TrackingModeZeroReportsEveryFrameLostWithThePrediction)
{
    TrackerSetup setup;
    setup.trackingMode = 0;
    auto tracker = makeTracker(scene, setup);
    tracker->setRelocalizationKeyframes(orbitKeyframes(20, 10));
    const Pose3f applied = trackertest::orbitPose(0, kOrbitStepDegrees);
    tracker->applyPoseSample(poseSample(applied), kStartTime);
    track(*tracker, 0);
    for (int32_t i = 1; i < 4; ++i) {
        // No model views: the references carry no depth and nothing can be refined.
        EXPECT_LT(poseDifference(track(*tracker, i), applied), kPoseTolerance) << i;
        EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost) << i;
        EXPECT_FALSE(tracker->lastTracked());
    }
    EXPECT_EQ(tracker->referenceBuilder().modelViews(), 0);
}

TEST_F(LiveIntensityTrackerFrames, PoseSampleKindsGiveTheStartPose)
{
    const Pose3f A = trackertest::orbitPose(0, kOrbitStepDegrees);
    const Pose3f B = Pose3f::fromTranslation(0.01f, 0.0f, 0.0f);
    const Pose3f C = Pose3f::fromTranslation(0.0f, 0.02f, 0.0f);
    struct Case {
        int32_t kind;
        Pose3f expected;
    };
    const Case cases[] = {{0, A * B}, {1, A}, {2, A * C.inversed() * B}, {3, Pose3f::identity()}, {4, A}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << test.kind);
        TrackerSetup setup;
        setup.trackingMode = 0;
        auto tracker = makeTracker(scene, setup);
        bv::ReferencedPose sample = poseSample(A, test.kind);
        sample.frameTransform1 = B;
        sample.frameTransform2 = C;
        tracker->applyPoseSample(sample, kStartTime);
        EXPECT_LT(poseDifference(track(*tracker, 0), test.expected), 1e-5);
        EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingTracked);
    }
    // A sample whose pose is not a pose is ignored.
    auto tracker = makeTracker(scene, TrackerSetup());
    bv::ReferencedPose broken = poseSample(A, 0); // transform1 unset (NaN)
    tracker->applyPoseSample(broken, kStartTime);
    EXPECT_FALSE(tracker->externalPosePending());
}

TEST(LiveIntensityTrackerPresets, QualityPresetsForEachTrackingMode)
{
    struct Case {
        int32_t quality;
        int32_t tracking;
        float keep;
        float sample;
        float converged;
        float minUpdate;
        int32_t minSamples;
        std::vector<int32_t> iterations;
    };
    const bv::LiveIntensityTrackerConfig d;
    const Case cases[] = {
        {0, 0, 0.3f, 0.3f, 3e-4f, d.minUpdate, d.minSamples, {4, 5, 10}},
        {0, 1, 0.18f, 0.18f, 2e-4f, d.minUpdate, 3000, {3, 5, 10}},
        {1, 0, 0.1f, 0.15f, 0.001f, d.minUpdate, 3000, {1, 5, 5}},
        {2, 0, 0.8f, 0.8f, 2e-4f, 2e-5f, d.minSamples, {50, 50, 20}},
        {2, 1, 0.8f, 0.8f, 2e-4f, 2e-5f, 3000, {10, 20, 10}},
        // Unknown modes change nothing.
        {3, 1, d.keyframeOptions.keepFraction, d.sampleFraction, d.convergedUpdate, d.minUpdate, d.minSamples,
         d.iterationsPerLevel},
        {0, 2, d.keyframeOptions.keepFraction, d.sampleFraction, d.convergedUpdate, d.minUpdate, d.minSamples,
         d.iterationsPerLevel},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << test.quality << " tracking " << test.tracking);
        bv::LiveIntensityTrackerConfig config;
        bv::applyLiveIntensityQualityPreset(config, test.quality, test.tracking);
        EXPECT_FLOAT_EQ(config.keyframeOptions.keepFraction, test.keep);
        EXPECT_FLOAT_EQ(config.sampleFraction, test.sample);
        EXPECT_FLOAT_EQ(config.convergedUpdate, test.converged);
        EXPECT_FLOAT_EQ(config.minUpdate, test.minUpdate);
        EXPECT_EQ(config.minSamples, test.minSamples);
        EXPECT_EQ(config.iterationsPerLevel, test.iterations);
    }
    // The override and the scale apply to the preset fractions.
    bv::LiveIntensityTrackerConfig config;
    config.sampleFractionOverride = 0.5f;
    config.sampleFractionScale = 0.5f;
    bv::applyLiveIntensityQualityPreset(config, 0, 1);
    EXPECT_FLOAT_EQ(config.sampleFraction, 0.25f);
}

TEST_F(LiveIntensityTrackerFrames, QualityModeThreeIsStoredAndChangesNothing)
{
    auto tracker = makeTracker(scene, TrackerSetup());
    const bv::LiveIntensityTrackerConfig before = tracker->config();
    tracker->setOptionModeA(3);
    const bv::LiveIntensityTrackerConfig& after = tracker->config();
    EXPECT_EQ(after.iterationsPerLevel, before.iterationsPerLevel);
    EXPECT_FLOAT_EQ(after.keyframeOptions.keepFraction, before.keyframeOptions.keepFraction);
    EXPECT_FLOAT_EQ(after.sampleFraction, before.sampleFraction);
    EXPECT_FLOAT_EQ(after.convergedUpdate, before.convergedUpdate);
    EXPECT_EQ(after.minSamples, before.minSamples);
}

TEST_F(LiveIntensityTrackerFrames, BuildsHeldOnTheQueueLeaveTrackingToOlderReferences)
{
    TrackerSetup setup;
    setup.waitForReference = false; // asynchronous, no waiting
    auto tracker = makeTracker(scene, setup);
    tracker->setRelocalizationKeyframes(orbitKeyframes(20, 10));
    tracker->applyPoseSample(poseSample(trackertest::orbitPose(0, kOrbitStepDegrees)), kStartTime);
    track(*tracker, 0); // waits for its build: the front has the model view
    bv::ReferenceBuilder& builder = tracker->referenceBuilder();
    const int32_t published = builder.publishedBuilds();

    QueueGate gate;
    gate.close();
    builder.setQueueBuildHook([&gate] { gate.pass(); });
    constexpr int32_t kHeldFrames = 4;
    for (int32_t i = 1; i <= kHeldFrames; ++i) {
        const Pose3f pose = track(*tracker, i);
        // Refined against the first front, still close.
        EXPECT_LT(trackertest::positionError(pose, frame.truth), 0.01) << i;
    }
    gate.waitUntilHeld();
    EXPECT_EQ(builder.publishedBuilds(), published) << "nothing published while held";
    gate.open();
    builder.waitIdle();
    builder.setQueueBuildHook(nullptr);
    // The queued jobs all read the last posted frame: the first publishes it, the rest are stale.
    EXPECT_EQ(builder.publishedBuilds(), published + 1);
    EXPECT_EQ(builder.droppedBuilds(), kHeldFrames - 1);
    bv::ReferenceSlot& front = builder.lockFront();
    const double frontTime = front.time;
    builder.unlockFront();
    EXPECT_DOUBLE_EQ(frontTime, frame.depth.metadata.computeExposureTiming().midExposure);
    const Pose3f pose = track(*tracker, kHeldFrames + 1);
    EXPECT_LT(trackertest::positionError(pose, frame.truth), 0.01);
}

} // namespace intensitytest

namespace intensitytest {

TEST_F(LiveIntensityTrackerFrames, CorrectedPoseMovesTheFrontReferenceOrSetsTheStartPose)
{
    const Pose3f corrected = trackertest::orbitPose(20, kOrbitStepDegrees);
    {
        // An empty front: only the start pose changes, and the first frame starts there.
        auto tracker = makeTracker(scene, TrackerSetup());
        tracker->setPoseAtTime(corrected, kStartTime);
        EXPECT_LT(poseDifference(tracker->initialCameraPose().pose, corrected), kPoseTolerance);
        EXPECT_LT(poseDifference(track(*tracker, 0), corrected), kPoseTolerance);
    }
    auto tracker = makeTracker(scene, TrackerSetup());
    tracker->setRelocalizationKeyframes(orbitKeyframes(20, 10));
    tracker->applyPoseSample(poseSample(trackertest::orbitPose(0, kOrbitStepDegrees)), kStartTime);
    track(*tracker, 0);
    const double time = frame.depth.metadata.computeExposureTiming().midExposure;
    tracker->setPoseAtTime(corrected, time);
    bv::ReferenceBuilder& builder = tracker->referenceBuilder();
    bv::ReferenceSlot& front = builder.lockFront();
    const Pose3f framePose = front.framePose;
    const bool modelDropped = front.modelKeyframe->levels.empty() && front.modelKeyframe->depthFrame.width == 0;
    const double frontTime = front.time;
    builder.unlockFront();
    // The front was built at the tracked pose of that time: corrected, it lands on the new pose.
    EXPECT_LT(poseDifference(framePose, corrected), 1e-4);
    EXPECT_TRUE(modelDropped) << "the model view was rendered at the old pose";
    EXPECT_DOUBLE_EQ(frontTime, time);
}

} // namespace intensitytest

namespace intensitytest {

TEST_F(LiveIntensityTrackerFrames, AResetForgetsReferencesAndKeyframesAndTrackingStartsAgain)
{
    auto tracker = makeTracker(scene, TrackerSetup());
    tracker->setRelocalizationKeyframes(orbitKeyframes(20, 10));
    tracker->applyPoseSample(poseSample(trackertest::orbitPose(0, kOrbitStepDegrees)), kStartTime);
    for (int32_t i = 0; i < 3; ++i)
        track(*tracker, i);
    ASSERT_GT(tracker->referenceBuilder().texturedViews(), 0);

    tracker->reset();
    bv::ReferenceBuilder& builder = tracker->referenceBuilder();
    EXPECT_EQ(builder.keyframeRing().count(), 0);
    EXPECT_TRUE(builder.recentKeyframes().empty());
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingLost);
    EXPECT_FALSE(tracker->lastStatusDetails().flag0);
    EXPECT_EQ(tracker->refinementState().anchorCountdown, 0);
    EXPECT_TRUE(std::isnan(tracker->refinementState().f2fWeight));

    tracker->setRelocalizationKeyframes(orbitKeyframes(20, 10));
    const int32_t textured = builder.texturedViews();
    tracker->applyPoseSample(poseSample(trackertest::orbitPose(5, kOrbitStepDegrees)), kStartTime + 1.0);
    trackertest::makeFrame(frame, trackertest::orbitPose(5, kOrbitStepDegrees), kStartTime + 1.0);
    Pose3f pose;
    ASSERT_TRUE(tracker->trackDepthFrame(frame.depth, frame.intensity, pose));
    EXPECT_EQ(tracker->lastStatus(), bv::kDepthTrackingAnchoring);
    EXPECT_EQ(builder.texturedViews(), textured + 1);
    track(*tracker, 6);
    EXPECT_GE(tracker->lastStatus(), bv::kDepthTrackingDegraded);
}

} // namespace intensitytest

namespace intensitytest {

// A fresh configuration holds the engine's defaults: the iteration schedule 3, 5, 10, no
// near-model limit and no sample-fraction override, then the fixed fields around them.
TEST(LiveIntensityTrackerConfigRecord, FreshRecordHoldsTheDefaults)
{
    const bv::LiveIntensityTrackerConfig config;
    EXPECT_EQ(config.iterationsPerLevel, (std::vector<int32_t>{3, 5, 10}));
    EXPECT_TRUE(std::isnan(config.minModelDepth));
    EXPECT_TRUE(std::isnan(config.sampleFractionOverride));
    EXPECT_EQ(config.keyframeOptions.randomThinning, 1);
    EXPECT_EQ(config.keyframeOptions.keepFraction, 0.3f);
    EXPECT_EQ(config.keyframeOptions.undistortDepth, 1);
    EXPECT_EQ(config.keyframeOptions.registerDepth, 0);
    EXPECT_EQ(config.convergedUpdate, 0.0002f);
    EXPECT_EQ(config.f2fWeightModelWeakAnchored, 0.2f);
    EXPECT_EQ(config.f2fWeightModelGoodAnchored, 0.05f);
    EXPECT_EQ(config.f2fWeightModelGood, 1.0f);
    EXPECT_EQ(config.f2fWeightModelWeak, 2.0f);
    EXPECT_EQ(config.anchorWindow, 80);
    EXPECT_EQ(config.fractionQuality1, 0.1f);
    EXPECT_EQ(config.reservedMode, 0);
    EXPECT_EQ(config.intensityMargin, 0.0f);
    // Copies own their schedule.
    bv::LiveIntensityTrackerConfig copy = config;
    copy.iterationsPerLevel.push_back(1);
    EXPECT_EQ(config.iterationsPerLevel.size(), 3u);
}

// The base class stamps the poses of its own paths (resolved poses, state queries) with the
// tracker's pose kind: for this tracker the observation kind, not the tracker's own frame.
TEST(LiveIntensityTrackerKind, BasePathsTagPosesWithTheObservationKind)
{
    bv::LiveIntensityTracker tracker(nullptr, nullptr, bv::LiveIntensityTrackerConfig());
    bv::Tracker& base = tracker;
    EXPECT_EQ(base.poseFrameId(), bv::LiveIntensityTracker::kObservationSourceId);
    EXPECT_EQ(base.poseFrameId(), 1);
}

} // namespace intensitytest
