// Frame retirement and re-hosting: what a retired frame takes out of the World and in which
// cases it changes nothing, the reference counts by maintenance mode, frames destroyed on the
// release queue, and landmarks re-hosted into another observer with their world geometry, their
// remaining observations and the chosen descriptor.

#include "slam/records/SparseConfig.h"
#include "slam/world/FeatureRehosting.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace frame_retirement_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::RetiredFrames;
using bv::slam::Vector3;
using bv::slam::World;

// The first word is 0 for all keyframes here, so the index alone tells them apart.
FrameId keyframeId(uint64_t index) { return FrameId{0, index}; }

// Landmark positions are stored relative to their host, so positions before and after a change of
// host can be compared only once both are in world coordinates.
Vector3 toWorld(const Frame& frame, const Vector3& inBody)
{
    const BVVector3<double> p = frame.pose * BVVector3<double>{inBody[0], inBody[1], inBody[2]};
    return {p.x, p.y, p.z};
}

// Keyframes with distinct poses, each with 8 keypoints whose descriptors are filled with the
// frame's index and the keypoint's (so a descriptor tells where it came from).
class FrameRetirementWorld : public ::testing::Test
{
protected:
    // Valid keypoint indexes are 0 to 7. Staying below 16 also keeps the descriptor bytes of
    // different frames apart, and a later test uses index 9 to provoke an out-of-range error.
    static constexpr int32_t kKeypoints = 8;

    FrameRetirementWorld() : world(config) {}

    std::shared_ptr<Frame> addKeyframe(uint64_t index)
    {
        auto frame = std::make_shared<Frame>();
        frame->id = keyframeId(index);
        frame->keyframeStatus = 2;
        // Rotates by 0.3 rad per index about the y axis. With the offsets below, body and world
        // coordinates differ between frames, so a missing or doubled transform would show in the
        // re-hosting tests.
        const double angle = 0.3 * double(index);
        Pose3d pose = Pose3d::identity();
        pose.r(0, 0) = std::cos(angle);
        pose.r(0, 2) = std::sin(angle);
        pose.r(2, 0) = -std::sin(angle);
        pose.r(2, 2) = std::cos(angle);
        pose.m[9] = double(index);
        pose.m[10] = 0.5;
        pose.m[11] = -0.25 * double(index);
        frame->setPose(pose);
        for (int32_t k = 0; k < kKeypoints; ++k) {
            bv::slam::Descriptor descriptor;
            // Keypoint 3 of frame 1, for example, is filled with 16 * 1 + 3 = 19, so reading a
            // single byte is enough to identify the source.
            descriptor.fill(uint8_t(16 * index + uint64_t(k)));
            frame->detectedKeypoints.descriptors.push_back(descriptor);
        }
        // The map and the observation index are separate registries, and a keyframe has to be
        // entered in both before landmarks can link it to others.
        world.map.insert(frame);
        world.observationIndex.addFrame(frame->id);
        return frame;
    }

    // A point hosted by frame `host` at world position `where`, observed through keypoint
    // `keypoint` by the host and by each of `observers`.
    FeatureRef addPoint(uint64_t host, const Vector3& where, int32_t keypoint,
                        const std::vector<uint64_t>& observers)
    {
        // The host must already be in the map, since the lookup result is dereferenced without a
        // check.
        Frame& frame = *world.map.findFrameShared(keyframeId(host));
        // The landmark's own descriptor byte, 0xAB (171), lies above the keypoint bytes of the
        // frames used here, so a re-hosted point shows whether it kept its own descriptor or took
        // one from a keypoint.
        bv::slam::Descriptor own;
        own.fill(0xAB);
        const FeatureRef ref = frame.addPointFeature(Frame::kFrameCamera, keypoint, 5, where, own,
                                                     Vector3{0, 0, 1}, 0.2, 8.0);
        // A distinctive value set by hand, so that a re-hosted point can be seen to have carried
        // it over.
        frame.pointFeature(ref)->trackedCount = 7;
        // The host counts as an observer too: observers {1, 2} give three observations in all, and
        // an empty list gives one.
        observe(host, ref, keypoint);
        for (uint64_t observer : observers)
            observe(observer, ref, keypoint);
        world.recentPointFeatures.push_back(ref);
        return ref;
    }

