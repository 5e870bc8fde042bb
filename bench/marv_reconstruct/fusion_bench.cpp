// Per-frame costs of the CPU fusion on 640x480 frames into a 256^3 volume, and whole runs of the
// back end. Compare with /usr/bin/python3 ../shared/tools/open3d_reference.py run in the same
// session (see docs/benchmarks.md).

#include "bench_frames.h"

#include <marv/reconstruct/cpu_icp_tracker.h>
#include <marv/reconstruct/cpu_raycaster.h>
#include <marv/reconstruct/cpu_tsdf_volume.h>
#include <marv/reconstruct/free_space_check.h>
#include <marv/reconstruct/kinect_fusion_cpu.h>
#include <marv/reconstruct/kinect_fusion_pose_helper.h>
#include <marv/reconstruct/marching_cubes.h>

#include <ntk/image/depth_filters.h>
#include <ntk/thread/physical_cores.h>
#include <ntk/thread/worker_thread_pool.h>

#include <testsupport/FusionScenes.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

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

// The first argument, "seq": 0 the synthetic orbit, 1 the TUM excerpt, 2 its faster stretch.
const BenchSequence& sequenceOf(const benchmark::State& state)
{
    switch (state.range(0)) {
    case 0:
        return bench::syntheticSequence();
    case 1:
        return bench::tumSequence();
    default:
        return bench::tumFastSequence();
    }
}

ntk::Pose3D worldToCamera(const BenchSequence& s, size_t i)
{
    ntk::Pose3D pose = s.params.cameraPose;
    cv::Mat m(4, 4, CV_32F);
    const Eigen::Matrix4d t = s.truth[i].inverse().matrix();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.at<float>(r, c) = float(t(r, c));
    pose.setCameraTransformFromMat(m);
    return pose;
}

// The volume and the poses of the back end, driven directly at the true camera poses.
struct Pipeline
{
    marv::KinectFusionPoseHelper poses;
    marv::CpuTsdfVolume volume{fusionPool()};
    marv::CpuRaycaster raycaster{fusionPool()};
    marv::SensorDescription sensor;

    explicit Pipeline(const BenchSequence& s)
    {
        poses.initialCameraPose = s.params.cameraPose;
        poses.volumePose = s.params.volumePose;
        poses.update();
        const std::array<float, 3> size = s.params.volumeSizeInMeters;
        volume.setResolution({kVolumeCells, kVolumeCells, kVolumeCells}, size);
        volume.setTruncationDistance(s.params.tsdfTruncDist);
        sensor = marv::SensorDescription("openni2", "SIM0001", testsupport::vgaCalibration());
    }

    void integrate(const BenchSequence& s, size_t i)
    {
        const ntk::Pose3D p = worldToCamera(s, i);
        volume.integrate(s.frames[i], marv::computeDepthRegion(s.frames[i]), poses.cameraToVolume(p),
                         poses.volumeToCamera(p));
    }

    void raycast(const BenchSequence& s, size_t i)
    {
        const ntk::Pose3D p = worldToCamera(s, i);
        raycaster.raycast(marv::computeDepthRegion(s.frames[i]), volume, poses.cameraToVolume(p),
                          poses.volumeToCamera(p), poses.volumeToWorld(p), sensor);
    }
};

bool skipWithoutFrames(benchmark::State& state, const BenchSequence& s)
{
    if (!s.empty())
        return false;
    state.SkipWithError("no frames (the recorded sequence is absent)");
    return true;
}

void setFrameRate(benchmark::State& state, double frames)
{
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void BM_Integrate(benchmark::State& state)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    Pipeline pipeline(s);
    size_t i = 0;
    for (auto _ : state)
        pipeline.integrate(s, i++ % s.frames.size());
    setFrameRate(state, double(state.iterations()));
}

// The model of the whole sequence raycast at each frame's true pose in turn; with
// `integrateFirst`, each frame is integrated again just before, as a fusion step takes them.
void raycastModel(benchmark::State& state, bool integrateFirst)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    Pipeline pipeline(s);
    for (size_t i = 0; i < s.frames.size(); ++i)
        pipeline.integrate(s, i);
    size_t i = 0;
    for (auto _ : state) {
        const size_t frame = i++ % s.frames.size();
        if (integrateFirst)
            pipeline.integrate(s, frame);
        pipeline.raycast(s, frame);
    }
    setFrameRate(state, double(state.iterations()));
}

