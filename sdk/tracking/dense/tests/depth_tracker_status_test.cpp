/*
 * Pins down how the outcome of one depth frame becomes a status code with its record flags, and
 * the helpers around that: the rotation jump test, the pose from an external sample and the
 * quality presets. TrackingStatusEvaluator keeps a count of poor frames and a lost latch between
 * calls, so the table test takes a new evaluator per case, while the sequence tests feed one
 * evaluator frame after frame and depend on that order. The outcomes start from a settled good
 * frame with single fields changed, so a differing code can be traced to that change.
 */
#include "tracking/dense/depthtracker/DenseDepthTrackerConfig.h"
#include "tracking/dense/depthtracker/DepthTrackingStatus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bv::TrackedFrameOutcome;
using bv::DepthTrackingStatus;
using bv::TrackingStatusEvaluator;

constexpr int32_t kAnchorFrames = 80;

// The baseline gives code 4 in mode 1: valid, converged, 75 % model coverage and no jump, poor
// model or anchoring.
TrackedFrameOutcome settledDepthFrame()
{
    TrackedFrameOutcome f;
    f.frameValid = true;
    f.frameConverged = true;
    f.modelCoverage = 0.75f;
    return f;
}

struct StatusCase {
    const char* name;
    int32_t trackingMode;
    TrackedFrameOutcome frame;
    // Whether the frame before was weak; an anchoring frame can inherit this, as the last three
    // cases show.
    bool previousWeak;
    int32_t code;
    // Expected record flags in the order flag0, flag1, flag2, flag3, flag6; the initializers below
    // rely on this order.
    bool lost, weak, tooClose, anchored, converged;
};

std::vector<StatusCase> statusCases()
{
    std::vector<StatusCase> cases;
    // One outcome is reused and set back to the baseline between groups. Where it is not set back,
    // as in the unsettled jump, the changes add up on purpose.
    TrackedFrameOutcome f = settledDepthFrame();
    cases.push_back({"mode0 converged", 0, f, false, 4, false, false, false, false, true});
    f.frameConverged = false;
    cases.push_back({"mode0 not converged", 0, f, false, 3, false, false, false, false, false});
    f = settledDepthFrame();
    f.rotationJump = true;
    cases.push_back({"mode0 jump", 0, f, false, 0, false, false, false, false, true});
    f = settledDepthFrame();
    // The frame still says it converged, yet the expected flag is false: an invalid frame
    // overrides it.
    f.frameValid = false;
    cases.push_back({"invalid frame", 1, f, false, -1, true, false, false, false, false});
    f = settledDepthFrame();
    cases.push_back({"mode2 unknown", 2, f, false, -1, false, false, false, false, true});
    cases.push_back({"mode1 converged", 1, f, false, 4, false, false, false, false, true});
    // Against a good model term a rotation jump is no loss, settled or not. Refusing the pose of
    // an unsettled one (a frame of the slow TUM stretch slid 22 cm and 12 degrees that way in
    // the depth-and-sparse set) made the depth tracker alone lose frames of the fast stretch one
    // after another, each refused frame's prior staler than the last.
    f.rotationJump = true;
    cases.push_back({"mode1 jump, good model", 1, f, false, 4, false, false, false, false, true});
    f.frameConverged = false;
    cases.push_back({"mode1 unsettled jump, good model", 1, f, false, 3, false, false, false, false, false});
    f = settledDepthFrame();
    f.modelTooNear = true;
    f.modelPoor = true; // too near wins over a poor model
    cases.push_back({"mode1 too near", 1, f, false, 1, false, false, true, false, true});
    f = settledDepthFrame();
    f.modelPoor = true;
    cases.push_back({"mode1 poor", 1, f, false, 1, false, true, false, false, true});
    f = settledDepthFrame();
    // 80 - 40 = 40 frames of anchoring have passed, more than the 15 that carry weakness, so the
    // weak flag is gone although the previous frame was weak.
    f.anchorCountdown = 40;
    cases.push_back({"anchoring", 1, f, true, 2, false, false, false, true, true});
    // The countdown is 70, so 10 frames have passed: inside the limit of 15, but beyond the limit
    // of 5 that holds after a reset.
    f.anchorCountdown = kAnchorFrames - 10; // within the 15 frames carried without a reset
    cases.push_back({"anchoring carries weak", 1, f, true, 2, false, true, false, true, true});
    f.anchorReset = true; // only 5 frames carried after a reset
    cases.push_back({"anchoring after reset", 1, f, true, 2, false, false, false, true, true});
    return cases;
}