    // The flag picks the graph: points and lines are counted separately, so a line observation
    // does not appear in points().
    void observe(uint64_t observer, const FeatureRef& ref, int32_t keypoint, bool line = false)
    {
        FeatureMatch observation;
        observation.frameId = keyframeId(observer);
        observation.feature = ref;
        observation.cameraIndex = Frame::kFrameCamera;
        observation.keypointIndex = keypoint;
        // Depends on the observer, so a copied observation can be traced to its frame: frame 1
        // writes 3 + 1 = 4.
        observation.depthState = 3 + int32_t(observer);
        if (line)
            world.observationIndex.addLineObservation(observation);
        else
            world.observationIndex.addPointObservation(observation);
    }

    const bv::slam::ObservationGraph& points() const { return *world.observationIndex.pointGraph; }

    // Must stay declared before world, because members are constructed in declaration order and
    // world's constructor receives config.
    SparseConfig config;
    World world;
};

TEST_F(FrameRetirementWorld, RefusedRetirementAndEmptyHandlesChangeNothing)
{
    RetiredFrames retired;
    std::shared_ptr<Frame> none;
    // An empty handle is accepted: the call returns without adding an entry to the list.
    bv::slam::retireFrame(config, none, world, retired);
    EXPECT_TRUE(retired.empty());

    // Keyframes 0 - 1 - 2 linked by shared landmarks: 1 holds the map together.
    for (uint64_t i = 0; i < 3; ++i)
        addKeyframe(i);
    // Points 0 to 3 are hosted by keyframe 0 and seen by 1; points 4 to 7 are hosted by 1 and seen
    // by 2. Keyframes 0 and 2 share no landmark, so taking out 1 would separate them.
    for (uint64_t pair = 0; pair < 2; ++pair)
        for (int32_t n = 0; n < 4; ++n)
            addPoint(pair, Vector3{0, 0, 2}, int32_t(4 * pair) + n, {pair + 1});
    // Two pairs of four points with two observers each make 16 observations. An unchanged total
    // shows that the refusal came before any observation was removed.
    const uint64_t observations = points().observationCount();
    config.checkRetirementConnectivity() = true;
    std::shared_ptr<Frame> middle = world.map.findFrameShared(keyframeId(1));
    bv::slam::retireFrame(config, middle, world, retired);
    // The caller's handle tells the outcome: it stays set after a refusal and is emptied once the
    // frame has moved to the retired list.
    EXPECT_TRUE(middle);
    EXPECT_TRUE(retired.empty());
    EXPECT_TRUE(world.map.findFrameShared(keyframeId(1)));
    EXPECT_EQ(points().observationCount(), observations);

    // The same frame and the same links now go through, which shows that the connectivity check
    // alone caused the refusal.
    config.checkRetirementConnectivity() = false;
    bv::slam::retireFrame(config, middle, world, retired);
    EXPECT_FALSE(middle);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0]->id, keyframeId(1));
    EXPECT_FALSE(world.map.findFrameShared(keyframeId(1)));
    EXPECT_EQ(points().frames().count(keyframeId(1)), 0u);
}

TEST_F(FrameRetirementWorld, FrameNoLongerInTheMapMovesToTheListWithIndexesUnchanged)
{
    addKeyframe(0);
    addKeyframe(1);
    const FeatureRef ref = addPoint(0, Vector3{1, 0, 3}, 0, {1});
    std::shared_ptr<Frame> gone = world.map.findFrameShared(keyframeId(0));
    // Only the map forgets the frame; the observation index, the window list and the recent list
    // still name it. Retirement then just moves the handle and leaves those entries as they are.
    world.map.eraseFrame(keyframeId(0));
    world.windowFrameIds = {keyframeId(0)};

    RetiredFrames retired;
    bv::slam::retireFrame(config, gone, world, retired);
    EXPECT_FALSE(gone);
    EXPECT_EQ(retired.size(), 1u);
    // The host's own observation and the one by keyframe 1 are both still there.
    EXPECT_EQ(points().landmarkObservationCount(ref), 2u);
    EXPECT_EQ(world.windowFrameIds.size(), 1u);
    EXPECT_EQ(world.recentPointFeatures.size(), 1u);
}

