// Merging two landmarks found to be one: on the synthetic sparse map for points (the survivor
// chosen by observation count, observations folded without duplicates, the merged one gone from
// the index, the map and the recent list, the index still consistent), and on a hand-made map of
// lines whose opposed segments are reversed in the camera record the observation names.

#include "kvslam/SparseMapScene.h"
#include "slam/matching/LandmarkMerging.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::slam::CovisibilityEdgeKey;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::ObservationGraph;

// Recounts what the graph keeps beside its observations: the covisibility weights from the
// landmarks' observers, the per-frame counters and keypoint bits, the total.
void expectConsistent(const ObservationGraph& graph)
{
    // Each unordered pair of frames observing a landmark adds one to their edge, so a landmark
    // with 3 observers contributes to 3 edges.
    std::unordered_map<CovisibilityEdgeKey, uint32_t, bv::slam::CovisibilityEdgeKeyHash> recount;
    uint64_t byLandmark = 0;
    for (const auto& l : graph.landmarks()) {
        byLandmark += l.second.size();
        for (auto a = l.second.begin(); a != l.second.end(); ++a)
            for (auto b = std::next(a); b != l.second.end(); ++b)
                ++recount[CovisibilityEdgeKey::of(a->first.frame, b->first.frame)];
    }
    // Compares whole maps, so an edge that dropped to weight zero but was left in the graph also
    // fails; the recount never creates such an entry.
    EXPECT_EQ(recount, graph.covisibility.edgeWeights);
    uint64_t byFrame = 0;
    for (const auto& f : graph.frames()) {
        byFrame += f.second.size();
        const auto& counts = graph.observationCounts().at(f.first);
        // An observation is counted either in the combined counter or under its camera, so the sum
        // of them all must equal the frame's number of observations.
        uint64_t counted = counts.combined;
        for (uint64_t c : counts.perCamera)
            counted += c;
        EXPECT_EQ(counted, f.second.size());
        for (const auto& o : f.second) {
            EXPECT_TRUE(graph.isKeypointObserved(f.first, uint64_t(o.second.cameraIndex),
                                                 o.second.keypointIndex));
            // Looks the frame's entry up under the same key in the landmark table; at() throws if
            // the landmark has no row left there.
            EXPECT_EQ(graph.landmarks().at(o.first.landmark).count(o.first), 1u);
        }
    }
    EXPECT_EQ(byFrame, graph.observationCount());
    EXPECT_EQ(byLandmark, graph.observationCount());
}

bool landmarkAppears(const ObservationGraph& graph, const FeatureRef& landmark)
{
    if (graph.landmarks().count(landmark) != 0)
        return true;
    // A merged landmark can linger on the frame side in two places, the key of an entry and the
    // reference stored in the observation, so both are compared.
    for (const auto& f : graph.frames())
        for (const auto& o : f.second)
            if (o.first.landmark == landmark || o.second.feature == landmark)
                return true;
    return false;
}

class PointMerging : public ::testing::Test
{
protected:
    PointMerging() : graph(*scene.world->observationIndex.pointGraph) {}

    uint64_t count(const FeatureRef& ref) const { return graph.landmarkObservationCount(ref); }
    // Looks the landmark up afresh on every call and gives null once it has left the map. Tests
    // call it again after a merge instead of keeping a pointer that the merge may have
    // invalidated.
    bv::slam::PointFeature* point(const FeatureRef& ref) const
    {
        return scene.world->map.findPointFeature(ref);
    }
    // Two landmarks of the scene with these observation counts such that every frame observing
    // the first observes the second too (`shared`), or none does.
    std::pair<FeatureRef, FeatureRef> pick(uint64_t first, uint64_t second, bool shared)
    {
        // The references are sorted by frame and slot, so the pair chosen does not depend on the
        // iteration order of the landmark table.
        std::vector<FeatureRef> refs;
        for (const auto& l : graph.landmarks())
            refs.push_back(l.first);
        std::sort(refs.begin(), refs.end(), [](const FeatureRef& x, const FeatureRef& y) {
            return x.frame < y.frame || (x.frame == y.frame && x.slot < y.slot);
        });
        for (const FeatureRef& a : refs)
            for (const FeatureRef& b : refs) {
                if (a == b || count(a) != first || count(b) != second)
                    continue;
                // Counts how many of the frames observing a also observe b.
                uint64_t common = 0;
                for (const auto& o : graph.landmarkObservations(a))
                    common += graph.hasObservation(o.first.frame, b) ? 1 : 0;
                // All or nothing: for counts 2, 2 and shared, both frames must see both landmarks;
                // for counts 1, 2 and not shared, the single frame must not see b. Pairs that
                // overlap in part are passed over.
                if (common == (shared ? first : 0))
                    return {a, b};
            }
        ADD_FAILURE() << "no pair of landmarks with counts " << first << ", " << second;
        return {};
    }

