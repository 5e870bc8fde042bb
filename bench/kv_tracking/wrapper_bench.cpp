#include "frames/depth/DepthFrameData.h"
#include "tracking/composite/TrackerWrapper.h"

#include "kvtrack/ReplayTracker.h"
#include "kvtrack/WrapperFakes.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

// What the tracker wrapper adds to a frame: a replay tracker alone against the same tracker
// wrapped with the post-tracking filter (a constant-velocity stand-in, so the figure is the
// wrapper's own hand-off), and with the orientation hold as well. Then how many state queries a
// query thread gets answered per second, alone and while another thread tracks frames.

namespace {

constexpr double kFrameStep = 1.0 / 30.0;

// One depth frame moved on in time for every track call.
class FrameClock
{
public:
    FrameClock() : m_frame(kvtest::replayDepthFrame(100.0)) {}
    DepthFrameData* next()
    {
        const double t = 100.0 + kFrameStep * static_cast<double>(m_count++);
        m_frame->metadata.timestamp = t;
        m_frame->metadata.recordedTimestamp = t;
        return m_frame.get();
    }
    double latest() const { return 100.0 + kFrameStep * static_cast<double>(m_count - 1); }

private:
    std::unique_ptr<DepthFrameData> m_frame;
    int64_t m_count = 0;
};

struct WrappedReplay {
    wrappertest::FakeFactory factory;
    std::unique_ptr<bv::TrackerWrapper> wrapper;

    explicit WrappedReplay(bool hold)
    {
        factory.prepareFilter = [](wrappertest::ConstantVelocityFilter& f) { f.keepLast = 2; };
        bv::TrackerWrapperOptions options;
        options.useOrientationHold = hold;
        wrapper = std::make_unique<bv::TrackerWrapper>(
            std::make_unique<kvtest::ReplayTracker>(kvtest::movingFixture(), kvtest::ReplayScript()),
            options, factory.record());
    }
};

void BM_ReplayTrackerAlone(benchmark::State& state)
{
    kvtest::ReplayTracker tracker(kvtest::movingFixture(), kvtest::ReplayScript());
    FrameClock clock;
    Pose3f pose;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker.trackFrames(clock.next(), nullptr, pose));
        benchmark::DoNotOptimize(pose);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayTrackerAlone);

void BM_WrappedReplayTracker(benchmark::State& state)
{
    WrappedReplay wrapped(state.range(0) != 0);
    FrameClock clock;
    Pose3f pose;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wrapped.wrapper->trackFrames(clock.next(), nullptr, pose));
        benchmark::DoNotOptimize(pose);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) != 0 ? "filter and hold" : "filter");
}
BENCHMARK(BM_WrappedReplayTracker)->Arg(0)->Arg(1);

// Queries at the newest frame time; with range 1 a second thread keeps tracking frames and the
// queries follow its newest frame.
void BM_WrapperStateForQuery(benchmark::State& state)
{
    WrappedReplay wrapped(false);
    FrameClock clock;
    Pose3f pose;
    for (int i = 0; i < 30; ++i)
        wrapped.wrapper->trackFrames(clock.next(), nullptr, pose);
    std::atomic<double> newest{clock.latest()};
    std::atomic<bool> stop{false};
    std::thread frames;
    if (state.range(0) != 0)
        frames = std::thread([&] {
            Pose3f local;
            while (!stop.load()) {
                wrapped.wrapper->trackFrames(clock.next(), nullptr, local);
                newest = clock.latest();
            }
        });
    bv::StateQuery query;
    int64_t answered = 0;
    for (auto _ : state) {
        query.time = newest.load();
        bv::StateQueryAnswer answer;
        answered += wrapped.wrapper->stateForQuery(query, answer) ? 1 : 0;
        benchmark::DoNotOptimize(answer);
    }
    stop = true;
    if (frames.joinable())
        frames.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["answered"] =
        static_cast<double>(answered) / static_cast<double>(state.iterations());
    state.SetLabel(state.range(0) != 0 ? "while tracking" : "idle");
}
BENCHMARK(BM_WrapperStateForQuery)->Arg(0)->Arg(1)->UseRealTime();

} // namespace
