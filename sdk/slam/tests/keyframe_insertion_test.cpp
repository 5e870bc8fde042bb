// The keyframe insertion into the map: the depth rule of new landmarks (all while the first
// keyframe is alone, the 100 nearest plus those within the limit for the chain's first keyframe
// later, only those within the limit otherwise, the limit read on each call), the recent-keyframe
// list, the reference keyframe of the next live frames, the reference pose, the IMU chain, the
// covisibility trees, fast motion and the camera records' roles.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeInsertion.h"
#include "features/lines/ImageLineSegment.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace keyframe_insertion_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using keyframe_road_fixture::KeypointSample;
using bv::slam::LiveFrameSlot;
using keyframe_road_fixture::gridKeypoints;
using keyframe_road_fixture::kHeight;
using keyframe_road_fixture::kWidth;
using keyframe_road_fixture::makeFrame;
using keyframe_road_fixture::matchOf;
using keyframe_road_fixture::offsetPose;
using keyframe_road_fixture::pinhole;
using keyframe_road_fixture::slotOf;
using bv::SparseConfig;
using bv::slam::World;

// Sends hand-made frames through insertKeyframe and checks what each insertion leaves in the frame
// and in the World: landmarks, observations, keyframe lists, covisibility trees and IMU intervals.
// The helper builds a frame with evenly stepped depths, wraps it in a live slot with the given
// matches and inserts it; tests that need a velocity, a pose, camera records or line segments
// build the frame themselves. A test's insertions share one World, and the outcome depends on the
// keyframes already there, so the order of the calls is part of what is tested.
class KeyframeInsertion : public ::testing::Test
{
protected:
    // Inserts a keyframe of `count` keypoints, the i-th at depth 0.51 + i * 0.05 m.
    std::shared_ptr<LiveFrameSlot> insert(uint64_t index, size_t count = 200,
                                          std::vector<FeatureMatch> matches = {})
    {
        // The time follows from the index, 0.1 s apart, so rising indices give keyframes in time
        // order.
        auto frame = makeFrame(index, 0.1 * double(index),
                               gridKeypoints(count, [](size_t i) { return 0.51 + 0.05 * double(i); }));
        auto slot = slotOf(frame, 1);
        // The matches must be in the slot before the insertion, which uses them to tell which
        // keypoints already have a landmark.
        slot->matchesA = std::move(matches);
        bv::slam::insertKeyframe(config, world, slot);
        return slot;
    }
    size_t landmarksOf(uint64_t index)
    {
        // The result of the lookup is used unchecked, so the keyframe must already be in the map.
        return size_t(world.map.findFrameShared(FrameId{0, index})->pointFeatureCount);
    }
    // The largest keypoint depth among the keyframe's landmarks.
    double deepestLandmark(uint64_t index)
    {
        const auto frame = world.map.findFrameShared(FrameId{0, index});
        double deepest = 0.0;
        // A landmark's detection is the index of its keypoint, which leads back to the measured
        // depth. Without landmarks the result stays 0.0.
        for (const bv::slam::PointFeature& point : frame->pointFeatures)
            deepest = std::max(deepest,
                               frame->detectedKeypoints.depths.at(size_t(point.ref.detection)));
        return deepest;
    }

    SparseConfig config;
    World world{config};
};

