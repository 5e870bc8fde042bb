// New-point triangulation: the two-view linear kernel against OpenCV's cv::triangulatePoints on
// the same 1,000 matches, and the triangulation job body on the synthetic sparse map (a keyframe
// against 10 neighbours of about 1,000 keypoints each) in search modes 0, 1 and 2.

#include "kvslam/SparseMapScene.h"

#include "slam/backend/NewPointTriangulation.h"
#include "slam/backend/TriangulationJob.h"
#include "slam/backend/TwoViewTriangulation.h"
#include "slam/matching/DescriptorIndexMatching.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <random>
#include <vector>

namespace triangulation_bench {

// Two kernels solve the same noise-free matches, and a third benchmark runs a whole triangulation
// job over a generated map. Matches builds two poses and their normalised observations from a
// fixed seed, so both kernels work on equal numbers and their items per second compare directly.
// The job benchmark prepares grids, descriptor indexes and frame copies ahead of its loop, so the
// time covers the job call and one small list.
constexpr int kMatches = 1000;
constexpr int32_t kGridCell = 10;

struct Matches {
    Pose3d p1 = Pose3d::identity(), p2 = Pose3d::identity();
    std::vector<bv::TwoViewObservation> n1, n2;

    Matches()
    {
        // Poses are 3×4 and stored column by column, so m[9] is row 0 of column 3, the x
        // translation. A point (x, y, z) in the first camera therefore lies at (x - 0.3, y, z) in
        // the second, which is what n2 is computed from.
        p2.m[9] = -0.3;
        std::mt19937 random(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0), depth(2.0, 8.0);
        for (int i = 0; i < kMatches; ++i) {
            // The offsets scale with depth, so x / z stays within ±0.5 and y / z within ±0.4. The
            // shift between the views is 0.3 / z: 0.15 at depth 2 and 0.0375 at depth 8.
            const double z = depth(random), x = u(random) * z * 0.5, y = u(random) * z * 0.4;
            n1.push_back({x / z, y / z});
            n2.push_back({(x - 0.3) / z, y / z});
        }
    }
};

void BM_LinearKernel(benchmark::State& state)
{
    const Matches m;
    bv::TwoViewPoint out{};
    for (auto _ : state) {
        for (int i = 0; i < kMatches; ++i)
            benchmark::DoNotOptimize(bv::triangulateLinear(m.p1, m.p2, m.n1[size_t(i)],
                                                           m.n2[size_t(i)], out));
    }
    state.SetItemsProcessed(state.iterations() * kMatches);
}
BENCHMARK(BM_LinearKernel);

void BM_OpenCvTriangulatePoints(benchmark::State& state)
{
    const Matches m;
    cv::Matx34d a, b;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Turns the column-by-column storage into row and column access: r = 0, c = 3 reads
            // m[9], which is -0.3 for the second pose.
            a(r, c) = m.p1.m[size_t(c * 3 + r)];
            b(r, c) = m.p2.m[size_t(c * 3 + r)];
        }
    }
    // OpenCV takes one match per column here, x in row 0 and y in row 1. CV_64F has to agree with
    // the at<double> calls below.
    cv::Mat first(2, kMatches, CV_64F), second(2, kMatches, CV_64F), points;
    for (int i = 0; i < kMatches; ++i) {
        first.at<double>(0, i) = m.n1[size_t(i)][0];
        first.at<double>(1, i) = m.n1[size_t(i)][1];
        second.at<double>(0, i) = m.n2[size_t(i)][0];
        second.at<double>(1, i) = m.n2[size_t(i)][1];
    }
    for (auto _ : state) {
        cv::triangulatePoints(a, b, first, second, points);
        benchmark::DoNotOptimize(points.data);
    }
    state.SetItemsProcessed(state.iterations() * kMatches);
}
BENCHMARK(BM_OpenCvTriangulatePoints);

void BM_JobBody(benchmark::State& state)
{
    kvslam::SparseMapOptions options;
    options.keyframeCount = 11;
    options.landmarkCount = 1050;
    kvslam::SparseMapScene scene(options);
    bv::slam::World& world = *scene.world;
    bv::SparseConfig config;
    config.triangulatePoints = true;
    config.triangulationSearchMode() = int32_t(state.range(0));
    // Runs after the search mode is set and before the frames are copied, so the index step sees
    // the mode under test and the copies are taken from prepared frames.
    world.map.forEachFrame([&](const std::shared_ptr<bv::slam::Frame>& f) {
        f->featureGrid.build(kGridCell, kGridCell, {0.0f, 0.0f},
                             {float(options.width), float(options.height)},
                             f->detectedKeypoints.keypoints);
        bv::slam::buildMissingDescriptorIndexes(config, f);
    });
    const auto keyframe = world.map.findFrameShared(scene.keyframeIds[5]);
    const std::vector<int32_t> cameras{bv::slam::FeatureRef::kFrameCamera};

    bv::slam::TriangulationJob job;
    job.config = config;
    job.cameras = cameras;
    job.neighbours = std::make_shared<std::vector<std::shared_ptr<bv::slam::Frame>>>();
    job.neighbourPointObservations = std::make_shared<bv::slam::ObservationsByFrame>();
    for (const auto& id : bv::slam::triangulationNeighbours(config, world, *keyframe)) {
        auto copy = std::make_shared<bv::slam::Frame>();
        bv::slam::copyFrameForTriangulation(*world.map.findFrameShared(id), config, cameras, *copy);
        job.neighbours->push_back(copy);
        (*job.neighbourPointObservations)[id];
    }
    job.keyframe = std::make_shared<bv::slam::Frame>();
    bv::slam::copyFrameForTriangulation(*keyframe, config, cameras, *job.keyframe);
    size_t candidates = 0;
    for (auto _ : state) {
        // Each run gets an empty observation list of its own, so nothing that one run leaves there
        // reaches the next.
        job.keyframePointObservations = std::make_shared<std::vector<bv::slam::FeatureMatch>>();
        candidates = job()->points.size();
    }
    state.counters["neighbours"] = double(job.neighbours->size());
    state.counters["keypoints"] = double(keyframe->detectedKeypoints.keypoints.size());
    state.counters["candidates"] = double(candidates);
}
BENCHMARK(BM_JobBody)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace triangulation_bench
