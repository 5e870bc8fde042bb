// Merging the camera records' live matches into the live slot: every landmark once, the first
// occurrence (camera by camera, matches before rejected matches) winning; the records' own lists
// kept only when the last taking part is the reference camera; default-role records left out;
// the landmark sets borrowed from the World's pools and returned empty.

#include "slam/backend/CameraMatchMerge.h"

#include "base/pools/ObjectPool.h"
#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace camera_match_merge_test {

using bv::slam::FeatureMatch;
using bv::slam::FrameImageData;

// Drives mergeCameraMatches on a hand-built World and reads back what it leaves in the live slot
// and in the camera records. The fixture supplies a slot with an empty frame; tests append camera
// records to it, set their counters and lines, call merge() and compare (landmark, camera) pairs.
// Records are filled before merge() and read again by index afterwards, because the merge edits
// their lists in place as well as filling the slot.
constexpr int32_t kReference = FrameImageData::kReferenceRole;
constexpr int32_t kDefault = FrameImageData::kDefaultRole;
constexpr int32_t kTracked = 2;

// A match of landmark `landmark` observed by camera `camera` (its keypoint index names the camera
// too, so the surviving record shows where it came from).
FeatureMatch observation(int64_t landmark, int32_t camera)
{
    FeatureMatch match;
    match.frameId = bv::slam::FrameId{1, 7};
    // The feature reference depends on the landmark alone, so records of landmark 2 from two
    // cameras count as duplicates, while cameraIndex and keypointIndex still tell them apart.
    match.feature.frame = bv::slam::FrameId{2, 3};
    match.feature.camera = 0;
    match.feature.detection = static_cast<int32_t>(landmark);
    match.feature.slot = landmark;
    match.cameraIndex = camera;
    match.keypointIndex = 100 * camera + static_cast<int32_t>(landmark);
    return match;
}

std::vector<FeatureMatch> observations(std::vector<int64_t> landmarks, int32_t camera)
{
    std::vector<FeatureMatch> out;
    for (int64_t landmark : landmarks)
        out.push_back(observation(landmark, camera));
    return out;
}

// (landmark, observing camera) of each record, in order.
using Seen = std::vector<std::pair<int64_t, int32_t>>;
Seen seen(const std::vector<FeatureMatch>& matches)
{
    Seen out;
    for (const FeatureMatch& match : matches)
        out.emplace_back(match.feature.slot, match.cameraIndex);
    return out;
}

class CameraMatchMerge : public ::testing::Test
{
protected:
    CameraMatchMerge() : world(config)
    {
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
    }

    // Appends a camera record with the given role and point lists.
    FrameImageData& addCamera(int32_t role, std::vector<int64_t> matched,
                              std::vector<int64_t> rejected = {})
    {
        auto& cameras = world.liveFrameSlot->frame->cameras;
        // The index is the record's place in the list, so camera(i) and the cameraIndex stored in
        // its matches agree.
        const int32_t index = static_cast<int32_t>(cameras.size());
        FrameImageData record;
        record.cameraIndex = index;
        record.cameraRole = role;
        record.matchListA = observations(std::move(matched), index);
        record.matchListB = observations(std::move(rejected), index);
        cameras.push_back(std::move(record));
        // Finish with the returned reference before the next addCamera call: growing the list may
        // move the records it holds.
        return cameras.back();
    }

    FrameImageData& camera(size_t index) { return world.liveFrameSlot->frame->cameras[index]; }
    bv::slam::LiveFrameSlot& slot() { return *world.liveFrameSlot; }

    void merge() { bv::slam::mergeCameraMatches(config, world); }

    // Must stay declared before world, whose constructor takes it; members are built in
    // declaration order.
    bv::SparseConfig config;
    bv::slam::World world;
};