TEST_F(KeyframeInsertion, DepthRuleByKeyframeAndLimitReadOnEachCall)
{
    // Depths 0.51 .. 10.46 m: 90 keypoints lie within 5.0 m, 30 within 2.0 m.
    insert(1);
    EXPECT_EQ(landmarksOf(1), 200u) << "the first keyframe alone takes every depth";
    // Uses the config's default limit of 5.0 m. Keypoint 89 lies at 4.96 m and keypoint 90 at 5.01
    // m, so indices 0 to 89 pass.
    insert(2);
    EXPECT_EQ(landmarksOf(2), 90u) << "another keyframe keeps to the limit";
    EXPECT_LE(deepestLandmark(2), 5.0);

    // Keypoint 29 lies at 1.96 m and keypoint 30 at 2.01 m, which gives the 30 below.
    config.newPointDepthLimit = 2.0;
    insert(3);
    EXPECT_EQ(landmarksOf(3), 30u) << "the limit is the one of this call";

    // The chain's first keyframe, made again while the map holds others: its 100 nearest free
    // keypoints plus those within the limit.
    auto first = world.map.findFrameShared(FrameId{0, 1});
    // The keyframe still has a landmark on each of its 200 keypoints; they have to go first,
    // because only free keypoints get new ones.
    for (bv::slam::PointFeature point : first->pointFeatures)
        first->removePointFeature(point.ref);
    config.newPointDepthLimit = 5.0;
    // The two groups overlap: the 90 keypoints within 5.0 m are among the 100 nearest, so the
    // result is 100 and not 190.
    EXPECT_EQ(bv::slam::createPointsFromFrameDepth(config, world, *first, 1, {}, {}), 100);
    // With this switch the allowance of the 100 nearest falls away and the limit alone decides.
    config.depthLimitForFirstKeyframe = true;
    for (bv::slam::PointFeature point : first->pointFeatures)
        first->removePointFeature(point.ref);
    EXPECT_EQ(bv::slam::createPointsFromFrameDepth(config, world, *first, 1, {}, {}), 90);
}

TEST_F(KeyframeInsertion, MatchedKeypointsStayFreeOfNewLandmarksAndNewOnesAreRegistered)
{
    // Twenty keypoints reach only 1.46 m, so the depth limit excludes none of them here and the
    // matches alone decide.
    auto firstSlot = insert(1, 20);
    const auto first = world.map.findFrameShared(FrameId{0, 1});
    std::vector<FeatureMatch> matches;
    // The matches name frame 2 before it exists; the index given to insert() below has to agree.
    for (int32_t k = 0; k < 5; ++k)
        matches.push_back(matchOf(FrameId{0, 2}, k, first->pointFeatures[size_t(k)].ref));
    matches.push_back(matchOf(FrameId{0, 2}, 5, first->pointFeatures[5].ref, 1)); // provisional
    insert(2, 20, matches);

    const auto second = world.map.findFrameShared(FrameId{0, 2});
    std::set<int32_t> hosted;
    for (const bv::slam::PointFeature& point : second->pointFeatures) {
        hosted.insert(point.ref.detection);
        EXPECT_EQ(point.projectedCount, 1);
        EXPECT_EQ(point.trackedCount, 1);
    }
    // 20 keypoints less the 6 matched ones. The provisional match blocks its keypoint too,
    // although it adds no observation.
    EXPECT_EQ(hosted.size(), 14u);
    for (int32_t k = 0; k < 6; ++k)
        EXPECT_EQ(hosted.count(k), 0u) << "keypoint " << k << " is matched";
    // 20 from the first keyframe and 14 from the second.
    EXPECT_EQ(world.recentPointFeatures.size(), 34u);
    // The five confirmed matches became observations of the first keyframe's landmarks; the
    // provisional one did not.
    for (int32_t k = 0; k < 6; ++k) {
        const FeatureRef& landmark = first->pointFeatures[size_t(k)].ref;
        EXPECT_EQ(world.observationIndex.pointGraph->hasObservation(FrameId{0, 2}, landmark), k < 5);
    }

    // Keypoint indices run from 0 to 19, so 20 is the first one outside.
    std::vector<FeatureMatch> outside{matchOf(FrameId{0, 3}, 20, first->pointFeatures[0].ref)};
    EXPECT_THROW(insert(3, 20, outside), std::out_of_range);
}

