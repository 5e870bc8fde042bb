// Culling of the landmarks on probation: one table over the host's position among the recent
// keyframes, its camera kind, the weighted observation count and the found ratio; the restricted
// ratio test on a multi-camera keyframe; stale entries; the line stage's switches and ratio rule.

#include "slam/backend/RecentLandmarkCulling.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace recent_culling_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::World;

// Builds a small World by hand, runs the point or line culling on it and checks whether a landmark
// is still in the map, in the observation index and on the probation list. Keyframes have to be
// added first, because a point or line is created through its host keyframe; its counters, its
// observations and its list entry follow. The derived fixtures reuse that World and add camera
// records or the line switches. Several tests call the culling twice on the same World and change
// one setting in between, so a different outcome can only come from that setting.
FrameId keyframeId(uint64_t index) { return FrameId{0, index}; }

// Googletest constructs a new fixture for each test, so map, index, lists and the detection
// counter start fresh. Inside one test they carry over between calls, and a test that wants a
// clean state has to clear them itself.
class RecentCulling : public ::testing::Test
{
protected:
    RecentCulling() { config.pointCullingEnabled() = true; }

    // Keyframes 0..count-1 in the map, the newest (largest index) first in the recent list.
    void addKeyframes(uint64_t count, int32_t cameraKind = 1)
    {
        for (uint64_t i = 0; i < count; ++i) {
            auto frame = std::make_shared<Frame>();
            frame->id = keyframeId(i);
            frame->cameraKind = cameraKind;
            frame->keyframeStatus = 2;
            frame->setPose(Pose3d::identity());
            world.map.insert(frame);
            // Pushing ascending indices to the front makes the position in the list equal to the
            // age: for three keyframes the list reads 2, 1, 0.
            world.recentKeyframes.push_front(frame->id);
        }
    }
    // The lookup result is dereferenced unchecked, so the index must come from an earlier
    // addKeyframes call. The returned reference outlives the temporary pointer because the map
    // holds the frame; edits through it change the stored keyframe.
    Frame& keyframe(uint64_t index) { return *world.map.findFrameShared(keyframeId(index)); }

    // `observers` frames outside the map see the landmark (without depth).
    void observe(const FeatureRef& ref, int32_t observers,
                 void (bv::slam::ObservationIndex::*add)(const FeatureMatch&))
    {
        // The member-function pointer lets points and lines share this loop. With zero observers
        // nothing is indexed.
        for (int32_t i = 0; i < observers; ++i) {
            FeatureMatch observation;
            // Observers carry 1 as the first part of their id and keyframes carry 0, so an
            // observer never coincides with a host or another keyframe of the map.
            observation.frameId = FrameId{1, uint64_t(i)};
            observation.feature = ref;
            observation.cameraIndex = Frame::kFrameCamera;
            observation.keypointIndex = ref.detection;
            (world.observationIndex.*add)(observation);
        }
    }

    // A point of the keyframe at this index, observed `observers` times (without depth) and
    // with these counters, put on probation.
    FeatureRef addPoint(uint64_t host, int32_t observers, int32_t visible, int32_t found,
                        int32_t camera = Frame::kFrameCamera)
    {
        // The running detection number gives every landmark of a test its own index, even when
        // several share a host and camera.
        const FeatureRef ref = keyframe(host).addPointFeature(
            camera, nextDetection++, 0, bv::slam::Vector3{0, 0, 1}, {}, bv::slam::Vector3{0, 0, 1}, 0.1, 10);
        // addPointFeature returns a reference by value, not the stored point, so the counters have
        // to be written through a map lookup. The found ratio is trackedCount over projectedCount.
        bv::slam::PointFeature* slot = world.map.findPointFeature(ref);
        slot->projectedCount = visible;
        slot->trackedCount = found;
        // The observations are filed under the frame camera even when the point itself was created
        // for another camera index.
        observe(ref, observers, &bv::slam::ObservationIndex::addPointObservation);
        world.recentPointFeatures.push_back(ref);
        return ref;
    }
    bool inMap(const FeatureRef& ref) const { return world.map.findPointFeature(ref) != nullptr; }
    bool indexed(const FeatureRef& ref) const
    {
        // Asks the index itself and not the map, so an observation entry left behind by a removed
        // point would show up here.
        return world.observationIndex.pointGraph->landmarks().count(ref) != 0;
    }
    bool onList(const FeatureRef& ref) const
    {
        // A linear search that stops at the first hit: it tells whether the point is listed, not
        // how often.
        const auto& list = world.recentPointFeatures;
        return std::find(list.begin(), list.end(), ref) != list.end();
    }

