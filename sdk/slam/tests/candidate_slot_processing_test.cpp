// The World's processing of an initialisation candidate: while the live frame is not tracked
// against the map, a two-view start between the candidate's keyframe and the live frame (the
// local keyframes kept, the previous reference put back after a failed attempt); nothing tried
// otherwise; and the candidate gate that hands candidates to it.

#include "map_start_fixture.h"

#include "slam/backend/LiveReferenceTracking.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/backend/MapInitialisation.h"
#include "slam/backend/TwoViewInitialisation.h"
#include "slam/frontend/PerFrameTasks.h"
#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace candidate_slot_processing_test {

using map_start_test::StartScene;
using map_start_test::boxPoints;
using map_start_test::kSession;
using map_start_test::makeFrame;
using map_start_test::makeScene;
using map_start_test::monocularConfig;
using map_start_test::scenePose;
using map_start_test::slotOf;
using map_start_test::turn;
using bv::SparseConfig;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;
using bv::slam::World;

// A monocular World whose map holds a plain first reference (no keypoints) and the scene's
// reference view as a further start keyframe; the live view waits in the live slot.
struct CandidateWorld {
    SparseConfig config = monocularConfig(bv::slam::kMapInitCandidates);
    World world{config};
    StartScene scene = makeScene(boxPoints(400), scenePose(turn(3.0, {0.0, 1.0, 0.0}),
                                                           Eigen::Vector3d(-0.5, 0.0, 0.1)));
    std::shared_ptr<LiveFrameSlot> plain = slotOf(makeFrame(7, 0.0, Pose3d::identity()));
    std::shared_ptr<LiveFrameSlot> candidate = slotOf(scene.reference);
    std::vector<FrameId> localKeyframes;

    CandidateWorld()
    {
        bv::slam::insertStartKeyframe(config, world, {}, plain);
        bv::slam::insertStartKeyframe(config, world, {}, candidate);
        world.lastKeyframeId = plain->frame->frameId();
        localKeyframes = {plain->frame->frameId(), FrameId{kSession, 40}};
        world.localKeyframeIds = localKeyframes;
        world.liveFrameSlot = slotOf(scene.live);
    }
};

TEST(CandidateSlotProcessing, StartsTheMapFromTheCandidate)
{
    CandidateWorld w;
    // The start's adjustment chooses local keyframes of its own; the World's come back after.
    bv::slam::MapInitServices services;
    int adjustments = 0;
    services.bundleAdjust = [&adjustments](const SparseConfig&, World& world) {
        ++adjustments;
        world.localKeyframeIds.clear();
        return true;
    };
    EXPECT_EQ(bv::slam::processCandidateSlot(w.config, w.world, w.candidate, services),
              bv::slam::kCandidateInitialised);
    EXPECT_EQ(adjustments, 1);
    EXPECT_EQ(w.scene.live->keyframeStatus, 1);
    EXPECT_EQ(w.scene.reference->keyframeStatus, 1);
    EXPECT_EQ(w.world.lastKeyframeId, w.scene.live->frameId());
    EXPECT_EQ(w.world.localKeyframeIds, w.localKeyframes);
    EXPECT_TRUE(w.candidate->frame) << "the caller keeps the candidate";
}

TEST(CandidateSlotProcessing, FailedAttemptPutsTheReferenceBack)
{
    CandidateWorld w;
    // The plain reference has no keypoints to match.
    w.world.lastKeyframeId = w.scene.reference->frameId();
    EXPECT_EQ(bv::slam::processCandidateSlot(w.config, w.world, w.plain),
              bv::slam::kCandidateFailed);
    EXPECT_EQ(w.world.lastKeyframeId, w.scene.reference->frameId());
    EXPECT_EQ(w.scene.live->keyframeStatus, 0);
}

