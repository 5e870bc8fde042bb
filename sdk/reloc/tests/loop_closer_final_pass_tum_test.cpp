// The final pass on recorded data (TUM freiburg1_rpy, 240 frames over a desk): the stretch fused
// at drifting poses, a keyframe every 30 frames and one more at frame 235 (back near the start),
// finished with the loop from the first keyframe to that one closed and with loop closure
// disabled. The final mesh of the closed run lies nearer a mesh fused at the ground-truth poses.
// The sparse tracker of the catalogue's sparse preset, run visual only over the stretch, refines
// but answers no time, and the pass keeps the tracked keyframe poses. Skipped when the shared data or OpenGL are absent.
#include "loop_closer_final_pass.h"

#include "reloc/loop_closure/LoopDetector.h"

#include "kvtest/TumStretch.h"
#include "tum_preset_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace {

constexpr size_t kFramesPerKeyframe = 30;
constexpr size_t kLoopFrame = 235;
// Drift per keyframe: a turn about the first camera's vertical axis and a shift along its x axis.
constexpr float kDriftRadians = 0.006f;
constexpr float kDriftMetres = 0.012f;
// Distances are capped here: a vertex farther off counts this much.
constexpr float kDistanceCap = 0.1f;

// Mean distance of a's vertices to b's nearest vertex, each capped at kDistanceCap.
double meanCappedDistance(const bv::BigMesh& a, const bv::BigMesh& b)
{
    const float cell = kDistanceCap;
    auto cellOf = [cell](float v) { return int64_t(std::floor(v / cell)); };
    auto key = [](int64_t x, int64_t y, int64_t z) { return (x & 0x1fffff) << 42 | (y & 0x1fffff) << 21 | (z & 0x1fffff); };
    std::unordered_map<int64_t, std::vector<size_t>> cells;
    for (size_t i = 0; i < b.vertices.size(); ++i)
        cells[key(cellOf(b.vertices[i].x), cellOf(b.vertices[i].y), cellOf(b.vertices[i].z))].push_back(i);
    double sum = 0;
    for (const auto& p : a.vertices) {
        float best = kDistanceCap;
        for (int64_t dz = -1; dz <= 1; ++dz)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const auto found = cells.find(key(cellOf(p.x) + dx, cellOf(p.y) + dy, cellOf(p.z) + dz));
                    if (found == cells.end())
                        continue;
                    for (size_t j : found->second) {
                        const auto& q = b.vertices[j];
                        best = std::min(best, std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) +
                                                        (p.z - q.z) * (p.z - q.z)));
                    }
                }
        sum += best;
    }
    return a.vertices.empty() ? NAN : sum / double(a.vertices.size());
}

// The drift of keyframe k about the first camera's pose.
Pose3f driftOf(const Pose3f& first, size_t k)
{
    const float a = kDriftRadians * float(k);
    const Pose3f local = Pose3f::fromTranslationAndQuaternion({kDriftMetres * float(k), 0, 0},
                                                              {0.0f, std::sin(a / 2), 0.0f, std::cos(a / 2)});
    return first * local * first.inversed();
}

TEST(LoopCloserFinalPassTum, ClosedLoopFinalMeshLiesNearerTheGroundTruthMesh)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "no recorded TUM stretch at " << kvtest::TumStretch::slowStretchPath();
    // Each frame is read where it is fused (the stretch decoded at once takes about 700 MB).
    std::vector<Pose3f> poses;
    SharedMapMesh referenceMesh;
    bv::TsdfMapper16 reference{nullptr, &referenceMesh, nullptr, kvloop::submapMapperOptions(), bv::TsdfOptions()};
    for (size_t i = 0; i < stretch.size(); ++i) {
        const kvloop::PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
        ASSERT_NE(frame.depth, nullptr) << "frame " << i;
        poses.push_back(frame.pose);
        reference.integrateDepthFrame(*frame.depth, frame.pose, false);
    }
    bv::BigMesh truth;
    reference.remeshBlocks(true);
    reference.buildMesh(truth, nullptr);
    ASSERT_GT(truth.vertices.size(), 50000u);

    double distances[2] = {NAN, NAN};
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "loop closed" : "loop closure disabled");
        kvloop::FinalPassScene scene(
            [closed](LoopCloserOptions& o) {
                o.verifyFarLoops = false;
                o.autoLoopDetection = false;
                o.loopClosureDisabled = !closed;
            },
            false);
        if (!scene.engine.ready)
            GTEST_SKIP() << "no OpenGL on this machine";
        ASSERT_TRUE(scene.ready);
        const Pose3f first = poses.front();
        scene.onWorkQueue([&] {
            for (size_t i = 0; i < poses.size(); ++i) {
                const kvloop::PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
                if (!frame.depth) {
                    ADD_FAILURE() << "frame " << i << " could not be read again";
                    return;
                }
                const size_t k = i >= kLoopFrame ? poses.size() / kFramesPerKeyframe : i / kFramesPerKeyframe;
                TrackedFrameResult result;
                result.status = 4;
                result.pose.pose = driftOf(first, k) * frame.pose;
                result.pose.frameId = 0;
                result.depthFrame = frame.depth;
                if (i % kFramesPerKeyframe == 0 || i == kLoopFrame)
                    kvloop::changeKeyframe(*scene.closer, result);
                scene.closer->integrateFrame(result);
            }
        });
        PoseGraph& graph = *scene.closer->poseGraph();
        ASSERT_EQ(graph.keyframes().size(), 9u);
        if (closed) {
            // The loop as registration measures it: the last keyframe's true pose in the first's.
            LoopDetector::LoopCandidate loop =
                kvloop::loopCandidate(graph.keyframes().front().get(), graph.keyframes().back().get(), 1.0f);
            loop.relativePose = first.inversed() * poses[kLoopFrame];
            scene.closer->detector()->addLoopCandidate(loop);
        }
        scene.closer->finish(true);
        ASSERT_GT(scene.host.finalModel.vertices.size(), 10000u);
        distances[closed ? 1 : 0] = meanCappedDistance(scene.host.finalModel, truth);
    }
    std::printf("final mesh's mean distance to the ground-truth mesh: %.2f mm with the loop closed, %.2f mm with "
                "loop closure disabled\n",
                1000.0 * distances[1], 1000.0 * distances[0]);
    EXPECT_LT(distances[1], 0.6 * distances[0]);
}