TEST_F(FrameRetirementWorld, RetirementLeavesEveryIndexInOrder)
{
    for (uint64_t i = 0; i < 3; ++i)
        addKeyframe(i);
    // The two points cover both roles of keyframe 1. As host it takes this landmark along; as a
    // mere observer of the next one it removes one of three observations, so that landmark lives
    // on with two.
    addPoint(1, Vector3{0, 1, 4}, 0, {0, 2});
    const FeatureRef seenByOthers = addPoint(0, Vector3{0, 1, 4}, 1, {1, 2});
    // Keyframe 1 is listed twice in a row, so a removal that stopped at the first match would
    // leave an entry behind.
    world.windowFrameIds = {keyframeId(0), keyframeId(1), keyframeId(1)};
    world.windowFrameIdsAux = {keyframeId(1)};
    world.recentKeyframes = {keyframeId(1), keyframeId(2)};
    world.fastMotionKeyframes = {keyframeId(1)};
    world.frameReferenceCounts[keyframeId(1)] = {0, 0, 1};
    // Keyframe 1 is where the two intervals meet. After its retirement the chain must hold a
    // single interval and no longer find that keyframe.
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    chain->start(keyframeId(0));
    chain->append(std::make_shared<bv::slam::ImuInterval>(keyframeId(0), keyframeId(1), 0.0, 1.0));
    chain->append(std::make_shared<bv::slam::ImuInterval>(keyframeId(1), keyframeId(2), 1.0, 2.0));
    world.imuChains[0] = chain;
    world.frameContext = std::make_shared<bv::slam::FrameContext>();
    std::vector<FrameId> told;
    // Starts as false, so the later check fails both when the listener was not called and when it
    // was called after the frame had left the map.
    bool inMapWhenTold = false;
    // Listeners are told while the frame can still be found in the map, so they may look it up by
    // id. The callback refers to locals of this test and is valid only while the test body runs.
    world.frameContext->listenersC.push_back([&](const FrameId& id) {
        told.push_back(id);
        inMapWhenTold = world.map.findFrameShared(id) != nullptr;
    });

    auto retired = std::make_shared<RetiredFrames>();
    std::shared_ptr<Frame> frame = world.map.findFrameShared(keyframeId(1));
    bv::slam::retireFrame(config, frame, world, *retired);

    EXPECT_EQ(told, std::vector<FrameId>{keyframeId(1)});
    EXPECT_TRUE(inMapWhenTold);
    EXPECT_FALSE(world.map.findFrameShared(keyframeId(1)));
    EXPECT_EQ(points().frames().count(keyframeId(1)), 0u);
    EXPECT_EQ(world.observationIndex.neighbourCount(0, keyframeId(1)), 0u);
    // Its own point went with it; the other kept its two remaining observations.
    EXPECT_EQ(world.recentPointFeatures, std::list<FeatureRef>{seenByOthers});
    EXPECT_EQ(points().landmarkObservationCount(seenByOthers), 2u);
    EXPECT_EQ(chain->intervals().size(), 1u);
    EXPECT_FALSE(chain->find(keyframeId(1)));
    EXPECT_EQ(world.windowFrameIds, std::list<FrameId>{keyframeId(0)});
    EXPECT_TRUE(world.windowFrameIdsAux.empty());
    EXPECT_EQ(world.recentKeyframes, std::list<FrameId>{keyframeId(2)});
    EXPECT_TRUE(world.fastMotionKeyframes.empty());
    EXPECT_EQ(world.frameReferenceCounts.count(keyframeId(1)), 0u);
}

