// The keyframe candidate makers the insertion stage asks for the next keyframe (one per keyframe
// policy, chosen by name, and the maker of listed keyframe times), and the offer of a tracked
// live frame as a keyframe candidate that the per-frame step hands to the keyframe decision.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeCandidates.h"
#include "slam/backend/KeyframeDecision.h"
#include "slam/backend/KeyframeInsertionStage.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "tracking/dense/policies/KeyframePolicies.h"

#include "base/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace keyframe_candidate_makers_test {

using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;
using keyframe_road_fixture::gridKeypoints;
using keyframe_road_fixture::makeFrame;
using keyframe_road_fixture::matchOf;
using keyframe_road_fixture::slotOf;
using bv::SparseConfig;
using bv::slam::World;

class KeyframeCandidateMakers : public ::testing::Test
{
protected:
    // A tracked live frame (tracking against the previous frame) with 30 keypoints at 2 m.
    std::shared_ptr<Frame> live(uint64_t index, double time = 1.0)
    {
        auto frame = makeFrame(index, time, gridKeypoints(30, [](size_t) { return 2.0; }));
        frame->trackingStatus = 2;
        world.liveFrameSlot = slotOf(frame, 1);
        return frame;
    }
    // A keyframe of the map at `index` that the World keeps as its latest and reference keyframe.
    void keyframe(uint64_t index)
    {
        auto frame = makeFrame(index, 0.1 * double(index), gridKeypoints(30, [](size_t) { return 2.0; }));
        world.map.insert(frame);
        world.recentKeyframes.push_front(frame->id);
        world.referenceKeyframeId = frame->id;
        world.lastKeyframeId = frame->id;
    }
    std::shared_ptr<LiveFrameSlot> make(const std::string& name)
    {
        return bv::slam::keyframeCandidateMakerByName(name, "sparseKeyframePolicy")(config, &world);
    }

    SparseConfig config;
    World world{config};
};

TEST_F(KeyframeCandidateMakers, TableFollowsThePolicyWordsAndRefusesOtherNames)
{
    const std::vector<std::string> names = {"never",  "ratio",     "default",   "interval",
                                            "window", "timestamp", "firstMatch"};
    ASSERT_EQ(bv::slam::keyframeCandidateMakers().size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i], bv::slam::keyframeCandidateMakers()[i].name) << i;
    EXPECT_THROW(bv::slam::keyframeCandidateMakerByName("sometimes", "sparseKeyframePolicy"),
                 bv::exception);

    // With an empty map every maker but never and window (no recent frames) offers the live slot.
    auto frame = live(3);
    for (const char* name : {"ratio", "default", "interval", "timestamp"})
        EXPECT_EQ(make(name), world.liveFrameSlot) << name;
    EXPECT_EQ(make("never"), nullptr);
    EXPECT_EQ(make("window"), nullptr);
    EXPECT_EQ(make("firstMatch"), nullptr) << "no member policies";
    config.policySettings.keyframePolicyMembers = {bv::neverKeyframe, bv::intervalKeyframePolicy};
    EXPECT_EQ(make("firstMatch"), world.liveFrameSlot);

    // No maker offers anything while mapping is off.
    world.mappingEnabled = false;
    for (const std::string& name : names)
        EXPECT_EQ(make(name), nullptr) << name;
}