// Points: camera 0 brings 1 and 2, so camera 1 loses its 2 and adds 3 and 4. Lines: camera 0
// brings 1 and 8, so camera 1 loses 8 from list C and 1 from list D, and only 9 is left. The
// reference camera comes last, so the records keep their lists, but without the duplicates.
TEST_F(CameraMatchMerge, ALandmarkOfTwoCamerasIsKeptOnceWithTheFirstCamerasRecord)
{
    FrameImageData& first = addCamera(kTracked, {1, 2});
    first.matchCountersAB[0] = 5;
    first.matchCountersAB[1] = 4;
    first.matchListC = observations({1, 8}, 0);
    first.matchCountersCD[0] = 2;
    FrameImageData& second = addCamera(kReference, {2, 3, 4});
    second.matchCountersAB[0] = 3;
    second.matchCountersAB[1] = 2;
    second.matchListC = observations({8, 9}, 1);
    second.matchListD = observations({1}, 1);
    second.matchCountersCD[1] = 6;
    merge();

    EXPECT_EQ(seen(slot().matchesA), (Seen{{1, 0}, {2, 0}, {3, 1}, {4, 1}}));
    EXPECT_TRUE(slot().matchesB.empty());
    EXPECT_EQ(seen(camera(0).matchListA), (Seen{{1, 0}, {2, 0}}));
    EXPECT_EQ(seen(camera(1).matchListA), (Seen{{3, 1}, {4, 1}}));
    // Lines are deduplicated among lines only: landmark 1 as a point does not remove line 1.
    EXPECT_EQ(seen(slot().matchesC), (Seen{{1, 0}, {8, 0}, {9, 1}}));
    EXPECT_TRUE(slot().matchesD.empty());
    EXPECT_EQ(seen(camera(1).matchListC), (Seen{{9, 1}}));
    // The counters are plain sums over the cameras, not sizes of the merged lists: 5 + 3 = 8
    // although four points survive, and likewise 4 + 2 = 6, 2 + 0 = 2 and 0 + 6 = 6.
    EXPECT_EQ(slot().countA, 8);
    EXPECT_EQ(slot().countB, 6);
    EXPECT_EQ(slot().countC, 2);
    EXPECT_EQ(slot().countD, 6);
}

// Camera 0 takes 1 as a match and 5 as a rejection, and its own rejected 1 is a repeat. Camera 1
// then loses its matched 5 to that earlier rejection, keeps 6, and drops the rejected 6 because
// its own match came first.
TEST_F(CameraMatchMerge, TheFirstOccurrenceWinsEvenWhenItIsARejection)
{
    addCamera(kTracked, {1}, {5, 1});
    addCamera(kReference, {5, 6}, {6});
    merge();
    EXPECT_EQ(seen(slot().matchesA), (Seen{{1, 0}, {6, 1}}));
    EXPECT_EQ(seen(slot().matchesB), (Seen{{5, 0}}));
    EXPECT_EQ(seen(camera(0).matchListB), (Seen{{5, 0}}));
    EXPECT_EQ(seen(camera(1).matchListA), (Seen{{6, 1}}));
    EXPECT_TRUE(camera(1).matchListB.empty());
}

