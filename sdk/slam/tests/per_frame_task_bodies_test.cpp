// The World's own per-frame task bodies: the sample verdict through the status and recovery
// policies (read through the World's policy context), the retention of recent frames, and the
// debugging stop that refuses later frames until a reset.

#include "slam/frontend/PerFrameSteps.h"
#include "slam/frontend/PerFrameTasks.h"
#include "slam/world/WorldPolicyContext.h"
#include "tracking/dense/policies/KeyframePolicies.h"

#include "per_frame_fixture.h"


#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace per_frame_task_bodies_test {

using bv::slam::FrameId;
using perframetest::PerFrameRig;
using perframetest::translation;

// Drives the World's per-frame bodies by hand and checks the fields they leave behind. A test
// loads `rig.next` with a status, timestamp, pose and frame state, lets `frameCallback` make the
// live frame from it, and then runs the body or policy context under test on the same World. Live
// matches and the live camera kind are therefore filled in only after the callback. The
// table-driven tests build a new rig per row so that no counter, map or policy carries over, while
// the retention and debug-stop tests feed several frames to one rig because their state
// accumulates.
struct VerdictRow {
    const char* what;
    int32_t status;        // live frame
    int32_t filterVerdict; // 0: no status policy
    bool recoveryFrame;    // the recovery policy answers the live frame
    // Answer of the judge stub. It counts only in rows where the judge is reached: "recovering, no
    // reference" carries 1 here and still expects 3.
    int32_t judged;
    // Fourth member of `rig.next`. It is what the policy context reports as `status()`,
    // independently of the live frame's own status above.
    int32_t frameState;
    // Value of `refinementCounter` once the verdict has been applied.
    int32_t expected;
};

TEST(PerFrameTaskBodies, SampleVerdictThroughThePolicies)
{
    const VerdictRow rows[] = {
        {"no policy", 2, 0, false, 0, 1, 1},
        {"tracking", 2, 1, false, 0, 1, 1},
        {"recovering, no reference", 2, 3, false, 1, 1, 3},
        {"judged 1", 2, 3, true, 1, 1, 1},
        {"judged 3", 2, 3, true, 3, 3, 3},
        {"judged 3, tracking state", 1, 3, true, 3, 1, 1},
        {"judged otherwise", 2, 3, true, 0, 1, 3},
        {"verdict 2 is taken as 1", 2, 2, false, 0, 1, 1},
        {"lost frame", 3, 3, true, 3, 3, 1},
    };
    for (const VerdictRow& row : rows) {
        PerFrameRig rig;
        int judgedCalls = 0;
        if (row.filterVerdict != 0)
            rig.config.statusPolicy = [&row](const bv::SparsePolicyContext& context) {
                // The policy must see the frame state, not the live status: in the "tracking" row
                // the frame has status 2 and the context answers 1.
                EXPECT_EQ(context.status(), row.frameState);
                return row.filterVerdict;
            };
        if (row.recoveryFrame)
            rig.config.recoveryPolicy = [](const bv::SparsePolicyContext& context) {
                // Names the live frame itself as the recovery reference, which is enough to make
                // the verdict go on to the judge.
                return context.liveFrame()->handle;
            };
        rig.stages->judgeLiveFrame = [&](const bv::SparseConfig&, bv::slam::World& world,
                                         const std::shared_ptr<bv::slam::LiveFrameSlot>& slot) {
            ++judgedCalls;
            // The judge must be handed the World's current live frame, not an earlier slot.
            EXPECT_EQ(slot->frame, world.liveFrameSlot->frame);
            return row.judged;
        };
        rig.next = {row.status, 4.0, translation(0, 0, 1), row.frameState};
        rig.world->frameCallback(rig.config, rig.world.get());
        bv::slam::applySampleVerdict(rig.config, rig.world.get());
        EXPECT_EQ(rig.world->refinementCounter, row.expected) << row.what;
        // The judge runs exactly once when a recovery reference exists, the frame is not lost and
        // the policy answered 3. That holds for the four "judged" rows; the lost row has the
        // policies too but expects zero calls.
        EXPECT_EQ(judgedCalls, row.recoveryFrame && row.status != 3 && row.filterVerdict == 3)
            << row.what;
        if (row.status == 3) {
            EXPECT_TRUE(rig.live().worldFromBody().hasNaN()) << row.what; // not kept on loss
        }
        // The last-keyframe record follows the frame state and not the verdict: "recovering, no
        // reference" ends with 3, yet its state is 1, so the live id and timestamp are still
        // recorded.
        if (row.frameState == 1 && row.status != 3) {
            EXPECT_EQ(rig.world->lastKeyframeId, rig.live().frameId()) << row.what;
            EXPECT_DOUBLE_EQ(rig.world->lastKeyframeTimestamp, 4.0) << row.what;
        }
    }
}

