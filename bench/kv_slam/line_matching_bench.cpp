// The line association against the frame budget of 33 ms with 100 lines per frame: the transfer
// of one 100-pixel segment between two rendered views by intensity profiles, and the projection
// matching of 200 line landmarks against the 300 segments of a frame. The `frame_time` counter
// is the time of one frame's worth of the work (100 transfers, or the 200 landmarks), to be set
// against the 33 ms budget.

#include "line_slam_fixture.h"
#include "slam/matching/LineProfileMatcher.h"
#include "slam/matching/LineProjectionMatching.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace line_matching_bench {

using bv::ImageLineSegment;
using bv::slam::FeatureRef;
using bv::slam::LineFeature;

constexpr int kLinesPerFrame = 100;
constexpr int kLandmarks = 200;
constexpr int kSegments = 300;

// The time of one frame's worth of iterations: elapsed / (iterations / iterationsPerFrame).
benchmark::Counter frameTime(double iterationsPerFrame, benchmark::IterationCount iterations)
{
    return benchmark::Counter(double(iterations) / iterationsPerFrame,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TransferSegment100px(benchmark::State& state)
{
    // A bright quad with a slanted left edge, the second view shifted by a few pixels.
    const auto render = [](double shift, double timestamp) {
        return line_scene::renderPolygons(
            {line_scene::Polygon{{{110 + shift, 60}, {250, 60}, {250, 200}, {130 + shift, 200}}, 190}},
            50, timestamp);
    };
    const auto first = render(0.0, 1.0);
    const auto second = render(2.5, 2.0);
    const double depth = 2.0;
    const auto point = [depth](double x, double y) {
        return BVVector3<double>{(x - line_scene::kWidth / 2.0) / line_scene::kFocal * depth,
                                 (y - line_scene::kHeight / 2.0) / line_scene::kFocal * depth, depth};
    };
    // 100 pixels of the edge from (111.4, 70) on.
    const float length = 100.0f;
    const float dx = 20.0f / std::hypot(20.0f, 140.0f);
    const float dy = 140.0f / std::hypot(20.0f, 140.0f);
    const ImageLineSegment segment({111.43f, 70.0f}, {111.43f + length * dx, 70.0f + length * dy});
    const BVVector3<double> a = point(segment.start.x, segment.start.y);
    const BVVector3<double> b = point(segment.end.x, segment.end.y);

    bv::slam::LineProfileMatcherConfig config;
    config.profileLength = 7;
    bv::slam::LineProfileMatcher matcher(config);
    ImageLineSegment out;
    for (auto _ : state) {
        const int result = matcher.transferSegment(out, segment, a, b, first, second,
                                                   Pose3d::identity(), FeatureRef{}, nullptr, nullptr);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_time"] = frameTime(kLinesPerFrame, state.iterations());
}
BENCHMARK(BM_TransferSegment100px);

void BM_MatchLineByProjection200x300(benchmark::State& state)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> pickX(5.0f, 315.0f);
    std::uniform_real_distribution<float> pickY(5.0f, 235.0f);
    std::uniform_real_distribution<float> pickSide(40.0f, 220.0f);
    line_slam::LineWorld scene;
    const auto home = scene.keyframe(1);
    std::vector<ImageLineSegment> segments;
    std::vector<FeatureRef> landmarks;
    for (int i = 0; i < kSegments; ++i) {
        const auto profile = line_slam::sides(pickSide(random), pickSide(random));
        const float x0 = pickX(random), y0 = pickY(random), x1 = pickX(random), y1 = pickY(random);
        segments.push_back(line_slam::segment(x0, y0, x1, y1, profile));
        // Two thirds of the segments have a landmark near them.
        if (i % 3 != 2 && int(landmarks.size()) < kLandmarks)
            landmarks.push_back(scene.line(*home, i, x0 + 1.0f, y0 + 0.5f, x1 - 1.0f, y1, profile));
    }
    while (int(landmarks.size()) < kLandmarks)
        landmarks.push_back(scene.line(*home, 0, pickX(random), pickY(random), pickX(random),
                                       pickY(random)));
    const auto target = scene.keyframe(2, std::move(segments));
    std::vector<LineFeature*> lines;
    for (const FeatureRef& ref : landmarks)
        lines.push_back(&scene.feature(ref));

    const bv::slam::LineMatchParams params;
    size_t matched = 0;
    for (auto _ : state) {
        for (LineFeature* line : lines) {
            bv::slam::KeypointPairMatch out;
            matched += bv::slam::matchLineByProjection(params, *home, line, *target, out, false) ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(matched);
    state.SetItemsProcessed(state.iterations() * kLandmarks);
    state.counters["matched"] = double(matched) / double(state.iterations());
    state.counters["frame_time"] = frameTime(1.0, state.iterations());
}
BENCHMARK(BM_MatchLineByProjection200x300);

} // namespace line_matching_bench
