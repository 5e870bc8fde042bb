// Local keyframe selection on a small hand-built map: each of the five modes, how the reference
// keyframe moves (ties to the keyframe that reached the count first), mode 2's bounds (the walk
// ending at a new parent, trimming, filling from tracked frames, lines in landmark mode 2), and
// the spatial top-up with its live-pose fallback, cap and keyframes without camera records.

#include "local_map_fixture.h"

#include "slam/backend/LocalKeyframeSelection.h"

#include <algorithm>
#include <stdexcept>

namespace local_keyframe_selection_test {

using local_map::cameraRecord;
using local_map::Ids;
using local_map::kf;
using local_map::landmark;
using local_map::LocalMap;
using local_map::poseAt;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::KeyframeCameraRef;

constexpr int32_t kFrameCamera = FeatureRef::kFrameCamera;

class LocalKeyframes : public LocalMap
{
protected:
    Ids select(int mode, const std::vector<FeatureMatch>& points)
    {
        config.localKeyframeSelection = mode;
        Pose3d query; // unset: the live pose
        bv::slam::selectLocalKeyframes(config, world, kFrameCamera, &points, nullptr, query);
        return world.localKeyframeIds;
    }
};

TEST_F(LocalKeyframes, AnEmptyMapLeavesEveryModeEmpty)
{
    config.localMapSpatialTopUp = true;
    makeLiveFrame(poseAt(0, 0, 0));
    for (int mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        world.localKeyframeIds = {kf(50)};
        EXPECT_TRUE(select(mode, matches({1, 2})).empty());
        EXPECT_FALSE(world.referenceKeyframeId.isValid());
    }
    // Another mode selects nothing and keeps the list.
    world.localKeyframeIds = {kf(50)};
    EXPECT_EQ(select(7, {}), Ids{kf(50)});
}

TEST_F(LocalKeyframes, ModesOnOneSmallMap)
{
    // Keyframes 1-4 in a row; 1-2 and 2-3 covisible, 4 apart; the tree 1 <- 2 <- 3, 1 <- 4.
    for (uint64_t k = 1; k <= 4; ++k)
        addKeyframe(k, poseAt(double(k), 0, 0));
    see(10, {1, 2});
    see(11, {2, 3});
    see(12, {1});
    world.observationIndex.table(0).setParent(kf(3), kf(2));
    world.observationIndex.table(0).setParent(kf(4), kf(1));
    world.referenceKeyframeId = kf(4);

    // Mode 0: the observers, the reference's neighbours and itself, then neighbours of all.
    Ids got = select(0, matches({12}));
    EXPECT_EQ(got, (Ids{kf(1), kf(4), kf(2), kf(3)}));
    EXPECT_EQ(world.referenceKeyframeId, kf(4));

    // Mode 1: observers, reference, then strongest neighbours, children and parent of each.
    got = select(1, matches({12}));
    EXPECT_EQ(got, (Ids{kf(1), kf(4), kf(2), kf(3)}));
    EXPECT_EQ(world.referenceKeyframeId, kf(4)); // one observation each: no best keyframe

    // Mode 3: the newest first; mode 4: every keyframe once.
    EXPECT_EQ(select(3, {}), (Ids{kf(4), kf(3), kf(2), kf(1)}));
    got = select(4, {});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Ids{kf(1), kf(2), kf(3), kf(4)}));
}

