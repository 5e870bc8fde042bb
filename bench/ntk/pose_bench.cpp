// Speed of the camera pose's per-point and per-image operations.

#include <ntk/geometry/pose_3d.h>

#include <opencv2/core.hpp>

#include <benchmark/benchmark.h>

namespace {

ntk::Pose3D sensorPose()
{
    ntk::Pose3D pose;
    pose.setCameraParameters(575.8, 575.8, 314.5, 235.5);
    // Neither vector is zero, so the pose is a general one and the benchmarks don't measure an
    // identity transform.
    pose.applyTransformAfter(cv::Vec3f(0.1f, -0.2f, 1.5f), cv::Vec3f(0.1f, 0.2f, 0.3f));
    return pose;
}

void BM_ProjectPoint(benchmark::State& state)
{
    const ntk::Pose3D pose = sensorPose();
    cv::Point3f p(0.1f, 0.2f, -2.0f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pose.projectToImage(p));
        // Moving the point a little each time gives every call a new input.
        p.x += 1e-6f;
    }
}
BENCHMARK(BM_ProjectPoint);

void BM_ApplyTransformAfter(benchmark::State& state)
{
    ntk::Pose3D pose = sensorPose();
    for (auto _ : state) {
        // The steps accumulate in the same pose, so they are kept tiny to change it only slowly
        // over many iterations.
        pose.applyTransformAfter(cv::Vec3f(0, 0, 1e-6f), cv::Vec3f(1e-6f, 0, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyTransformAfter);

// One VGA depth frame back-projected to world points.
void BM_UnprojectDepthImage(benchmark::State& state)
{
    const ntk::Pose3D pose = sensorPose();
    // Every pixel has the same valid depth, so no pixel is a hole.
    cv::Mat1f depth(480, 640, 1.5f);
    cv::Mat points;
    for (auto _ : state) {
        pose.unprojectDepthImageToPoints3(depth, cv::Mat(), points);
        benchmark::DoNotOptimize(points.data);
    }
    // Items are pixels, 307,200 per iteration.
    state.SetItemsProcessed(state.iterations() * depth.total());
}
BENCHMARK(BM_UnprojectDepthImage)->Unit(benchmark::kMillisecond);

} // namespace