    // Must stay declared before world, which is constructed from it. The culling calls receive the
    // config again, so switches changed later in a test take effect at the next call.
    SparseConfig config;
    World world{config};
    int32_t nextDetection = 0;
};

// One row: keyframes in the map (all recent), the host's age (0 the newest), its camera kind,
// the weighted observations and the counters, and what becomes of the landmark.
struct CullingRow {
    const char* name;
    uint64_t keyframes;
    // Counted from the newest keyframe of the map, including keyframes already cut from the recent
    // list.
    uint64_t hostAge;
    int32_t cameraKind;
    int32_t observers;
    int32_t visible;
    int32_t found;
    // Expected of the map and of the observation index alike, since a removed landmark must vanish
    // from both.
    bool staysInMap;
    // False together with staysInMap true means the landmark was released from probation; false in
    // both means it was removed.
    bool staysOnList;
};

// Each row ends in one of three ways: kept on probation, released or removed. The ratio test
// applies to the newest host too, where five observations do not help a ratio of 1/5 = 0.2. The
// observation test starts with the third-newest host: camera kind 3 needs three observations, the
// other kinds in the table need four.
TEST_F(RecentCulling, DecisionTable)
{
    const CullingRow rows[] = {
        {"one recent keyframe: every survivor leaves the list", 1, 0, 1, 1, 4, 4, true, false},
        {"newest host, few observations: kept on probation", 3, 0, 1, 1, 4, 4, true, true},
        {"second-newest host, few observations: kept on probation", 3, 1, 1, 1, 4, 4, true, true},
        {"newest host, found ratio below 0.25: removed", 3, 0, 1, 5, 5, 1, false, false},
        {"found ratio exactly 0.25 passes", 3, 0, 1, 5, 4, 1, true, true},
        {"visible count 0 never fails the ratio", 3, 0, 1, 5, 0, 0, true, true},
        {"older monocular host, 2 observations: removed", 3, 2, 3, 2, 4, 4, false, false},
        {"older monocular host, 3 observations: released", 3, 2, 3, 3, 4, 4, true, false},
        {"older host of another kind, 2 observations: removed", 3, 2, 1, 2, 4, 4, false, false},
        {"older host of another kind, 3 observations: removed", 3, 2, 2, 3, 4, 4, false, false},
        {"older host of another kind, 4 observations: released", 3, 2, 1, 4, 4, 4, true, false},
        {"host no longer recent: released without the observation test", 4, 3, 1, 1, 4, 4, true,
         false},
    };
    for (const CullingRow& row : rows) {
        SCOPED_TRACE(row.name);
        // All four containers outlive a row, so each is emptied; a leftover keyframe or list entry
        // would shift the host's position or add a second candidate.
        world.map.clear();
        world.observationIndex.clear();
        world.recentKeyframes.clear();
        world.recentPointFeatures.clear();
        addKeyframes(row.keyframes, row.cameraKind);
        // As keyframe insertion does, the recent list keeps the newest three.
        while (world.recentKeyframes.size() > 3)
            world.recentKeyframes.pop_back();
        // Turns the age into an index: with 4 keyframes and age 3 the host is 4 - 1 - 3 = 0. That
        // keyframe was just cut from the recent list but is still in the map, which is what the
        // last row needs.
        const uint64_t host = row.keyframes - 1 - row.hostAge;
        const FeatureRef ref = addPoint(host, row.observers, row.visible, row.found);

        bv::slam::cullRecentPoints(config, world, keyframeId(row.keyframes - 1));

        EXPECT_EQ(inMap(ref), row.staysInMap);
        EXPECT_EQ(indexed(ref), row.staysInMap);
        EXPECT_EQ(onList(ref), row.staysOnList);
    }
}

// The first call runs with the metric off and must leave no series. The second must then add
// exactly one sample, even though there was nothing to cull.
TEST_F(RecentCulling, EmptyListOnlyRecordsTheTimeWhenItsMetricIsEnabled)
{
    addKeyframes(3);
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_FALSE(world.metrics.hasDoubleSeries(bv::slam::kRecentPointCullingTimeMetric));

    config.enabledFlags = {bv::slam::kRecentPointCullingTimeMetric};
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    // Asserted, not expected, because the next line reads element 0.
    ASSERT_EQ(world.metrics.doubleSeries(bv::slam::kRecentPointCullingTimeMetric).size(), 1u);
    // Zero is accepted, as a very short run may measure no elapsed time.
    EXPECT_GE(world.metrics.doubleSeries(bv::slam::kRecentPointCullingTimeMetric)[0], 0.0);
    EXPECT_EQ(world.map.frameCount(), 3u);
    EXPECT_TRUE(world.recentPointFeatures.empty());
}