// A frame with many landmarks among many others in the recent lists, some listed twice and one
// freed: exactly its own valid landmarks and the other frames' landmarks it leaves with one
// observation leave both lists (every entry of each), and the other entries stay in their order.
TEST_F(FrameRetirementWorld, RetirementTakesExactlyTheFramesLandmarksOutOfTheRecentLists)
{
    // Landmark indexes run far past the 8 keypoints of the frames. Adding and observing a feature
    // accepts that; re-hosting such a point into another frame would raise. The descriptor bytes
    // wrap after 255, which does not matter because this test never compares them.
    constexpr int32_t kLandmarks = 300;
    for (uint64_t i = 0; i < 3; ++i)
        addKeyframe(i);
    Frame& retiring = *world.map.findFrameShared(keyframeId(1));
    Frame& other = *world.map.findFrameShared(keyframeId(2));
    std::vector<FeatureRef> own;
    std::vector<FeatureRef> leftAlone; // the other frame's, seen by the retiring frame only
    std::list<FeatureRef> before;
    size_t listedTwice = 0;
    for (int32_t k = 0; k < kLandmarks; ++k) {
        const Vector3 where{0.01 * k, 0, 3};
        bv::slam::Descriptor descriptor;
        descriptor.fill(uint8_t(k));
        const FeatureRef mine = retiring.addPointFeature(Frame::kFrameCamera, k, 5, where, descriptor,
                                                         Vector3{0, 0, 1}, 0.2, 8.0);
        const FeatureRef kept = other.addPointFeature(Frame::kFrameCamera, k, 5, where, descriptor,
                                                      Vector3{0, 0, 1}, 0.2, 8.0);
        observe(1, mine, k);
        observe(0, mine, k);
        observe(2, kept, k);
        // The other frame's landmark has two observers: its host 2 and either 1 or 0. For k = 0,
        // 5, 10 and so on the second one is the retiring frame, so 300 / 5 = 60 landmarks drop to
        // one observation and must go.
        observe(k % 5 == 0 ? 1 : 0, kept, k);
        if (k % 5 == 0)
            leftAlone.push_back(kept);
        own.push_back(mine);
        before.push_back(mine);
        before.push_back(kept);
        // Runs for k = 0, 7, up to 294, which puts 43 second entries of the retiring frame's own
        // points into the list.
        if (k % 7 == 0) {
            before.push_back(mine);
            ++listedTwice;
        }
        // Every third line belongs to the retiring frame, 100 of 300. No line observations are
        // added, so the other frame's 200 lines lose nothing through the retirement.
        const FeatureRef line = (k % 3 == 0 ? retiring : other)
                                    .addLineFeature(Frame::kFrameCamera, k, 2, where,
                                                    Vector3{0.01 * k, 1, 3}, nullptr);
        world.recentLineFeatures.push_back(line);
    }
    // A freed slot of the frame keeps its (stale) entry: only valid handles are unregistered.
    bv::slam::Descriptor descriptor;
    descriptor.fill(0xEE);
    const FeatureRef freed = retiring.addPointFeature(Frame::kFrameCamera, kLandmarks, 5,
                                                      Vector3{0, 0, 2}, descriptor,
                                                      Vector3{0, 0, 1}, 0.2, 8.0);
    before.push_back(freed);
    // Freed only after its handle was listed. The frame no longer holds a valid landmark for that
    // handle, yet the list still names it.
    retiring.removePointFeature(freed);
    // Replaces the whole list, so its content and order are exactly those of the copy from which
    // the expected result is built.
    world.recentPointFeatures = before;
    const std::list<FeatureRef> linesBefore = world.recentLineFeatures;

    RetiredFrames retired;
    std::shared_ptr<Frame> handle = world.map.findFrameShared(keyframeId(1));
    bv::slam::retireFrame(config, handle, world, retired);

    const auto hostedByRetired = [&](const FeatureRef& ref) {
        // The freed handle names the retired frame as well, so the frame id alone would wrongly
        // count it among the entries to be removed.
        return ref.frame == keyframeId(1) && ref != freed;
    };
    std::list<FeatureRef> expected = before;
    expected.remove_if([&](const FeatureRef& ref) {
        return hostedByRetired(ref) ||
               std::find(leftAlone.begin(), leftAlone.end(), ref) != leftAlone.end();
    });
    // In numbers: 600 + 43 + 1 = 644 entries before, less 300 own, 43 repeated and 60 left alone,
    // gives 241. Those are the 240 other landmarks and the freed handle.
    EXPECT_EQ(expected.size(), before.size() - own.size() - listedTwice - leftAlone.size());
    EXPECT_EQ(world.recentPointFeatures, expected);
    EXPECT_EQ(std::count(world.recentPointFeatures.begin(), world.recentPointFeatures.end(), freed),
              1);
    std::list<FeatureRef> expectedLines = linesBefore;
    expectedLines.remove_if(hostedByRetired);
    EXPECT_EQ(world.recentLineFeatures, expectedLines);
    EXPECT_EQ(expectedLines.size(), linesBefore.size() - size_t(kLandmarks / 3));
    for (const FeatureRef& ref : own)
        EXPECT_EQ(points().landmarks().count(ref), 0u);
    // These landmarks leave the index and their host's storage alike, although the host, frame 2,
    // stays in the map.
    for (const FeatureRef& ref : leftAlone) {
        EXPECT_EQ(points().landmarks().count(ref), 0u);
        EXPECT_FALSE(world.map.findPointFeature(ref));
    }
}

