// Retirement of fast-motion keyframes: the 5 s age limit at its edge, protected, held and absent
// keyframes, deferral into the pending removals, and what a retirement takes out of the World
// (landmarks, observations, lists, holds) with the frame released on the release queue.

#include "slam/backend/FastMotionRetirement.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <tuple>

namespace fast_motion_retirement_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::World;

// Timestamp of the live frame, against which ages are measured. A keyframe of age 30 is stamped
// -20, which is fine because only the difference counts.
constexpr double kLiveTime = 10.0;

FrameId keyframeId(uint64_t index) { return FrameId{0, index}; }

void stampAt(Frame& frame, double time)
{
    frame.primaryMetadata.cameraKind = 0;
    frame.primaryMetadata.instantExposure = 1;
    frame.primaryMetadata.timestamp = time;
}

// The keyframe sees the point through keypoint `keypoint` of its own camera.
void observePoint(World& world, const FrameId& observer, const FeatureRef& landmark,
                  int32_t keypoint, int32_t depthState = FeatureMatch::kNoDepth)
{
    // Goes straight into the observation index without touching the map, so an observer needs no
    // frame of its own; the last test uses ids 5 and 6 that way.
    FeatureMatch observation;
    observation.frameId = observer;
    observation.feature = landmark;
    observation.cameraIndex = Frame::kFrameCamera;
    observation.keypointIndex = keypoint;
    observation.depthState = depthState;
    world.observationIndex.addPointObservation(observation);
}

class FastMotionRetirement : public ::testing::Test
{
protected:
    FastMotionRetirement()
    {
        // World has already been built from config here, since members are initialised before the
        // constructor body runs. The tests hand config to the retirement call themselves.
        config.fastMotionRetirement() = true;
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = std::make_shared<Frame>();
        // The live frame only supplies the current time and is never put in the map. Its index
        // stays clear of the small ones the tests give to keyframes.
        world.liveFrameSlot->frame->id = keyframeId(1000);
        stampAt(*world.liveFrameSlot->frame, kLiveTime);
    }

    // A fast-motion keyframe taken `age` seconds before the live frame.
    std::shared_ptr<Frame> addKeyframe(uint64_t index, double age)
    {
        auto frame = std::make_shared<Frame>();
        frame->id = keyframeId(index);
        frame->cameraKind = 1;
        frame->keyframeStatus = 2;
        frame->setPose(Pose3d::identity());
        stampAt(*frame, kLiveTime - age);
        // The keyframe is entered in four places: the map, the observation index and two lists.
        // Retirement has to undo each of them. Adding at the front puts the newest keyframe first.
        world.map.insert(frame);
        world.observationIndex.addFrame(frame->id);
        world.recentKeyframes.push_front(frame->id);
        world.fastMotionKeyframes.push_front(frame->id);
        // A caller that keeps this pointer keeps the frame alive after its retirement, which
        // matters when a test checks that the frame was released.
        return frame;
    }
    bool inMap(uint64_t index) const
    {
        return world.map.findFrameShared(keyframeId(index)) != nullptr;
    }
    // Asked separately from inMap because the list can name a keyframe the map does not have.
    bool listed(uint64_t index) const
    {
        const auto& list = world.fastMotionKeyframes;
        return std::find(list.begin(), list.end(), keyframeId(index)) != list.end();
    }

    // Must stay declared before world, which is constructed from it.
    SparseConfig config;
    World world{config};
};

TEST_F(FastMotionRetirement, AgeLimitIsStrict)
{
    struct Row {
        double age;
        bool retired;
    };
    // An age of 5.0 gives a stamp of exactly 5.0 and so a difference of exactly 5 seconds, which
    // is still kept; 5.001 is the first row past the limit.
    const Row rows[] = {{4.0, false}, {5.0, false}, {5.001, true}, {30.0, true}};
    uint64_t index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.age);
        addKeyframe(index, row.age);
        bv::slam::retireAgedFastMotionKeyframes(config, world);
        EXPECT_EQ(inMap(index), !row.retired);
        EXPECT_EQ(listed(index), !row.retired);
        ++index;
    }
}

TEST_F(FastMotionRetirement, SkipsProtectedAndUnmappedKeyframesAndRunsOnlyWhenSwitchedOn)
{
    addKeyframe(0, 6.0)->cullingProtected = true;
    world.fastMotionKeyframes.push_back(keyframeId(77)); // not in the map
    // Added at the front, so the list reads 1, 0, 77: one keyframe to retire followed by two that
    // must be passed over.
    addKeyframe(1, 6.0);
    // The same world is run with the switch off and then on, which shows that the switch alone
    // kept keyframe 1 in place.
    config.fastMotionRetirement() = false;
    bv::slam::retireAgedFastMotionKeyframes(config, world);
    EXPECT_TRUE(inMap(1));

    config.fastMotionRetirement() = true;
    bv::slam::retireAgedFastMotionKeyframes(config, world);
    EXPECT_TRUE(inMap(0));
    EXPECT_FALSE(inMap(1));
    EXPECT_TRUE(listed(0));
}