TEST_F(LocalKeyframes, ReferenceMovesToTheKeyframeThatReachedTheCountFirst)
{
    for (uint64_t k = 1; k <= 3; ++k)
        addKeyframe(k, poseAt(double(k), 0, 0));
    // Each landmark has one observer, so the match order decides who reaches 2 first.
    see(1, {1});
    see(2, {2});
    see(3, {1});
    see(4, {2});
    see(5, {3});
    struct Case {
        const char* name;
        int mode;
        std::vector<int64_t> order;
        FrameId reference;
    };
    const Case cases[] = {
        {"mode 1, keyframe 1 first", 1, {1, 2, 3, 4}, kf(1)},
        {"mode 1, keyframe 2 first", 1, {2, 1, 4, 3}, kf(2)},
        {"mode 2, keyframe 2 first", 2, {2, 1, 4, 3}, kf(2)},
        {"mode 2, keyframe 1 first", 2, {1, 2, 3, 4}, kf(1)},
        {"one observation each keeps the reference", 1, {1, 2, 5}, kf(3)},
        {"mode 2, one observation each keeps it too", 2, {1, 2, 5}, kf(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.referenceKeyframeId = kf(3);
        std::vector<FeatureMatch> points;
        for (int64_t l : c.order)
            points.push_back(matches({l})[0]);
        select(c.mode, points);
        EXPECT_EQ(world.referenceKeyframeId, c.reference);
    }
}

TEST_F(LocalKeyframes, BoundedModeEndsAtTheFirstNewParent)
{
    // Tree: 1 <- 2, 1 <- 4 <- 5. Observers 2 then 4; 2's parent 1 is new, so 4's child 5 is
    // never reached.
    for (uint64_t k : {1, 2, 4, 5})
        addKeyframe(k, poseAt(double(k), 0, 0));
    auto& table = world.observationIndex.table(0);
    table.setParent(kf(4), kf(1));
    table.setParent(kf(5), kf(4));
    see(1, {2});
    see(2, {4});
    EXPECT_EQ(select(2, matches({1, 2})), (Ids{kf(2), kf(4), kf(1)}));

    // A lone observer takes its first new child before its parent.
    EXPECT_EQ(select(2, matches({2})), (Ids{kf(4), kf(5), kf(1)}));
}

TEST_F(LocalKeyframes, BoundedModeTrimsOnlyWhenAsked)
{
    for (uint64_t k = 1; k <= 5; ++k)
        addKeyframe(k, poseAt(double(k), 0, 0));
    // Observer counts: 1 once, 2 three times, 3 twice, 4 four times; all covisible with 5.
    int64_t l = 0;
    for (const auto& counted : {std::pair<uint64_t, int>{1, 1}, {2, 3}, {3, 2}, {4, 4}})
        for (int i = 0; i < counted.second; ++i)
            see(l++, {counted.first, 5});
    std::vector<FeatureMatch> points;
    for (int64_t i = 0; i < l; ++i)
        points.push_back(matches({i})[0]);
    config.localMapMaxKeyframes = 2;
    config.localMapMinCovisibility = 0;

    config.localMapTrimObservers = false;
    Ids got = select(2, points);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Ids{kf(1), kf(2), kf(3), kf(4), kf(5)})); // every observer, nothing added

    // Trimmed to the two strongest observers (5, seen ten times, then 4). The trimmed ones stay
    // counted members, so the walk does not bring them back as neighbours.
    config.localMapTrimObservers = true;
    EXPECT_EQ(select(2, points), (Ids{kf(5), kf(4)}));
}

TEST_F(LocalKeyframes, BoundedModeFillsFromTrackedFramesAndCountsLinesInLineMode)
{
    addKeyframe(1, poseAt(0, 0, 0));
    addKeyframe(2, poseAt(1, 0, 0));
    seeLine(1, {2});
    see(2, {1});
    // Tracked slots, newest first: frames 30, 20, 10.
    for (uint64_t id : {30, 20, 10}) {
        auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
        slot->frame = std::make_shared<Frame>();
        slot->frame->id = kf(id);
        world.windowSlots.push_back(slot);
    }
    // Keyframe 1 observes, adds its tree child 2, then the oldest tracked frame fills to 3.
    config.localMapMinKeyframes = 3;
    EXPECT_EQ(select(2, matches({2})), (Ids{kf(1), kf(2), kf(10)}));

    // Landmark mode 2 counts the lines; called without a line list it counts nothing.
    world.trackedFeatureKinds = 2;
    config.localMapMinKeyframes = 0;
    const std::vector<FeatureMatch> lines = matches({1});
    Pose3d query;
    config.localKeyframeSelection = 2;
    bv::slam::selectLocalKeyframes(config, world, kFrameCamera, &lines, &lines, query);
    EXPECT_EQ(world.localKeyframeIds, (Ids{kf(2), kf(1)})); // the line table's parent of 2
    bv::slam::selectLocalKeyframesBounded(config, world, lines, nullptr);
    EXPECT_TRUE(world.localKeyframeIds.empty());
}

TEST_F(LocalKeyframes, MatchesComeFromTheLiveFrameAndABadCameraFailsFirst)
{
    addKeyframe(1, poseAt(0, 0, 0));
    addKeyframe(2, poseAt(1, 0, 0));
    see(1, {1});
    see(2, {2});
    auto live = makeLiveFrame(poseAt(0, 0, 0), {cameraRecord(FrameId{2, 1000}, 0, 0)});
    world.liveFrameSlot->matchesA = matches({1});
    live->cameras[0].matchListA = matches({2});
    Pose3d query;

    config.localKeyframeSelection = 0;
    bv::slam::selectLocalKeyframes(config, world, kFrameCamera, nullptr, nullptr, query);
    EXPECT_EQ(world.localKeyframeIds, Ids{kf(1)});
    bv::slam::selectLocalKeyframes(config, world, 0, nullptr, nullptr, query);
    EXPECT_EQ(world.localKeyframeIds, Ids{kf(2)});
    EXPECT_THROW(bv::slam::selectLocalKeyframes(config, world, 1, nullptr, nullptr, query),
                 std::out_of_range);
    EXPECT_EQ(world.localKeyframeIds, Ids{kf(2)});
}