void BM_Raycast(benchmark::State& state)
{
    raycastModel(state, false);
}

// The same raycast on the calling thread alone: its CPU time is the work a frame's raycast costs,
// whatever the load of the machine.
// The model of the whole sequence, built once per sequence, so that a profile of a raycast
// benchmark shows the raycast.
const Pipeline& sequenceModel(const BenchSequence& s)
{
    static std::map<const BenchSequence*, std::unique_ptr<Pipeline>> models;
    std::unique_ptr<Pipeline>& model = models[&s];
    if (!model) {
        model = std::make_unique<Pipeline>(s);
        for (size_t i = 0; i < s.frames.size(); ++i)
            model->integrate(s, i);
    }
    return *model;
}

void raycastOnOneThread(benchmark::State& state, marv::CpuRaycaster::Lanes lanes)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    const Pipeline& pipeline = sequenceModel(s);
    marv::CpuRaycaster::setLanes(lanes);
    marv::CpuRaycaster alone;
    size_t i = 0;
    for (auto _ : state) {
        const size_t frame = i++ % s.frames.size();
        const ntk::Pose3D p = worldToCamera(s, frame);
        alone.raycast(marv::computeDepthRegion(s.frames[frame]), pipeline.volume,
                      pipeline.poses.cameraToVolume(p), pipeline.poses.volumeToCamera(p),
                      pipeline.poses.volumeToWorld(p), pipeline.sensor);
    }
    marv::CpuRaycaster::setLanes(marv::CpuRaycaster::Lanes::Widest);
    setFrameRate(state, double(state.iterations()));
}

void BM_RaycastOneThread(benchmark::State& state)
{
    raycastOnOneThread(state, marv::CpuRaycaster::Lanes::Widest);
}

// The same with the widest ray lanes the march may use as the second argument (1, 4 or 8), to
// compare the widths in one run.
void BM_RaycastOneThreadLanes(benchmark::State& state)
{
    const int64_t lanes = state.range(1);
    raycastOnOneThread(state, lanes == 1   ? marv::CpuRaycaster::Lanes::One
                              : lanes == 4 ? marv::CpuRaycaster::Lanes::Four
                                           : marv::CpuRaycaster::Lanes::Widest);
}

// One fusion step at a time, as the back end's fusion takes it: a frame integrated at its true
// pose, then the model raycast there. The raycast follows an integration that swept the frame's
// whole frustum, so it reads the voxels after the caches have moved on to others, unlike
// BM_Raycast.
void BM_IntegrateAndRaycast(benchmark::State& state)
{
    raycastModel(state, true);
}

void BM_MarchingCubes(benchmark::State& state)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    Pipeline pipeline(s);
    for (size_t i = 0; i < s.frames.size(); ++i)
        pipeline.integrate(s, i);
    marv::SurfaceArrays surface;
    const marv::VoxelRange all{0, kVolumeCells, 0, kVolumeCells, 0, kVolumeCells};
    for (auto _ : state)
        marv::extractSurface(pipeline.volume, 1, all, true, surface);
    state.counters["triangles"] = double(surface.faces.size());
}

// The model of the whole sequence raycast at each frame's true pose (but the last), as the
// reference pyramids the next frame is tracked against.
std::vector<marv::IcpPyramid> referencePyramids(const BenchSequence& s, int levels)
{
    Pipeline pipeline(s);
    for (size_t i = 0; i < s.frames.size(); ++i)
        pipeline.integrate(s, i);
    std::vector<marv::IcpPyramid> references(s.frames.size());
    for (size_t i = 0; i + 1 < s.frames.size(); ++i) {
        pipeline.raycast(s, i);
        marv::buildReferencePyramid(references[i], levels, worldToCamera(s, i),
                                    pipeline.raycaster.points(), pipeline.raycaster.normals());
    }
    return references;
}

