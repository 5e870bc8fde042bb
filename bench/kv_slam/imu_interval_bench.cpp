// The keyframe stage's IMU interval work on a 60 s, 200 Hz segment (frames at 30 Hz, a keyframe
// every 0.5 s): filling an interval from the pending buffer and removing an interior keyframe of
// the segment's chain. The stage that calls them has a 33 ms budget per frame.
#include "slam/records/ImuInterval.h"
#include "slam/records/Map.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::TimedPose;

constexpr double kSegmentSeconds = 60.0;
constexpr double kImuRate = 200.0;
constexpr double kFrameRate = 30.0;
constexpr int kFramesPerKeyframe = 15;
constexpr double kNoLimit = std::numeric_limits<double>::quiet_NaN();

IMUData segmentSamples()
{
    IMUData data;
    const int count = static_cast<int>(kSegmentSeconds * kImuRate);
    data.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ImuEventValues sample;
        sample.setTimestamp(i / kImuRate, kNoLimit);
        sample.x = 0.01 * i;
        sample.y = sample.z = 0.0;
        data.gyroscope.push_back(sample);
        data.accelerometer.push_back(sample);
    }
    return data;
}

// Fills one interval spanning the whole segment (argument 0: no limit, 1: a 1 s limit).
void BM_FillSamples(benchmark::State& state)
{
    const IMUData samples = segmentSamples();
    const double limit = state.range(0) ? 1.0 : kNoLimit;
    for (auto _ : state) {
        state.PauseTiming();
        IMUData pending = samples;
        ImuInterval interval(FrameId{0, 0}, FrameId{0, 1}, 0.0, kSegmentSeconds);
        state.ResumeTiming();
        interval.fillSamples(pending, true, limit);
        benchmark::DoNotOptimize(interval.samples().gyroscope.data());
    }
}
BENCHMARK(BM_FillSamples)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct Segment {
    bv::slam::Map map;
    ImuIntervalChain chain;
};

Segment makeSegment()
{
    Segment segment;
    IMUData pending = segmentSamples();
    const int frames = static_cast<int>(kSegmentSeconds * kFrameRate);
    int last = -1;
    std::vector<TimedPose> recent;
    for (int f = 0; f < frames; ++f) {
        const double t = f / kFrameRate;
        const Pose3f pose = Pose3f::fromTranslation(float(t), 0.0f, 0.0f);
        if (f % kFramesPerKeyframe != 0) {
            recent.push_back(TimedPose{pose, t});
            continue;
        }
        auto frame = std::make_shared<bv::slam::Frame>();
        frame->id = FrameId{0, static_cast<uint64_t>(f)};
        frame->setPose(pose.toPose3d());
        segment.map.insert(frame);
        if (last < 0) {
            segment.chain.start(frame->id);
        } else {
            auto interval = std::make_shared<ImuInterval>(FrameId{0, uint64_t(last)}, frame->id,
                                                          last / kFrameRate, t);
            interval->fillSamples(pending, false, kNoLimit);
            interval->takePoses(recent);
            segment.chain.append(interval);
        }
        recent.clear();
        last = f;
    }
    return segment;
}

// Removes the keyframe in the middle of the segment (argument 0: no limit, 1: a 1 s limit).
void BM_RemoveFrame(benchmark::State& state)
{
    const Segment segment = makeSegment();
    const double limit = state.range(0) ? 1.0 : kNoLimit;
    const int frames = static_cast<int>(kSegmentSeconds * kFrameRate);
    const FrameId middle{0, static_cast<uint64_t>(frames / 2 / kFramesPerKeyframe * kFramesPerKeyframe)};
    for (auto _ : state) {
        state.PauseTiming();
        ImuIntervalChain chain = segment.chain;
        state.ResumeTiming();
        benchmark::DoNotOptimize(chain.removeFrame(middle, segment.map, limit));
    }
}
BENCHMARK(BM_RemoveFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