    // Declared before graph, which is bound to the index inside this scene's world during
    // construction.
    kvslam::SparseMapScene scene;
    const ObservationGraph& graph;
};

TEST_F(PointMerging, EqualCountsKeepTheFirstAndSharedFramesKeepOneObservation)
{
    const auto [a, b] = pick(2, 2, true);
    bv::slam::World& world = *scene.world;
    // B is listed twice, so the merge has to remove every entry of it and not just the first.
    world.recentPointFeatures = {b, a, b};
    point(a)->projectedCount = 3;
    point(b)->projectedCount = 4;
    point(b)->trackedCount = 2;
    const uint64_t total = graph.observationCount();
    FeatureMatch match;
    // The match names the landmark that will disappear; the merge must redirect it to the
    // survivor.
    match.feature = b;
    const FeatureRef survivor =
        bv::slam::fusePointLandmarks(scene.config, match, point(a), point(b), world);
    EXPECT_EQ(survivor, a);
    EXPECT_EQ(match.feature, a);
    EXPECT_EQ(count(a), 2u); // both frames already observed a
    // Both frames already see a, so b's two observations are dropped instead of moved and the
    // total falls by two.
    EXPECT_EQ(graph.observationCount(), total - 2);
    EXPECT_EQ(point(a)->projectedCount, 7);
    EXPECT_EQ(point(a)->trackedCount, 2);
    EXPECT_EQ(point(b), nullptr);
    EXPECT_FALSE(landmarkAppears(graph, b));
    EXPECT_EQ(world.recentPointFeatures, (std::list<FeatureRef>{a}));
    expectConsistent(graph);
}

TEST_F(PointMerging, TheLandmarkWithMoreObservationsSurvivesAndTakesTheOthers)
{
    const auto [a, b] = pick(1, 2, false);
    bv::slam::World& world = *scene.world;
    // Copied out before the merge, because afterwards the graph can no longer be asked about a.
    std::vector<FeatureMatch> moved;
    graph.observationsOfLandmark(a, moved);
    ASSERT_EQ(moved.size(), 1u);
    FeatureMatch match;
    const FeatureRef survivor =
        bv::slam::fusePointLandmarks(scene.config, match, point(a), point(b), world);
    EXPECT_EQ(survivor, b);
    EXPECT_EQ(match.feature, b);
    EXPECT_EQ(point(a), nullptr);
    EXPECT_NE(point(b), nullptr);
    EXPECT_FALSE(landmarkAppears(graph, a));
    FeatureMatch now;
    ASSERT_TRUE(graph.findObservation(moved[0].frameId, b, now));
    EXPECT_EQ(now.keypointIndex, moved[0].keypointIndex);
    EXPECT_EQ(now.cameraIndex, moved[0].cameraIndex);
    EXPECT_EQ(now.depthState, moved[0].depthState);
    // B had two observations and gains the one of a, whose frame did not see b before.
    EXPECT_EQ(count(b), 3u);
    expectConsistent(graph);
}

TEST_F(PointMerging, AnAbsentPointReturnsTheOtherUntouched)
{
    const auto [a, b] = pick(2, 2, true);
    const uint64_t total = graph.observationCount();
    FeatureMatch match;
    match.feature = b;
    bv::slam::World& world = *scene.world;
    // With one side missing there is nothing to merge: the other reference comes back, or an unset
    // one if both are missing, and neither the match nor the graph changes.
    EXPECT_EQ(bv::slam::fusePointLandmarks(scene.config, match, point(a), nullptr, world), a);
    EXPECT_EQ(bv::slam::fusePointLandmarks(scene.config, match, nullptr, point(b), world), b);
    EXPECT_EQ(bv::slam::fusePointLandmarks(scene.config, match, nullptr, nullptr, world),
              FeatureRef{});
    // Merging a landmark with itself must be caught too; otherwise it would be erased as its own
    // duplicate.
    EXPECT_EQ(bv::slam::fusePointLandmarks(scene.config, match, point(a), point(a), world), a);
    EXPECT_EQ(match.feature, b);
    EXPECT_EQ(graph.observationCount(), total);
    EXPECT_NE(point(a), nullptr);
    EXPECT_NE(point(b), nullptr);
}

