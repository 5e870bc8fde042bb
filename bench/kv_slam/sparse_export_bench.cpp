// The stereo consistency monitor's solve over its bound of 15,000 epipolar residuals, and the
// export of a 200-keyframe sparse map's geometry, each against the second between the monitor's
// solves at 30 Hz.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/SparseMapExport.h"
#include "slam/world/StereoEpipolarResiduals.h"
#include "slam/world/World.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <Eigen/Geometry>

#include <random>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;

// Both benchmarks build synthetic input once, before the timing loop, and then repeat one
// operation on it. The solve works on exact projections of random points whose stored pose alone
// is turned by a known rotation, so Ceres has a definite correction to find. The export walks a
// World filled with keyframes, point and line features and the observations that tie them
// together. Fixed random seeds give a run the same draws as the one before, and the two benchmarks
// share no state.
constexpr int kResiduals = 15000;
constexpr int kKeyframes = 200;
constexpr int kPointsPerKeyframe = 100;
constexpr int kLinesPerKeyframe = 10;

void BM_EpipolarRotationSolve(benchmark::State& state)
{
    // The true pose of the pair is no rotation and the translation t. The record stores that pose
    // followed by this half-degree turn (about 0.0087 rad), so what the solver has to undo is
    // small and purely a rotation.
    const Eigen::Matrix3d error = Eigen::AngleAxisd(0.5 * M_PI / 180, Eigen::Vector3d(0.3, 1, 0.5).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(-0.1, 0.002, 0.001);
    bv::slam::StereoConsistencyMonitor monitor;
    bv::slam::StereoPairRecord& record = monitor.appendPairRecord();
    record.intrinsicsFirst = record.intrinsicsSecond = KV::Intrinsics(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            record.stereoPose.r(r, c) = error(r, c);
    // The translation is turned together with the rotation. Storing t unturned would leave an
    // error that no single rotation of the pose could remove.
    const Eigen::Vector3d storedT = error * t;
    for (int i = 0; i < 3; ++i)
        record.stereoPose.m[9 + i] = storedT[i];
    std::mt19937 random(2);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(1.0, 6.0);
    // Pixels come from the true pose, not the stored one. A point at x = 0.6, z = 2 lands on
    // column 500 * 0.6 / 2 + 320 = 470 in the first image, and with t added on about 444.9 in the
    // second. Depths start at 1, so neither division comes near zero.
    while (record.correspondences.size() < size_t(kResiduals)) {
        const Eigen::Vector3d x1(lateral(random), lateral(random), depth(random));
        const Eigen::Vector3d x2 = x1 + t;
        record.correspondences.push_back({float(500 * x1.x() / x1.z() + 320), float(500 * x1.y() / x1.z() + 240),
                                          float(500 * x2.x() / x2.z() + 320), float(500 * x2.y() / x2.z() + 240)});
    }
    for (auto _ : state) {
        // The parameters return to zero in each pass. Kept from the pass before, they would start
        // the solver at its own answer and the time would cover almost no work.
        double a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0}, correction[3] = {0, 0, 0};
        // The problem is rebuilt in each pass, so its set-up and the creation of the cost function
        // are timed with the solve. The problem owns the cost function and frees it.
        ceres::Problem problem;
        problem.AddResidualBlock(bv::slam::makeEpipolarCostFunction(monitor, false), nullptr, a, b, correction);
        // Holding a and b constant leaves the three values of the correction as the only unknowns.
        problem.SetParameterBlockConstant(a);
        problem.SetParameterBlockConstant(b);
        ceres::Solver::Options options;
        options.max_num_iterations = 20;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        benchmark::DoNotOptimize(correction[0]);
    }
}
BENCHMARK(BM_EpipolarRotationSolve)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SparseMapExport(benchmark::State& state)
{
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::mt19937 random(5);
    std::uniform_real_distribution<double> lateral(-2, 2), depth(0.5, 6);
    for (int k = 0; k < kKeyframes; ++k) {
        auto frame = std::make_shared<Frame>();
        frame->frameId() = FrameId{1, uint64_t(k)};
        frame->pose = Pose3d::identity();
        frame->inversePose = Pose3d::identity();
        world.map.insertFrame(frame);
        world.observationIndex.addFrame(frame->frameId());
        // Records a feature as seen from three consecutive frame indices, beginning with the
        // keyframe that owns it: a feature of keyframe 5 gets observations from 5, 6 and 7. That
        // agrees with the trackedCount of 3 given to the points.
        auto see = [&](const FeatureRef& ref, bool line) {
            for (int by = k; by < k + 3; ++by) {
                FeatureMatch o;
                o.frameId = FrameId{1, uint64_t(by)};
                o.feature = ref;
                o.cameraIndex = 0;
                o.keypointIndex = int32_t(ref.slot);
                line ? world.observationIndex.addLineObservation(o) : world.observationIndex.addPointObservation(o);
            }
        };
        for (int i = 0; i < kPointsPerKeyframe; ++i) {
            bv::slam::PointFeature point;
            point.ref = FeatureRef{frame->frameId(), 0, i, i};
            point.trackedCount = 3;
            // Values inside braces are evaluated left to right, so the draws fill x, y and z in
            // that order.
            point.assignPosition({lateral(random), lateral(random), depth(random)});
            frame->pointFeatures.push_back(point);
            see(point.ref, false);
        }
        for (int i = 0; i < kLinesPerKeyframe; ++i) {
            bv::slam::LineFeature line;
            line.ref = FeatureRef{frame->frameId(), 0, i, i};
            line.kind = 1;
            line.assignEndpoints({lateral(random), lateral(random), depth(random)},
                                 {lateral(random), lateral(random), depth(random)});
            line.assignSegmentParameters(0.0001, 0.0001);
            frame->lineFeatures.push_back(line);
            see(line.ref, true);
        }
        // Keyframes 190 to 199, the last ten, form the local set.
        if (k >= kKeyframes - 10)
            world.localKeyframeIds.push_back(frame->frameId());
    }
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.liveFrameSlot->frame = std::make_shared<Frame>();
    world.liveFrameSlot->frame->pose = Pose3d::identity();
    world.liveFrameSlot->frame->inversePose = Pose3d::identity();
    // The output vectors live outside the loop because the counters read their sizes after the
    // last pass.
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<float, 6>> segments;
    for (auto _ : state) {
        bv::slam::collectSparseMapGeometry(world, config, 2, points, segments, true, nullptr);
        benchmark::DoNotOptimize(points.data());
    }
    // To be compared with what was put in: 200 * 100 = 20,000 points and 200 * 10 = 2,000 lines.
    state.counters["points"] = double(points.size());
    state.counters["segments"] = double(segments.size());
}
BENCHMARK(BM_SparseMapExport)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
