/*
 * Checks the plain records exchanged by the trackers, the loop closer and its host: the depth pose
 * a tracked frame resolves to, the values that mean unset, the option defaults and the fake host's
 * bookkeeping. No loop closer is built here, so a failure points at the records or the fixture.
 * The tests share no state and can run in any order.
 */
#include "reloc/loop_closure/LoopCloserRecords.h"

#include "frames/depth/DepthFrameData.h"
#include "loop_closer_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Any NaN entry makes the poses differ: a NaN difference fails `<=`, and the negation turns that
// into a mismatch. Testing `> tolerance` instead would let NaN through.
bool near(const Pose3f& a, const Pose3f& b, float tolerance)
{
    for (int i = 0; i < 12; ++i)
        if (!(std::fabs(a.m[i] - b.m[i]) <= tolerance))
            return false;
    return true;
}

} // namespace

TEST(TrackedFrameResult, DepthPoseResolvesEachSensorKindAndGivesNaNForOthers)
{
    const Pose3f p = kvloop::posed(1, 2, 3, 0.3f);
    const Pose3f e1 = Pose3f::fromTranslation(0.025f, 0, 0);
    const Pose3f e2 = kvloop::posed(0, -0.01f, 0.02f, 0.1f);
    struct Case {
        int32_t kind;
        Pose3f expected;
    };
    // For kinds 1 and 2 the pose includes that sensor's extrinsic e on the right, so the depth
    // pose is p · e⁻¹, with kind 1 using e1 and kind 2 using e2.
    for (const Case& c : {Case{0, p}, Case{1, p * e1.inversed()}, Case{2, p * e2.inversed()}, Case{4, Pose3f()},
                          Case{-1, Pose3f()}, Case{7, Pose3f()}}) {
        SCOPED_TRACE(c.kind);
        TrackedFrameResult result;
        result.pose.pose = p;
        result.pose.frameId = c.kind;
        result.pose.frameTransform1 = e1;
        result.pose.frameTransform2 = e2;
        const Pose3f resolved = result.depthPose();
        // near() can never accept NaN, so the kinds without a depth pose are checked entry by
        // entry.
        if (c.expected.hasNaN()) {
            for (int i = 0; i < 12; ++i)
                EXPECT_TRUE(std::isnan(resolved.m[i]));
        } else {
            EXPECT_TRUE(near(resolved, c.expected, 1e-6f));
        }
    }
}

TEST(TrackedFrameResult, DefaultsAreUnsetAndTheKeyframeDepthIsFusedFirst)
{
    TrackedFrameResult result;
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.pose.frameId, -1);
    EXPECT_TRUE(result.pose.pose.hasNaN());
    EXPECT_TRUE(std::isnan(result.gravity[0]) && std::isnan(result.gravity[2]));
    EXPECT_EQ(result.fusedDepth(), nullptr);
    result.depthFrame = std::make_shared<DepthFrameData>();
    EXPECT_EQ(result.fusedDepth(), result.depthFrame);
    // depthFrame stays set, so the next check shows precedence and not merely the one frame
    // present.
    result.keyframeDepth = std::make_shared<DepthFrameData>();
    EXPECT_EQ(result.fusedDepth(), result.keyframeDepth);
    // Copies share the frames.
    const TrackedFrameResult copy = result;
    EXPECT_EQ(copy.depthFrame, result.depthFrame);
    // One owner is result, the other is copy; a deep copy would leave the count at 1.
    EXPECT_EQ(result.depthFrame.use_count(), 2);
}

TEST(LoopCloserOptions, DefaultsAreThoseOfTheBackEndsOptions)
{
    const LoopCloserOptions o;
    EXPECT_EQ(o.loopCloserMode, 2);
    EXPECT_TRUE(o.autoLoopDetection && o.autoLoopClosing && o.keyframeHeadingOnly && o.verifyFarLoops);
    EXPECT_TRUE(o.volumeTransformOption && o.freezeFinishedKeyframes);
    EXPECT_FALSE(o.refuseWhenBusy || o.refuseWhenQueued || o.verifyNearLoops || o.forceFinishKeyframes);
    EXPECT_EQ(o.minLoopKeyframes, 8);
    EXPECT_EQ(o.neighbourhoodHops, 4);
    EXPECT_FLOAT_EQ(o.keyframeAngleDegrees, 15.0f);
    EXPECT_FLOAT_EQ(o.viewUpdateAngleDegrees, 20.0f);
    EXPECT_FLOAT_EQ(o.viewUpdateDistance, 1.5f);
    EXPECT_EQ(o.submapCorrectionMode, 0);
    EXPECT_FLOAT_EQ(o.minInlierRatioStrict, 0.75f);
    EXPECT_FLOAT_EQ(o.minInlierRatioLoose, 0.15f);
    // NaN compares unequal even to itself, hence isnan and not an equality check.
    EXPECT_TRUE(std::isnan(o.groundHeight));
    EXPECT_EQ(o.keyframeIndexSettings.poolCapacity, 200);
    EXPECT_EQ(o.keyframeRelocalizationSettings.maxDescriptorDistance, 35);
}

TEST(FakeLoopCloserHost, KeepsWhatTheLoopCloserWrites)
{
    kvloop::FakeLoopCloserHost host;
    // The calls go through the interface, as the loop closer makes them, while the checks read the
    // fake's own fields.
    LoopCloserHost& base = host;
    EXPECT_EQ(base.engineContext(), nullptr);
    EXPECT_EQ(base.meshStatus(), &host.publishedMesh);
    base.setFirstKeyframePose(Pose3f::fromTranslation(1, 0, 0));
    base.setResultCount(0);
    base.rebuildKeyframePool(LoopCloserHost::KeyframePoolSlot::Reprocessing);
    LoopClosureKeyframe keyframe;
    keyframe.index = 3;
    base.onLoopCloserRecord(keyframe);
    EXPECT_EQ(host.firstKeyframePoseSets.load(), 1);
    EXPECT_EQ(host.resultCount.load(), 0);
    ASSERT_EQ(host.rebuiltPools.size(), 1u);
    EXPECT_EQ(host.records(), std::vector<int32_t>{3});
}