TEST_F(KeyframeCandidateMakers, IntervalAndWindowPickTheirFrames)
{
    keyframe(100);
    config.policySettings.keyframeFrameGap = 10;
    live(109);
    EXPECT_EQ(make("interval"), nullptr);
    live(110);
    EXPECT_EQ(make("interval"), world.liveFrameSlot);

    // The window policy picks the last recent frame; a frame held by a window slot comes with
    // that slot, any other in a slot of its own.
    auto older = makeFrame(104, 10.4, gridKeypoints(30, [](size_t) { return 2.0; }));
    auto newer = makeFrame(108, 10.8, gridKeypoints(30, [](size_t) { return 2.0; }));
    world.retainedFrames = {older, newer};
    auto held = slotOf(newer, 1);
    world.windowSlots = {held};
    live(140); // 40 frames after the keyframe: the match drop is not needed
    for (int k = 0; k < 20; ++k)
        world.liveFrameSlot->matchesA.push_back(
            matchOf(world.liveFrameSlot->frame->id, k, FeatureRef{FrameId{0, 100}, FeatureRef::kFrameCamera, 0, uint32_t(k)}));
    EXPECT_EQ(make("window"), held);
    world.windowSlots.clear();
    const std::shared_ptr<LiveFrameSlot> alone = make("window");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->frame, newer);
    EXPECT_TRUE(alone->matchesA.empty());
}

TEST_F(KeyframeCandidateMakers, ListedTimesSelectWithinTenMilliseconds)
{
    config.policySettings.forcedKeyframeTimestamps = {2.0};
    live(1, 5.0);
    EXPECT_EQ(bv::slam::keyframeCandidateAtListedTimes(config, &world), world.liveFrameSlot)
        << "an empty map takes the live slot";
    keyframe(0);
    struct Case {
        double time;
        bool selected;
    };
    for (const Case& c : {Case{1.991, true}, Case{2.009, true}, Case{2.011, false},
                          Case{1.989, false}}) {
        live(2, c.time);
        EXPECT_EQ(bv::slam::keyframeCandidateAtListedTimes(config, &world) != nullptr, c.selected)
            << c.time;
    }
    // The default maker and the option binding switch to the listed times once times are listed.
    live(3, 2.005);
    EXPECT_EQ(bv::slam::configuredKeyframeCandidate(config, &world), world.liveFrameSlot);
    config.keyframePolicy = bv::neverKeyframe;
    EXPECT_EQ(bv::slam::configuredKeyframeCandidate(config, &world), world.liveFrameSlot);
    EXPECT_EQ(bv::slam::boundKeyframeCandidateMaker("never", config.policySettings, "k")(config, &world),
              world.liveFrameSlot);
    config.policySettings.forcedKeyframeTimestamps.clear();
    EXPECT_EQ(bv::slam::configuredKeyframeCandidate(config, &world), nullptr);
    EXPECT_EQ(bv::slam::boundKeyframeCandidateMaker("never", config.policySettings, "k")(config, &world),
              nullptr);
}

TEST_F(KeyframeCandidateMakers, TrackedFramesAreOfferedAsCandidates)
{
    auto frame = live(1);
    EXPECT_FALSE(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world))
        << "the map has not started";
    keyframe(0);
    struct Case {
        const char* what;
        int32_t status;
        bool posed;
        bool mapping;
        int32_t minKeypoints;
        bool offered;
        int32_t inliers = 50; // the tracking quality's threshold for high
    };
    for (const Case& c : {Case{"tracking", 2, true, true, 0, true},
                          Case{"initial", 1, true, true, 0, true},
                          Case{"lost", 3, true, true, 0, false},
                          Case{"uninitialised", 0, true, true, 0, false},
                          Case{"no pose", 2, false, true, 0, false},
                          Case{"mapping off", 2, true, false, 0, false},
                          Case{"29 keypoints are needed", 2, true, true, 29, true},
                          Case{"more than 30 keypoints are needed", 2, true, true, 30, false},
                          Case{"tracked on fewer inliers than high", 2, true, true, 0, false, 49}}) {
        SCOPED_TRACE(c.what);
        frame = live(1);
        world.liveFrameSlot->countA = c.inliers;
        frame->trackingStatus = c.status;
        if (!c.posed)
            frame->setPose(Pose3d());
        world.mappingEnabled = c.mapping;
        config.minKeypointsForCandidate = c.minKeypoints;
        EXPECT_EQ(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world), c.offered);
        EXPECT_EQ(world.liveFrameSlot->keyframeCandidate, c.offered);
    }
    // A keyframe already in the map is not offered again.
    world.mappingEnabled = true;
    config.minKeypointsForCandidate = 0;
    world.liveFrameSlot = slotOf(world.map.findFrameShared(FrameId{0, 0}), 1);
    world.liveFrameSlot->frame->trackingStatus = 2;
    EXPECT_FALSE(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world));
    // Registration marks only the live frame of that id.
    frame = live(4);
    bv::slam::registerKeyframeCandidate(config, world, FrameId{0, 5});
    EXPECT_FALSE(world.liveFrameSlot->keyframeCandidate);
    bv::slam::registerKeyframeCandidate(config, world, frame->id);
    EXPECT_TRUE(world.liveFrameSlot->keyframeCandidate);
}