// Tracking one frame against the raycast of the model at the previous true pose: the source
// pyramid of the new frame and the ICP, on the fusion's pool as the back end runs them.
void BM_Track(benchmark::State& state)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    const int levels = marv::icpLevelCount(480);
    const std::vector<marv::IcpPyramid> references = referencePyramids(s, levels);
    marv::CpuIcpTracker tracker(fusionPool());
    tracker.levels = levels;
    tracker.maxPointDistance = s.params.icpMaxNeighborDistance;
    tracker.cosMaxNormalAngle = std::cos(s.params.icpMaxNeighborAngle);
    size_t i = 0;
    int tracked = 0;
    cv::Mat depth;
    for (auto _ : state) {
        const size_t frame = 1 + i++ % (s.frames.size() - 1);
        ntk::subsampleFloatImage(s.frames[frame].depth(), depth, 1);
        marv::IcpPyramid source;
        marv::initializeFromRawDepthMap(source, levels, depth, worldToCamera(s, frame - 1),
                                        s.params.icpMaxDepth, true, fusionPool().get());
        tracked += tracker.updateSourcePose(references[frame - 1], source) ? 1 : 0;
    }
    setFrameRate(state, double(state.iterations()));
    state.counters["tracked %"] = 100.0 * tracked / double(state.iterations());
}

// The source pyramid of a new frame alone (median filter, back-projection, normals, halvings):
// the part of BM_Track that does not depend on the model.
void BM_SourcePyramid(benchmark::State& state)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    const int levels = marv::icpLevelCount(480);
    size_t i = 0;
    cv::Mat depth;
    marv::IcpPyramid source;
    for (auto _ : state) {
        const size_t frame = i++ % s.frames.size();
        ntk::subsampleFloatImage(s.frames[frame].depth(), depth, 1);
        marv::initializeFromRawDepthMap(source, levels, depth, worldToCamera(s, frame),
                                        s.params.icpMaxDepth, true, fusionPool().get());
    }
    setFrameRate(state, double(state.iterations()));
}

// The cost of the check of a tracked frame against the free space of the model (run after every
// tracking with track-loss detection): the frame back-projected at the previous true pose, checked
// at its own true pose against the raycast from the previous one. (The shares it finds here mean
// little on recorded frames: their ground-truth poses do not agree with depth to the centimetre,
// as tracked poses and the model they built do.)
void BM_FreeSpaceCheck(benchmark::State& state)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    const int levels = marv::icpLevelCount(480);
    const std::vector<marv::IcpPyramid> references = referencePyramids(s, levels);
    std::vector<marv::IcpPyramid> sources(s.frames.size());
    cv::Mat depth;
    for (size_t i = 0; i + 1 < s.frames.size(); ++i) {
        ntk::subsampleFloatImage(s.frames[i + 1].depth(), depth, 1);
        marv::initializeFromRawDepthMap(sources[i + 1], levels, depth, worldToCamera(s, i),
                                        s.params.icpMaxDepth, true, fusionPool().get());
    }
    size_t i = 0;
    for (auto _ : state) {
        const size_t frame = 1 + i++ % (s.frames.size() - 1);
        benchmark::DoNotOptimize(marv::freeSpaceViolationShare(
            references[frame - 1], sources[frame], worldToCamera(s, frame - 1), worldToCamera(s, frame)));
    }
    setFrameRate(state, double(state.iterations()));
}

// The whole back end over the sequence, in real-time mode, three ways: frames handed over as
// fast as tracking takes them (`mode` 0); paced at the sensor rate of 30 frames per second, as
// live (`mode` 1: "late %" counts frames whose tracking took longer than a frame period); or
// every frame tracked and fused before the next comes (`mode` 2). The meshing thread fuses the
// newest frame it can take, so "fused %" tells how many frames entered the model.
void BM_TrackAndFuse(benchmark::State& state)
{
    const BenchSequence& s = sequenceOf(state);
    if (skipWithoutFrames(state, s))
        return;
    const int mode = int(state.range(1));
    const auto period = std::chrono::microseconds(1000000 / 30);
    int tracked = 0, fused = 0, late = 0, lost = 0;
    double ate = 0;
    for (auto _ : state) {
        marv::KinectFusionCpu fusion;
        fusion.initialize(s.params);
        std::vector<Eigen::Vector3d> estimated, truth;
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < s.frames.size(); ++i) {
            const auto due = start + period * int(i);
            if (mode == 1)
                std::this_thread::sleep_until(due);
            const auto begin = std::chrono::steady_clock::now();
            tracked += fusion.addImage(s.frames[i], i == 0) ? 1 : 0;
            lost += fusion.isTrackingLost() ? 1 : 0;
            if (mode == 1 && std::chrono::steady_clock::now() - begin > period)
                ++late;
            if (mode == 2)
                fusion.waitForPendingFusion();
            if (s.hasTruth[i]) {
                estimated.push_back(testsupport::cameraCentre(fusion.currentPose()));
                truth.push_back(s.truth[i].translation());
            }
        }
        fusion.waitForPendingFusion();
        fused += fusion.fusedFrameCount();
        ate = testsupport::absoluteTrajectoryError(estimated, truth);
    }
    const double frames = double(state.iterations()) * double(s.frames.size());
    setFrameRate(state, frames);
    state.counters["tracked %"] = 100.0 * tracked / frames;
    state.counters["fused %"] = 100.0 * fused / frames;
    state.counters["lost %"] = 100.0 * lost / frames;
    if (mode == 1)
        state.counters["late %"] = 100.0 * late / frames;
    state.counters["ATE mm"] = ate * 1000;
}