TEST_F(LocalKeyframes, SpatialTopUp)
{
    // 1 and 2 near the live pose, 3 too far, 4 turned away; 5 has camera records: camera 0
    // near, camera 1 of role 1 (never a target), camera 2 without pose.
    addKeyframe(1, poseAt(0.2, 0, 0));
    addKeyframe(2, poseAt(0, 0.5, 0, 30));
    addKeyframe(3, poseAt(3, 0, 0));
    addKeyframe(4, poseAt(0, 0, 0, 90));
    auto five = addKeyframe(5, poseAt(0.1, 0, 0),
                            {cameraRecord(kf(5), 0, 0), cameraRecord(kf(5), 1, 1),
                             cameraRecord(kf(5), 2, 2)});
    five->cameras[2].cameraPose = Pose3d();
    makeLiveFrame(poseAt(0, 0, 0));
    config.localMapSpatialTopUp = true;
    config.localKeyframeSelection = 3;
    config.localMapMaxKeyframes = 80;

    std::vector<KeyframeCameraRef> near;
    bv::slam::collectKeyframeCamerasNearPose(config, world, 1.0, 45.0, poseAt(0, 0, 0), -1, near);
    std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) {
        return a.keyframe < b.keyframe || (a.keyframe == b.keyframe && a.camera < b.camera);
    });
    EXPECT_EQ(near, (std::vector<KeyframeCameraRef>{
                        {kf(1), kFrameCamera}, {kf(2), kFrameCamera}, {kf(5), 0}}));
    // The camera filter picks camera positions; keyframes without records are always tested.
    near.clear();
    bv::slam::collectKeyframeCamerasNearPose(config, world, 1.0, 45.0, poseAt(0, 0, 0), 1, near);
    EXPECT_EQ(near.size(), 2u);
    EXPECT_TRUE(std::none_of(near.begin(), near.end(),
                             [](const KeyframeCameraRef& r) { return r.keyframe == kf(5); }));

    // Mode 3 already holds every keyframe: the unset query takes the live pose, nothing is new.
    Pose3d query;
    bv::slam::selectLocalKeyframes(config, world, kFrameCamera, nullptr, nullptr, query);
    EXPECT_FALSE(query.hasNaN());
    EXPECT_EQ(query.m[9], 0.0);
    EXPECT_EQ(world.localKeyframeIds.size(), 5u);

    // Mode 0 finds keyframe 3 only; the top-up adds the near ones up to the cap, and nothing
    // when the mode already filled it.
    see(1, {3});
    const std::vector<FeatureMatch> points = matches({1});
    config.localKeyframeSelection = 0;
    for (const auto& c : {std::pair<int32_t, size_t>{80, 4}, {2, 2}, {1, 1}}) {
        config.localMapMaxKeyframes = c.first;
        query = Pose3d();
        bv::slam::selectLocalKeyframes(config, world, kFrameCamera, &points, nullptr, query);
        ASSERT_EQ(world.localKeyframeIds.size(), c.second) << c.first;
        EXPECT_EQ(world.localKeyframeIds[0], kf(3));
    }
    Ids got;
    config.localMapMaxKeyframes = 80;
    query = Pose3d();
    bv::slam::selectLocalKeyframes(config, world, kFrameCamera, &points, nullptr, query);
    got = world.localKeyframeIds;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Ids{kf(1), kf(2), kf(3), kf(5)}));

    // A camera record's query pose is the live pose composed with its extrinsics.
    makeLiveFrame(poseAt(0, 0, 0), {cameraRecord(FrameId{2, 1000}, 0, 0, poseAt(3, 0, 0))});
    query = Pose3d();
    bv::slam::selectLocalKeyframes(config, world, 0, &points, nullptr, query);
    EXPECT_EQ(query.m[9], 3.0);
    EXPECT_EQ(world.localKeyframeIds, Ids{kf(3)});
}

} // namespace local_keyframe_selection_test
