#include "evaluation/ClosedFormAlignment.h"
#include "evaluation/EvaluationReference.h"
#include "evaluation/TrajectoryAlignment.h"
#include "evaluation/TrajectoryResampling.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>

// The clock search at the evaluator's settings (shifts of up to 50 s each way on a 5 ms grid, runs
// as long as the overlap, at least 10 s of it) on 1- and 10-minute runs at 200 Hz, beside Eigen's umeyama fitted to
// the same candidate runs in the same program; and the main solve's time by sample count.

namespace {

constexpr double kRate = 200.0;

// A wandering hand-held motion: positions from sines of unrelated periods, so that no two
// windows look alike; a slow turn about a wandering axis.
Pose3f poseAt(double s)
{
    const Eigen::Vector3d axis =
        Eigen::Vector3d(std::cos(0.13 * s), std::sin(0.07 * s), 0.5).normalized();
    const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7 * std::sin(0.08 * s), axis).toRotationMatrix();
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            pose.r(row, c) = float(r(row, c));
    pose.m[9] = float(1.5 * std::sin(0.11 * s) + 0.3 * std::sin(0.73 * s));
    pose.m[10] = float(1.2 * std::cos(0.09 * s) + 0.2 * std::sin(1.31 * s));
    pose.m[11] = float(0.4 * std::sin(0.037 * s) + 0.1 * std::cos(2.03 * s));
    return pose;
}

bv::PoseTrajectory trajectoryOf(double seconds, double start)
{
    bv::PoseTrajectory out;
    const int n = int(seconds * kRate);
    for (int i = 0; i < n; ++i) {
        StampedPose s;
        s.timestamp = start + i / kRate;
        s.pose = poseAt(start + i / kRate);
        out.push_back(s);
    }
    return out;
}

struct SearchScene {
    bv::SampledTrajectory grid0, grid1;
    bv::TimeShiftSearchSettings settings;
};

// Trajectory 1 starts 3.7 s into trajectory 0 and covers the rest of it.
SearchScene searchScene(double minutes)
{
    // The evaluator's search settings of a reference with default settings.
    const bv::EvaluationReferenceSettings defaults;
    SearchScene scene;
    scene.settings.maxTimeShift = defaults.maxTimeShift;
    scene.settings.searchWindow = defaults.searchWindow;
    scene.settings.resamplePeriod = defaults.resamplePeriod;
    scene.settings.minOverlap = defaults.minOverlap;
    const double seconds = 60.0 * minutes;
    scene.grid0 = bv::resampleTrajectory(bv::toSampledTrajectory(trajectoryOf(seconds, 0.0)),
                                         defaults.resamplePeriod, defaults.maxTimeGap);
    scene.grid1 = bv::resampleTrajectory(
        bv::toSampledTrajectory(trajectoryOf(seconds - 3.7, 3.7)), defaults.resamplePeriod,
        defaults.maxTimeGap);
    return scene;
}

// The candidate runs the search fits, as (start 0, start 1, length).
template <typename Visit>
std::int64_t forEachCandidate(const SearchScene& scene, Visit&& visit)
{
    const double p = scene.settings.resamplePeriod;
    const std::int64_t n0 = std::int64_t(scene.grid0.samples.size());
    const std::int64_t n1 = std::int64_t(scene.grid1.samples.size());
    const std::int64_t window = std::int64_t(scene.settings.searchWindow / p);
    const std::int64_t minimum = std::int64_t(scene.settings.minOverlap / p);
    const std::int64_t maxShift = std::int64_t(scene.settings.maxTimeShift / p);
    std::int64_t count = 0;
    for (std::int64_t k = std::max(-maxShift, 1 - n1); k < std::min(std::max<std::int64_t>(maxShift, 1), n0);
         ++k) {
        const std::int64_t s0 = std::max<std::int64_t>(k, 0), s1 = std::max<std::int64_t>(-k, 0);
        const std::int64_t l = std::min({window, n0 - s0, n1 - s1});
        if (l < minimum)
            continue;
        visit(s0, s1, l);
        ++count;
    }
    return count;
}

