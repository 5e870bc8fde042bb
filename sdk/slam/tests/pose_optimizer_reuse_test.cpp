// One frame pose optimiser (and one result) borrowed from a scratch pool again and again, for
// problems that differ in their cameras, their observations, their landmark mode and the inputs
// the caller sets: each solve must give bit for bit what a new optimiser gives.

#include "pose_optimizer_scene.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "slam/inertial/PoseOptimizer.h"
#include "slam/records/SparseConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace pose_optimizer_reuse_test {

using bv::slam::FramePoseOptimizer;
using bv::slam::FramePoseOptimizerResult;
using pose_scene::SceneKind;
using pose_scene::SceneSettings;

// Goes to optimize() as a plain number, unlike the other problems, which use the optimiser's named
// modes; the scene it is paired with has lines and no points.
constexpr int32_t kLinesLandmarkMode = 2;
// Must differ from pose_scene::kReferenceCamera (0): addSideCamera writes its camera under this
// key and would otherwise replace the reference camera.
constexpr int32_t kSideCamera = 1;

// Compares bytes, not values: two NaNs with the same bits count as equal, which == would deny, and
// 0.0 differs from -0.0, which == would accept. `n` counts doubles, not bytes.
bool sameBits(const double* a, const double* b, size_t n)
{
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

// Compares the outputs whether or not the solves succeeded; the two flags need only agree. The 12
// doubles of a pose are nine of rotation and three of translation. Only EXPECT checks are used, so
// one run reports every field that differs.
void expectSameResult(bool freshOk, const FramePoseOptimizerResult& fresh, bool reusedOk,
                      const FramePoseOptimizerResult& reused)
{
    EXPECT_EQ(reusedOk, freshOk);
    EXPECT_TRUE(sameBits(reused.pose.m, fresh.pose.m, 12)) << "pose";
    EXPECT_TRUE(sameBits(reused.startPose.m, fresh.startPose.m, 12)) << "start pose";
    EXPECT_TRUE(sameBits(reused.startVelocity.data(), fresh.startVelocity.data(), 3));
    EXPECT_TRUE(sameBits(reused.endVelocity.data(), fresh.endVelocity.data(), 3));
    EXPECT_EQ(reused.inlierIndices, fresh.inlierIndices);
    EXPECT_EQ(reused.lineInliers, fresh.lineInliers);
}

// Every input of `o` is a new optimiser's: the lists and the camera table empty, the rest at its
// default.
void expectInputsOfANewOptimiser(const FramePoseOptimizer& o)
{
    // Taking the expected values from a default-constructed optimiser keeps this check right when
    // a default changes.
    const FramePoseOptimizer made;
    EXPECT_TRUE(o.mapPoints.empty() && o.points.empty() && o.lines.empty() &&
                o.pointObservations.empty() && o.lineObservations.empty() && o.cameras.empty());
    EXPECT_EQ(o.referenceCamera, made.referenceCamera);
    // These two settings stand for the whole configuration: they are the ones the first problem
    // changes in the optimiser's own `config`.
    EXPECT_EQ(o.config.poseMonoInlierThreshold, made.config.poseMonoInlierThreshold);
    EXPECT_EQ(o.config.poseOptimizerPassCount(), made.config.poseOptimizerPassCount());
    // A pointer left over here would still lead to the tighter configuration of an earlier
    // problem.
    EXPECT_EQ(o.sharedConfig, nullptr);
    EXPECT_TRUE(sameBits(o.initialPose.m, made.initialPose.m, 12));
    EXPECT_EQ(o.frameId, made.frameId);
    EXPECT_TRUE(sameBits(o.startVelocity.data(), made.startVelocity.data(), 3));
    EXPECT_TRUE(sameBits(o.endVelocity.data(), made.endVelocity.data(), 3));
    EXPECT_TRUE(sameBits(o.gravity.data(), made.gravity.data(), 3));
    EXPECT_TRUE(sameBits(o.startPriorSigmas.data(), made.startPriorSigmas.data(), 3));
    EXPECT_EQ(o.liveImu, nullptr);
    EXPECT_EQ(o.inertialState, nullptr);
    EXPECT_EQ(o.usePreviousState, made.usePreviousState);
    EXPECT_EQ(o.fixedSigmaStartPrior, made.fixedSigmaStartPrior);
    EXPECT_EQ(o.reprojectionGate, made.reprojectionGate);
    EXPECT_EQ(o.world, nullptr);
    EXPECT_EQ(o.referenceFrame, nullptr);
    EXPECT_EQ(o.currentImage, nullptr);
    EXPECT_EQ(o.checkJacobians, made.checkJacobians);
}

// One row of the table. Its place matters, because the borrowed optimiser comes to it straight
// from the row before.
struct Problem {
    const char* name;
    SceneSettings settings;
    int32_t landmarkMode;
    bool sideCamera; // every third point seen by a second camera of the frame
    // Inputs this problem sets beyond the scene's; the later problems leave them at their defaults.
    std::function<void(FramePoseOptimizer&)> extras;
    bool ceres = false; // solved by the Ceres variant
};

// The Ceres variant takes no landmark mode, so `landmarkMode` has no effect on a row with `ceres`
// set.
bool solve(FramePoseOptimizer& o, FramePoseOptimizerResult& result, const Problem& problem)
{
    return problem.ceres ? o.optimizeWithCeres(result) : o.optimize(result, problem.landmarkMode);
}

// Fills `o` with the problem's scene, as a caller fills a borrowed optimiser: only what the
// problem needs is set.
void fill(FramePoseOptimizer& o, const Problem& problem)
{
    // The scene is rebuilt from its seed on each call, so the new and the borrowed optimiser get
    // equal inputs. It is destroyed on return, so `o` may keep copies of its data but no pointers
    // into it.
    const std::unique_ptr<pose_scene::Scene> scene = pose_scene::makeScene(problem.settings);
    // Has to come before the copying below, since it changes both the camera table and the point
    // observations. With step 3 and 300 points it considers indices 0, 3, ..., 297, that is 100
    // points.
    if (problem.sideCamera)
        pose_scene::addSideCamera(*scene, kSideCamera, 0.2, 12.0, 3);
    const FramePoseOptimizer& source = scene->optimizer;
    o.points = source.points;
    o.pointObservations = source.pointObservations;
    o.lines = source.lines;
    o.lineObservations = source.lineObservations;
    // Cameras are added one by one to the table already in `o`. Assigning the whole table would
    // wipe out an entry left by an earlier problem and so hide it.
    for (const auto& [index, camera] : source.cameras)
        o.cameras[index] = camera;
    o.referenceCamera = source.referenceCamera;
    o.initialPose = source.initialPose;
    // Runs last so that a problem can override what the scene has set. A row with nullptr gives an
    // empty function, which would throw if called.
    if (problem.extras)
        problem.extras(o);
}

SceneSettings sceneOf(SceneKind kind, int points, int lines, uint32_t seed)
{
    SceneSettings settings;
    settings.kind = kind;
    settings.points = points;
    settings.lines = lines;
    settings.seed = seed;
    return settings;
}

TEST(PoseOptimizerReuse, ABorrowedOptimiserSolvesEachProblemAsANewOne)
{
    // Lives outside the loop because the second problem stores its address in both optimisers; it
    // has to outlive their solves.
    bv::SparseConfig tight;
    tight.poseMonoInlierThreshold *= 0.7;
    tight.poseLineInlierSigma *= 0.7;
    // The order is part of the test. The sixth row repeats the first one's scene without its
    // extras, so an open gate or a halved threshold left behind would show. The last two rows
    // share a scene too: the Ceres solve with a side camera is followed by the own passes without
    // one.
    const Problem problems[] = {
        {"two cameras, points and lines, gate off and a tighter own configuration",
         sceneOf(SceneKind::Mono, 300, 30, 11), FramePoseOptimizer::kPointAndLineLandmarks, true,
         [](FramePoseOptimizer& o) {
             o.reprojectionGate = false;
             o.config.poseMonoInlierThreshold *= 0.5;
             o.config.poseOptimizerPassCount() = 2;
             // Inputs of the inertial prior, which stays off without a live IMU record.
             o.frameId = bv::slam::FrameId{3, 4};
             o.gravity = Eigen::Vector3d(0.0, 0.0, -9.81);
             o.startVelocity = Eigen::Vector3d(0.1, 0.0, 0.0);
             o.endVelocity = Eigen::Vector3d(0.2, 0.0, 0.0);
             o.startPriorSigmas = Eigen::Vector3d(0.1, 0.2, 0.3);
             o.usePreviousState = true;
             o.fixedSigmaStartPrior = true;
         }},
        {"one camera, fewer points, a shared configuration", sceneOf(SceneKind::Mono, 120, 0, 12),
         FramePoseOptimizer::kPointLandmarks, false,
         [&tight](FramePoseOptimizer& o) { o.sharedConfig = &tight; }},
        {"lines only", sceneOf(SceneKind::Mono, 0, 120, 13), kLinesLandmarkMode, false, nullptr},
        {"rectified stereo points", sceneOf(SceneKind::RectifiedStereo, 300, 30, 14),
         FramePoseOptimizer::kPointLandmarks, false, nullptr},
        {"depth points", sceneOf(SceneKind::Depth, 200, 0, 15),
         FramePoseOptimizer::kPointLandmarks, false, nullptr},
        {"two cameras again", sceneOf(SceneKind::Mono, 300, 30, 11),
         FramePoseOptimizer::kPointAndLineLandmarks, true, nullptr},
        {"two cameras by Ceres", sceneOf(SceneKind::Mono, 200, 20, 16),
         FramePoseOptimizer::kPointLandmarks, true, nullptr, true},
        {"one camera by the own passes after Ceres", sceneOf(SceneKind::Mono, 200, 20, 16),
         FramePoseOptimizer::kPointLandmarks, false, nullptr},
    };

    bv::PoolRegistry pools;
    // Kept only to compare addresses; the loop never reads through it.
    const FramePoseOptimizer* first = nullptr;
    for (const Problem& problem : problems) {
        SCOPED_TRACE(problem.name);
        FramePoseOptimizer fresh;
        fill(fresh, problem);
        FramePoseOptimizerResult freshResult;
        const bool freshOk = solve(fresh, freshResult, problem);

        // Both handles end with the loop body, which gives the objects back so that the next round
        // can borrow them again.
        bv::PooledHandle<FramePoseOptimizer> reused = pools.acquire<FramePoseOptimizer>();
        bv::PooledHandle<FramePoseOptimizerResult> result =
            pools.acquire<FramePoseOptimizerResult>();
        if (!first)
            first = reused.get();
        // Stops the test at once, because with a different object the comparisons that follow
        // would say nothing about reuse.
        ASSERT_EQ(reused.get(), first) << "the pool hands out its one optimiser again";
        // Must run before fill(), which sets many of the inputs checked here.
        expectInputsOfANewOptimiser(*reused);
        fill(*reused, problem);
        const bool reusedOk = solve(*reused, *result, problem);
        // The result is borrowed as well and is not cleared here, so an entry surviving from the
        // previous problem shows up as a difference.
        expectSameResult(freshOk, freshResult, reusedOk, *result);
    }
}

} // namespace pose_optimizer_reuse_test