// Tracking at the limit: the box room of the synthetic sequence seen from an orbit at `tenths`
// tenths of a degree per frame, 40 frames with 1 mm depth noise, through the back end without
// real time (a frame fused every third). From about 2 degrees per frame on, the ICP converges near
// the predicted pose while the camera moved on (the walls lie beyond the pairing distance and the
// sphere holds the fit); the frame then lands in space the model saw empty, which fails it, so
// "lost %" (frames after which tracking counts as lost) rises instead of a silent drift. "ATE mm"
// counts the poses held while lost.
void BM_FastOrbit(benchmark::State& state)
{
    constexpr int kFrames = 40;
    const double degreesPerFrame = double(state.range(0)) / 10.0;
    const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
    const auto calibration = testsupport::vgaCalibration();
    testsupport::RenderOptions options;
    options.depthNoiseStdDev = 0.001;
    std::vector<ntk::RGBDImage> frames;
    std::vector<Eigen::Vector3d> truth;
    for (int i = 0; i < kFrames; ++i) {
        const testsupport::SyntheticCamera camera = testsupport::orbitCamera(i * degreesPerFrame);
        options.noiseSeed = uint64_t(i + 1);
        frames.push_back(
            testsupport::processedDepthFrame(scene.render(camera, options).depth, calibration));
        truth.push_back(camera.cameraToWorld().translation());
    }
    marv::KinectFusion::Params params = bench::syntheticSequence().params;
    params.realtime = false;
    int tracked = 0, lost = 0;
    double ate = 0;
    for (auto _ : state) {
        marv::KinectFusionCpu fusion;
        fusion.initialize(params);
        std::vector<Eigen::Vector3d> estimated;
        for (int i = 0; i < kFrames; ++i) {
            tracked += fusion.addImage(frames[size_t(i)], i == 0) ? 1 : 0;
            lost += fusion.isTrackingLost() ? 1 : 0;
            estimated.push_back(testsupport::cameraCentre(fusion.currentPose()));
        }
        ate = testsupport::absoluteTrajectoryError(estimated, truth);
    }
    const double total = double(state.iterations()) * kFrames;
    setFrameRate(state, total);
    state.counters["tracked %"] = 100.0 * tracked / total;
    state.counters["lost %"] = 100.0 * lost / total;
    state.counters["ATE mm"] = ate * 1000;
}

void syntheticAndTum(benchmark::internal::Benchmark* b)
{
    b->ArgName("seq")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Integrate)->Apply(syntheticAndTum);
BENCHMARK(BM_Raycast)->Apply(syntheticAndTum);
BENCHMARK(BM_RaycastOneThread)->Apply(syntheticAndTum);
BENCHMARK(BM_RaycastOneThreadLanes)
    ->ArgNames({"seq", "lanes"})
    ->ArgsProduct({{0, 1, 2}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IntegrateAndRaycast)->Apply(syntheticAndTum);
BENCHMARK(BM_MarchingCubes)->Apply(syntheticAndTum);
BENCHMARK(BM_SourcePyramid)->Apply(syntheticAndTum);
BENCHMARK(BM_Track)->Apply(syntheticAndTum);
BENCHMARK(BM_FreeSpaceCheck)->Apply(syntheticAndTum);
BENCHMARK(BM_TrackAndFuse)
    ->ArgNames({"seq", "mode"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FastOrbit)
    ->ArgName("tenths")
    ->Arg(10)
    ->Arg(15)
    ->Arg(20)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
