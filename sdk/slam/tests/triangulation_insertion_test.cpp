// Insertion of triangulated points: the gauge change while a job ran, the already-observed filter
// (over the whole list before anything is inserted), a live second frame, the promotion of a
// camera record at the tracked-point count, and the counter switch.

#include "local_map_fixture.h"

#include "slam/backend/TriangulationInsertion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace triangulation_insertion_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LineCandidate;
using bv::slam::PointCandidate;
using bv::slam::Vector3;
using local_map::cameraRecord;
using local_map::kf;
using local_map::LocalMap;
using local_map::poseAt;

// Used as a candidate's camera, this selects the frame's own detectedKeypoints; the promotion test
// passes 0 instead and fills cameras[0] of its host.
constexpr int32_t kFrameCamera = FeatureRef::kFrameCamera;

// Appends to three parallel arrays, so one index addresses a keypoint, its descriptor and its
// depth. Call it once on an empty set: the tests rely on the indices running from 0 to count - 1.
void giveKeypoints(bv::slam::KeypointSet& set, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        set.keypoints.emplace_back(float(10 * i), 20.0f, 31.0f, 0.0f, 1.0f);
        set.descriptors.push_back({});
        // No measured depth, so the positions the tests expect can be traced to the candidates'
        // own points.
        set.depths.push_back(bv::slam::kNaN);
    }
}

PointCandidate candidate(const FrameId& first, int32_t firstCamera, int32_t firstKeypoint,
                         const FrameId& second, int32_t secondKeypoint)
{
    PointCandidate c;
    c.firstFrame = first;
    c.secondFrame = second;
    c.firstCamera = firstCamera;
    c.firstKeypoint = firstKeypoint;
    c.secondCamera = kFrameCamera;
    c.secondKeypoint = secondKeypoint;
    // World and camera point agree because the first keyframe sits at poseAt(0, 0, 0). The point
    // lies about 4.02 from it, inside the distance range of 1 to 6, and the viewing direction is
    // the rounded direction towards it.
    c.worldPoint = {0.4, 0.2, 4.0};
    c.cameraPoint = {0.4, 0.2, 4.0};
    c.viewingDirection = {0.1, 0.05, 0.99};
    c.minDistance = 1.0;
    c.maxDistance = 6.0;
    return c;
}

class TriangulationInsertion : public LocalMap
{
protected:
    void SetUp() override
    {
        first = addKeyframe(1, poseAt(0, 0, 0));
        second = addKeyframe(2, poseAt(1, 0, 0));
        // Four keypoints each make indices 0 to 3 valid, which covers what the candidates refer to
        // in these two keyframes.
        giveKeypoints(first->detectedKeypoints, 4);
        giveKeypoints(second->detectedKeypoints, 4);
    }
    std::shared_ptr<Frame> first, second;
};

