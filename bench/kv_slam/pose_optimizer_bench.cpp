// One frame pose refinement with 300 map points: the frame pose optimiser's four passes (10 %
// gross outliers, reclassified between passes), the same passes as small Ceres problems, and
// OpenCV's Levenberg-Marquardt PnP refinement on the same scene's clean points from the same
// start.
#include "pose_optimizer_scene.h"

#include "slam/inertial/PoseOptimizer.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kPoints = 300;
constexpr int kPasses = 4;

// Makes a separate scene for each call, owned by the caller, so the benchmarks do not share
// optimiser state.
std::unique_ptr<pose_scene::Scene> benchScene()
{
    pose_scene::SceneSettings settings;
    settings.points = kPoints;
    // Without lines the optimiser works on points alone, as the PnP refinement does.
    settings.lines = 0;
    auto scene = pose_scene::makeScene(settings);
    scene->optimizer.config.poseOptimizerPassCount() = kPasses;
    return scene;
}

void BM_PoseOptimizerOptimize(benchmark::State& state)
{
    auto scene = benchScene();
    bv::slam::FramePoseOptimizerResult result;
    for (auto _ : state) {
        const bool ok = scene->optimizer.optimize(result);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PoseOptimizerOptimize)->Unit(benchmark::kMicrosecond);

void BM_PoseOptimizerOptimizeWithCeres(benchmark::State& state)
{
    auto scene = benchScene();
    bv::slam::FramePoseOptimizerResult result;
    for (auto _ : state) {
        const bool ok = scene->optimizer.optimizeWithCeres(result);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_PoseOptimizerOptimizeWithCeres)->Unit(benchmark::kMicrosecond);

void BM_OpenCvSolvePnPRefineLM(benchmark::State& state)
{
    auto scene = benchScene();
    const bv::slam::FramePoseOptimizer& o = scene->optimizer;
    std::vector<cv::Point3d> world;
    std::vector<cv::Point2d> image;
    for (size_t i = 0; i < o.points.size(); ++i) {
        // The refinement minimises over all points it is given and rejects none, so the known
        // outliers are left out here. World and image points are added together, which keeps them
        // paired by index.
        if (scene->pointOutlier[i])
            continue;
        world.emplace_back(o.points[i].x(), o.points[i].y(), o.points[i].z());
        image.emplace_back(o.pointObservations[i].keypoint.x, o.pointObservations[i].keypoint.y);
    }
    const KV::Intrinsics k = pose_scene::primaryIntrinsics();
    const cv::Matx33d camera(k.fx, 0.0, k.cx, 0.0, k.fy, k.cy, 0.0, 0.0, 1.0);
    // OpenCV expects the transform from world to camera, so the starting pose is inverted.
    const Pose3d cameraFromWorld = o.initialPose.inversed();
    cv::Matx33d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = cameraFromWorld.r(i, j);
    cv::Vec3d startRotation;
    // The refinement takes the rotation as a 3-vector, axis times angle, so the matrix is
    // converted once before the clock starts.
    cv::Rodrigues(r, startRotation);
    const cv::Vec3d startTranslation(cameraFromWorld.m[9], cameraFromWorld.m[10],
                                     cameraFromWorld.m[11]);
    for (auto _ : state) {
        // These constructors copy the vectors. The refinement writes its result into both
        // matrices, so the copies let each pass begin at the same start.
        cv::Mat rotation(startRotation), translation(startTranslation);
        cv::solvePnPRefineLM(world, image, camera, cv::noArray(), rotation, translation);
        benchmark::DoNotOptimize(rotation.data);
    }
}
BENCHMARK(BM_OpenCvSolvePnPRefineLM)->Unit(benchmark::kMicrosecond);

} // namespace
