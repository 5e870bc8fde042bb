// The final pass end to end: a drifting circuit of the room finished with its loop closed gives a
// final mesh nearer the room's surfaces than the same circuit without loop closure; the pass's
// re-fusion follows the refinement and the correction mode; no current keyframe, no pass.
#include "loop_closer_final_pass.h"

#include "reloc/loop_closure/LoopDetector.h"

#include <scenemath/BoxRoom.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using kvloop::FinalPassScene;
using Slot = LoopCloserHost::KeyframePoolSlot;

constexpr int kCircuitKeyframes = 12;
constexpr double kStepDegrees = 30.0;
// Drift added per keyframe: a turn about the room's vertical axis through its centre.
constexpr float kDriftRadians = 0.02f;

Pose3f turnAboutY(float radians)
{
    return Pose3f::fromTranslationAndQuaternion({0, 0, 0}, {0.0f, std::sin(radians / 2), 0.0f, std::cos(radians / 2)});
}

// The frame at degrees on the orbit, tracked with the drift of keyframe i.
TrackedFrameResult driftedResult(double degrees, double t, int i)
{
    TrackedFrameResult result = kvloop::roomResult(degrees, t);
    result.pose.pose = turnAboutY(kDriftRadians * float(i)) * result.pose.pose;
    return result;
}

double meanDistanceToRoom(const bv::BigMesh& mesh)
{
    double sum = 0;
    for (const auto& v : mesh.vertices)
        sum += scenemath::distanceToBoxRoomWithSphere(Eigen::Vector3d(v.x, v.y, v.z));
    return mesh.vertices.empty() ? NAN : sum / double(mesh.vertices.size());
}

// Keyframes around the orbit, the last back at the first's view, two frames each, a keyframe
// record per keyframe (the old pool holds all but keyframe 1's).
void runCircuit(FinalPassScene& scene)
{
    auto old = std::make_unique<kvloop::SimplePool>();
    scene.onWorkQueue([&] {
        for (int i = 0; i <= kCircuitKeyframes; ++i) {
            const double degrees = kStepDegrees * i;
            const double t = 100.0 + i;
            const TrackedFrameResult first = driftedResult(degrees, t, i);
            kvloop::changeKeyframe(*scene.closer, first);
            scene.closer->integrateFrame(first);
            scene.closer->integrateFrame(driftedResult(degrees + 4.0, t + 0.5, i));
            RecordedKeyframe record;
            record.timestamp = t + 0.25;
            record.cameraPose = Pose3f::fromTranslation(0, 0, 0.1f);
            record.colorPose = Pose3f::fromTranslation(0, 0, 0.1f);
            scene.closer->currentKeyframe()->records.push_back(record);
            if (i != 1)
                old->heldTimes.insert(int64_t(record.timestamp * 1000.0));
        }
    });
    scene.host.pools[Slot::Keyframes] = std::move(old);
}

void configureCircuit(LoopCloserOptions& o)
{
    o.verifyFarLoops = false;
    o.verifyNearLoops = false;
    o.autoLoopDetection = false;
}

TEST(LoopCloserFinish, ClosedCircuitFinalMeshLiesNearerTheRoom)
{
    double distances[2] = {NAN, NAN};
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "loop closed" : "loop closure disabled");
        FinalPassScene scene([closed](LoopCloserOptions& o) {
            configureCircuit(o);
            o.loopClosureDisabled = !closed;
        });
        KVLOOP_REQUIRE_SCENE(scene);
        runCircuit(scene);
        PoseGraph& graph = *scene.closer->poseGraph();
        ASSERT_EQ(graph.keyframes().size(), size_t(kCircuitKeyframes + 1));
        if (closed) {
            // The loop as loop detection would hand it on: the last keyframe sees the first's view.
            scene.closer->detector()->addLoopCandidate(
                kvloop::loopCandidate(graph.keyframes().front().get(), graph.keyframes().back().get(), 1.0f));
            // Its ground constraints are off (groundHeight NaN) even for a keyframe seeing floor.
            graph.keyframes()[3]->detectedPlanes.push_back(KeyframePlaneDetection());
        }
        scene.closer->finish(true);

        size_t loopEdges = 0;
        for (const PoseGraph::Edge& edge : graph.edges())
            loopEdges += edge.type == PoseGraph::kLoopClosureEdge ? 1 : 0;
        EXPECT_EQ(loopEdges, closed ? 1u : 0u);
        EXPECT_TRUE(graph.observations().empty());

        // The published mesh is the final global mesh, the final mesh its cleaned copy.
        const size_t faces = scene.host.publishedMesh.faces.size();
        EXPECT_GT(faces, 1000u);
        EXPECT_GT(scene.host.finalModel.faces.size(), 0u);
        EXPECT_LE(scene.host.finalModel.faces.size(), faces);
        EXPECT_TRUE(scene.closer->lastViewPoseInvalid());
        for (const auto& keyframe : graph.keyframes()) {
            EXPECT_EQ(keyframe->mapper, nullptr) << keyframe->index;
            EXPECT_EQ(keyframe->mesh, nullptr) << keyframe->index;
        }
        // The pool holds the records the old pool held, posed in the world.
        kvloop::SimplePool* pool = scene.host.pool(Slot::Keyframes);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(pool->records.size(), size_t(kCircuitKeyframes));
        EXPECT_DOUBLE_EQ(pool->records[1].timestamp, 102.25);
        const Pose3f expected = graph.keyframes()[2]->pose * Pose3f::fromTranslation(0, 0, 0.1f);
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(pool->records[1].cameraPose.m[k], expected.m[k], 1e-5) << k;
        distances[closed ? 1 : 0] = meanDistanceToRoom(scene.host.finalModel);
    }
    if (std::isnan(distances[0]))
        return; // skipped
    std::printf("mean distance to the room: %.4f m with the loop closed, %.4f m without\n", distances[1],
                distances[0]);
    EXPECT_LT(distances[1], 0.7 * distances[0]);
}

