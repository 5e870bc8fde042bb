#include "bench_frames.h"

#include <marv/reconstruct/cpu_raycaster.h>
#include <marv/reconstruct/cpu_tsdf_volume.h>
#include <marv/reconstruct/marching_cubes.h>

#include <ntk/thread/physical_cores.h>
#include <ntk/thread/worker_thread_pool.h>

#include <benchmark/benchmark.h>

namespace {

using bench::BenchSequence;

constexpr int kVolumeCells = 256;

// The fusion's pool: one worker less than the physical cores (the caller tracks meanwhile).
std::shared_ptr<vortk::WorkerThreadPool> fusionPool()
{
    static const auto pool =
        std::make_shared<vortk::WorkerThreadPool>("CPUFusion", vortk::physicalCoreCount() - 1);
    return pool;
}

marv::VolumeCamera cameraInVolume(const BenchSequence& s, const bench::BenchFrame& f)
{
    Eigen::Matrix4d cameraToVolume = f.cameraToWorld.matrix();
    cameraToVolume.block<3, 1>(0, 3) -= s.volumeOrigin;
    return marv::VolumeCamera::fromCameraToVolume(cameraToVolume, s.fx, s.fy, s.cx, s.cy);
}

std::unique_ptr<marv::CpuTsdfVolume> makeVolume(const BenchSequence& s)
{
    auto volume = std::make_unique<marv::CpuTsdfVolume>(fusionPool());
    volume->setResolution({kVolumeCells, kVolumeCells, kVolumeCells},
                          {s.volumeSize, s.volumeSize, s.volumeSize});
    volume->setTruncationDistance(s.truncation);
    return volume;
}

void integrateAll(const BenchSequence& s, marv::CpuTsdfVolume& volume)
{
    for (const bench::BenchFrame& f : s.frames)
        volume.integrate(f.depth, marv::computeDepthRegion(f.depth, cv::Mat()), cameraInVolume(s, f));
}

void BM_IntegrateSynthetic(benchmark::State& state)
{
    const BenchSequence& s = bench::syntheticSequence();
    auto volume = makeVolume(s);
    size_t i = 0;
    for (auto _ : state) {
        const bench::BenchFrame& f = s.frames[i++ % s.frames.size()];
        volume->integrate(f.depth, marv::computeDepthRegion(f.depth, cv::Mat()), cameraInVolume(s, f));
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IntegrateSynthetic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RaycastSynthetic(benchmark::State& state)
{
    const BenchSequence& s = bench::syntheticSequence();
    auto volume = makeVolume(s);
    integrateAll(s, *volume);
    marv::CpuRaycaster raycaster(fusionPool());
    const marv::RaycastIntrinsics k{s.fx, s.fy, s.cx, s.cy, s.width, s.height};
    size_t i = 0;
    for (auto _ : state) {
        const bench::BenchFrame& f = s.frames[i++ % s.frames.size()];
        const marv::VolumeCamera camera = cameraInVolume(s, f);
        raycaster.raycast(marv::computeDepthRegion(f.depth, cv::Mat()), *volume, camera,
                          camera.volumeToCamera, k);
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RaycastSynthetic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarchingCubesSynthetic(benchmark::State& state)
{
    const BenchSequence& s = bench::syntheticSequence();
    auto volume = makeVolume(s);
    integrateAll(s, *volume);
    marv::SurfaceArrays surface;
    const marv::VoxelRange all{0, kVolumeCells, 0, kVolumeCells, 0, kVolumeCells};
    for (auto _ : state)
        marv::extractSurface(*volume, 1, all, true, surface);
    state.counters["triangles"] = double(surface.faces.size());
}
BENCHMARK(BM_MarchingCubesSynthetic)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