TEST(CandidateSlotProcessing, NothingIsTriedWithoutAnUntrackedLiveFrameAndAMapCandidate)
{
    const struct Row {
        const char* name;
        void (*setUp)(CandidateWorld&);
    } rows[] = {
        {"live frame tracked against the map",
         [](CandidateWorld& w) { w.world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap; }},
        {"no live frame", [](CandidateWorld& w) { w.world.liveFrameSlot.reset(); }},
        {"empty candidate", [](CandidateWorld& w) { w.candidate.reset(); }},
        {"candidate without frame", [](CandidateWorld& w) { w.candidate->frame.reset(); }},
        {"candidate not in the map",
         [](CandidateWorld& w) { w.candidate = slotOf(makeFrame(9, 2.0, Pose3d::identity())); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CandidateWorld w;
        row.setUp(w);
        EXPECT_EQ(bv::slam::processCandidateSlot(w.config, w.world, w.candidate),
                  bv::slam::kCandidateNotTried);
        EXPECT_EQ(w.world.lastKeyframeId, w.plain->frame->frameId());
        EXPECT_EQ(w.scene.live->keyframeStatus, 0);
    }
}

TEST(CandidateSlotProcessing, TheGateHandsMode0CandidatesToTheWorld)
{
    for (const int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        CandidateWorld w;
        w.config.initCandidateMode = mode;
        std::shared_ptr<LiveFrameSlot> handle = w.candidate;
        EXPECT_EQ(bv::slam::processInitCandidate(w.config, w.world, handle),
                  mode == 0 ? bv::slam::kCandidateInitialised : bv::slam::kCandidateReleased);
        EXPECT_EQ(w.scene.live->keyframeStatus, mode == 0 ? 1 : 0);
        EXPECT_EQ(handle == nullptr, mode != 0);
    }
}

// The per-frame sample verdict asks the configuration's live-slot factory for a candidate while
// the status policy answers 3 for a tracked frame; the default judge is the candidate gate, which
// hands the candidate to the World's processing (mode 0) or releases it (mode 1).
TEST(CandidateSlotProcessing, ThePerFrameVerdictHandsTheFactorysCandidateToTheGate)
{
    enum class Offer { Reference, Plain, None };
    const struct Row {
        const char* name;
        int32_t mode;
        Offer offer;
        int32_t verdict;       // the World's refinementCounter afterwards
        bool started;          // the live frame became a keyframe of the new map
    } rows[] = {
        // A start (result 2) leaves the status policy's verdict.
        {"mode 0 starts the map", 0, Offer::Reference, 3, true},
        // A failed attempt (result 3) hands the verdict to the live slot's frame state (0).
        {"mode 0 attempt fails", 0, Offer::Plain, 0, false},
        {"mode 1 releases the candidate", 1, Offer::Reference, 1, false},
        {"no candidate offered", 0, Offer::None, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CandidateWorld w;
        w.config.initCandidateMode = row.mode;
        w.scene.live->trackingStatus = 2;
        if (row.offer == Offer::Plain)
            w.world.lastKeyframeId = w.scene.reference->frameId();
        const FrameId lastBefore = w.world.lastKeyframeId;
        const std::shared_ptr<LiveFrameSlot> offered =
            row.offer == Offer::Reference ? w.candidate
            : row.offer == Offer::Plain   ? w.plain
                                          : nullptr;
        int offers = 0;
        w.config.statusPolicy = [](const bv::SparsePolicyContext&) { return 3; };
        w.config.liveFrameSlotFactoryC() = [&offers, offered](const bv::slam::WorldInput*,
                                                              World*) {
            ++offers;
            return std::shared_ptr<void>(offered);
        };
        bv::slam::applySampleVerdict(w.config, &w.world);
        EXPECT_EQ(offers, 1);
        EXPECT_EQ(w.world.refinementCounter, row.verdict);
        EXPECT_EQ(w.scene.live->keyframeStatus, row.started ? 1 : 0);
        EXPECT_EQ(w.world.lastKeyframeId, row.started ? w.scene.live->frameId() : lastBefore);
        EXPECT_EQ(w.world.localKeyframeIds, w.localKeyframes);
    }
}

} // namespace candidate_slot_processing_test
