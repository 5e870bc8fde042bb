// Tracking the live frame against its reference frame, as the frame stages run it for a slot in
// frame state 3: on the synthetic map the plain step finds the reference's landmarks again in the
// live frame by descriptor (nearly all of them, at their true keypoints, each keypoint once), the
// lists from before are emptied and both counts stored; the window step's pose-solving stage
// drops the matches and the pose of a withdrawn keyframe candidate whose solve fails; the line
// modes' results; and the initialisation-candidate gate.

#include "kvslam/SparseMapScene.h"
#include "slam/backend/LiveReferenceTracking.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/frontend/FrameStages.h"
#include "slam/frontend/PerFrameSteps.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

namespace live_reference_tracking_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::LiveFrameSlot;
using bv::slam::World;

// The synthetic map's live frame in the live slot, tracked against keyframe 0 as its reference
// (whose point matches are its observations).
struct ReferenceScene {
    kvslam::SparseMapScene scene;
    World& world;
    std::shared_ptr<LiveFrameSlot> live = std::make_shared<LiveFrameSlot>();
    std::shared_ptr<LiveFrameSlot> reference = std::make_shared<LiveFrameSlot>();

    ReferenceScene() : world(*scene.world)
    {
        reference->frame = world.map.findFrameShared(scene.keyframeIds[0]);
        for (const auto& entry :
             world.observationIndex.pointFrameObservations(reference->frame->id))
            reference->matchesA.push_back(entry.second);
        world.trackingReference = std::make_shared<bv::slam::TrackingReference>(reference);
        live->frame = scene.live;
        live->featuresPrepared = true;
        live->frameState = bv::slam::kTrackAgainstReference;
        world.liveFrameSlot = live;
        scene.config.matchReferenceByDescriptors = true;
    }

    // The plain per-frame step's tracking stage for the live slot's frame state.
    void matchLiveFrame() { bv::slam::frameStagesOf(world).matchLiveFrame(scene.config, world); }
};

TEST(LiveReferenceTracking, DescriptorSearchFindsTheReferencesLandmarks)
{
    ReferenceScene s;
    s.live->matchesB.resize(3);
    s.live->matchesD.resize(2);
    s.matchLiveFrame();
    EXPECT_TRUE(s.live->matchesB.empty() || s.live->matchesB.front().outlier == 1)
        << "only the gate's own rejections remain";
    EXPECT_TRUE(s.live->matchesD.empty());

    // The reference's landmarks that have a live keypoint.
    std::unordered_set<FeatureRef, bv::slam::FeatureRefHash> expected;
    for (const FeatureMatch& m : s.reference->matchesA)
        for (const FeatureRef& v : s.scene.visibleLandmarks)
            if (v == m.feature)
                expected.insert(v);
    ASSERT_GT(expected.size(), 50u);
    size_t correct = 0;
    std::set<int32_t> keypoints;
    for (const FeatureMatch& m : s.live->matchesA) {
        EXPECT_EQ(m.cameraIndex, Frame::kFrameCamera);
        EXPECT_EQ(m.frameId, s.scene.live->id);
        EXPECT_TRUE(keypoints.insert(m.keypointIndex).second) << "a keypoint matched twice";
        correct += s.scene.truth.at(size_t(m.keypointIndex)) == m.feature;
    }
    EXPECT_GE(double(correct), 0.95 * double(expected.size()));
    EXPECT_GE(double(correct), 0.98 * double(s.live->matchesA.size()));
    EXPECT_EQ(s.live->countA, int32_t(s.live->matchesA.size()));
    EXPECT_EQ(s.live->countB, s.live->countA);
    EXPECT_EQ(s.live->countC, s.live->countD);

    // Without a live pose nothing can be projected.
    s.scene.live->setPose(Pose3d());
    s.matchLiveFrame();
    EXPECT_TRUE(s.live->matchesA.empty());
}

TEST(LiveReferenceTracking, FailedSolveOfAWithdrawnCandidateDropsMatchesAndPose)
{
    struct Row {
        int32_t keyframeStatus;
        bool dropped;
    };
    for (const Row& row : {Row{bv::slam::kKeyframeWithdrawn, true}, Row{0, false}}) {
        SCOPED_TRACE(row.keyframeStatus);
        ReferenceScene s;
        s.scene.live->keyframeStatus = row.keyframeStatus;
        // No keyframe has been taken yet: the solve fails without touching anything.
        s.world.lastKeyframeId = bv::slam::FrameId();
        // The frame stays in frame state 3 (no return to frame tracking after the stage).
        s.scene.config.returnToFrameTracking = false;
        bv::slam::runRefinementTrackingStages(s.scene.config, &s.world);
        EXPECT_EQ(s.live->frameState, bv::slam::kTrackAgainstReference);
        EXPECT_GT(s.live->referenceMatches, 0) << "the reference's landmarks were matched";
        EXPECT_EQ(s.live->matchesA.empty(), row.dropped);
        EXPECT_EQ(s.scene.live->pose.hasNaN(), row.dropped);
        EXPECT_EQ(s.live->countA, int32_t(s.live->matchesA.size()));
        EXPECT_EQ(s.live->countB, s.live->countA);
    }
}

TEST(LiveReferenceTracking, LineModes)
{
    ReferenceScene s;
    SparseConfig& config = s.scene.config;
    config.matchReferenceByDescriptors = false; // patch tracking: no tracking reference patches
    config.trackLines = true;
    const bv::slam::ReferenceMatchLists lists{&s.live->matchesA, &s.live->matchesB,
                                              &s.live->matchesC, &s.live->matchesD};
    for (const int32_t mode : {0, 1, 7}) {
        config.lineTrackingMode() = mode;
        s.live->matchesC.resize(4);
        EXPECT_EQ(bv::slam::matchAgainstReference(config, s.world, *s.scene.live, lists),
                  mode == 0 ? 0 : mode);
        EXPECT_TRUE(s.live->matchesC.empty());
    }
}

TEST(LiveReferenceTracking, InitialisationCandidateGate)
{
    SparseConfig config;
    World world(config);
    int calls = 0;
    const bv::slam::CandidateProcessor processor =
        [&calls](const SparseConfig&, World&, const std::shared_ptr<LiveFrameSlot>& candidate) {
            ++calls;
            return candidate ? 5 : 6;
        };
    struct Row {
        int32_t mode;
        bool withProcessor;
        int32_t result;
        bool released;
    };
    for (const Row& row : {Row{0, true, 5, false}, Row{1, true, 1, true}, Row{0, false, 1, true}}) {
        SCOPED_TRACE(row.mode);
        config.initCandidateMode = row.mode;
        calls = 0;
        auto candidate = std::make_shared<LiveFrameSlot>();
        const std::weak_ptr<LiveFrameSlot> watch = candidate;
        EXPECT_EQ(bv::slam::processInitCandidate(config, world, candidate,
                                                 row.withProcessor ? processor : nullptr),
                  row.result);
        EXPECT_EQ(calls, row.released ? 0 : 1);
        EXPECT_EQ(watch.expired(), row.released);
    }
}

} // namespace live_reference_tracking_test