TEST_F(KeyframeInsertion, ListsChainTreesAndFastMotion)
{
    // The second keyframe is taken at 0.2 s. The last two poses lie 0.5 ms and 0.9 ms from it,
    // both close enough, while the first is 50 ms away from either of the first two keyframes.
    world.referencePoses = {{0.15, offsetPose(9, 9, 9)},
                            {0.2005, offsetPose(1, 2, 3)},
                            {0.2009, offsetPose(4, 5, 6)}};
    config.fastMotionRetirement() = true;
    insert(1, 10);
    const auto& chains = world.imuChains;
    ASSERT_EQ(chains.count(0), 1u);
    EXPECT_EQ(chains.at(0)->firstFrameId(), (FrameId{0, 1})) << "the chain starts at the first";
    std::vector<bv::slam::FramePair> edges;
    world.observationIndex.table(0).treeEdges(edges);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(world.observationIndex.neighbourCount(0, FrameId{0, 1}), 0u);

    auto second = makeFrame(2, 0.2, gridKeypoints(10, [](size_t) { return 1.0; }));
    // The speed along the whole vector is 1.5 m/s, yet this is not fast motion: each component is
    // compared on its own, by its size, and 1.0 is still within the limit.
    second->linearVelocity = {1.0, -1.0, 0.5};
    bv::slam::insertKeyframe(config, world, slotOf(second, 1));
    // Emptied so that the count below covers this call alone.
    edges.clear();
    world.observationIndex.table(0).treeEdges(edges);
    EXPECT_EQ(edges.size(), 1u) << "the trees start with the second keyframe";
    FrameId parent;
    ASSERT_TRUE(world.observationIndex.table(1).parentOf(FrameId{0, 2}, parent));
    EXPECT_EQ(parent, (FrameId{0, 1})) << "both trees";
    EXPECT_EQ(chains.at(0)->newestFrameId(), (FrameId{0, 2}));
    EXPECT_TRUE(world.fastMotionKeyframes.empty()) << "1.0 m/s is not fast";
    ASSERT_EQ(world.keyframeReferencePoses.size(), 1u) << "the first pose within 1 ms only";
    // An x offset of 1.0 identifies the pose at 0.2005 s; the one at 0.2009 s has 4.0.
    EXPECT_EQ(world.keyframeReferencePoses[0].pose.m[9], 1.0);

    auto third = makeFrame(3, 0.3, gridKeypoints(10, [](size_t) { return 1.0; }));
    // Just over the limit in y alone, which is enough.
    third->linearVelocity = {0.0, 1.0001, 0.0};
    bv::slam::insertKeyframe(config, world, slotOf(third, 1));
    ASSERT_EQ(world.fastMotionKeyframes.size(), 1u);
    EXPECT_EQ(world.fastMotionKeyframes.front(), (FrameId{0, 3}));

    world.referenceKeyframeId = FrameId{0, 1}; // as a local keyframe selection may leave it
    insert(4, 10);
    // The newest keyframe stands at the front and the list holds three.
    EXPECT_EQ(world.recentKeyframes,
              (std::list<FrameId>{FrameId{0, 4}, FrameId{0, 3}, FrameId{0, 2}}))
        << "the fourth keyframe pushes the oldest out";
    EXPECT_EQ(world.lastKeyframeId, (FrameId{0, 4}));
    EXPECT_EQ(world.referenceKeyframeId, (FrameId{0, 4}))
        << "the next live frames are searched around the newest keyframe";
}

TEST_F(KeyframeInsertion, CameraRecordsByKindAndRole)
{
    // The frame has no keypoints of its own, so the landmarks can come only from the camera
    // records added below.
    auto frame = makeFrame(1, 0.1, {});
    for (int32_t kind : {1, 3}) {
        Frame::ImageData record;
        record.frameId = frame->id;
        // Taken before the record is appended, so it equals the record's place in the list: 0,
        // then 1.
        record.cameraIndex = int32_t(frame->cameras.size());
        record.cameraKind = kind;
        record.cameraRole = Frame::ImageData::kDefaultRole;
        record.primaryIntrinsics = pinhole();
        record.primaryMetadata.intrinsics = pinhole();
        for (const KeypointSample& sample : gridKeypoints(20, [](size_t) { return 2.0; })) {
            bv::KeyPoint k;
            k.x = sample.x;
            k.y = sample.y;
            k.octave = 0;
            // Keypoints, descriptors and depths are parallel lists; each needs one entry per
            // keypoint or the indices no longer agree.
            record.detectedKeypoints.keypoints.push_back(k);
            record.detectedKeypoints.descriptors.push_back({});
            record.detectedKeypoints.depths.push_back(sample.depth);
        }
        frame->cameras.push_back(record);
    }
    frame->setPose(Pose3d::identity());
    bv::slam::insertKeyframe(config, world, slotOf(frame, 1));
    // Both records have 20 keypoints at 2 m, well within the limit, so the kind makes the
    // difference and not the depth.
    EXPECT_EQ(frame->pointFeatureCount, 20) << "only the kind-1 record makes landmarks";
    EXPECT_EQ(frame->cameras[0].cameraRole, 2) << "16 or more landmarks raise role 1 to 2";
    EXPECT_EQ(frame->cameras[1].cameraRole, 1) << "a monocular record keeps its role";
    for (const bv::slam::PointFeature& point : frame->pointFeatures)
        EXPECT_EQ(point.ref.camera, 0);
}

