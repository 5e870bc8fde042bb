// FAST on the TUM freiburg1_rpy colour frames (640 × 480, grey) at threshold 20 with suppression:
// our 16-pixel-ring detector on its vector and scalar paths beside OpenCV's FAST (9 of 16) on the
// same frames, in one run; plus the 12- and 8-pixel rings and the sub-pixel fit. Without the
// shared data the frames are synthetic textures of the same size.

#include "features/keypoints/FastCorners.h"
#include "frames/images/CameraImage.h"
#include "kvtest/SyntheticImages.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Times corner detection one frame per iteration, cycling through a set of grey frames that both
// detectors share. fastBenchFrames builds that set on first use and keeps it until the process
// ends, with the same pixels held twice: as a cv::Mat for OpenCV and as a CameraImage for our
// detector. The benchmarks of our detector differ in the arguments they pass to runOurFast, and
// BM_OpenCvFast repeats its loop around cv::FAST. Loading happens before the timed loops, and the
// "corners" counter gives the mean yield per iteration, so that a speed can be read beside what it
// found.
constexpr int kFastBenchThreshold = 20;
constexpr size_t kFastBenchFrames = 24;

struct FastBenchFrame {
    cv::Mat grey;
    CameraImage image;
};

// Held by pointer, so growing the vector moves pointers and not the frames themselves.
const std::vector<std::unique_ptr<FastBenchFrame>>& fastBenchFrames()
{
    // A function-local static: Google Benchmark calls a benchmark function several times to settle
    // its iteration count, and without this the images would be read again on each call.
    static const std::vector<std::unique_ptr<FastBenchFrame>> frames = [] {
        std::vector<std::unique_ptr<FastBenchFrame>> out;
        const std::string dir =
            std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
        std::ifstream list(dir + "/associations.txt");
        std::string line;
        // Every tenth frame, spread over the excerpt.
        for (size_t n = 0; std::getline(list, line) && out.size() < kFastBenchFrames; ++n) {
            std::istringstream fields(line);
            std::string stamp, rgb;
            if (n % 10 != 0 || !(fields >> stamp >> rgb))
                continue;
            const cv::Mat colour = cv::imread(dir + "/" + rgb, cv::IMREAD_COLOR);
            // cv::imread reports a missing or unreadable file by an empty Mat and does not throw.
            if (colour.empty())
                continue;
            auto f = std::make_unique<FastBenchFrame>();
            cv::cvtColor(colour, f->grey, cv::COLOR_BGR2GRAY);
            out.push_back(std::move(f));
        }
        // Synthetic frames come in only when not one image loaded; a partly loaded set stays as it
        // is and is cycled more often. This also keeps the set from being empty, which the modulo
        // in the timed loops depends on.
        if (out.empty())
            for (uint32_t seed = 0; seed < kFastBenchFrames; ++seed) {
                auto f = std::make_unique<FastBenchFrame>();
                f->grey = cv::Mat(480, 640, CV_8UC1);
                const std::vector<uint8_t> px = kvtest::cornerTexture(640, 480, seed);
                // One block copy is enough because a freshly created Mat has no padding between
                // its rows.
                std::memcpy(f->grey.data, px.data(), px.size());
                out.push_back(std::move(f));
            }
        for (auto& f : out) {
            f->image.allocate8bit(f->grey.cols, f->grey.rows);
            // Copied row by row because the CameraImage has its own stride, which need not equal
            // the width.
            for (int y = 0; y < f->grey.rows; ++y)
                std::memcpy(f->image.pixels.data() + y * f->image.stride, f->grey.ptr(y),
                            size_t(f->grey.cols));
        }
        return out;
    }();
    return frames;
}

void runOurFast(benchmark::State& state, int pattern, bool vector, bool subPixel)
{
    const auto& frames = fastBenchFrames();
    bv::FastCornerDetector detector(kFastBenchThreshold, true);
    detector.pattern = pattern;
    detector.useVectorPath = vector;
    detector.subPixelRefinement = subPixel;
    std::vector<bv::KeyPoint> keypoints;
    size_t i = 0, corners = 0;
    for (auto _ : state) {
        // i runs on across iterations, so with 24 frames iteration 24 comes back to frame 0.
        const CameraImage& image = frames[i++ % frames.size()]->image;
        detector.detectInRect(image, bv::PixelRect{0, 0, image.width, image.height}, keypoints);
        corners += keypoints.size();
        benchmark::DoNotOptimize(keypoints.data());
    }
    state.counters["corners"] = double(corners) / double(state.iterations());
}

void BM_FastRing16Vector(benchmark::State& state) { runOurFast(state, 2, true, false); }
void BM_FastRing16Scalar(benchmark::State& state) { runOurFast(state, 2, false, false); }
void BM_FastRing16VectorSubPixel(benchmark::State& state) { runOurFast(state, 2, true, true); }
void BM_FastRing12(benchmark::State& state) { runOurFast(state, 1, true, false); }
void BM_FastRing8(benchmark::State& state) { runOurFast(state, 0, true, false); }

void BM_OpenCvFast(benchmark::State& state)
{
    const auto& frames = fastBenchFrames();
    std::vector<cv::KeyPoint> keypoints;
    size_t i = 0, corners = 0;
    for (auto _ : state) {
        cv::FAST(frames[i++ % frames.size()]->grey, keypoints, kFastBenchThreshold, true,
                 cv::FastFeatureDetector::TYPE_9_16);
        corners += keypoints.size();
        benchmark::DoNotOptimize(keypoints.data());
    }
    state.counters["corners"] = double(corners) / double(state.iterations());
}

// Benchmarks run in the order of registration, which puts OpenCV's figure directly below our
// vector and scalar ones.
BENCHMARK(BM_FastRing16Vector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastRing16Scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvFast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastRing16VectorSubPixel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastRing12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastRing8)->Unit(benchmark::kMicrosecond);

} // namespace