TEST_F(CameraMatchMerge, TheLastTakingPartDecidesWhetherTheRecordsKeepTheirLists)
{
    struct Case {
        const char* name;
        std::vector<int32_t> roles;
        Seen merged;
        // Applies to all records of the case, default-role ones included, and to their counters as
        // well as their lists.
        bool recordsKept;
    };
    // Camera i matches landmarks 10 + i and 20 + i.
    const Case cases[] = {
        {"roles (0, 2): emptied", {kReference, kTracked}, {{10, 0}, {20, 0}, {11, 1}, {21, 1}}, false},
        {"roles (2, 0): kept", {kTracked, kReference}, {{10, 0}, {20, 0}, {11, 1}, {21, 1}}, true},
        {"roles (0, 1): the default role does not count", {kReference, kDefault}, {{10, 0}, {20, 0}}, true},
        {"roles (2, 1): emptied, the default role too", {kTracked, kDefault}, {{10, 0}, {20, 0}}, false},
        {"roles (1, 1): nothing takes part", {kDefault, kDefault}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one World, so the slot still holds the previous case's matches here; the
        // last case expects an empty result and so also shows that merge() replaces them.
        world.liveFrameSlot->frame->cameras.clear();
        for (size_t i = 0; i < c.roles.size(); ++i) {
            // No landmark repeats across cameras, so a list that shrinks was emptied as a whole
            // and not thinned by deduplication.
            FrameImageData& record = addCamera(c.roles[i], {10 + int64_t(i), 20 + int64_t(i)});
            record.matchListC = observations({30 + int64_t(i)}, int32_t(i));
            record.matchCountersAB[0] = 1;
            record.matchCountersCD[1] = 1;
        }
        merge();
        EXPECT_EQ(seen(slot().matchesA), c.merged);
        for (size_t i = 0; i < c.roles.size(); ++i) {
            SCOPED_TRACE(i);
            const FrameImageData& record = camera(i);
            EXPECT_EQ(record.matchListA.size(), c.recordsKept ? 2u : 0u);
            EXPECT_EQ(record.matchCountersAB[0], c.recordsKept ? 1 : 0);
            EXPECT_EQ(record.matchCountersCD[1], c.recordsKept ? 1 : 0);
            EXPECT_EQ(record.matchListC.empty(), !c.recordsKept);
        }
    }
}

TEST_F(CameraMatchMerge, AFrameWithoutCameraRecordsLeavesTheSlotEmpty)
{
    slot().matchesA = observations({1}, 0);
    slot().matchesB = observations({2}, 0);
    slot().matchesC = observations({3}, 0);
    slot().matchesD = observations({4}, 0);
    // Stale lists and counts make the difference between a slot that is cleared and one that is
    // merely left alone.
    slot().countA = slot().countB = slot().countC = slot().countD = 3;
    merge();
    EXPECT_TRUE(slot().matchesA.empty());
    EXPECT_TRUE(slot().matchesB.empty());
    EXPECT_TRUE(slot().matchesC.empty());
    EXPECT_TRUE(slot().matchesD.empty());
    EXPECT_EQ(slot().countA + slot().countB + slot().countC + slot().countD, 0);

    slot().matchesA = observations({1}, 0);
    // A slot without a frame is handled like a frame without cameras: the old matches go and
    // nothing throws.
    slot().frame.reset();
    merge();
    EXPECT_TRUE(slot().matchesA.empty());
}

TEST_F(CameraMatchMerge, TheLandmarkSetsComeFromThePoolsAndReturnEmpty)
{
    addCamera(kReference, {1, 2, 3});
    merge();
    auto pool = world.scratchPools->poolFor<bv::slam::FeatureRefSet>();
    // Both borrowed sets are back once merge() returns; points and lines are deduplicated apart
    // from each other.
    EXPECT_EQ(pool->freeCount(), 2u);
    const size_t made = pool->pooledCount();
    // The same landmarks again: had a set come back with 1, 2 and 3 still in it, the second merge
    // would drop them all as duplicates.
    camera(0).matchListA = observations({1, 2, 3}, 0);
    merge(); // a warm pool makes no new set
    EXPECT_EQ(pool->pooledCount(), made);
    EXPECT_EQ(seen(slot().matchesA), (Seen{{1, 0}, {2, 0}, {3, 0}}));
    // Emptiness alone is not enough: clearing a hash set usually keeps its grown bucket array, so
    // the bucket count is compared with that of a new set.
    const size_t freshBuckets = bv::slam::FeatureRefSet().bucket_count();
    std::shared_ptr<bv::slam::FeatureRefSet> a = pool->acquire();
    // Acquired while a is still held, so the two handles are different sets and both returned ones
    // get checked.
    std::shared_ptr<bv::slam::FeatureRefSet> b = pool->acquire();
    for (const auto& set : {a, b}) {
        EXPECT_TRUE(set->empty());
        EXPECT_EQ(set->bucket_count(), freshBuckets);
    }

    // Comes last because the World has no pools from here on.
    world.scratchPools.reset();
    EXPECT_THROW(merge(), std::logic_error);
}

} // namespace camera_match_merge_test