TEST_F(TriangulationInsertion, GaugeChangeMovesCandidatesIntoTheCurrentMap)
{
    std::vector<PointCandidate> points{candidate(kf(1), kFrameCamera, 0, kf(2), 0)};
    LineCandidate line;
    line.worldStart = {1.0, 2.0, 3.0};
    line.worldEnd = {0.0, 0.0, 1.0};
    line.cameraStart = {1.0, 1.0, 1.0};
    line.cameraEnd = {0.0, 1.0, 2.0};
    std::vector<LineCandidate> lines{line};
    // Scale first, then the offset. Going from snapshot to current multiplies by 2.5 and then adds
    // 1 to x, so a world x of 0.4 becomes 2.0.
    const bv::slam::MapGauge snapshot{1.0, 0.0, 0.0, 0.0}, current{2.5, 1.0, 0.0, 0.0};
    bv::slam::moveCandidatesToGauge(snapshot, current, points, lines);
    const PointCandidate& p = points[0];
    EXPECT_EQ(p.worldPoint, (Vector3{2.5 * 0.4 + 1.0, 2.5 * 0.2, 2.5 * 4.0}));
    // Relative to the camera, so it takes the scale but not the offset: x becomes 1.0 here,
    // against 2.0 for the world point.
    EXPECT_EQ(p.cameraPoint, (Vector3{2.5 * 0.4, 2.5 * 0.2, 2.5 * 4.0}));
    // A direction has no length to rescale, while the two distances below grow with the map.
    EXPECT_EQ(p.viewingDirection, (Vector3{0.1, 0.05, 0.99}));
    EXPECT_DOUBLE_EQ(p.minDistance, 2.5);
    EXPECT_DOUBLE_EQ(p.maxDistance, 15.0);
    EXPECT_EQ(lines[0].worldStart, (Vector3{3.5, 5.0, 7.5}));
    EXPECT_EQ(lines[0].cameraEnd, (Vector3{0.0, 2.5, 5.0}));

    // Equal gauges change nothing; a NaN counts as a change.
    std::vector<PointCandidate> same{candidate(kf(1), kFrameCamera, 0, kf(2), 0)};
    bv::slam::moveCandidatesToGauge(current, current, same, lines);
    EXPECT_EQ(same[0].worldPoint, (Vector3{0.4, 0.2, 4.0}));
    // NaN compares unequal even to itself, so this pair cannot pass as equal gauges. The finite
    // result also shows that the NaN scale stays out of the arithmetic, since a NaN coordinate
    // would fail the comparison.
    bv::slam::moveCandidatesToGauge({bv::slam::kNaN, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, same,
                                    lines);
    EXPECT_EQ(same[0].worldPoint, (Vector3{0.4, 0.2, 4.0})); // scale 1, no offset: same point

    // Through the continuation: the point is stored from the rescaled first-camera point.
    world.inertialState.appliedScale = 2.5;
    world.inertialState.appliedOffset = {1.0, 0.0, 0.0};
    // Both passes insert into the same world, so each uses its own keypoints (1, then 2);
    // otherwise the second candidate would already be observed and filtered out. Without a gauge
    // the result is taken as it stands.
    for (bool withGauge : {true, false}) {
        SCOPED_TRACE(withGauge);
        auto result = std::make_shared<bv::slam::TriangulationResult>();
        result->keyframe = kf(1);
        result->frames = {kf(1), kf(2)};
        result->points = {candidate(kf(1), kFrameCamera, withGauge ? 1 : 2, kf(2), withGauge ? 1 : 2)};
        if (withGauge)
            result->gauge = std::make_unique<bv::slam::MapGauge>(snapshot);
        bv::slam::insertTriangulationResult(config, world, result);
        Vector3 x{};
        ASSERT_TRUE(world.pointFeatureWorldPosition(world.recentPointFeatures.back(), x));
        const double s = withGauge ? 2.5 : 1.0;
        // With the gauge x is 1.0 and not 2.0: the offset moves only the candidate's world point,
        // and the stored position follows from the camera point and the keyframe's pose, which
        // this test leaves in place.
        EXPECT_NEAR(x[0], s * 0.4, 1e-12);
        EXPECT_NEAR(x[2], s * 4.0, 1e-12);
    }
}

TEST_F(TriangulationInsertion, AlreadyObservedFilterRunsBeforeAnyInsertion)
{
    see(0, {2}); // keypoint 0 of keyframe 2 observes a landmark
    auto result = std::make_shared<bv::slam::TriangulationResult>();
    result->keyframe = kf(1);
    result->frames = {kf(1), kf(2)};
    // The first two share keypoint 1 of keyframe 1. Filtering one by one during insertion would
    // drop the second and leave one point; filtering the whole list first keeps both.
    result->points = {
        candidate(kf(1), kFrameCamera, 1, kf(2), 1),
        candidate(kf(1), kFrameCamera, 1, kf(2), 2), // same keyframe keypoint: still new on entry
        candidate(kf(1), kFrameCamera, 2, kf(2), 0), // second keypoint already observed
        candidate(kf(1), kFrameCamera, 3, kf(9), 3), // second frame unknown: skipped
    };
    bv::slam::insertTriangulationResult(config, world, result);
    ASSERT_EQ(world.recentPointFeatures.size(), 2u);
    for (const FeatureRef& ref : world.recentPointFeatures) {
        EXPECT_EQ(ref.frame, kf(1));
        EXPECT_EQ(ref.detection, 1);
        const auto& observations = world.observationIndex.pointLandmarkObservations(ref);
        EXPECT_EQ(observations.size(), 2u);
        for (const auto& o : observations) {
            EXPECT_EQ(o.second.matchTag, 1);
            EXPECT_EQ(o.second.outlier, 0);
        }
        const bv::slam::PointFeature* slot = first->pointFeature(ref);
        ASSERT_NE(slot, nullptr);
        // Both counters of a new landmark start at 1, not 0.
        EXPECT_EQ(slot->projectedCount, 1);
        EXPECT_EQ(slot->trackedCount, 1);
    }
}

TEST_F(TriangulationInsertion, LiveSecondFrameObservationGoesToTheLiveSlot)
{
    auto live = makeLiveFrame(poseAt(0.5, 0, 0));
    giveKeypoints(live->detectedKeypoints, 2);
    bv::slam::insertPointCandidates(config, world, {candidate(kf(1), kFrameCamera, 0, live->id, 1)});
    ASSERT_EQ(world.recentPointFeatures.size(), 1u);
    const FeatureRef ref = world.recentPointFeatures.front();
    const auto& observations = world.observationIndex.pointLandmarkObservations(ref);
    // Only the keyframe's half of the pair reaches the observation index; the live frame's half is
    // expected in matchesA below.
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations.begin()->second.frameId, kf(1));
    ASSERT_EQ(world.liveFrameSlot->matchesA.size(), 1u);
    EXPECT_EQ(world.liveFrameSlot->matchesA[0].feature, ref);
    EXPECT_EQ(world.liveFrameSlot->matchesA[0].frameId, live->id);
    EXPECT_EQ(world.liveFrameSlot->matchesA[0].keypointIndex, 1);
}