// Lines on hand-made keyframes: keyframe 1 hosts the merged line F (along +x, observed through
// camera record 2 of the three-camera keyframe 3), keyframe 2 hosts the survivor S (observed by
// keyframes 2 and 4), pointing along +x or −x.
class LineMerging : public ::testing::Test
{
protected:
    static constexpr int kRecords = 3;
    static constexpr int kSegmentsPerRecord = 2;

    void build(bool opposed)
    {
        // Keyframe k is stored at frames[k - 1]. Its own segments run from x = 0 to x = 5, so a
        // start at 5 would reveal one that had been reversed.
        for (uint64_t k = 1; k <= 4; ++k) {
            auto frame = bv::slam::makeSharedFrame();
            frame->id = FrameId{2, k};
            frame->setPose(Pose3d::identity());
            for (int s = 0; s < kSegmentsPerRecord; ++s)
                frame->lineSegments.emplace_back(ImageLineSegment::Point{0.0f, float(s)},
                                                 ImageLineSegment::Point{5.0f, float(s)});
            world.map.insert(frame);
            world.observationIndex.addFrame(frame->id);
            frames.push_back(frame);
        }
        Frame& rig = *frames[2];
        rig.cameras.resize(kRecords);
        for (int r = 0; r < kRecords; ++r) {
            // Record r also carries camera index r. Its segments run from x = r to x = r + 10, so
            // the start column tells both the record and the direction.
            rig.cameras[size_t(r)].cameraIndex = r;
            for (int s = 0; s < kSegmentsPerRecord; ++s)
                rig.cameras[size_t(r)].lineSegments.emplace_back(
                    ImageLineSegment::Point{float(r), float(s)},
                    ImageLineSegment::Point{float(r) + 10.0f, float(s) + 1.0f});
        }
        rig.adoptCameraRecords();
        // Both lines start at the same point; only the sign of the second end point decides
        // whether their directions agree or oppose.
        merged = frames[0]->addLineFeature(Frame::kFrameCamera, 0, 0, {0, 0, 3}, {1, 0, 3}, nullptr);
        const double end = opposed ? -1.0 : 1.0;
        survivor =
            frames[1]->addLineFeature(Frame::kFrameCamera, 0, 0, {0, 0, 3}, {end, 0, 3}, nullptr);
        // This gives the merged line one observation and the survivor two, so the survivor wins
        // whichever argument it is passed as.
        observe(frames[2]->id, merged, 2, 1);
        observe(frames[1]->id, survivor, Frame::kFrameCamera, 0);
        observe(frames[3]->id, survivor, Frame::kFrameCamera, 1);
        world.recentLineFeatures = {merged, survivor};
    }

    void observe(const FrameId& frame, const FeatureRef& line, int32_t camera, int32_t segment)
    {
        // The flags are given marked values so that a test can tell, after a merge, which of them
        // travel with an observation and which are reset.
        FeatureMatch o;
        o.frameId = frame;
        o.feature = line;
        o.cameraIndex = camera;
        o.keypointIndex = segment;
        o.provisional = 1;
        o.outlier = 1;
        o.matchTag = 2;
        o.depthState = 2;
        world.observationIndex.addLineObservation(o);
    }

    // Declared before world, whose initialiser takes it.
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::vector<std::shared_ptr<Frame>> frames;
    FeatureRef merged;
    FeatureRef survivor;
};