// The point would fail both tests if culling ran: its ratio is 0/4, and its host is the
// third-newest keyframe with a single observation.
TEST_F(RecentCulling, SwitchedOffChangesNothing)
{
    addKeyframes(3);
    const FeatureRef doomed = addPoint(0, 1, 4, 0);
    config.pointCullingEnabled() = false;
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_TRUE(inMap(doomed));
    EXPECT_TRUE(onList(doomed));
}

// Covers three ways an entry can go stale: the point was removed from its host, the slot number
// lies past the host's points, or the host is not in the map. The entries must go while the one
// valid point stays listed.
TEST_F(RecentCulling, StaleEntriesAreDroppedWithoutTouchingTheMap)
{
    addKeyframes(3);
    const FeatureRef freed = addPoint(2, 1, 4, 0);
    keyframe(2).removePointFeature(freed);
    FeatureRef beyond = freed;
    beyond.slot = 99;
    FeatureRef absentHost = freed;
    absentHost.frame = keyframeId(42);
    const FeatureRef kept = addPoint(2, 1, 4, 4);
    world.recentPointFeatures.push_back(beyond);
    world.recentPointFeatures.push_back(absentHost);
    // Counted after the manual removal and after adding the kept point, so an equal count later
    // means the culling itself removed nothing.
    const uint64_t points = world.map.pointFeatureCount();

    bv::slam::cullRecentPoints(config, world, keyframeId(2));

    EXPECT_EQ(world.recentPointFeatures, std::list<FeatureRef>{kept});
    EXPECT_EQ(world.map.pointFeatureCount(), points);
}

// One landmark is queued twice: the list reads doomed, doomed, kept when the culling starts.
// Removing the point at one entry must not leave the other behind.
TEST_F(RecentCulling, RemovedLandmarkLeavesNoEntryBehind)
{
    addKeyframes(3);
    const FeatureRef doomed = addPoint(0, 1, 4, 4); // oldest host, one observation
    const FeatureRef kept = addPoint(2, 1, 4, 4);
    world.recentPointFeatures.push_front(doomed); // listed before and after the kept one
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_FALSE(inMap(doomed));
    EXPECT_EQ(world.recentPointFeatures, std::list<FeatureRef>{kept});
}

// addPoint accepts camera index 5 although the host has no such record; the culling is what looks
// the record up and throws. The point must survive the exception.
TEST_F(RecentCulling, CameraIndexBeyondTheHostsRecordsThrows)
{
    addKeyframes(3);
    const FeatureRef ref = addPoint(2, 1, 4, 4, 5);
    EXPECT_THROW(bv::slam::cullRecentPoints(config, world, keyframeId(2)), std::out_of_range);
    EXPECT_TRUE(inMap(ref));
}

// Multi-camera keyframes: record 0 is the reference camera, record 1 a default one.
class MultiCameraCulling : public RecentCulling
{
protected:
    // The base constructor has already run, so only the three keyframes and their records are
    // added here. The loop bound has to match the count given to addKeyframes.
    MultiCameraCulling()
    {
        addKeyframes(3);
        for (uint64_t i = 0; i < 3; ++i) {
            keyframe(i).cameras.resize(2);
            keyframe(i).cameras[0].cameraRole = bv::slam::FrameImageData::kReferenceRole;
            keyframe(i).cameras[0].cameraKind = 1;
            keyframe(i).cameras[1].cameraKind = 1;
        }
    }
};

// Both points have ratio 0/8 and five observations on the newest host, so the camera record alone
// decides between them.
TEST_F(MultiCameraCulling, RestrictedRatioTestSparesCameraRecordOne)
{
    config.restrictPointRatioTest = true;
    const FeatureRef second = addPoint(2, 5, 8, 0, 1);
    const FeatureRef first = addPoint(2, 5, 8, 0, 0);
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_TRUE(inMap(second));
    EXPECT_FALSE(inMap(first));
}

// With no reference role on record 0 of the newest keyframe, the restricted test passes over a
// point with ratio 0/8. Lifting the restriction removes the same point.
TEST_F(MultiCameraCulling, RestrictedRatioTestNeedsAQualifyingKeyframe)
{
    config.restrictPointRatioTest = true;
    keyframe(2).cameras[0].cameraRole = bv::slam::FrameImageData::kDefaultRole;
    const FeatureRef first = addPoint(2, 5, 8, 0, 0);
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_TRUE(inMap(first));

    config.restrictPointRatioTest = false;
    // Sets the list afresh so that the second call judges the point whatever the first one did
    // with its entry.
    world.recentPointFeatures = {first};
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_FALSE(inMap(first));
}