TEST_F(FrameRetirementWorld, FreedSlotsAreNotUnregistered)
{
    addKeyframe(0);
    addKeyframe(1);
    addKeyframe(2);
    Frame& frame = *world.map.findFrameShared(keyframeId(0));
    const FeatureRef valid = addPoint(0, Vector3{0, 0, 3}, 0, {1, 2});
    const FeatureRef freed = addPoint(0, Vector3{0, 0, 3}, 1, {1, 2});
    frame.removePointFeature(freed);
    // Landmarks the index holds under the handles a freed slot and a slot with an all-ones word
    // carry, seen by the other frames only: only a retirement that passed those slots on would
    // touch them.
    FeatureRef allOnes = valid;
    allOnes.detection = -1;
    // Appended directly to the slots, bypassing addPointFeature, because the test needs a slot
    // whose handle has -1 in one word, which is all ones in two's complement.
    frame.pointFeatures.push_back(bv::slam::PointFeature());
    frame.pointFeatures.back().ref = allOnes;
    // Taken from the slot after the removal, since a walk over the frame's slots meets this handle
    // and not necessarily the one addPoint returned. It is a copy, so later changes to the vector
    // do not affect it.
    const FeatureRef unset = frame.pointFeatures[size_t(freed.slot)].ref;
    for (const FeatureRef& ref : {unset, allOnes}) {
        observe(1, ref, 5);
        observe(2, ref, 5);
    }

    RetiredFrames retired;
    std::shared_ptr<Frame> handle = world.map.findFrameShared(keyframeId(0));
    bv::slam::retireFrame(config, handle, world, retired);
    EXPECT_EQ(points().landmarks().count(valid), 0u);
    // Frame 0 does not observe these two landmarks, so removing its observations cannot lower the
    // counts. Only unregistering the landmarks themselves would.
    EXPECT_EQ(points().landmarkObservationCount(unset), 2u);
    EXPECT_EQ(points().landmarkObservationCount(allOnes), 2u);
}

TEST_F(FrameRetirementWorld, ReferenceCountsLeaveOnlyInTheMaintenanceModesThatSaySo)
{
    struct Case {
        int32_t mode;
        bool force;
        bool erased;
    };
    // Modes 0 and 1 keep the entry and modes 2 and 3 erase it; the force flag makes modes 0 and 1
    // erase it too.
    const Case cases[] = {{0, false, false}, {1, false, false}, {2, false, true},
                          {3, false, true},  {0, true, true},   {1, true, true}};
    uint64_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " force " << c.force);
        // Each case needs a new keyframe with its own id, because the previous one has been
        // retired and its count may still be in the table.
        std::shared_ptr<Frame> frame = addKeyframe(next++);
        world.frameReferenceCounts[frame->id] = {0, 0, 1};
        config.mapMaintenanceMode = c.mode;
        config.forceMapMaintenance = c.force;
        // Copied because a successful retirement empties the handle, after which frame->id could
        // no longer be read.
        const FrameId id = frame->id;
        RetiredFrames retired;
        bv::slam::retireFrame(config, frame, world, retired);
        EXPECT_EQ(world.frameReferenceCounts.count(id) == 0, c.erased);
    }
}