// Once the camera has turned away from the reference keyframe, its solve keeps few inliers while
// the local map still holds the frame: where the local-map share is checked, such a frame is
// offered when its local-map solve keeps one and a half times the inliers high quality needs (75)
// on at least 45 % of its matches; never without that check, nor where the configuration takes
// no keyframes from such frames.
TEST_F(KeyframeCandidateMakers, AFrameTheLocalMapHoldsIsOfferedWhereTheShareIsChecked)
{
    keyframe(0);
    struct Case {
        const char* what;
        bool shareChecked;
        bool fromLocalMapHold;
        int32_t referenceInliers;
        int32_t localInliers;
        int32_t localRejected;
        bool offered;
    };
    uint64_t index = 10;
    for (const Case& c : {Case{"held by the local map", true, true, 10, 75, 91, true},
                          Case{"no reference inlier", true, true, 0, 80, 97, true},
                          Case{"a share below 45 %", true, true, 10, 80, 98, false},
                          Case{"fewer local inliers than needed", true, true, 10, 74, 0, false},
                          Case{"share not checked", false, true, 10, 200, 0, false},
                          Case{"no keyframes from the local map's hold", true, false, 10, 200, 0, false},
                          Case{"held by the reference", false, false, 50, 0, 0, true}}) {
        SCOPED_TRACE(c.what);
        auto frame = live(index++);
        frame->trackingStatus = 2;
        config.checkLocalMapInlierShare = c.shareChecked;
        config.keyframesFromLocalMapHold = c.fromLocalMapHold;
        world.liveFrameSlot->countA = c.referenceInliers;
        for (int32_t k = 0; k < c.localInliers + c.localRejected; ++k)
            (k < c.localInliers ? world.liveFrameSlot->matchesA : world.liveFrameSlot->matchesB)
                .push_back(matchOf(frame->id, k,
                                   FeatureRef{FrameId{0, 0}, FeatureRef::kFrameCamera, 0, uint32_t(k)}));
        EXPECT_EQ(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world), c.offered);
    }
}

