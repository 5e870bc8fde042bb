// Fusion of a new keyframe with its neighbour keyframes: the neighbour list (first-order
// neighbours interleaved with their new second-order ones, never the keyframe, the counts by
// World mode, the weight floor, a listed neighbour not expanded again), the stage's gates, and on
// the synthetic map the keyframe gaining the observations its neighbours' landmarks find and an
// injected duplicate landmark merged, with the observation index consistent afterwards; and the
// line association taking its neighbours from the line table only in the lines-only mode.

#include "kvslam/SparseMapScene.h"
#include "line_slam_fixture.h"
#include "slam/backend/KeyframeMaintenanceTasks.h"
#include "slam/backend/NeighbourFusion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace neighbour_fusion_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::ObservationIndex;
using bv::slam::World;

FrameId kf(uint64_t index) { return FrameId{0, index}; }

void link(World& world, int kind, uint64_t a, uint64_t b, int weight)
{
    for (int i = 0; i < weight; ++i)
        world.observationIndex.table(kind).addEdge(kf(a), kf(b));
}

std::vector<FrameId> ids(std::initializer_list<uint64_t> indices)
{
    std::vector<FrameId> out;
    for (const uint64_t i : indices)
        out.push_back(kf(i));
    return out;
}

// Keyframe 0 with first-order neighbours 1 to 22 (1 strongest); 1 has 3 and 201 to 206 as its
// own, 2 has 301 (and 302 below the weight floor), 3 has 401.
void buildNeighbourhood(World& world, int kind)
{
    for (uint64_t i = 1; i <= 22; ++i)
        link(world, kind, 0, i, 60 - int(i));
    link(world, kind, 1, 3, 50);
    for (uint64_t i = 201; i <= 206; ++i)
        link(world, kind, 1, i, 240 - int(i));
    link(world, kind, 2, 301, 20);
    link(world, kind, 2, 302, 10);
    link(world, kind, 3, 401, 30);
}