void BM_TimeShiftSearch(benchmark::State& state)
{
    const SearchScene scene = searchScene(double(state.range(0)));
    std::int64_t pairs = 0;
    const std::int64_t candidates =
        forEachCandidate(scene, [&](std::int64_t, std::int64_t, std::int64_t l) { pairs += l; });
    for (auto _ : state) {
        bv::TimeShiftSearch search;
        benchmark::DoNotOptimize(bv::searchTimeShift(scene.grid0, scene.grid1, scene.settings,
                                                     search));
        benchmark::DoNotOptimize(search.cost);
        state.counters["startTime1From0"] = search.startTime1From0;
    }
    state.counters["candidates"] = double(candidates);
    state.counters["samples"] = double(scene.grid0.samples.size());
    state.counters["pairs/s"] = benchmark::Counter(double(pairs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimeShiftSearch)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

// Eigen's umeyama (double, rigid) on every candidate run of the same search, best one kept.
void BM_EigenUmeyamaPerCandidate(benchmark::State& state)
{
    const SearchScene scene = searchScene(double(state.range(0)));
    const auto positions = [](const bv::SampledTrajectory& grid) {
        Eigen::Matrix3Xd out(3, grid.samples.size());
        for (std::size_t i = 0; i < grid.samples.size(); ++i)
            for (int r = 0; r < 3; ++r)
                out(r, Eigen::Index(i)) = grid.samples[i].pose.m[9 + r];
        return out;
    };
    const Eigen::Matrix3Xd p0 = positions(scene.grid0), p1 = positions(scene.grid1);
    std::int64_t pairs = 0;
    for (auto _ : state) {
        double best = 1e300;
        std::int64_t bestShift = 0;
        forEachCandidate(scene, [&](std::int64_t s0, std::int64_t s1, std::int64_t l) {
            const auto a = p0.middleCols(s0, l);
            const auto b = p1.middleCols(s1, l);
            const Eigen::Matrix4d t = Eigen::umeyama(a, b, false);
            const double cost = std::sqrt(
                ((t.topLeftCorner<3, 3>() * a).colwise() + t.topRightCorner<3, 1>() - b)
                    .squaredNorm() /
                double(l));
            if (cost < best) {
                best = cost;
                bestShift = s0 - s1;
            }
            pairs += l;
        });
        benchmark::DoNotOptimize(best);
        state.counters["startTime1From0"] = -double(bestShift) * scene.settings.resamplePeriod;
    }
    state.counters["pairs/s"] = benchmark::Counter(double(pairs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EigenUmeyamaPerCandidate)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The main solve (world, device, scale and clock offset free) over n samples of trajectory 0 at
// 200 Hz against a coupled trajectory 1, started a little away from the truth.
void BM_SolveAlignment(benchmark::State& state)
{
    const double seconds = double(state.range(0)) / kRate;
    const bv::PoseTrajectory t0 = trajectoryOf(seconds, 0.0);
    const Eigen::Isometry3d world(Eigen::Translation3d(0.5, -0.2, 0.1) *
                                  Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    bv::PoseTrajectory t1;
    for (const StampedPose& s : trajectoryOf(seconds + 1.0, -0.5)) {
        Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                pose.linear()(r, c) = s.pose.r(r, c);
        pose.translation() = Eigen::Vector3d(s.pose.m[9], s.pose.m[10], s.pose.m[11]);
        const Eigen::Isometry3d moved = world * pose;
        StampedPose out;
        out.timestamp = s.timestamp + 0.02; // clock 1 runs 20 ms ahead
        out.pose = Pose3f::identity();
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                out.pose.r(r, c) = float(moved.linear()(r, c));
        for (int r = 0; r < 3; ++r)
            out.pose.m[9 + r] = float(moved.translation()[r]);
        t1.push_back(out);
    }
    bv::AlignmentProblemOptions options;
    options.optimizeDeviceRotation = options.optimizeDeviceTranslation = true;
    options.optimizeScale = options.optimizeTimeOffset = true;
    options.initialTimeOffset = 0.015;
    bv::closedFormAlignment(t0.data(), t0.data() + t0.size(), t1.data(),
                            options.initialWorld1FromWorld0);
    for (auto _ : state) {
        bv::TrajectoryAlignmentResult result;
        benchmark::DoNotOptimize(bv::solveAlignment(t0, t1, options, result));
        state.counters["offsetErrorMs"] = 1e3 * std::abs(result.time1FromTime0 - 0.02);
    }
    state.counters["samples"] = double(t0.size());
}
BENCHMARK(BM_SolveAlignment)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