TEST_F(KeyframeInsertion, ImuIntervalTakesTheSamplesAndTrackedPosesBetweenKeyframes)
{
    const auto addSamples = [this](int first, int last) {
        for (int k = first; k <= last; ++k) {
            ImuEventValues sample;
            sample.x = sample.y = sample.z = 0.0;
            // The half step keeps samples off the keyframe times 0.1, 0.3 and 0.5 s, so no count
            // depends on how a sample exactly on a boundary is treated.
            sample.setTimestamp(0.01 * k + 0.005, NAN);
            world.imuSamples.push_back(sample);
            world.imuSamplesAux.push_back(sample);
        }
    };
    const auto times = [this] {
        std::vector<double> out;
        for (const ImuEventValues& sample : world.imuSamples)
            out.push_back(sample.correctedTimestamp);
        return out;
    };
    addSamples(-20, 45); // -0.195 .. 0.455 s
    // The chain starts at 0.1 s, so samples before 0.0 s go and the oldest one left is at 0.005 s.
    bv::slam::insertKeyframe(config, world, slotOf(makeFrame(1, 0.1, {}, offsetPose(1, 0, 0)), 1));
    EXPECT_GT(times().front(), 0.0) << "samples more than 0.1 s before the chain's start go";
    EXPECT_LT(times().front(), 0.01);

    // Three tracked frames between the keyframes, newest first, and one after the second.
    for (double t : {0.35, 0.25, 0.2, 0.15}) {
        // The first keyframe stands at x = 1 and a tracked frame at x = 1 + t, so its x relative
        // to that keyframe equals its timestamp. The pose check below rests on this.
        auto tracked = slotOf(makeFrame(uint64_t(100 * t), t, {}, offsetPose(1 + t, 0, 0)), 1);
        world.windowSlots.push_back(tracked);
    }
    bv::slam::insertKeyframe(config, world, slotOf(makeFrame(2, 0.3, {}, offsetPose(2, 0, 0)), 1));
    const bv::slam::ImuIntervalChain& chain = *world.imuChains.at(0);
    ASSERT_EQ(chain.intervals().size(), 1u);
    const bv::slam::ImuInterval& interval = *chain.intervals().back();
    EXPECT_EQ(interval.startFrameId(), (FrameId{0, 1}));
    EXPECT_EQ(interval.endFrameId(), (FrameId{0, 2}));
    // These are the samples k = 10 to 29.
    EXPECT_EQ(interval.samples().gyroscope.size(), 20u) << "0.105 .. 0.295 s";
    // The frames at 0.15, 0.2 and 0.25 s; the one at 0.35 s lies after the second keyframe and
    // waits in the window for the next interval.
    ASSERT_EQ(interval.poses().size(), 3u) << "the frames strictly between the keyframes";
    for (const bv::slam::TimedPose& pose : interval.poses())
        EXPECT_NEAR(pose.pose.m[9], pose.timestamp, 1e-6) << "relative to the first keyframe";
    EXPECT_GT(times().front(), 0.3) << "the interval took its samples, older ones went";
    ASSERT_EQ(world.windowSlots.size(), 1u) << "tracked frames up to the keyframe are released";
    EXPECT_EQ(world.windowSlots.front()->frame->primaryMetadata.timestamp, 0.35);

    // Continues at k = 46, right after the first batch, so the sample series has neither a gap nor
    // a repeat.
    addSamples(46, 60);
    bv::slam::insertKeyframe(config, world, slotOf(makeFrame(3, 0.5, {}), 1));
    ASSERT_EQ(chain.intervals().size(), 2u);
    EXPECT_EQ(chain.intervals().back()->samples().gyroscope.size(), 20u) << "0.305 .. 0.495 s";
    // The frame at 0.35 s, left over from the previous insertion, now falls between the keyframes
    // at 0.3 and 0.5 s.
    EXPECT_EQ(chain.intervals().back()->poses().size(), 1u);
}