TEST(DepthTrackingStatusTest, CodesAndRecordPerCase)
{
    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(c.name);
        // A new evaluator per case keeps a latch or a poor count from leaking into the next one.
        TrackingStatusEvaluator evaluator;
        const DepthTrackingStatus s =
            evaluator.evaluate(c.frame, c.trackingMode, true, kAnchorFrames, c.previousWeak);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.record.flag0, c.lost);
        EXPECT_EQ(s.record.flag1, c.weak);
        EXPECT_EQ(s.record.flag2, c.tooClose);
        EXPECT_EQ(s.record.flag3, c.anchored);
        EXPECT_EQ(s.record.flag6, c.converged);
        EXPECT_FALSE(s.record.flag5) << "convergence is no orientation-only frame";
        EXPECT_TRUE(s.record.flag4);
        // An invalid frame reports 0 and not its coverage, which is still 0.75 in that case.
        if (!c.frame.frameValid)
            EXPECT_EQ(s.record.statusValue, 0.0f);
        else
            EXPECT_FLOAT_EQ(s.record.statusValue, c.frame.modelCoverage);
    }
}

TEST(DepthTrackingStatusTest, PoorModelWithoutResumeIsLostAfterNinetyFrames)
{
    TrackingStatusEvaluator evaluator;
    TrackedFrameOutcome poor = settledDepthFrame();
    poor.modelPoor = true;
    // The third argument is the resume switch, off here. Calls 1 to 90 stay at code 1 and the 91st
    // is the first loss, so the limit itself is still tolerated. ASSERT stops at the first wrong
    // frame instead of reporting all later ones.
    for (int i = 1; i <= 90; ++i)
        ASSERT_EQ(evaluator.evaluate(poor, 1, false, kAnchorFrames, true).code, 1) << i;
    const DepthTrackingStatus s = evaluator.evaluate(poor, 1, false, kAnchorFrames, true);
    EXPECT_EQ(s.code, -1);
    EXPECT_TRUE(s.record.flag0);
    // A good model term clears the count.
    EXPECT_EQ(evaluator.evaluate(settledDepthFrame(), 1, false, kAnchorFrames, true).code, 4);
    EXPECT_EQ(evaluator.poorCount(), 0);
}

TEST(DepthTrackingStatusTest, PoorModelWithResumeStaysDegradedUntilAJumpLatches)
{
    TrackingStatusEvaluator evaluator;
    TrackedFrameOutcome poor = settledDepthFrame();
    poor.modelPoor = true;
    // 120 frames are well past the limit of 90, which shows that the limit does not apply while
    // resuming is on.
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(evaluator.evaluate(poor, 1, true, kAnchorFrames, true).code, 1) << i;
    TrackedFrameOutcome jump = poor;
    // The jump comes on top of a poor model; with a good model the same jump gives code 4, as in
    // the table above.
    jump.rotationJump = true;
    EXPECT_EQ(evaluator.evaluate(jump, 1, true, kAnchorFrames, true).code, 0);
    // The latch holds while the model stays poor and lets go on the first good frame.
    EXPECT_EQ(evaluator.evaluate(poor, 1, true, kAnchorFrames, true).code, 0);
    // Code 0 is not a loss: the lost flag stays off while the latch holds.
    EXPECT_FALSE(evaluator.evaluate(poor, 1, true, kAnchorFrames, true).record.flag0);
    EXPECT_EQ(evaluator.evaluate(settledDepthFrame(), 1, true, kAnchorFrames, true).code, 4);
    EXPECT_FALSE(evaluator.lostLatch());
    // Code 1 instead of 0 proves that the good frame released the latch, not merely hid it for one
    // frame.
    EXPECT_EQ(evaluator.evaluate(poor, 1, true, kAnchorFrames, true).code, 1);
    evaluator.reset();
    EXPECT_EQ(evaluator.poorCount(), 0);
}