TEST_F(FastMotionRetirement, WithoutALiveFrameNothingIsRetired)
{
    addKeyframe(0, 6.0);
    // The slot itself stays and only its frame goes, leaving no current time to measure an age
    // against.
    world.liveFrameSlot->frame.reset();
    bv::slam::retireAgedFastMotionKeyframes(config, world);
    EXPECT_TRUE(inMap(0));
}

TEST_F(FastMotionRetirement, HeldTriangulatedKeyframesWaitUntilSettled)
{
    config.holdTriangulatedKeyframe = true;
    // With holding on, a missing entry counts as not yet settled, so this keyframe stays just like
    // one with an open reference.
    addKeyframe(0, 6.0); // no hold entry at all
    addKeyframe(1, 6.0);
    world.addTriangulationRef(keyframeId(1));
    addKeyframe(2, 6.0);
    world.addTriangulationRef(keyframeId(2));
    world.releaseTriangulationRef(keyframeId(2)); // settled: an entry whose counts are all 0
    bv::slam::retireAgedFastMotionKeyframes(config, world);
    EXPECT_TRUE(inMap(0));
    EXPECT_TRUE(inMap(1));
    EXPECT_FALSE(inMap(2));
    // The hold entry must go with its keyframe, or the counts would pile up for ids that no longer
    // exist.
    EXPECT_EQ(world.frameReferenceCounts.count(keyframeId(2)), 0u);
}

TEST_F(FastMotionRetirement, DeferralQueuesThePendingRemoval)
{
    // With this budget set, an aged keyframe is only queued: it stays in the map and in the list
    // until the pending removals are carried out.
    config.deferredRemovalBudgetMs() = 2.0f;
    addKeyframe(0, 6.0);
    addKeyframe(1, 1.0);
    bv::slam::retireAgedFastMotionKeyframes(config, world);
    bv::slam::retireAgedFastMotionKeyframes(config, world); // inserting again changes nothing
    EXPECT_TRUE(inMap(0));
    EXPECT_TRUE(listed(0));
    // Keyframe 1 is just 1 second old and must not be queued. As the queue is a set, the second
    // pass leaves a single entry.
    EXPECT_EQ(world.framesToRetire, std::set<FrameId>{keyframeId(0)});
}

TEST_F(FastMotionRetirement, RetirementEmptiesTheWorldOfTheKeyframe)
{
    world.createTaskSlots(false);
    std::shared_ptr<Frame> old = addKeyframe(0, 6.0);
    addKeyframe(1, 1.0);
    // A landmark the old keyframe hosts, seen by the newer one, and a landmark of the newer one
    // the old keyframe sees.
    const FeatureRef hosted = old->addPointFeature(Frame::kFrameCamera, 0, 0, bv::slam::Vector3{0, 0, 1},
                                                   {}, bv::slam::Vector3{0, 0, 1}, 0.1, 10);
    const FeatureRef seen = world.map.findFrameShared(keyframeId(1))->addPointFeature(
        Frame::kFrameCamera, 0, 0, bv::slam::Vector3{0, 0, 1}, {}, bv::slam::Vector3{0, 0, 1}, 0.1, 10);
    // The landmark hosted by keyframe 0 gets two observers, 0 and 1; the other gets four: 0, 1, 5
    // and 6.
    for (const auto& [observer, landmark, keypoint] :
         {std::make_tuple(0, hosted, 0), std::make_tuple(1, hosted, 1),
          std::make_tuple(0, seen, 2), std::make_tuple(1, seen, 0),
          std::make_tuple(5, seen, 0), std::make_tuple(6, seen, 0)}) {
        observePoint(world, keyframeId(uint64_t(observer)), landmark, keypoint);
    }
    world.recentPointFeatures = {hosted, seen};
    world.windowFrameIds = {keyframeId(0), keyframeId(1)};
    std::weak_ptr<Frame> watch = old;
    // Drops the test's own reference. With it still held, the weak pointer could never expire.
    old.reset();

    bv::slam::retireAgedFastMotionKeyframes(config, world);

    EXPECT_FALSE(inMap(0));
    EXPECT_EQ(world.recentKeyframes, std::list<FrameId>{keyframeId(1)});
    EXPECT_EQ(world.fastMotionKeyframes, std::list<FrameId>{keyframeId(1)});
    EXPECT_EQ(world.windowFrameIds, std::list<FrameId>{keyframeId(1)});
    // The hosted landmark goes with its host even though keyframe 1 also saw it, while the
    // landmark hosted by keyframe 1 stays.
    EXPECT_EQ(world.recentPointFeatures, std::list<FeatureRef>{seen});
    const auto& graph = *world.observationIndex.pointGraph;
    EXPECT_EQ(graph.landmarks().count(hosted), 0u);
    // Four observations less the one made by the retired keyframe.
    EXPECT_EQ(graph.landmarkObservationCount(seen), 3u);
    EXPECT_EQ(graph.frames().count(keyframeId(0)), 0u);
    // The retired frame is let go on a queue and not inside the retirement call, so the queues
    // have to be drained before the weak pointer is checked.
    world.drainQueues();
    EXPECT_TRUE(watch.expired());
}

} // namespace fast_motion_retirement_test