TEST(PerFrameTaskBodies, PolicyContextReadsTheWorld)
{
    PerFrameRig rig;
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->id = FrameId{0, 3};
    keyframe->setPose(translation(1, 2, 3));
    rig.world->map.insert(keyframe);
    rig.world->recentKeyframes.push_front(keyframe->id);
    rig.world->referenceKeyframeId = keyframe->id;
    rig.world->trackedFeatureKinds = 3;
    // Status 2 and frame state 3 differ on purpose, so the `status()` check below can tell which
    // of the two the context reads.
    rig.next = {2, 6.0, translation(0, 0, 0), 3};
    rig.world->frameCallback(rig.config, rig.world.get());
    // The match lists belong to the live slot, so they are filled after the callback. Entry 0
    // keeps its defaults and stands for an accepted match, entry 1 for a rejected one.
    rig.world->liveFrameSlot->matchesA.resize(2);
    rig.world->liveFrameSlot->matchesA[1].outlier = 1;
    rig.world->liveFrameSlot->matchesA[1].keypointIndex = 5;
    rig.world->liveFrameSlot->matchesC.resize(4);

    const bv::slam::WorldPolicyContext context(rig.config, *rig.world);
    EXPECT_EQ(context.status(), 3);
    ASSERT_EQ(context.pointMatches().size(), 2u);
    EXPECT_FALSE(context.pointMatches()[0].rejected);
    EXPECT_TRUE(context.pointMatches()[1].rejected);
    EXPECT_EQ(context.pointMatches()[1].keypointIndex, 5);
    EXPECT_EQ(context.lineMatchCount(), 4);
    EXPECT_EQ(context.keyframeCount(), 1);
    EXPECT_EQ(context.featureMode(), 3);
    // Only the older keyframe was put into the map; the live frame was not.
    EXPECT_FALSE(context.liveFrameIsKeyframe());
    ASSERT_NE(context.liveFrame(), nullptr);
    EXPECT_DOUBLE_EQ(context.liveFrame()->timestamp, 6.0);
    EXPECT_EQ(context.liveFrame()->handle, rig.world->liveFrameSlot->frame);
    const bv::PolicyFrame* latest = context.latestKeyframe();
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest, context.findKeyframe(context.referenceKeyframeId())); // one record per frame
    // Element 10 of the pose is the y translation, so the keyframe's (1, 2, 3) must give 2.
    EXPECT_DOUBLE_EQ(latest->pose.m[10], 2.0);
    EXPECT_EQ(context.findKeyframe(bv::PolicyFrameId{0, 99}), nullptr);
    // A default id has to survive the conversion to a policy id and back, or "no frame" would turn
    // into some real frame.
    EXPECT_EQ(bv::slam::WorldPolicyContext::frameIdOf(
                  bv::slam::WorldPolicyContext::policyIdOf(FrameId())),
              FrameId());
    // The rig's configuration was given neither a recovery nor a status policy, so the reference
    // is null and the status policy counts as inactive.
    EXPECT_EQ(context.recoveryReference().frame, nullptr);
    EXPECT_FALSE(context.statusPolicyActive());
}

