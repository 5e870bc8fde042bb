// Line segments of a 640 × 480 TUM frame by our edge-drawing detector beside OpenCV's LSD
// (cv::createLineSegmentDetector) in the same run, with the segment counts and the share of our
// segments' length that lies within 2 pixels of an LSD segment; and the keypoint grid (build,
// 1,000 window and 100 line queries over 2,000 keypoints) against a linear scan.

#include "features/grid/FeatureGrid.h"
#include "features/lines/LineSegmentDetector.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Squared gradient magnitude below which a pixel is no edge (a step of about 20 grey levels),
// and the minimum segment length at VGA.
constexpr float kGradientThreshold = 400.0f;
constexpr float kMinLength = 20.0f;
constexpr float kOverlapDistance = 2.0f;

// An empty Mat means that the list or the image could not be read; the callers test for it and
// skip their benchmark.
const cv::Mat& tumFrame()
{
    static const cv::Mat frame = [] {
        const std::string dir =
            std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
        std::ifstream list(dir + "/associations.txt");
        std::string line;
        int skipped = 0;
        while (std::getline(list, line)) {
            std::istringstream fields(line);
            std::string stamp, rgb;
            // Comment and malformed lines are dropped before the counter below moves, so a header
            // in the list does not shift which frame is picked.
            if (line.empty() || line[0] == '#' || !(fields >> stamp >> rgb))
                continue;
            // The post-increment passes over 40 valid entries and takes the 41st.
            if (skipped++ < 40) // a frame from the middle of the excerpt's first second
                continue;
            return cv::imread(dir + "/" + rgb, cv::IMREAD_GRAYSCALE);
        }
        return cv::Mat();
    }();
    return frame;
}

// Projects the point onto the segment's line and clamps the position t to the segment, so a point
// past an end is measured to that end. For the segment (0,0)-(10,0) and the point (13,4), t is
// 1.3, clamped to 1, and the distance is hypot(3, 4) = 5.
float pointSegmentDistance(float px, float py, const cv::Vec4f& s)
{
    const float dx = s[2] - s[0], dy = s[3] - s[1];
    const float len2 = dx * dx + dy * dy;
    // A segment of zero length takes t = 0, which avoids the division and gives the distance to
    // its single point.
    float t = len2 > 0 ? ((px - s[0]) * dx + (py - s[1]) * dy) / len2 : 0.0f;
    t = std::max(0.0f, std::min(1.0f, t));
    return std::hypot(px - (s[0] + t * dx), py - (s[1] + t * dy));
}

// Samples our segments one pixel apart and counts the samples that have an LSD segment close by,
// so long segments weigh more than short ones. The measure runs one way: LSD segments that we miss
// do not lower it.
double overlapWithLsd(const std::vector<bv::ImageLineSegment>& ours,
                      const std::vector<cv::Vec4f>& lsd)
{
    int near = 0, total = 0;
    for (const bv::ImageLineSegment& s : ours) {
        // Both ends count: a segment of length 20 gives 21 samples. total advances in the loop
        // header, once per sample, whether or not a neighbour was found.
        for (float c = 0; c <= s.length; c += 1.0f, ++total) {
            // LSD gives corner coordinates; ours are at pixel centres (+0.5).
            const float x = s.start.x + c * s.direction.x - 0.5f;
            const float y = s.start.y + c * s.direction.y - 0.5f;
            for (const cv::Vec4f& l : lsd) {
                if (pointSegmentDistance(x, y, l) <= kOverlapDistance) {
                    ++near;
                    // Leaves the LSD loop at the first hit, so a sample near several segments
                    // counts once and the share cannot exceed 1.
                    break;
                }
            }
        }
    }
    return total > 0 ? double(near) / total : 0.0;
}

void BM_EdgeDrawingDetector(benchmark::State& state)
{
    const cv::Mat& grey = tumFrame();
    if (grey.empty()) {
        // After SkipWithError the function has to return by itself; the call just marks the run as
        // failed.
        state.SkipWithError("no TUM frame");
        return;
    }
    // Built before the loop, so the set-up of the detector is not part of the time.
    bv::LineSegmentDetector detector(
        bv::LineSegmentDetector::slamWorldParameters(kGradientThreshold, kMinLength, grey.cols));
    std::vector<bv::ImageLineSegment> segments;
    for (auto _ : state) {
        // clear keeps the capacity, so later iterations can reuse the memory of the first.
        segments.clear();
        // The step is passed as well as the width, since the rows of a Mat may be padded.
        detector.detect(grey.data, grey.cols, grey.rows, int64_t(grey.step), segments);
        benchmark::DoNotOptimize(segments.data());
    }
    // LSD runs once here, after the timed loop, as the reference for the overlap; the segments
    // compared are those of the last iteration.
    std::vector<cv::Vec4f> lsd;
    cv::createLineSegmentDetector()->detect(grey, lsd);
    state.counters["segments"] = double(segments.size());
    state.counters["lsdSegments"] = double(lsd.size());
    state.counters["lengthNearLsd"] = overlapWithLsd(segments, lsd);
}
BENCHMARK(BM_EdgeDrawingDetector)->Unit(benchmark::kMillisecond);

