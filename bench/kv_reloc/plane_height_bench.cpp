// Milliseconds per 640 × 480 frame of the plane-height matcher in the mode the engine runs on
// every frame (reference sampling), over the recorded desk stretch at its ground-truth poses made
// gravity-aligned. One iteration is the whole stretch with a fresh matcher; the per-frame time is
// the iteration time divided by the frames ("frame_time"; "frames" is the rate per second).

#include "reloc/planes/PlaneHeightMatcher.h"

#include "kvtest/TumGravity.h"
#include "kvtest/TumStretch.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

struct Sequence {
    std::vector<CameraImage> images;
    std::vector<Pose3f> poses;
};

const Sequence* loadSequence()
{
    static const Sequence sequence = [] {
        Sequence out;
        kvtest::TumStretch stretch;
        Eigen::Matrix3d g;
        const std::string path = kvtest::TumStretch::slowStretchPath();
        if (!stretch.open(path) || !kvtest::tumGravityAlignment(stretch, g))
            return out;
        for (size_t k = 0; k < stretch.size(); ++k) {
            Pose3f pose;
            CameraImage image;
            if (!stretch.groundTruthPose(stretch.frame(k).colourTime, pose) || !stretch.loadIntensity(k, image))
                continue;
            image.metadata.timestamp = stretch.frame(k).colourTime;
            out.images.push_back(std::move(image));
            out.poses.push_back(kvtest::rotatedPose(g, pose));
        }
        return out;
    }();
    return sequence.images.empty() ? nullptr : &sequence;
}

struct NullSink : bv::planes::PlaneSink {
    void add(const bv::planes::PlaneRecord&) override {}
    void addOrUpdate(const bv::planes::PlaneRecord&) override {}
    void remove(uint64_t) override {}
};

void BM_PlaneHeightMatcherPerFrame(benchmark::State& state)
{
    const Sequence* sequence = loadSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    const CameraImage noMask;
    for (auto _ : state) {
        bv::planes::PlaneHeightMatcher matcher{bv::planes::PlaneHeightMatcher::Config()};
        NullSink sink;
        matcher.setPlaneSink(&sink);
        for (size_t k = 0; k < sequence->images.size(); ++k)
            matcher.processFrame(sequence->images[k], sequence->poses[k], noMask);
        benchmark::ClobberMemory();
    }
    const double frames = double(sequence->images.size());
    state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
    // Seconds per frame (printed with an SI prefix: "10m" is 10 ms).
    state.counters["frame_time"] = benchmark::Counter(
        frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlaneHeightMatcherPerFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