TEST_F(TriangulationInsertion, CameraRecordIsPromotedAtTheTrackedPointCount)
{
    struct Case {
        int32_t existing; // observations through camera 0 before the insertion
        int32_t role;
    };
    // The two cases straddle the limit: 14 existing observations plus the new one leave the role
    // at 1, 15 plus the new one raise it to 2.
    for (const Case& c : {Case{14, 1}, Case{15, 2}}) {
        SCOPED_TRACE(c.existing);
        // The hosts get ids 24 and 25, clear of the fixture's keyframes 1 and 2 and of each other,
        // because both cases share one world.
        auto host = addKeyframe(10 + uint64_t(c.existing), poseAt(0, 0, 0),
                                {cameraRecord(kf(10 + uint64_t(c.existing)), 0, 1)});
        giveKeypoints(host->cameras[0].detectedKeypoints, 20);
        for (int32_t l = 0; l < c.existing; ++l)
            see(1000 * c.existing + l, {10 + uint64_t(c.existing)}, 0);
        bv::slam::insertPointCandidates(config, world, {candidate(host->id, 0, 19, kf(2), 3)});
        EXPECT_EQ(host->cameras[0].cameraRole, c.role);
    }
}

TEST_F(TriangulationInsertion, CounterOnlyWithItsFlag)
{
    bv::slam::insertPointCandidates(config, world, {candidate(kf(1), kFrameCamera, 0, kf(2), 0)});
    // With the flag off the counter is absent altogether, not present with a value of zero.
    EXPECT_FALSE(world.metrics.hasIntegerValue(bv::slam::kTriangulatedPointCounter));
    config.enabledFlags = {bv::slam::kTriangulatedPointCounter};
    bv::slam::insertPointCandidates(config, world,
                                    {candidate(kf(1), kFrameCamera, 1, kf(2), 1),
                                     candidate(kf(1), kFrameCamera, 2, kf(2), 2)});
    // The total is 2 and not 3: the point inserted before the flag was set is not counted
    // afterwards.
    EXPECT_EQ(world.metrics.integerValue(bv::slam::kTriangulatedPointCounter), 2u);
}

} // namespace triangulation_insertion_test
