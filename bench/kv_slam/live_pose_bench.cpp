// One tracked frame against 1,000 landmarks: the live pose solve from a prediction 5 cm and 2
// degrees off (the frame pose optimiser's passes, and the PnP fallback without a prior), beside
// OpenCV's solvePnPRansac alone on the same matches with the same settings; and the whole frame's
// tracking (the searches against the synthetic map with their retries, the gate and the solves).
#include "counting_operator_new.h"
#include "kvslam/SparseMapScene.h"
#include "slam/backend/LivePoseSolving.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/matching/LiveFrameSearch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr size_t kLandmarks = 1000;

Pose3d yawedPose(double x, double y, double z, double yawDegrees)
{
    const double a = yawDegrees * 3.14159265358979323846 / 180.0;
    Pose3d pose = Pose3d::identity();
    pose.m[0] = std::cos(a);
    pose.m[2] = -std::sin(a);
    pose.m[6] = std::sin(a);
    pose.m[8] = std::cos(a);
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// A keyframe at the origin holding the landmarks, and a live frame whose keypoints are their
// exact projections from the true pose.
struct LiveScene {
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::shared_ptr<bv::slam::Frame> live;
    std::vector<bv::slam::FeatureMatch> matches;
    std::vector<cv::Point3d> points;
    std::vector<cv::Point2d> pixels;
    const Pose3d truth = yawedPose(0.3, -0.1, 0.2, 8.0);
    const Pose3d prior = yawedPose(0.33, -0.06, 0.18, 10.0);

    LiveScene()
    {
        using bv::slam::Frame;
        world.trackedFeatureKinds = 1;
        auto host = std::make_shared<Frame>();
        host->id = bv::slam::FrameId{2, 1};
        host->setPose(Pose3d::identity());
        world.map.insert(host);
        world.observationIndex.addFrame(host->id);
        world.lastKeyframeId = host->id;
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        live = std::make_shared<Frame>();
        live->id = bv::slam::FrameId{2, 1000};
        live->cameraKind = 3;
        live->primaryIntrinsics =
            KV::Intrinsics(640, 480, 500.f, 500.f, 320.f, 240.f, 0, 0, 0, 0, 0);
        world.liveFrameSlot->frame = live;
        const Pose3d cameraFromWorld = truth.inversed();
        for (size_t i = 0; i < kLandmarks; ++i) {
            const BVVector3<double> c{-1.5 + 3.0 * double((i * 37) % 101) / 100.0,
                                      -1.0 + 2.0 * double((i * 53) % 97) / 96.0,
                                      2.0 + 6.0 * double((i * 29) % 89) / 88.0};
            const BVVector3<double> w = truth * c;
            const double n = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
            const bv::slam::FeatureRef ref = host->addPointFeature(
                Frame::kFrameCamera, int32_t(i), 0, {w.x, w.y, w.z}, {},
                {w.x / n, w.y / n, w.z / n}, 0.1, 100.0);
            const BVVector3<double> x = cameraFromWorld * w;
            bv::KeyPoint k(float(500.0 * x.x / x.z + 320.0), float(500.0 * x.y / x.z + 240.0),
                           31.f, 0.f, 1.f);
            k.octave = 0;
            live->detectedKeypoints.keypoints.push_back(k);
            bv::slam::FeatureMatch m;
            m.feature = ref;
            m.cameraIndex = Frame::kFrameCamera;
            m.keypointIndex = int32_t(i);
            matches.push_back(m);
            points.emplace_back(w.x, w.y, w.z);
            pixels.emplace_back(k.x, k.y);
        }
    }

    void solveOnce(benchmark::State& state)
    {
        state.PauseTiming();
        world.liveFrameSlot->matchesA = matches;
        live->setPose(prior);
        state.ResumeTiming();
        const bool ok = bv::slam::solveLivePose(config, world);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("the live pose was not solved");
    }
};

void BM_LivePoseSolveFromPrior(benchmark::State& state)
{
    LiveScene scene;
    scene.config.livePoseSolver() = int32_t(state.range(0));
    for (auto _ : state)
        scene.solveOnce(state);
}
// 1: the Ceres refinement, 2: the optimiser's own passes.
BENCHMARK(BM_LivePoseSolveFromPrior)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LivePoseSolveByPnp(benchmark::State& state)
{
    LiveScene scene;
    scene.config.livePoseSolver() = 0;
    for (auto _ : state)
        scene.solveOnce(state);
}
BENCHMARK(BM_LivePoseSolveByPnp)->Unit(benchmark::kMillisecond);

void BM_OpenCvSolvePnPRansac(benchmark::State& state)
{
    LiveScene scene;
    const cv::Matx33d k(500, 0, 320, 0, 500, 240, 0, 0, 1);
    for (auto _ : state) {
        cv::Mat rvec, tvec;
        std::vector<int> inliers;
        const bool ok = cv::solvePnPRansac(scene.points, scene.pixels, k, cv::noArray(), rvec, tvec,
                                           false, bv::slam::kLivePnpIterations,
                                           float(std::sqrt(5.991)), bv::slam::kLivePnpConfidence,
                                           inliers);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_OpenCvSolvePnPRansac)->Unit(benchmark::kMillisecond);

// Frames before the World's scratch pools are warm: the first fills them, and the second is the
// first whose search rebuilds its hashing index (the first builds it), whose fill scratch takes
// its room then.
constexpr size_t kWarmUpFrames = 2;

// Runs `step` once per iteration, `prepare` untimed before it, and counts the operator new calls
// of the tracking thread in the step: allocs/frame is their number per frame after the warm-up
// frames.
template <typename Prepare, typename Step>
void runLiveFrames(benchmark::State& state, Prepare&& prepare, Step&& step)
{
    size_t allocations = 0, frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        const size_t before = pooltest::operatorNewCallsOnThisThread();
        state.ResumeTiming();
        step();
        state.PauseTiming();
        if (++frames > kWarmUpFrames)
            allocations += pooltest::operatorNewCallsOnThisThread() - before;
        state.ResumeTiming();
    }
    state.counters["allocs/frame"] =
        frames > kWarmUpFrames ? double(allocations) / double(frames - kWarmUpFrames) : 0.0;
}

kvslam::SparseMapOptions liveMapOptions()
{
    kvslam::SparseMapOptions options;
    options.landmarkCount = int32_t(kLandmarks);
    return options;
}

// The whole tracking of one live frame (trackAndSolveLiveFrame: the first search and the
// local-map refinement, each with its pose solve) on the synthetic map of 1,000 landmarks, the
// prediction 5 cm and 2 degrees off, with the solver of the argument (1 the Ceres refinement, 2
// the optimiser's own passes).
void BM_LiveFrameTrackAndSolve(benchmark::State& state)
{
    kvslam::SparseMapScene scene(liveMapOptions());
    bv::slam::World& world = *scene.world;
    scene.setUpLiveTracking();
    scene.config.livePoseSolver() = int32_t(state.range(0));
    const Pose3d truth = scene.live->pose;
    const Pose3d predicted = truth * yawedPose(0.03, 0.0, 0.04, 2.0);
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    runLiveFrames(
        state,
        [&] {
            slot.matchesA.clear();
            slot.matchesB.clear();
            slot.matchesC.clear();
            slot.matchesD.clear();
            scene.live->setPose(predicted);
        },
        [&] {
            bv::slam::trackAndSolveLiveFrame(scene.config, world);
            if (scene.live->pose.hasNaN())
                state.SkipWithError("the live frame was not tracked");
        });
    state.counters["landmarks"] = double(scene.visibleLandmarks.size());
    state.counters["matched"] = double(slot.matchesA.size());
}
BENCHMARK(BM_LiveFrameTrackAndSolve)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The first search of the same frame alone (searchLiveMatches: the reference keyframe's
// landmarks matched by descriptor through a temporary hashing index).
void BM_LiveFrameFirstSearch(benchmark::State& state)
{
    kvslam::SparseMapScene scene(liveMapOptions());
    bv::slam::World& world = *scene.world;
    scene.setUpLiveTracking();
    std::vector<bv::slam::FeatureMatch>& matches = world.liveFrameSlot->matchesA;
    runLiveFrames(
        state, [&] { matches.clear(); },
        [&] { bv::slam::searchLiveMatches(scene.config, world); });
    state.counters["matched"] = double(matches.size());
}
BENCHMARK(BM_LiveFrameFirstSearch)->Unit(benchmark::kMillisecond);

} // namespace