// A monocular frame has no keypoint depths to be judged by: the keyframe criterion weighs its
// matches against the reference keyframe's landmarks, and it becomes a keyframe once it tracks
// fewer than 90 % of them. A frame of another kind counts its own observations in the camera;
// the matches of a frame without camera records name its own camera, and they are counted too.
TEST(PerFrameTaskBodies, AMonocularFrameIsWeighedAgainstTheReferenceKeyframe)
{
    constexpr int32_t kLandmarks = 40;
    constexpr int32_t kMonocular = 3;
    struct Row {
        const char* what;
        int32_t cameraKind;
        int32_t matches;
        // Expected number of observation counts: the 40 landmarks of the reference keyframe for a
        // monocular frame, the live matches for the other kind.
        size_t counted;
        bool keyframe;
        int32_t matchCamera = 0; // the camera index the live matches carry
    };
    // The bound is strict: 36 of 40 is exactly 0.9 and gives no keyframe, while 35 of 40 is 0.875
    // and does.
    const Row rows[] = {
        {"monocular, every landmark tracked", kMonocular, kLandmarks, kLandmarks, false},
        {"monocular, 36 of 40 tracked", kMonocular, 36, kLandmarks, false},
        {"monocular, 35 of 40 tracked", kMonocular, 35, kLandmarks, true},
        // No keypoint has a depth: the depth share is 0, and the criterion holds.
        {"colour and depth, 35 tracked", 1, 35, 35, true},
        // As the tracker makes them: the matches name the frame's own camera.
        {"colour and depth, matches in the frame's camera", 1, 35, 35, true,
         bv::slam::FeatureRef::kFrameCamera},
        {"monocular, matches in the frame's camera", kMonocular, 35, kLandmarks, true,
         bv::slam::FeatureRef::kFrameCamera},
    };
    for (const Row& row : rows) {
        PerFrameRig rig;
        bv::slam::World& world = *rig.world;
        // Frame 3 is inserted last, so it sits at the front of the recent keyframes and also
        // serves as the reference below.
        for (uint64_t index : {2u, 3u}) {
            auto keyframe = std::make_shared<bv::slam::Frame>();
            keyframe->id = FrameId{0, index};
            keyframe->cameraKind = row.cameraKind;
            keyframe->setPose(translation(0, 0, 0));
            world.map.insert(keyframe);
            world.recentKeyframes.push_front(keyframe->id);
            for (int32_t k = 0; k < kLandmarks; ++k) {
                bv::slam::FeatureRef landmark;
                // Both keyframes observe the same 40 landmarks, all hosted by frame 2. The
                // reference keyframe thus sees landmarks that an earlier keyframe created.
                landmark.frame = FrameId{0, 2};
                landmark.camera = bv::slam::FeatureRef::kFrameCamera;
                landmark.detection = k;
                landmark.slot = k;
                world.observationIndex.addPointObservation(bv::slam::FeatureMatch::make(
                    keyframe->id,
                    bv::slam::FeatureMatch::locationOf(bv::slam::FeatureRef::kFrameCamera, k),
                    landmark, 0, 0, 0));
            }
        }
        world.referenceKeyframeId = FrameId{0, 3};
        world.trackedFeatureKinds = 1;
        rig.next = {2, 6.0, translation(0.5, 0, 0), 1};
        world.frameCallback(rig.config, &world);
        rig.live().cameraKind = row.cameraKind;
        // Guards the premise of the rows: without camera records, matches naming camera 0 and
        // matches naming `kFrameCamera` must both be counted for this frame.
        ASSERT_TRUE(rig.live().imageData().empty()) << row.what;
        world.liveFrameSlot->matchesA.resize(size_t(row.matches));
        for (int32_t k = 0; k < row.matches; ++k) {
            bv::slam::FeatureMatch& match = world.liveFrameSlot->matchesA[size_t(k)];
            match.cameraIndex = row.matchCamera;
            match.keypointIndex = k;
        }

        const bv::slam::WorldPolicyContext context(rig.config, world);
        EXPECT_EQ(context.pointObservationCounts(0).size(), row.counted) << row.what;
        // The policy answers with a frame pointer; non-null means that the live frame should
        // become a keyframe.
        EXPECT_EQ(bv::criteriaKeyframePolicy(context) != nullptr, row.keyframe) << row.what;
    }
}

TEST(PerFrameTaskBodies, RetainedFramesAndWindowSlots)
{
    PerFrameRig rig;
    rig.config.retainMode = 1;
    rig.config.retainedFramesLimit = 3;
    rig.config.shrinkOldHolders = true;
    rig.config.holderWindow = 2;
    // Six tracked frames get the indices 0 to 5. Retention runs after each callback because it
    // looks at the current live frame.
    for (int i = 0; i < 6; ++i) {
        rig.next = {2, 1.0 + 0.1 * i, translation(0, 0, 0), 1};
        rig.world->frameCallback(rig.config, rig.world.get());
        bv::slam::retainRecentFrames(rig.config, rig.world.get());
    }
    // A lost frame and a keyframe are not held.
    rig.next = {3, 2.0, translation(0, 0, 0), 1};
    rig.world->frameCallback(rig.config, rig.world.get());
    bv::slam::retainRecentFrames(rig.config, rig.world.get());
    rig.next = {2, 2.1, translation(0, 0, 0), 1};
    rig.world->frameCallback(rig.config, rig.world.get());
    // Being in the map is what makes this frame a keyframe, so the insertion has to come before
    // the retention call.
    rig.world->map.insert(rig.world->liveFrameSlot->frame);
    bv::slam::retainRecentFrames(rig.config, rig.world.get());

    ASSERT_EQ(rig.world->retainedFrames.size(), 3u);
    // The keyframe still enters `retainedFrames`, trimmed to the limit of 3; it is `windowSlots`
    // that passes it over. Its index is 7 because the lost frame used up 6.
    EXPECT_EQ(rig.world->retainedFrames.back()->frameId(), (FrameId{0, 7}));
    // Eight frames went through, but the lost one and the keyframe got no window slot.
    ASSERT_EQ(rig.world->windowSlots.size(), 6u);
    std::vector<bool> released;
    for (const auto& slot : rig.world->windowSlots)
        released.push_back(slot->dataReleased);
    // Frames older than the live index minus the window (5 - 2) had their data released.
    EXPECT_EQ(released, (std::vector<bool>{true, true, true, false, false, false}));
}