// Two keyframes, the second's tracked pose 10 cm off; a tracker whose refined trajectory holds
// the true poses of every frame.
struct RefusionCase {
    int32_t correctionMode;
    bool refined;
    bool expectMovedVolumes;
};

TEST(LoopCloserFinish, RefusionFollowsRefinementAndCorrectionMode)
{
    const RefusionCase cases[] = {{0, true, false}, {1, true, true}, {0, false, false}};
    for (const RefusionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.correctionMode << (c.refined ? " refined" : " not refined"));
        FinalPassScene scene([&](LoopCloserOptions& o) {
            configureCircuit(o);
            o.submapCorrectionMode = c.correctionMode;
        });
        KVLOOP_REQUIRE_SCENE(scene);
        auto log = std::make_shared<std::vector<std::string>>();
        kvloop::TrajectoryTracker tracker("refining", log);
        tracker.ready = c.refined;
        scene.host.entries = {{&tracker, 0}};
        scene.onWorkQueue([&] {
            for (int i = 0; i < 2; ++i) {
                const double degrees = 20.0 * i;
                TrackedFrameResult result = kvloop::roomResult(degrees, 10.0 + i);
                tracker.trajectory.push_back({result.pose.pose, 10.0 + i});
                result.pose.pose = Pose3f::fromTranslation(0.1f * float(i), 0, 0) * result.pose.pose;
                kvloop::changeKeyframe(*scene.closer, result);
                scene.closer->integrateFrame(result);
            }
        });
        scene.closer->finish(false);
        const PoseGraph& graph = *scene.closer->poseGraph();
        const LoopClosureKeyframe& second = *graph.keyframes()[1];
        if (c.refined)
            EXPECT_NEAR(second.pose.m[9], tracker.trajectory[1].pose.m[9], 1e-6);
        else
            EXPECT_NEAR(second.pose.m[9] - tracker.trajectory[1].pose.m[9], 0.1f, 1e-6);
        for (const auto& keyframe : graph.keyframes())
            EXPECT_NE(keyframe->mapper, nullptr);
        // Volumes moved to the refined poses keep their untouched copy; re-fused frames need none.
        EXPECT_EQ(second.sourceVolume() != nullptr, c.expectMovedVolumes);
        EXPECT_GT(scene.host.finalModel.faces.size(), 0u);
    }
}

TEST(LoopCloserFinish, CurrentKeyframePlanesAreExtractedUnlessKeyframesFollowResults)
{
    for (const bool perResult : {false, true}) {
        SCOPED_TRACE(perResult ? "a keyframe per result" : "keyframes by view");
        FinalPassScene scene([perResult](LoopCloserOptions& o) {
            configureCircuit(o);
            o.detectKeyframePlanes = true;
            o.keyframePerResult = perResult;
        });
        KVLOOP_REQUIRE_SCENE(scene);
        scene.onWorkQueue([&] {
            const TrackedFrameResult result = kvloop::roomResult(0.0, 10.0);
            kvloop::changeKeyframe(*scene.closer, result);
            scene.closer->integrateFrame(result);
        });
        scene.closer->finish(false);
        const LoopClosureKeyframe& current = *scene.closer->poseGraph()->keyframes().front();
        if (perResult) {
            EXPECT_EQ(current.modelDepth.width, 0);
            EXPECT_TRUE(current.detectedPlanes.empty());
        } else {
            // The keyframe's own mesh seen from its pose: the room's walls and floor.
            EXPECT_EQ(current.modelDepth.width, 320);
            EXPECT_FALSE(current.detectedPlanes.empty());
        }
        EXPECT_GT(scene.host.finalModel.faces.size(), 0u);
    }
}

TEST(LoopCloserFinish, WithoutACurrentKeyframeNothingHappens)
{
    FinalPassScene scene;
    KVLOOP_REQUIRE_SCENE(scene);
    scene.host.pools[Slot::Keyframes] = std::make_unique<kvloop::SimplePool>();
    LoopCloserKeyframePool* before = scene.host.keyframePool(Slot::Keyframes);
    scene.closer->finish(true);
    EXPECT_EQ(scene.host.publishedMesh.updateCount, 0);
    EXPECT_TRUE(scene.host.finalModel.faces.empty());
    EXPECT_TRUE(scene.host.rebuiltPools.empty());
    EXPECT_EQ(scene.host.keyframePool(Slot::Keyframes), before);
    EXPECT_FALSE(scene.closer->lastViewPoseInvalid());
}

} // namespace