// Right after a relocalisation the local map is the one the relocalised frame was just placed
// into, and a frame it holds on a handful of reference-keyframe inliers may sit as far off as its
// prediction was: within the configured frames after a relocalised one, the local map's hold alone
// offers no keyframe, while the reference keyframe's high count of inliers still does.
TEST_F(KeyframeCandidateMakers, AFrameJustAfterARelocalisationNeedsTheReferenceToBeOffered)
{
    keyframe(0);
    struct Case {
        const char* what;
        int32_t framesAfterRelocalisation;
        size_t relocalisedAgo; // 0 none, 1 the previous frame, 2 the window frame before it
        int32_t referenceInliers;
        bool offered;
    };
    uint64_t index = 10;
    for (const Case& c : {Case{"no relocalisation", 1, 0, 16, true},
                          Case{"after a relocalisation, rule off", 0, 1, 16, true},
                          Case{"the frame after a relocalisation", 1, 1, 16, false},
                          Case{"no reference inlier after it", 1, 1, 0, false},
                          Case{"held by the reference after it", 1, 1, 50, true},
                          Case{"two frames after, one counted", 1, 2, 16, true},
                          Case{"two frames after, two counted", 2, 2, 16, false}}) {
        SCOPED_TRACE(c.what);
        world.windowSlots.clear();
        const double time = 0.1 * double(index + 2);
        const auto atTwoMetres = [](size_t) { return 2.0; };
        auto older = makeFrame(index, time - 0.2, gridKeypoints(30, atTwoMetres));
        auto previous = makeFrame(index + 1, time - 0.1, gridKeypoints(30, atTwoMetres));
        world.windowSlots.push_back(slotOf(older, 1));
        world.windowSlots.back()->relocalised = c.relocalisedAgo == 2 ? 1 : 0;
        world.previousFrameSlot = slotOf(previous, 1);
        world.previousFrameSlot->relocalised = c.relocalisedAgo == 1 ? 1 : 0;
        world.windowSlots.push_back(world.previousFrameSlot);
        auto frame = live(index + 2, time);
        index += 3;
        config.checkLocalMapInlierShare = true;
        config.keyframesFromLocalMapHold = true;
        config.localMapHoldKeyframeFramesAfterRelocalisation = c.framesAfterRelocalisation;
        world.liveFrameSlot->countA = c.referenceInliers;
        for (int32_t k = 0; k < 75 + 91; ++k)
            (k < 75 ? world.liveFrameSlot->matchesA : world.liveFrameSlot->matchesB)
                .push_back(matchOf(frame->id, k,
                                   FeatureRef{FrameId{0, 0}, FeatureRef::kFrameCamera, 0, uint32_t(k)}));
        EXPECT_EQ(bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world), c.offered);
    }
}

// An offered frame goes through decision and stage: the criteria maker of the default
// configuration inserts it once the share of its tracked depth keypoints falls below a quarter,
// and not at or below the criterion's 20 matches.
TEST_F(KeyframeCandidateMakers, OfferedFramesBecomeKeyframesWhenTheCriterionHolds)
{
    keyframe(0);
    world.trackedFeatureKinds = 1;
    // The criterion asks for a keyframe once the matches hold too small a share of the keypoints
    // with depth; the frame must still have been tracked on as many inliers as the tracking
    // quality calls high, so that a keyframe never stands on a doubtful pose.
    struct Case {
        int32_t matched; // of 200 keypoints with depth
        int32_t inliers; // of the tracking search
        bool inserted;
    };
    for (const Case& c : {Case{60, 60, false}, Case{50, 60, false}, Case{49, 60, true},
                          Case{21, 60, true}, Case{20, 60, false}, Case{49, 49, false},
                          Case{48, 50, true}}) {
        SCOPED_TRACE(std::to_string(c.matched) + " " + std::to_string(c.inliers));
        auto frame = makeFrame(uint64_t(1000 + c.matched * 100 + c.inliers), 1.0,
                               gridKeypoints(200, [](size_t) { return 2.0; }));
        frame->trackingStatus = 2;
        world.liveFrameSlot = slotOf(frame, 1);
        world.liveFrameSlot->countA = c.inliers;
        for (int32_t k = 0; k < c.matched; ++k)
            world.liveFrameSlot->matchesA.push_back(matchOf(
                frame->id, k, FeatureRef{FrameId{0, 0}, FeatureRef::kFrameCamera, 0, uint32_t(k)}));
        const bool request = bv::slam::offerTrackedFrameAsKeyframeCandidate(config, world);
        bv::slam::updateKeyframeDecision(config, world, request);
        EXPECT_EQ(frame->keyframeStatus == bv::slam::kKeyframeRequested, c.inliers >= 50);
        bv::slam::keyframeInsertionStage(config, world);
        EXPECT_EQ(world.map.findFrameShared(frame->id) != nullptr, c.inserted);
    }
}

} // namespace keyframe_candidate_makers_test
