// IMU samples from a producing thread to a consumer on another thread, each turned into a
// capture sample: through a capture channel and a background dispatcher (newest wins), through
// a whole capture session with a scripted source (channel, dispatcher, message handler,
// delegate), and through a plain mutex-and-condition queue that keeps every message. Bursts give
// samples per second (and how many a newer one replaced); one-at-a-time posts give the
// post-to-delivery latency.

#include "capture/CaptureChannelQueues.h"
#include "capture/CaptureSessionThat.h"
#include "frames/session/CaptureSampleFill.h"
#include "kvtest/ScriptedCaptureSource.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr int kBurst = 10000;

using Clock = std::chrono::steady_clock;

double nowSeconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The x value that marks the last message of a burst (always delivered: nothing replaces it).
constexpr double kLastOfBurst = -7.0;

KV::CaptureMessage imuMessage(double postTime, double x = 0.1)
{
    KV::ImuEventRecord r;
    r.values.x = x;
    r.values.y = -1.0;
    r.values.z = 0.2;
    r.values.setTimestamp(postTime, 0.0);
    r.arrivalTimestamp = postTime;
    return KV::CaptureMessage::driverAccelerometer(r);
}

// What every consumer does: the sample, and the latency from the post time it carries.
struct Consumer {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t delivered = 0;
    int64_t bursts = 0;
    double latencySum = 0;

    void take(const KV::CaptureMessage& message)
    {
        KV::CaptureSessionSample sample;
        KV::fillCaptureSampleFromMessage(message, sample);
        consumeSample(sample);
    }
    void consumeSample(const KV::CaptureSessionSample& sample)
    {
        const double latency = nowSeconds() - sample.accelerometerEvent.arrivalTimestamp();
        std::lock_guard<std::mutex> lock(mutex);
        ++delivered;
        latencySum += latency;
        if (sample.accelerometerEvent.acceleration().x == kLastOfBurst)
            ++bursts;
        changed.notify_all();
    }
    void waitFor(int64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return delivered >= count; });
    }
    void waitForBursts(int64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return bursts >= count; });
    }
};

void report(benchmark::State& state, Consumer& consumer, int64_t posted)
{
    state.counters["samples/s"] = benchmark::Counter(double(consumer.delivered), benchmark::Counter::kIsRate);
    state.counters["replaced"] = double(posted - consumer.delivered) / double(posted);
    state.counters["latency_us"] = consumer.delivered ? 1e6 * consumer.latencySum / double(consumer.delivered) : 0;
}

// Channel queues and a background dispatcher.
struct ChannelPath {
    Consumer consumer;
    std::shared_ptr<KV::BackgroundDispatcher> dispatcher = std::make_shared<KV::BackgroundDispatcher>();
    std::unique_ptr<KV::CaptureChannelQueues> channels;
    ChannelPath()
    {
        KV::CaptureChannelQueues::Channel c;
        c.name = "accelerometer";
        c.dispatcher = dispatcher;
        c.consumer = [this](int32_t, const KV::CaptureMessage& m) { consumer.take(m); };
        std::vector<KV::CaptureChannelQueues::Channel> list;
        list.push_back(std::move(c));
        channels = std::make_unique<KV::CaptureChannelQueues>(std::move(list));
        dispatcher->start();
    }
    ~ChannelPath() { dispatcher->stop(); }
    void post(KV::CaptureMessage m) { channels->post(0, std::move(m)); }
};

// A whole session: scripted source, channels, dispatcher, message handler, delegate.
struct SessionPath : KV::CaptureSessionDelegate {
    Consumer consumer;
    std::shared_ptr<kvtest::ScriptedCaptureSource> source;
    KV::CaptureSession session;
    SessionPath()
    {
        session.setDelegate(this);
        session.that()->setSourceFactory(kvtest::ScriptedCaptureSource::factory(&source));
        KV::CaptureSessionSettings settings;
        settings.source = 1;
        settings.kelvoraCore.accelerometerEnabled = true;
        session.startMonitoring(settings);
        session.startStreaming();
        while (!source->running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SessionPath() override { session.stopStreaming(); }
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        consumer.consumeSample(s);
    }
    void post(double t, double x = 0.1) { source->postAccelerometer(t, x, -1.0, 0.2); }
};

// The reference: a mutex, a condition and a queue that keeps everything.
struct PlainPath {
    Consumer consumer;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<KV::CaptureMessage> queue;
    bool done = false;
    std::thread worker;
    PlainPath()
        : worker([this] {
              std::unique_lock<std::mutex> lock(mutex);
              for (;;) {
                  wake.wait(lock, [&] { return done || !queue.empty(); });
                  if (queue.empty())
                      return;
                  KV::CaptureMessage m = std::move(queue.front());
                  queue.pop_front();
                  lock.unlock();
                  consumer.take(m);
                  lock.lock();
              }
          })
    {
    }
    ~PlainPath()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        worker.join();
    }
    void post(KV::CaptureMessage m)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(m));
        }
        wake.notify_one();
    }
};

void BM_Burst_ChannelQueues(benchmark::State& state)
{
    ChannelPath path;
    int64_t bursts = 0;
    for (auto _ : state) {
        for (int i = 1; i < kBurst; ++i)
            path.post(imuMessage(nowSeconds()));
        path.post(imuMessage(nowSeconds(), kLastOfBurst));
        path.consumer.waitForBursts(++bursts);
    }
    report(state, path.consumer, int64_t(state.iterations()) * kBurst);
}

void BM_Burst_Session(benchmark::State& state)
{
    SessionPath path;
    int64_t bursts = 0;
    for (auto _ : state) {
        for (int i = 1; i < kBurst; ++i)
            path.post(nowSeconds());
        path.post(nowSeconds(), kLastOfBurst);
        path.consumer.waitForBursts(++bursts);
    }
    report(state, path.consumer, int64_t(state.iterations()) * kBurst);
}

void BM_Burst_PlainQueue(benchmark::State& state)
{
    PlainPath path;
    int64_t posted = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            path.post(imuMessage(nowSeconds()));
        posted += kBurst;
        path.consumer.waitFor(posted);
    }
    report(state, path.consumer, posted);
}

void BM_OneAtATime_ChannelQueues(benchmark::State& state)
{
    ChannelPath path;
    int64_t posted = 0;
    for (auto _ : state) {
        path.post(imuMessage(nowSeconds()));
        path.consumer.waitFor(++posted);
    }
    report(state, path.consumer, posted);
}

void BM_OneAtATime_Session(benchmark::State& state)
{
    SessionPath path;
    int64_t posted = 0;
    for (auto _ : state) {
        path.post(nowSeconds());
        path.consumer.waitFor(++posted);
    }
    report(state, path.consumer, posted);
}

void BM_OneAtATime_PlainQueue(benchmark::State& state)
{
    PlainPath path;
    int64_t posted = 0;
    for (auto _ : state) {
        path.post(imuMessage(nowSeconds()));
        path.consumer.waitFor(++posted);
    }
    report(state, path.consumer, posted);
}

BENCHMARK(BM_Burst_ChannelQueues)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Burst_Session)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Burst_PlainQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneAtATime_ChannelQueues)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneAtATime_Session)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneAtATime_PlainQueue)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