TEST(NeighbourFusion, NeighbourListInterleavesFirstAndSecondOrder)
{
    SparseConfig config;
    World world(config);
    buildNeighbourhood(world, ObservationIndex::kPointKind);
    std::vector<FrameId> out = ids({77}); // replaced
    bv::slam::gatherNeighbourKeyframes(config, world, ObservationIndex::kPointKind, kf(0), out);
    // 1's strongest five are 0 (the keyframe: left out), 3, 201, 202, 203; 3 is listed there and
    // so not expanded when its own turn comes; 302 is below the weight floor.
    EXPECT_EQ(out, ids({1, 3, 201, 202, 203, 2, 301, 4, 5, 6, 7, 8, 9, 10}));

    // World mode 1 takes up to 20 first-order neighbours.
    config.worldMode = 1;
    bv::slam::gatherNeighbourKeyframes(config, world, ObservationIndex::kPointKind, kf(0), out);
    EXPECT_EQ(out.size(), 14u + 10u);
    EXPECT_EQ(out.back(), kf(20));

    // The line table is a separate neighbourhood.
    bv::slam::gatherNeighbourKeyframes(config, world, ObservationIndex::kLineKind, kf(0), out);
    EXPECT_TRUE(out.empty());
    buildNeighbourhood(world, ObservationIndex::kLineKind);
    config.worldMode = 0;
    config.secondOrderNeighbours = 0;
    bv::slam::gatherNeighbourKeyframes(config, world, ObservationIndex::kLineKind, kf(0), out);
    EXPECT_EQ(out, ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The synthetic map with its live frame entered as the new keyframe, observing some of the
// landmarks at their true keypoints so that it has neighbours.
struct FusionStageScene {
    kvslam::SparseMapScene scene;
    World& world;
    std::shared_ptr<Frame> keyframe;

    FusionStageScene() : world(*scene.world), keyframe(scene.live)
    {
        scene.config.neighbourFusionEnabled() = true;
        scene.config.minTriangulationCovisibility = 1;
        keyframe->keyframeStatus = 2;
        world.map.insert(keyframe);
        world.observationIndex.addFrame(keyframe->id);
        for (const FrameId& id : scene.keyframeIds) {
            const std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
            frame->featureGrid.build(scene.config.gridCellWidth, scene.config.gridCellHeight,
                                     {0.0f, 0.0f}, {640.0f, 480.0f},
                                     frame->detectedKeypoints.keypoints);
        }
        for (size_t k = 0, seen = 0; k < scene.truth.size() && seen < 20; ++k)
            if (scene.truth[k].slot != FeatureRef::kUnsetSlot) {
                observe(keyframe->id, k, scene.truth[k]);
                ++seen;
            }
    }
    void observe(const FrameId& frame, size_t keypoint, const FeatureRef& landmark)
    {
        const uint64_t location = uint32_t(Frame::kFrameCamera) | (uint64_t(keypoint) << 32);
        world.observationIndex.addPointObservation(
            FeatureMatch::make(frame, location, landmark, 0, 0, 0));
    }
    size_t keyframeObservations() const
    {
        return world.observationIndex.pointGraph->frameObservationCount(keyframe->id);
    }
};

TEST(NeighbourFusion, KeyframeGainsTheObservationsItsNeighboursLandmarksFind)
{
    FusionStageScene s;
    const size_t before = s.keyframeObservations();
    SparseConfig off = s.scene.config;
    off.neighbourFusionEnabled() = false;
    bv::slam::fuseWithNeighbourKeyframes(off, s.world, s.keyframe->id);
    EXPECT_EQ(s.keyframeObservations(), before);

    // With a hold on the triangulated keyframe and no settled frame nothing happens either.
    SparseConfig held = s.scene.config;
    held.holdTriangulatedKeyframe = true;
    bv::slam::fuseWithNeighbourKeyframes(held, s.world, s.keyframe->id);
    EXPECT_EQ(s.keyframeObservations(), before);

    bv::slam::maintainPointTracks(s.scene.config, &s.world, s.keyframe->id);
    const size_t after = s.keyframeObservations();
    EXPECT_GE(double(after), 0.95 * double(s.scene.visibleLandmarks.size()));
    size_t correct = 0;
    for (const auto& entry : s.world.observationIndex.pointFrameObservations(s.keyframe->id))
        correct += s.scene.truth.at(size_t(entry.second.keypointIndex)) == entry.second.feature;
    EXPECT_GE(double(correct), 0.95 * double(after));

    // A second run finds nothing new.
    bv::slam::fuseWithNeighbourKeyframes(s.scene.config, s.world, s.keyframe->id);
    EXPECT_EQ(s.keyframeObservations(), after);
}

TEST(NeighbourFusion, InjectedDuplicateIsMerged)
{
    FusionStageScene s;
    // Landmark l is seen by the keyframes; its duplicate d (same point, same descriptor, hosted
    // by the new keyframe) is what the new keyframe sees at l's keypoint.
    size_t k = 0;
    for (size_t seen = 0; k < s.scene.truth.size(); ++k)
        if (s.scene.truth[k].slot != FeatureRef::kUnsetSlot && seen++ == 30)
            break;
    const FeatureRef l = s.scene.truth[k];
    const bv::slam::PointFeature original = *s.world.map.findPointFeature(l);
    const FeatureRef d = s.keyframe->addPointFeature(Frame::kFrameCamera, int32_t(k), 0,
                                                     s.scene.worldPoint(l), original.descriptor,
                                                     original.values, original.valueA,
                                                     original.valueB);
    s.observe(s.keyframe->id, k, d);

    bv::slam::fuseWithNeighbourKeyframes(s.scene.config, s.world, s.keyframe->id);
    const bool lKept = s.world.map.findPointFeature(l) != nullptr;
    const bool dKept = s.world.map.findPointFeature(d) != nullptr;
    EXPECT_NE(lKept, dKept) << "exactly one of the pair survives";
    const FeatureRef survivor = lKept ? l : d;
    FeatureMatch seen;
    EXPECT_TRUE(s.world.observationIndex.pointGraph->findObservation(s.keyframe->id, survivor, seen));
    EXPECT_EQ(seen.keypointIndex, int32_t(k));
    // Every observation is listed under its frame and its landmark alike.
    const bv::slam::ObservationGraph& graph = *s.world.observationIndex.pointGraph;
    size_t byLandmark = 0, byFrame = 0;
    for (const auto& landmark : graph.landmarks())
        byLandmark += landmark.second.size();
    for (const auto& frame : graph.frames())
        byFrame += frame.second.size();
    EXPECT_EQ(byLandmark, byFrame);
    EXPECT_EQ(byLandmark, graph.observationCount());
}

TEST(NeighbourFusion, ASingleKeyframeDoesNothingAndTaskFormsRefuseANullWorld)
{
    SparseConfig config;
    config.neighbourFusionEnabled() = true;
    config.linesEnabled() = true;
    config.lineNeighbourAssociation() = true;
    World world(config);
    auto frame = std::make_shared<Frame>();
    frame->id = kf(0);
    world.map.insert(frame);
    link(world, ObservationIndex::kPointKind, 0, 1, 20);
    bv::slam::fuseWithNeighbourKeyframes(config, world, kf(0));
    bv::slam::associateLinesWithNeighbourKeyframes(config, world, kf(0));
    EXPECT_EQ(world.observationIndex.pointObservationTotal(), 0u);
    EXPECT_THROW(bv::slam::maintainPointTracks(config, nullptr, kf(0)), std::invalid_argument);
    EXPECT_THROW(bv::slam::maintainLineTracks(config, nullptr, kf(0)), std::invalid_argument);
}

// The neighbours of the line stage come from the line table only in the lines-only landmark
// mode: keyframe 2 is linked to the neighbour that observes landmark a through the line table
// alone, so only then does it gain a's observation on its matching segment.
TEST(NeighbourFusion, LineAssociationTakesItsNeighboursByLandmarkMode)
{
    using line_slam::segment;
    struct Row {
        int32_t landmarkMode;
        bool associated;
    };
    for (const Row& row : {Row{2, true}, Row{3, false}}) {
        SCOPED_TRACE(row.landmarkMode);
        line_slam::LineWorld scene;
        scene.config.linesEnabled() = true;
        scene.config.lineNeighbourAssociation() = true;
        scene.config.minTriangulationCovisibility = 1;
        scene.world.trackedFeatureKinds = row.landmarkMode;
        const auto neighbour =
            scene.keyframe(1, {segment(100, 120, 220, 120), segment(100, 60, 220, 60)});
        const FeatureRef a = scene.line(*neighbour, 0, 100, 120, 220, 120);
        const FeatureRef b = scene.line(*neighbour, 1, 100, 60, 220, 60);
        scene.observe(*neighbour, a, 0);
        scene.observe(*neighbour, b, 1);
        const auto keyframe = scene.keyframe(2, {segment(110, 121, 210, 121)});
        for (int i = 0; i < 5; ++i)
            scene.world.observationIndex.table(ObservationIndex::kLineKind)
                .addEdge(keyframe->id, neighbour->id);

        bv::slam::maintainLineTracks(scene.config, &scene.world, keyframe->id);
        FeatureMatch o;
        EXPECT_EQ(scene.world.observationIndex.lineGraph->findObservation(keyframe->id, a, o),
                  row.associated);
        EXPECT_FALSE(scene.world.observationIndex.lineGraph->findObservation(keyframe->id, b, o));
    }
}

} // namespace neighbour_fusion_test