TEST(PerFrameTaskBodies, DebugStopRefusesFramesUntilReset)
{
    PerFrameRig rig;
    rig.config.stopAtFirstValidPose = true;
    rig.next = {2, 1.0, Pose3d(), 1};
    rig.world->frameCallback(rig.config, rig.world.get());
    bv::slam::checkDebugStop(rig.config, rig.world.get());
    EXPECT_FALSE(rig.world->debugStopReached); // no pose yet
    rig.next = {2, 1.1, translation(0, 0, 0), 1};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    // Capturing starts before `finishFrame` and ends after the refused calls, so the message is
    // found whichever of them writes it.
    testing::internal::CaptureStderr();
    bv::slam::finishFrame(rig.config, rig.now, rig.world.get());
    EXPECT_TRUE(rig.world->debugStopReached);
    const FrameId stopped = rig.live().frameId();
    // Both entry points must refuse the frame. If either let it through, the live id would no
    // longer equal `stopped`.
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.live().frameId(), stopped);
    EXPECT_NE(log.find("stopAtFirstValidPose"), std::string::npos);
    // The reset has to clear the stop; otherwise the next call would be refused and the live frame
    // would keep its old id.
    rig.world->reset(true, true, true);
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    EXPECT_NE(rig.live().frameId(), stopped);
}

} // namespace per_frame_task_bodies_test

namespace per_frame_task_bodies_test {

TEST(PerFrameTaskBodies, BiasesPropagateWhenTheInertialSlotIsIdle)
{
    struct Row {
        bool relocalise;
        int32_t relocalisationMode;
        bool biasesKnown;
        bool slotEnabled;
        bool expected;
    };
    // The first row meets all conditions and propagates. The other four switch off one condition
    // each, so a failing row points at the condition that was ignored.
    const Row rows[] = {
        {true, 1, true, true, true},  {false, 1, true, true, false}, {true, 0, true, true, false},
        {true, 1, false, true, false}, {true, 1, true, false, false},
    };
    for (const Row& row : rows) {
        PerFrameRig rig;
        rig.config.relocaliseOnLoss = row.relocalise;
        rig.config.relocalisationMode = row.relocalisationMode;
        rig.config.imuEstimationLevel() = 2; // both biases estimated
        rig.world->frameCallback(rig.config, rig.world.get());
        auto keyframe = std::make_shared<bv::slam::Frame>();
        keyframe->id = FrameId{0, 30};
        rig.world->map.insert(keyframe);
        bv::slam::ImuBiases& biases = rig.world->sessionStates[0].biases;
        biases.gyroBias = {0.01, 0.0, 0.0};
        // A single NaN component makes the accelerometer bias unknown while the gyroscope bias
        // stays valid. The row still expects no gyroscope bias on the keyframe, so one unknown
        // bias holds back both.
        biases.accelBias = {row.biasesKnown ? 0.1 : bv::slam::kNaN, 0.0, 0.0};
        biases.gravity = {0.0, 0.0, -9.81};
        // `enabled` is a shared pointer to the flag and may be null, so it needs an object before
        // the row's value is written through it.
        if (!rig.world->taskSlot3->enabled)
            rig.world->taskSlot3->enabled = std::make_shared<bool>(true);
        *rig.world->taskSlot3->enabled = row.slotEnabled;
        bv::slam::propagateBiasesWhenIdle(rig.config, rig.world.get());
        // Exact comparison is fine here because the value is copied, not computed.
        EXPECT_EQ(keyframe->imuBiases.gyroBias[0] == 0.01, row.expected)
            << row.relocalise << row.relocalisationMode << row.biasesKnown << row.slotEnabled;
        EXPECT_EQ(rig.world->biasesPerFrame(0), row.expected);
    }
}

} // namespace per_frame_task_bodies_test