// Positions count only keyframes whose record 0 is a reference camera. First the middle keyframe
// is at position 0 and the oldest at 1, so both points stay. Once the newest counts again they
// move to 1 and 2, and the oldest loses its point.
TEST_F(MultiCameraCulling, PositionSkipsKeyframesWhoseRecordIsNotAReference)
{
    // Camera record 0 of the newest keyframe is not a reference camera: the middle keyframe
    // counts as the newest, and its landmark stays on probation.
    keyframe(2).cameras[0].cameraRole = bv::slam::FrameImageData::kDefaultRole;
    const FeatureRef middle = addPoint(1, 1, 4, 4, 0);
    // The oldest keyframe is second-newest by that count: kept as well.
    const FeatureRef oldest = addPoint(0, 1, 4, 4, 0);
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_TRUE(onList(middle));
    EXPECT_TRUE(onList(oldest));
    EXPECT_TRUE(inMap(oldest));

    keyframe(2).cameras[0].cameraRole = bv::slam::FrameImageData::kReferenceRole;
    bv::slam::cullRecentPoints(config, world, keyframeId(2));
    EXPECT_FALSE(inMap(oldest)); // position 2 with one observation
    EXPECT_TRUE(onList(middle));
}

// Leaves trackLines at its default, because the ratio test for lines depends on it and one test
// switches it on itself.
class RecentLineCulling : public RecentCulling
{
protected:
    RecentLineCulling()
    {
        config.linesEnabled() = true;
        config.lineCullingEnabled() = true;
        addKeyframes(3);
    }

    FeatureRef addLine(uint64_t host, int32_t observers, int32_t visible, int32_t found)
    {
        const FeatureRef ref = keyframe(host).addLineFeature(
            Frame::kFrameCamera, nextDetection++, 0, bv::slam::Vector3{0, 0, 1}, bv::slam::Vector3{1, 0, 1},
            nullptr);
        bv::slam::LineFeature* slot = world.map.findLineFeature(ref);
        // For a line, valueA takes the visible count and valueB the found count.
        slot->valueA = visible;
        slot->valueB = found;
        observe(ref, observers, &bv::slam::ObservationIndex::addLineObservation);
        world.recentLineFeatures.push_back(ref);
        return ref;
    }
    bool lineInMap(const FeatureRef& ref) const
    {
        return world.map.findLineFeature(ref) != nullptr;
    }
};

// The line has ratio 1/8 on the newest host. It stays listed after the first call, so the second
// call judges the same entry with only trackLines changed.
TEST_F(RecentLineCulling, RatioTestOnlyWhileLinesAreTracked)
{
    const FeatureRef rare = addLine(2, 5, 8, 1);
    bv::slam::cullRecentLines(config, world);
    EXPECT_TRUE(lineInMap(rare));
    EXPECT_EQ(world.recentLineFeatures, std::list<FeatureRef>{rare});

    config.trackLines = true;
    bv::slam::cullRecentLines(config, world);
    EXPECT_FALSE(lineInMap(rare));
    EXPECT_EQ(world.observationIndex.lineGraph->landmarks().count(rare), 0u);
    EXPECT_TRUE(world.recentLineFeatures.empty());
}

// The host at index 0 is third-newest, so the observation test applies: three observations remove
// the line, four release it. The freed line is merely dropped, so the list ends empty for three
// different reasons.
TEST_F(RecentLineCulling, ObservationTestAndStaleLines)
{
    const FeatureRef weak = addLine(0, 3, 4, 4);
    const FeatureRef strong = addLine(0, 4, 4, 4);
    const FeatureRef freed = addLine(2, 1, 4, 4);
    keyframe(2).removeLineFeature(freed);
    bv::slam::cullRecentLines(config, world);
    EXPECT_FALSE(lineInMap(weak));
    EXPECT_TRUE(lineInMap(strong));
    EXPECT_TRUE(world.recentLineFeatures.empty());
}

// The line would fail the observation test, and each call runs with exactly one of the two
// switches off. One line serves both calls since neither may touch it.
TEST_F(RecentLineCulling, NeedsBothSwitches)
{
    const FeatureRef weak = addLine(0, 1, 4, 4);
    config.linesEnabled() = false;
    bv::slam::cullRecentLines(config, world);
    config.linesEnabled() = true;
    config.lineCullingEnabled() = false;
    bv::slam::cullRecentLines(config, world);
    EXPECT_TRUE(lineInMap(weak));
    EXPECT_EQ(world.recentLineFeatures.size(), 1u);
}

} // namespace recent_culling_test