TEST_F(KeyframeInsertion, LineLandmarksFromEndpointDepthsAndFromNearbyPoints)
{
    config.linesEnabled() = true;
    config.inferLineDepthFromPoints = true;
    // Two rows of keypoints at 2 m (y = 20 and 35 pixels).
    auto frame = makeFrame(1, 0.1, gridKeypoints(80, [](size_t) { return 2.0; }));
    // Sorts the 80 keypoints into grid cells over the whole image. It has to be built from the
    // frame's own keypoint list, so that the indices in the cells fit that list.
    frame->featureGrid.build(config.gridColumns(), config.gridRows(), {0.0f, 0.0f},
                             {float(kWidth), float(kHeight)}, frame->detectedKeypoints.keypoints);
    const auto segment = [](float x0, float y0, float x1, float y1) {
        return bv::LineSegment2D({x0, y0}, {x1, y1});
    };
    frame->lineSegments.push_back(segment(100, 300, 200, 300)); // matched
    frame->lineSegments.push_back(segment(100, 350, 200, 360)); // measured depths
    frame->lineSegments.push_back(segment(22, 21, 96, 34));     // near the keypoints
    frame->lineSegments.push_back(segment(500, 400, 600, 450)); // nothing near, no depths
    // One pair of start and end depth for each segment, in the same order; NaN means not measured.
    // Segment 0 has usable depths, so only its match can keep it from getting a landmark.
    frame->lineSegmentDepths = {{1.5, 1.6}, {2.5, 3.0}, {NAN, NAN}, {NAN, NAN}};
    auto slot = slotOf(frame, 1);
    const FeatureRef landmark{FrameId{0, 99}, FeatureRef::kFrameCamera, 0, 0};
    // In this list the keypoint index is the index of a line segment, here segment 0.
    slot->matchesC.push_back(matchOf(frame->id, 0, landmark));
    bv::slam::insertKeyframe(config, world, slot);

    // Keyed by segment index. The pointers lead into the frame's own list, so they hold only while
    // no line landmark is added or removed.
    std::map<int32_t, const bv::slam::LineFeature*> byDetection;
    for (const bv::slam::LineFeature& line : frame->lineFeatures)
        byDetection[line.ref.detection] = &line;
    // Segments 1 and 2 remain: 0 is already matched, and 3 has neither a measured depth nor
    // keypoints near it.
    ASSERT_EQ(byDetection.size(), 2u);
    ASSERT_EQ(byDetection.count(1), 1u);
    ASSERT_EQ(byDetection.count(2), 1u);
    EXPECT_EQ(byDetection[1]->kind, 1);
    EXPECT_NEAR(byDetection[1]->start()[2], 2.5, 1e-6) << "the measured start depth";
    // Kind 2 marks a depth inferred from points, kind 1 a measured one.
    EXPECT_EQ(byDetection[2]->kind, 2);
    // All keypoints lie at 2 m, so the median is 2.0 whichever of them count as near.
    EXPECT_NEAR(byDetection[2]->start()[2], 2.0, 1e-6) << "the median depth of the near points";
    EXPECT_NEAR(byDetection[2]->end()[2], 2.0, 1e-6);
    EXPECT_EQ(world.recentLineFeatures.size(), 2u);
    for (const auto& entry : byDetection) {
        EXPECT_EQ(entry.second->valueA, 1);
        EXPECT_TRUE(world.observationIndex.lineGraph->hasObservation(frame->id, entry.second->ref));
    }
}

} // namespace keyframe_insertion_test