TEST_F(LineMerging, OpposedLinesReverseTheSegmentOfTheObservedCameraRecord)
{
    for (bool opposed : {true, false}) {
        SCOPED_TRACE(opposed ? "opposed" : "aligned");
        build(opposed);
        const Frame& rig = *frames[2];
        // A copy, since the merge may reverse a segment of this record in place and the old end
        // points are needed for comparison.
        const std::vector<ImageLineSegment> before = rig.cameras[2].lineSegments;
        const ObservationGraph& graph = *world.observationIndex.lineGraph;
        bv::slam::LineFeature& f = *world.map.findLineFeature(merged);
        bv::slam::LineFeature& s = *world.map.findLineFeature(survivor);
        f.valueA = 2;
        s.valueA = 5;
        s.valueB = 1;
        FeatureMatch match;
        // The line to be merged is passed first, which shows that the observation count outweighs
        // the argument order.
        EXPECT_EQ(bv::slam::fuseLineLandmarks(config, match, f, s, world), survivor);
        EXPECT_EQ(match.feature, survivor);
        EXPECT_EQ(world.map.findLineFeature(merged), nullptr);
        // Looked up again after the merge instead of reusing s; f names a line that is no longer
        // in the map.
        const bv::slam::LineFeature& kept = *world.map.findLineFeature(survivor);
        EXPECT_EQ(kept.valueA, 7);
        EXPECT_EQ(kept.valueB, 1);
        EXPECT_EQ(world.recentLineFeatures, (std::list<FeatureRef>{survivor}));
        EXPECT_FALSE(landmarkAppears(graph, merged));
        EXPECT_EQ(graph.landmarkObservationCount(survivor), 3u);
        FeatureMatch moved;
        ASSERT_TRUE(graph.findObservation(rig.id, survivor, moved));
        EXPECT_EQ(moved.cameraIndex, 2);
        EXPECT_EQ(moved.keypointIndex, 1);
        // Moving an observation clears its provisional mark but keeps the outlier flag, the tag
        // and the depth state.
        EXPECT_EQ(moved.provisional, 0);
        EXPECT_EQ(moved.outlier, 1);
        EXPECT_EQ(moved.matchTag, 2);
        EXPECT_EQ(moved.depthState, 2);
        expectConsistent(graph);

        // Only segment 1 of the record with camera index 2 turns round, and only when opposed.
        for (int r = 0; r < kRecords; ++r)
            for (int seg = 0; seg < kSegmentsPerRecord; ++seg) {
                const ImageLineSegment& now = rig.cameras[size_t(r)].lineSegments[size_t(seg)];
                const bool turned = opposed && r == 2 && seg == 1;
                // In record 2 a start at column 2 becomes 12 when the segment is turned; the other
                // records keep r.
                EXPECT_EQ(now.start.x, float(r) + (turned ? 10.0f : 0.0f)) << r << "/" << seg;
                // Only this record was copied beforehand, so only here can the end point be
                // checked. A turned segment must end where it used to start.
                if (r == 2) {
                    EXPECT_EQ(now.end.x, turned ? before[size_t(seg)].start.x
                                                : before[size_t(seg)].end.x);
                }
            }
        // The frames' own segment lists have a segment 1 as well; all starts staying at 0 shows
        // that the reversal went to the camera record and not there.
        for (const auto& frame : frames)
            for (const ImageLineSegment& own : frame->lineSegments)
                EXPECT_EQ(own.start.x, 0.0f);

        // The second round builds keyframes with the same ids in the same world, so the map, the
        // index and the list of frames are emptied first.
        world.map.clear();
        world.observationIndex.clear();
        frames.clear();
    }
}

TEST_F(LineMerging, AFrameObservingBothKeepsItsSurvivorObservation)
{
    build(true);
    // This raises the merged line to two observations, level with the survivor, so the order of
    // the arguments decides.
    observe(frames[3]->id, merged, 0, 0); // keyframe 4 sees both lines
    bv::slam::LineFeature& f = *world.map.findLineFeature(merged);
    bv::slam::LineFeature& s = *world.map.findLineFeature(survivor);
    FeatureMatch match;
    // Equal counts (two each): the first argument survives.
    EXPECT_EQ(bv::slam::fuseLineLandmarks(config, match, s, f, world), survivor);
    const ObservationGraph& graph = *world.observationIndex.lineGraph;
    FeatureMatch own;
    ASSERT_TRUE(graph.findObservation(frames[3]->id, survivor, own));
    // Segment 1 of the frame itself is the survivor's old observation; segment 0 of camera 0 would
    // mean that the merged line's had replaced it.
    EXPECT_EQ(own.keypointIndex, 1);
    EXPECT_EQ(own.cameraIndex, Frame::kFrameCamera);
    // The survivor's two plus the one moved from keyframe 3. The one in keyframe 4 is dropped,
    // because a frame keeps one observation per landmark.
    EXPECT_EQ(graph.landmarkObservationCount(survivor), 3u);
    // Keyframe 4's own segment 0 was not the survivor's and stays as it was.
    EXPECT_EQ(frames[3]->lineSegments[0].start.x, 0.0f);
    expectConsistent(graph);
}

} // namespace
