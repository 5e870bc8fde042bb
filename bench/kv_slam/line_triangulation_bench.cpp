// Line work of a new keyframe: the side statistics of 300 segments of a 640 × 480 grey image (run
// once per frame with lines enabled), the two-view segment matching of 500 against 500 segments
// in both directions (run once per keyframe and neighbour) and the depth-grid placement of one
// mutual segment pair (625 grid points, two projections each; run once per pair and neighbour of
// a keyframe), against a keyframe's share of a 33 ms frame.
#include "slam/backend/LineCandidates.h"
#include "slam/backend/LineSegmentMatching.h"
#include "slam/backend/PointCandidates.h"
#include "slam/matching/LineSideStatistics.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::slam::Frame;
using bv::slam::LineCandidate;
using bv::slam::LineMatch;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kSegments = 300;
constexpr float kFocal = 500.0f;

CameraImage texturedImage()
{
    CameraImage image;
    image.allocate8bit(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            image.pixels.data()[y * image.stride + x] =
                uint8_t((x * 7 + y * 13 + (x / 40) * 60) & 0xFF);
    return image;
}

std::vector<ImageLineSegment> scatteredSegments(int count = kSegments)
{
    std::vector<ImageLineSegment> segments;
    for (int k = 0; k < count; ++k) {
        const float angle = float(k) * 0.7f;
        const float cx = float(20 + (k * 53) % (kWidth - 40));
        const float cy = float(20 + (k * 37) % (kHeight - 40));
        const float half = 10.0f + float(k % 40);
        const float dx = half * std::cos(angle);
        const float dy = half * std::sin(angle);
        segments.emplace_back(ImageLineSegment::Point{cx - dx, cy - dy},
                              ImageLineSegment::Point{cx + dx, cy + dy});
    }
    return segments;
}

void BM_LineSideStatistics(benchmark::State& state)
{
    const CameraImage image = texturedImage();
    std::vector<ImageLineSegment> segments = scatteredSegments();
    for (auto _ : state) {
        bv::slam::computeLineSideStatistics(image, segments);
        benchmark::DoNotOptimize(segments.front().sideData.get());
    }
}
BENCHMARK(BM_LineSideStatistics)->Unit(benchmark::kMicrosecond);

// 500 segments with side profiles in each view, the second view 0.1 m to the side: both
// directions of the matching, as the new-line step runs them for a keyframe and a neighbour.
void BM_MatchLineSegmentsBothWays500x500(benchmark::State& state)
{
    constexpr int kMatched = 500;
    const CameraImage image = texturedImage();
    std::vector<ImageLineSegment> first = scatteredSegments(kMatched);
    bv::slam::computeLineSideStatistics(image, first);
    std::vector<ImageLineSegment> second = first;
    for (ImageLineSegment& s : second)
        s.setEndpoints({s.start.x - 25.0f, s.start.y}, {s.end.x - 25.0f, s.end.y});
    const KV::Intrinsics camera(kWidth, kHeight, kFocal, kFocal, 320.f, 240.f, 0.f, 0.f, 0.f,
                                0.f, 0.f);
    Pose3f secondFromFirst = Pose3f::identity();
    secondFromFirst.m[9] = -0.1f;
    const Pose3f firstFromSecond = secondFromFirst.inversed();
    const bv::slam::LineMatchSettings settings;
    std::vector<LineMatch> forward, backward;
    for (auto _ : state) {
        bv::slam::matchLineSegments(forward, first, second, secondFromFirst, camera, camera,
                                    settings, {}, {});
        bv::slam::matchLineSegments(backward, second, first, firstFromSecond, camera, camera,
                                    settings, {}, {});
        benchmark::DoNotOptimize(forward.data());
        benchmark::DoNotOptimize(backward.data());
    }
}
BENCHMARK(BM_MatchLineSegmentsBothWays500x500)->Unit(benchmark::kMillisecond);

std::shared_ptr<Frame> view(uint64_t index, double x)
{
    auto f = std::make_shared<Frame>();
    f->id = bv::slam::FrameId{1, index};
    f->cameraKind = 3;
    f->primaryIntrinsics = KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, 320.f, 240.f, 0.f, 0.f,
                                          0.f, 0.f, 0.f);
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    f->setPose(pose);
    return f;
}

ImageLineSegment::Point project(const Frame& f, double X, double Y, double Z)
{
    const BVVector3<double> c = f.inversePose * BVVector3<double>{X, Y, Z};
    return {float(kFocal * c.x / c.z + 320.0), float(kFocal * c.y / c.z + 240.0)};
}

void BM_LineDepthGrid(benchmark::State& state)
{
    const auto first = view(1, 0.0);
    const auto second = view(2, 0.3);
    for (const auto& f : {first, second})
        f->lineSegments.emplace_back(project(*f, -0.2, -0.3, 1.4), project(*f, 0.1, 0.35, 2.2));
    const std::vector<LineMatch> matches{{0, 0}};
    const int32_t selector = bv::slam::kFirstViewReference;
    std::vector<LineCandidate> out;
    for (auto _ : state) {
        bv::slam::triangulateMatchedLines(*first, *second, matches, matches, &selector, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LineDepthGrid)->Unit(benchmark::kMicrosecond);

} // namespace