TEST(LoopCloserFinalPassTum, VisualOnlySparseTrackerLeavesTheKeyframesInPlace)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "no recorded TUM stretch at " << kvtest::TumStretch::slowStretchPath();
    kvloop::FinalPassScene scene(
        [](LoopCloserOptions& o) {
            o.verifyFarLoops = false;
            o.autoLoopDetection = false;
        },
        false);
    if (!scene.engine.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_TRUE(scene.ready);

    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker();
    tumpreset::RunRecord run;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, tumpreset::framesOf({&stretch}), run));
    const tumpreset::RunFigures figures = tumpreset::figuresOf(run);
    ASSERT_TRUE(tracker->supportsTrajectoryRefinement());

    // The map at drifting ground-truth poses, relative to the first frame; each frame is read
    // where it is fused.
    const kvloop::PosedFrame start = kvloop::tumShiftFrame(stretch, 0);
    ASSERT_NE(start.depth, nullptr);
    const Pose3f first = start.pose;
    scene.onWorkQueue([&] {
        for (size_t i = 0; i < stretch.size(); ++i) {
            const kvloop::PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
            if (!frame.depth) {
                ADD_FAILURE() << "frame " << i << " could not be read";
                return;
            }
            TrackedFrameResult result;
            result.status = 4;
            result.pose.pose = first.inversed() * driftOf(first, i / kFramesPerKeyframe) * frame.pose;
            result.pose.frameId = 0;
            result.depthFrame = frame.depth;
            if (i % kFramesPerKeyframe == 0)
                kvloop::changeKeyframe(*scene.closer, result);
            scene.closer->integrateFrame(result);
        }
    });
    scene.host.entries = {{tracker.get(), 1}};
    std::vector<Pose3f> tracked;
    for (const auto& keyframe : scene.closer->poseGraph()->keyframes())
        tracked.push_back(keyframe->pose);
    scene.closer->finish(true);

    // Visual only, the tracker keeps no IMU chain: its trajectory answers no time, and the
    // keyframes stay where tracking put them.
    const PoseGraph& graph = *scene.closer->poseGraph();
    std::vector<double> times;
    for (const auto& keyframe : graph.keyframes())
        times.push_back(keyframe->timestamp);
    std::vector<RefinedPose> refined;
    EXPECT_TRUE(tracker->refinedPosesAt(times, false, refined));
    EXPECT_TRUE(refined.empty());
    for (size_t k = 0; k < graph.keyframes().size(); ++k)
        for (int e = 0; e < 12; ++e)
            EXPECT_EQ(graph.keyframes()[k]->pose.m[e], tracked[k].m[e]) << k;

    // The final mesh in the ground truth's frame, against the mesh fused at the true poses.
    SharedMapMesh referenceMesh;
    bv::TsdfMapper16 reference{nullptr, &referenceMesh, nullptr, kvloop::submapMapperOptions(), bv::TsdfOptions()};
    for (size_t i = 0; i < stretch.size(); ++i) {
        const kvloop::PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
        ASSERT_NE(frame.depth, nullptr) << "frame " << i;
        reference.integrateDepthFrame(*frame.depth, first.inversed() * frame.pose, false);
    }
    bv::BigMesh truth;
    reference.remeshBlocks(true);
    reference.buildMesh(truth, nullptr);
    const double distance = meanCappedDistance(scene.host.finalModel, truth);
    std::printf("sparse preset ATE %.1f mm over %zu posed frames; final mesh's mean distance to the ground-truth "
                "mesh %.2f mm\n",
                1000.0 * figures.ateMetres, figures.posed, 1000.0 * distance);
    EXPECT_LT(distance, 0.05);
}

} // namespace