TEST(DepthTrackingStatusTest, KeyframeTrackerRulesHaveNoPoorFrameLimitAndKeepALostValueNaN)
{
    TrackingStatusEvaluator evaluator(bv::keyframeTrackerStatusRules());
    TrackedFrameOutcome poor = settledDepthFrame();
    poor.modelPoor = true;
    // More than twice the 90 frames that end tracking under the default rules, with resuming off
    // in both tests.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(evaluator.evaluate(poor, 1, false, kAnchorFrames, true).code, 1) << i;
    // Without resuming, a latched jump is a loss; with it, code 0.
    TrackedFrameOutcome jump = poor;
    jump.rotationJump = true;
    const DepthTrackingStatus lost = evaluator.evaluate(jump, 1, false, kAnchorFrames, true);
    EXPECT_EQ(lost.code, -1);
    EXPECT_TRUE(lost.record.flag0);
    // The frame itself has no jump; code 0 comes from the latch set by the call before.
    EXPECT_EQ(evaluator.evaluate(poor, 1, true, kAnchorFrames, true).code, 0);

    // A default outcome counts as not tracked. Under these rules its status value is NaN, where
    // the default rules give 0 for an invalid frame.
    TrackedFrameOutcome untracked;
    const DepthTrackingStatus s = evaluator.evaluate(untracked, 1, true, kAnchorFrames, false);
    EXPECT_EQ(s.code, -1);
    EXPECT_TRUE(s.record.flag0);
    EXPECT_TRUE(std::isnan(s.record.statusValue));
}

TEST(DepthTrackingStatusTest, RotationJumpThresholdAndNaN)
{
    // The angle must exceed the limit of 5 degrees, in either direction; exactly 5 is no jump. A
    // NaN angle is no jump either, and a positive countdown suppresses even 30 degrees, while a
    // negative one does not.
    struct Case {
        float angle;
        int32_t countdown;
        bool jump;
    } cases[] = {{5.0f, 0, false},  {5.001f, 0, true}, {-6.0f, 0, true},
                 {NAN, 0, false},   {30.0f, 1, false}, {30.0f, -1, true}};
    for (const Case& c : cases)
        EXPECT_EQ(bv::isRotationJump(c.angle, c.countdown, 5.0f), c.jump)
            << c.angle << " " << c.countdown;
}

// Rotation about z by the given angle, without translation, so the angle between two such poses is
// known in advance.
Pose3f depthTrackerRotationZ(float degrees)
{
    const float a = degrees * float(M_PI) / 180.0f;
    Pose3f p = Pose3f::identity();
    p.r(0, 0) = std::cos(a);
    p.r(1, 0) = std::sin(a);
    p.r(0, 1) = -std::sin(a);
    p.r(1, 1) = std::cos(a);
    return p;
}

TEST(DepthTrackingStatusTest, RotationChangeBetweenPoses)
{
    EXPECT_NEAR(bv::rotationChangeDegrees(depthTrackerRotationZ(10), depthTrackerRotationZ(-25)), 35.0f, 1e-3);
    // The plain difference is 340 degrees; the result has to be the short way round, 20.
    EXPECT_NEAR(bv::rotationChangeDegrees(depthTrackerRotationZ(170), depthTrackerRotationZ(-170)), 20.0f,
                1e-2);
    // Equal poses get a wider tolerance, which leaves room for float rounding near angle zero.
    EXPECT_NEAR(bv::rotationChangeDegrees(depthTrackerRotationZ(3), depthTrackerRotationZ(3)), 0.0f, 0.05f);
    // A default Pose3f is not the identity: it gives NaN, which isRotationJump then treats as no
    // jump.
    EXPECT_TRUE(std::isnan(bv::rotationChangeDegrees(Pose3f(), depthTrackerRotationZ(3))));
}

TEST(DepthTrackingStatusTest, ExternalPoseKindsAndUnknownKindLeavesOutputAlone)
{
    bv::ReferencedPose sample;
    sample.pose = Pose3f::fromTranslation(1, 2, 3);
    sample.frameTransform1 = Pose3f::fromTranslation(1, 0, 0);
    sample.frameTransform2 = Pose3f::fromTranslation(0, 0, 3);
    // Indexed by kind. Kind 0 yields the pose as it is, kind 1 takes out the first transform (x: 1
    // - 1 = 0), kind 2 the second (z: 3 - 3 = 0).
    const float expectedX[] = {1, 0, 1};
    const float expectedZ[] = {3, 3, 0};
    for (int32_t kind = 0; kind <= 2; ++kind) {
        sample.frameId = kind;
        Pose3f out;
        ASSERT_TRUE(bv::externalPoseFromSample(sample, out)) << kind;
        // m[9] and m[11] are the x and z of the translation.
        EXPECT_FLOAT_EQ(out.m[9], expectedX[kind]);
        EXPECT_FLOAT_EQ(out.m[11], expectedZ[kind]);
    }
    const Pose3f untouched = Pose3f::fromTranslation(7, 7, 7);
    for (int32_t kind : {-1, 3, 42}) {
        sample.frameId = kind;
        Pose3f out = untouched;
        EXPECT_FALSE(bv::externalPoseFromSample(sample, out)) << kind;
        EXPECT_FLOAT_EQ(out.m[9], 7.0f);
    }
    sample.frameId = 1;
    // Kind 1 needs the first transform, so a default one makes the call fail although the kind is
    // known.
    sample.frameTransform1 = Pose3f(); // not recorded
    Pose3f out;
    EXPECT_FALSE(bv::externalPoseFromSample(sample, out));
}