void BM_OpenCvLsd(benchmark::State& state)
{
    const cv::Mat& grey = tumFrame();
    if (grey.empty()) {
        state.SkipWithError("no TUM frame");
        return;
    }
    const cv::Ptr<cv::LineSegmentDetector> lsd = cv::createLineSegmentDetector();
    std::vector<cv::Vec4f> lines;
    for (auto _ : state) {
        lines.clear();
        lsd->detect(grey, lines);
        benchmark::DoNotOptimize(lines.data());
    }
    state.counters["segments"] = double(lines.size());
}
BENCHMARK(BM_OpenCvLsd)->Unit(benchmark::kMillisecond);

// ---- keypoint grid ----

constexpr int kKeypoints = 2000;
constexpr int kAreaQueries = 1000;
constexpr int kLineQueries = 100;
// Half the side of a square window, in pixels; a keypoint exactly this far away still belongs to
// it in the linear scan.
constexpr float kRadius = 15.0f;
// Greatest distance from the line on either side, in pixels; the linear scan leaves out a keypoint
// at exactly this distance.
constexpr float kBand = 2.0f;

// One set of keypoints and queries for both benchmarks, so that their times and "answers" counters
// describe the same work.
struct GridQueries {
    std::vector<bv::KeyPoint> keypoints;
    std::vector<std::pair<float, float>> points;
    std::vector<cv::Vec3f> lines;
};

const GridQueries& queries()
{
    static const GridQueries q = [] {
        GridQueries g;
        // One generator feeds the keypoints, the window centres and the lines in turn, so changing
        // kKeypoints also changes the queries drawn after them.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> x(0, 640), y(0, 480), angle(0, float(CV_PI));
        for (int i = 0; i < kKeypoints; ++i) {
            bv::KeyPoint k(x(rng), y(rng), 31, -1, 1);
            // Octaves 0 to 7; the linear scan does not look at them.
            k.octave = int32_t(rng() % 8);
            g.keypoints.push_back(k);
        }
        for (int i = 0; i < kAreaQueries; ++i)
            g.points.emplace_back(x(rng), y(rng));
        for (int i = 0; i < kLineQueries; ++i) {
            const float a = angle(rng), px = x(rng), py = y(rng);
            // The line as (a, b, c) with ax + by + c = 0, through the random point (px, py). The
            // normal has unit length, so putting a point into the equation gives its signed
            // distance in pixels, which the band test needs. With angle 0 and the point (100, 50)
            // the line is (1, 0, -100), and a keypoint at x = 103 lies at 3.
            g.lines.emplace_back(std::cos(a), std::sin(a), -(std::cos(a) * px + std::sin(a) * py));
        }
        return g;
    }();
    return q;
}

void BM_FeatureGridBuildAndQueries(benchmark::State& state)
{
    const GridQueries& q = queries();
    bv::slam::FeatureGrid grid;
    std::vector<bv::KeyPoint> found;
    std::vector<uint64_t> indices;
    size_t answers = 0;
    for (auto _ : state) {
        // Reset in each pass, so the counter holds the answers of one pass and does not grow with
        // the iteration count.
        answers = 0;
        // The build belongs to the timed work: its cost is spread over the 1,100 queries that
        // follow.
        grid.build(20, 20, {0, 0}, {640, 480}, q.keypoints);
        for (const auto& p : q.points) {
            grid.featuresInArea(p.first, p.second, kRadius, 0, -1, found, indices);
            answers += indices.size();
        }
        for (const cv::Vec3f& l : q.lines) {
            grid.featuresNearLine(l[0], l[1], l[2], kBand, 0, -1, found, indices);
            answers += indices.size();
        }
        benchmark::DoNotOptimize(answers);
    }
    state.counters["answers"] = double(answers);
}
BENCHMARK(BM_FeatureGridBuildAndQueries)->Unit(benchmark::kMicrosecond);

void BM_LinearScanQueries(benchmark::State& state)
{
    const GridQueries& q = queries();
    std::vector<uint64_t> indices;
    size_t answers = 0;
    for (auto _ : state) {
        answers = 0;
        // The larger of the two axis distances makes the window a square: a keypoint 15 right and
        // 15 below the centre is found, although it is about 21 pixels away.
        for (const auto& p : q.points) {
            indices.clear();
            for (size_t i = 0; i < q.keypoints.size(); ++i)
                if (std::max(std::fabs(q.keypoints[i].x - p.first),
                             std::fabs(q.keypoints[i].y - p.second)) <= kRadius)
                    indices.push_back(i);
            answers += indices.size();
        }
        for (const cv::Vec3f& l : q.lines) {
            indices.clear();
            for (size_t i = 0; i < q.keypoints.size(); ++i) {
                const float r = l[0] * q.keypoints[i].x + l[1] * q.keypoints[i].y + l[2];
                // Comparing squares covers both sides of the line without taking an absolute
                // value.
                if (r * r < kBand * kBand)
                    indices.push_back(i);
            }
            answers += indices.size();
        }
        benchmark::DoNotOptimize(answers);
    }
    state.counters["answers"] = double(answers);
}
BENCHMARK(BM_LinearScanQueries)->Unit(benchmark::kMicrosecond);

} // namespace