TEST_F(FrameRetirementWorld, RetiredFramesAreDestroyedOnTheReleaseQueue)
{
    auto destroyedOn = std::make_shared<std::thread::id>();
    // The deleter notes which thread destroys the frame. It shares ownership of the result, so
    // writing it is valid whenever the last reference goes.
    std::shared_ptr<Frame> frame(new Frame(), [destroyedOn](Frame* f) {
        *destroyedOn = std::this_thread::get_id();
        delete f;
    });
    // Never entered into the covisibility trees: retirement must not depend on it.
    frame->id = keyframeId(0);
    world.map.insert(frame);
    // Watches the frame without keeping it alive; a second owning handle here would stop the
    // release queue from being the one to destroy it.
    std::weak_ptr<Frame> watch = frame;

    // The release queue is held until the retirement has returned.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::thread::id releaseThread;
    // Occupies the release queue with a task that waits for the gate, so the frame cannot be
    // destroyed early. The task takes the future by value but writes releaseThread by reference,
    // so it must have finished before that variable is read.
    cxx_dispatch_async(world.releaseQueue, 0, [opened, &releaseThread]() {
        releaseThread = std::this_thread::get_id();
        opened.wait();
    });
    auto retired = std::make_shared<RetiredFrames>();
    bv::slam::retireFrame(config, frame, world, *retired);
    bv::slam::dispatchRetiredFrames(config, world, retired);
    // Drops the test's share of the list. That the frame is still alive afterwards shows that the
    // queued work holds its own share, which is now the last.
    retired.reset();
    EXPECT_FALSE(watch.expired());
    gate.set_value();
    // Must come after the gate is opened: draining waits for the blocked task, so the reverse
    // order would never return.
    world.drainQueues();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(*destroyedOn, releaseThread);
    EXPECT_NE(*destroyedOn, std::this_thread::get_id());
}

TEST_F(FrameRetirementWorld, ReHostingOffDropsTheFramesLandmarksOnItReHostsThem)
{
    for (const bool rehost : {false, true}) {
        SCOPED_TRACE(rehost ? "re-hosting on" : "re-hosting off");
        // The second pass builds the same keyframe ids again, so the map, the index and the recent
        // list must not carry over anything from the first.
        world.map.clear();
        world.observationIndex.clear();
        world.recentPointFeatures.clear();
        for (uint64_t i = 0; i < 3; ++i)
            addKeyframe(i);
        // Only its host sees this point, so there is no frame to move it to and it disappears in
        // both passes. The next one has two other observers and can be re-hosted.
        const FeatureRef once = addPoint(0, Vector3{0.5, 0, 2}, 0, {});
        const FeatureRef shared = addPoint(0, Vector3{-0.5, 0.2, 3}, 1, {1, 2});
        // Computed while the old host still holds the landmark; after the call the old handle
        // resolves to nothing.
        const Vector3 sharedWorld =
            toWorld(*world.map.findFrameShared(keyframeId(0)),
                    world.map.findPointFeature(shared)->position());
        config.rehostPointFeatures = rehost;

        std::shared_ptr<Frame> frame = world.map.findFrameShared(keyframeId(0));
        bv::slam::unregisterFrameObservations(config, keyframeId(0), world);
        EXPECT_FALSE(world.map.findPointFeature(shared));
        EXPECT_EQ(points().landmarks().count(once), 0u);
        EXPECT_EQ(points().landmarks().count(shared), 0u);
        if (!rehost) {
            EXPECT_TRUE(world.recentPointFeatures.empty());
            EXPECT_EQ(points().observationCount(), 0u);
            continue;
        }
        ASSERT_EQ(world.recentPointFeatures.size(), 1u);
        const FeatureRef added = world.recentPointFeatures.back();
        // Either remaining observer may become the host, so the test accepts both and follows
        // whichever id the new handle carries.
        ASSERT_TRUE(added.frame == keyframeId(1) || added.frame == keyframeId(2));
        EXPECT_EQ(points().landmarkObservationCount(added), 2u);
        const bv::slam::PointFeature* moved = world.map.findPointFeature(added);
        ASSERT_TRUE(moved);
        const Vector3 p = toWorld(*world.map.findFrameShared(added.frame), moved->position());
        // The position goes from world into the new host's rotated body frame and back, which can
        // leave rounding error, so the comparison allows a small tolerance.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p[size_t(i)], sharedWorld[size_t(i)], 1e-12);
        // Neither number is a default: addPoint set the count to 7 by hand and passed 5 when it
        // created the point.
        EXPECT_EQ(moved->trackedCount, 7);
        EXPECT_EQ(moved->flag, 5);
    }
}

