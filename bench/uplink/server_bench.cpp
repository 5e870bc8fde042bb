// Camera frames a server receives and decodes per second per session, on loopback, with one and
// with four sessions at once, each device sending VGA depth and colour as fast as it can; the
// sensor's rate is 30 frames per second.

#include <device_simulator.h>
#include <uplink/uplink_server.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using namespace uplink;
using namespace uplinktest;

// Takes both roles the server asks for, frame handler and session listener, and counts only camera
// frames and successful set-ups. The benchmark thread polls the counts while callbacks raise them
// from other threads, so they are atomic.
class Counter : public ntk::UplinkFrameHandler, public ntk::UplinkSessionListener
{
public:
    void onCameraFrame(const CameraFrame&) override { ++frames; }
    void onDeviceMotion(const DeviceMotionEvent&) override {}
    void onColorCaptureFailure(const ColorCaptureFailure&) override {}
    void onClientConnected() override {}
    void onSessionStarted() override {}
    void onSessionStopped() override {}
    void onDeviceCommand(const std::string&) override {}
    void onRemoteSessionSetupSucceeded() override { ++setups; }
    void onRemoteSessionSetupFailed() override {}
    std::atomic<int> frames{0};
    std::atomic<int> setups{0};
};

// The order of the members matters: they are destroyed in reverse, so the device goes first, then
// the server, and last the counter the server was given a pointer to.
struct Session
{
    Counter counter;
    std::unique_ptr<ntk::UplinkServer> server;
    std::unique_ptr<DeviceSimulator> device;
};

void BM_FramesReceivedPerSession(benchmark::State& state)
{
    const int sessions = int(state.range(0));
    constexpr int kFramesPerRound = 30;
    std::vector<std::unique_ptr<Session>> all;
    for (int i = 0; i < sessions; ++i) {
        auto s = std::make_unique<Session>();
        ntk::UplinkGrabberSettings settings;
        // Port 0 lets the system pick a free port, so several servers can listen at once; the
        // device connects to the one port() reports.
        settings.port = 0;
        s->server = std::make_unique<ntk::UplinkServer>(&s->counter, &s->counter, settings,
                                                        [](const std::string&) { return true; });
        s->server->setAnnouncementRoutes({});
        if (!s->server->startListening("127.0.0.1")) {
            state.SkipWithError("cannot listen on loopback");
            return;
        }
        s->device = std::make_unique<DeviceSimulator>(s->server->port());
        if (!s->device->connect() || !s->device->waitForSetups(1, 10000)) {
            state.SkipWithError("the device did not get its set-up");
            return;
        }
        // The device having its set-up does not show that the server has reported it yet. Waiting
        // here keeps the set-up out of the timed loop.
        while (s->counter.setups == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        all.push_back(std::move(s));
    }
    const CameraFrame raw = makeCameraFrame(640, 480, true, 1);
    int64_t received = 0;
    for (auto _ : state) {
        // The counts run on across rounds, so each round notes where it starts, before any sender
        // runs.
        std::vector<int> before;
        for (auto& s : all)
            before.push_back(s->counter.frames);
        std::vector<std::thread> senders;
        for (auto& s : all)
            senders.emplace_back([&raw, device = s->device.get()] {
                for (int f = 0; f < kFramesPerRound; ++f)
                    device->sendCameraFrame(raw);
            });
        for (std::thread& t : senders)
            t.join();
        // Joined senders have only finished sending. The round ends when the handler has seen the
        // frames: a session that started at 60 waits for 90.
        for (size_t i = 0; i < all.size(); ++i)
            while (all[i]->counter.frames < before[i] + kFramesPerRound)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        received += int64_t(kFramesPerRound) * sessions;
    }
    // Four sessions add 120 frames a round; after 10 rounds in 2 seconds that is 1200 / 4 = 300
    // frames each, so 150 per second or 5 times the sensor.
    state.counters["fps_per_session"] =
        benchmark::Counter(double(received) / sessions, benchmark::Counter::kIsRate);
    state.counters["x_sensor_30fps"] =
        benchmark::Counter(double(received) / sessions / 30.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesReceivedPerSession)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