struct PresetCase {
    int32_t quality, mode;
    float fraction, sampleFraction, converged, minUpdate;
    int32_t minSamples;
    std::vector<int32_t> iterations;
    bool undistort;
};

TEST(DenseDepthTrackerPresetTest, PresetPerQualityAndTrackingMode)
{
    // Untouched defaults: a row that names a field of d expects the preset to leave that field
    // alone.
    const bv::DenseDepthTrackerConfig d;
    const PresetCase cases[] = {
        {0, 0, 0.3f, 0.3f, 0.0003f, d.minUpdate, d.depthMinSamples, {4, 5, 10}, false},
        {0, 1, 0.18f, 0.18f, 0.0002f, d.minUpdate, 3000, {3, 5, 10}, false},
        {1, 0, 0.1f, 0.15f, 0.001f, d.minUpdate, 3000, {1, 5, 5}, false},
        {1, 7, 0.1f, 0.15f, 0.001f, d.minUpdate, 3000, {1, 5, 5}, false},
        {2, 0, 0.8f, 0.8f, 0.0002f, 2e-5f, d.depthMinSamples, {50, 50, 20}, true},
        {2, 1, 0.8f, 0.8f, 0.0002f, 2e-5f, 3000, {10, 20, 10}, true},
        {2, 5, 0.3f, 0.2f, d.convergedUpdate, d.minUpdate, d.depthMinSamples, {3, 5, 10}, true},
        {0, 5, 0.3f, 0.2f, d.convergedUpdate, d.minUpdate, d.depthMinSamples, {3, 5, 10}, false},
        {9, 0, 0.3f, 0.2f, d.convergedUpdate, d.minUpdate, d.depthMinSamples, {3, 5, 10}, false},
    };
    for (const PresetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " mode " << c.mode);
        bv::DenseDepthTrackerConfig config;
        config.goodDepthCount = 1000;
        // Set explicitly so that a true value afterwards can only come from the preset; in these
        // rows that is quality 2 in each mode, even mode 5, which otherwise keeps the defaults.
        config.keyframeOptions.undistortDepth = false;
        bv::applyQualityPreset(config, c.quality, c.mode);
        EXPECT_FLOAT_EQ(config.keyframeOptions.keepFraction, c.fraction);
        EXPECT_FLOAT_EQ(config.depthSampleFraction, c.sampleFraction);
        EXPECT_FLOAT_EQ(config.convergedUpdate, c.converged);
        EXPECT_FLOAT_EQ(config.minUpdate, c.minUpdate);
        EXPECT_EQ(config.depthMinSamples, c.minSamples);
        EXPECT_EQ(config.iterationsPerLevel, c.iterations);
        EXPECT_EQ(config.keyframeOptions.undistortDepth, c.undistort);
    }
}

TEST(DenseDepthTrackerPresetTest, PresetFractionOverrideAndScale)
{
    bv::DenseDepthTrackerConfig config;
    config.presetFractionScale = 0.5f;
    bv::applyQualityPreset(config, 0, 1);
    // The preset's 0.18 times the scale 0.5.
    EXPECT_FLOAT_EQ(config.depthSampleFraction, 0.09f);
    // Replaces the preset's own 0.8 but is still scaled: 0.4 × 0.5 = 0.2. The scale set above
    // stays in force because the config is reused.
    config.presetFraction = 0.4f;
    bv::applyQualityPreset(config, 2, 0);
    EXPECT_FLOAT_EQ(config.keyframeOptions.keepFraction, 0.2f);
    // Quality 1 takes its own fraction, unscaled.
    bv::applyQualityPreset(config, 1, 0);
    EXPECT_FLOAT_EQ(config.keyframeOptions.keepFraction, 0.1f);
}

} // namespace