// The point of frame 0 seen by frames 0 and 1 (and 2 with three observers), re-hosted into 1.
TEST_F(FrameRetirementWorld, ReHostedPointKeepsTheOtherObservationsAndTheChosenDescriptor)
{
    config.rehostPointFeatures = true;
    for (uint64_t i = 0; i < 3; ++i)
        addKeyframe(i);
    world.frameContext = std::make_shared<bv::slam::FrameContext>();
    std::vector<FeatureRef> told;
    world.frameContext->listenersA.push_back([&told](const FeatureRef& ref) { told.push_back(ref); });

    struct Case {
        std::vector<uint64_t> observers;
        // Matters only when observers besides the new host remain. Non-zero keeps the landmark's
        // own descriptor, zero takes the one of the new host's keypoint. With the new host as the
        // sole observer, the first case expects the keypoint's even with zero.
        int32_t keepDescriptor;
        size_t observationsAfter;
        uint8_t descriptorByte;
    };
    // New host 1's keypoint k has descriptor bytes 16 + k.
    const Case cases[] = {{{1}, 0, 1u, 16 + 3}, {{1, 2}, 1, 2u, 0xAB}, {{1, 2}, 0, 2u, 16 + 5}};
    // Grows by one per case, so the cases use keypoints 3, 4 and 5. The first therefore expects
    // byte 16 + 3 = 19 and the last 16 + 5 = 21, while the middle one keeps 0xAB.
    int32_t keypoint = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.observers.size() << " other observers");
        const FeatureRef old = addPoint(0, Vector3{0.1, 0.2, 2.5}, keypoint++, c.observers);
        config.keepDescriptorOnRehost = c.keepDescriptor;
        bv::slam::rehostPointFeature(config, world, old, keyframeId(1));

        // The new handle is appended to the recent list, so its last entry is this case's result;
        // earlier cases leave their points in front of it.
        const FeatureRef added = world.recentPointFeatures.back();
        EXPECT_EQ(added.frame, keyframeId(1));
        EXPECT_EQ(told.back(), added);
        EXPECT_FALSE(world.map.findPointFeature(old));
        EXPECT_EQ(points().landmarks().count(old), 0u);
        EXPECT_EQ(points().landmarkObservationCount(added), c.observationsAfter);
        EXPECT_FALSE(points().hasObservation(keyframeId(0), added));
        FeatureMatch kept;
        ASSERT_TRUE(points().findObservation(keyframeId(1), added, kept));
        // The value 4 is 3 + 1, the mark of keyframe 1, so the new host's own observation was
        // carried over and not the old host's, which has 3.
        EXPECT_EQ(kept.depthState, 4); // location and value copied unchanged
        EXPECT_EQ(world.map.findPointFeature(added)->descriptor[0], c.descriptorByte);
    }
}

TEST_F(FrameRetirementWorld, PointsThatCannotBeReHostedAreDropped)
{
    config.rehostPointFeatures = true;
    addKeyframe(0);
    addKeyframe(1);
    addKeyframe(2);
    // Three ways to fail: no observer but the host, a new host that does not see the point, and a
    // new host missing from the map.
    const FeatureRef alone = addPoint(0, Vector3{0, 0, 2}, 0, {});
    bv::slam::rehostPointFeature(config, world, alone, keyframeId(1));
    // A new host not in the map, or one that does not observe the point.
    const FeatureRef unobserved = addPoint(0, Vector3{0, 0, 2}, 1, {2});
    bv::slam::rehostPointFeature(config, world, unobserved, keyframeId(1));
    const FeatureRef absentHost = addPoint(0, Vector3{0, 0, 2}, 2, {1});
    bv::slam::rehostPointFeature(config, world, absentHost, keyframeId(9));
    for (const FeatureRef& ref : {alone, unobserved, absentHost}) {
        EXPECT_FALSE(world.map.findPointFeature(ref));
        EXPECT_EQ(points().landmarks().count(ref), 0u);
    }
    // A failed re-hosting is not a no-op: the old landmark is removed from its frame, the index
    // and the recent list, and nothing takes its place.
    EXPECT_TRUE(world.recentPointFeatures.empty());
    // Guards against a half-done move that had already added a point to a candidate host before
    // giving up.
    EXPECT_EQ(world.map.findFrameShared(keyframeId(1))->pointFeatureCount, 0);
    EXPECT_EQ(world.map.findFrameShared(keyframeId(2))->pointFeatureCount, 0);
}

TEST_F(FrameRetirementWorld, ReHostingABadKeypointRaisesBeforeAnythingChanges)
{
    config.rehostPointFeatures = true;
    addKeyframe(0);
    addKeyframe(1);
    // Index 9 is past the new host's eight descriptors, so reading the descriptor for the new
    // point raises std::out_of_range.
    const FeatureRef old = addPoint(0, Vector3{0, 0, 2}, kKeypoints + 1, {1});
    EXPECT_THROW(bv::slam::rehostPointFeature(config, world, old, keyframeId(1)),
                 std::out_of_range);
    // The descriptor has to be read before the old landmark is touched. If the removal came first,
    // the exception would leave the point gone without a replacement.
    EXPECT_TRUE(world.map.findPointFeature(old));
    EXPECT_EQ(points().landmarkObservationCount(old), 2u);
}

TEST_F(FrameRetirementWorld, ReHostedLineKeepsItsWorldEndpointsAndTakesTheSegmentsProfile)
{
    config.rehostLineFeatures = true;
    addKeyframe(0);
    std::shared_ptr<Frame> newHost = addKeyframe(1);
    addKeyframe(2);
    bv::LineSegment2D segment;
    // Filled with one repeated byte, so any byte copied from this profile into a descriptor can be
    // recognised.
    segment.sideData = std::make_unique<bv::SegmentSideProfile>();
    std::memset(segment.sideData.get(), 0x5C, sizeof(bv::SegmentSideProfile));
    // The braced list copies the segment into index 1, the index through which keyframe 1 observes
    // the line below. Index 0 holds a default segment, so picking the wrong one would not give the
    // expected bytes.
    newHost->lineSegments = {bv::LineSegment2D(), segment};

    Frame& oldHost = *world.map.findFrameShared(keyframeId(0));
    const FeatureRef old =
        oldHost.addLineFeature(Frame::kFrameCamera, 0, 2, Vector3{0, 0, 2}, Vector3{1, 0, 2}, nullptr);
    oldHost.lineFeature(old)->assignSegmentParameters(0.25, 0.75);
    oldHost.lineFeature(old)->valueB = 9;
    // World endpoints are taken after the segment parameters are set and before the move, since
    // the old line is gone afterwards.
    const Vector3 start = toWorld(oldHost, oldHost.lineFeature(old)->start());
    const Vector3 end = toWorld(oldHost, oldHost.lineFeature(old)->end());
    // The old host sees the line through segment 0, the other two frames through segment 1. The
    // last argument sends these observations to the line graph.
    observe(0, old, 0, true);
    observe(1, old, 1, true);
    observe(2, old, 1, true);
    world.frameContext = std::make_shared<bv::slam::FrameContext>();
    std::vector<FeatureRef> told;
    world.frameContext->listenersB.push_back([&told](const FeatureRef& ref) { told.push_back(ref); });

    bv::slam::rehostLineFeature(config, world, old, keyframeId(1));
    ASSERT_EQ(world.recentLineFeatures.size(), 1u);
    const FeatureRef added = world.recentLineFeatures.back();
    EXPECT_EQ(told, std::vector<FeatureRef>{added});
    EXPECT_FALSE(world.map.findLineFeature(old));
    const bv::slam::LineFeature* line = world.map.findLineFeature(added);
    ASSERT_TRUE(line);
    const Vector3 newStart = toWorld(*newHost, line->start());
    const Vector3 newEnd = toWorld(*newHost, line->end());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(newStart[i], start[i], 1e-12);
        EXPECT_NEAR(newEnd[i], end[i], 1e-12);
    }
    EXPECT_EQ(line->kind, 2);
    EXPECT_EQ(line->valueB, 9);
    // The upper parameter, 0.75, was set on the old line, so it can only have come across with the
    // move.
    EXPECT_EQ(line->segmentParameters()[1], 0.75);
    // The old line was created without a profile, so this byte can only come from the new host's
    // segment.
    EXPECT_EQ(line->descriptor[0], 0x5C);
    // Of the three observations the old host's is dropped, which leaves those of keyframes 1 and
    // 2.
    EXPECT_EQ(world.observationIndex.lineGraph->landmarkObservationCount(added), 2u);
}

} // namespace frame_retirement_test
