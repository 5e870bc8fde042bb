// Pose round trips of the XR session against the scripted tracking service in a second process:
//   PoseRoundTripBesideAMapTransfer: predictWorldFromCameraPose (control channel) while another
//     thread fetches a 10 MB sparse map (map channel) without pause; p50 and p99 in microseconds.
//   ZeroMqPoseRoundTrip: a 160-byte request and reply over ZeroMQ's REQ/REP on ipc://.
//   DetachAfterServiceKill: a sparse-map call waits on the map channel for a service that
//     blocks in its handler; the time from kill -9 of the service to the call's return with
//     status 6, in milliseconds (p50, p99 and the largest of the iterations). A fresh service and
//     session per iteration; only that span is timed.
//
// Run by hand: flock /work/briefs/bench.lock taskset -c 13-14 build/bench/kv_xr/kv_xr_session_bench

#include "xr/channel/XRIPCObjects.h"

#include <KV/XRSession.h>

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn so that the service inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's samples in place and adds no counters when there are none. With 20000 samples
// p50 is the element at index 10000 and p99 the one at 19800.
void percentiles(benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The scripted service with a 10 MB sparse map; ends with its standard input.
struct Service {
    pid_t pid = -1;
    // The write end of the service's standard input. Closing it is the signal to end, so it stays
    // open as long as the service is needed.
    int in = -1;
    bool ready = false;
    explicit Service(std::vector<std::string> options = {"--big-maps"})
    {
        int input[2], output[2];
        if (pipe(input) != 0 || pipe(output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        // The child must not keep the write end of its own input. If it did, closing `in` in this
        // process would never show up there as end of file, and the destructor would wait for
        // ever.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::vector<std::string> words = {KV_XR_FAKE_SERVICE, KV::xrChannelScope(), "/dev/null"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // argv points into the strings, so `words` must not change from here until the spawn is
        // done. The list has to end with a null pointer.
        for (auto& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        // With the parent's copy closed, the read below ends when the service dies early, instead
        // of blocking.
        close(output[1]);
        in = input[1];
        char line[6] = {};
        // Blocks until the service has written its five bytes. The sixth byte of `line` stays zero
        // and terminates the string for the comparison.
        ready = pid > 0 && read(output[0], line, 5) == 5 && std::string(line) == "ready";
        close(output[0]);
    }
    ~Service()
    {
        // The order matters: the service ends on the closed input, and only then can waitpid
        // return.
        close(in);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    void kill9()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // Tells the destructor that the process has already been reaped. The number may since
            // belong to another process.
            pid = -1;
        }
    }
};

void PoseRoundTripBesideAMapTransfer(benchmark::State& state)
{
    // The scope comes before the service, whose constructor passes it on the command line. Session
    // and service must use the same one to find each other.
    KV::setXRChannelScope("_xrbench" + std::to_string(getpid()));
    Service service;
    KV::XRSession session;
    if (!service.ready) {
        state.SkipWithError("the service did not start");
        return;
    }
    if (session.connectToServer([] {}) != KV::XRStatus::Ok) {
        state.SkipWithError(session.lastSessionError());
        return;
    }
    std::atomic<bool> done{false};
    std::atomic<long> maps{0};
    // Uses the same session as the timing loop, so both threads have calls in flight at once. Only
    // maps that arrive with all 870000 vertices are counted.
    std::thread mapper([&] {
        KV::Mesh points, lines;
        while (!done) {
            if (session.getSparseMap(points, lines) == KV::XRStatus::Ok && points.numberOfMeshVertices(0) == 870000)
                ++maps;
        }
    });
    std::vector<double> micros;
    KV::XRPose pose;
    double time = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (session.predictWorldFromCameraPose(0, time, pose) != KV::XRStatus::Ok) {
            state.SkipWithError("a pose call failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        time += 1;
    }
    // A failed pose call also ends up here, since the mapper has to be stopped and joined before
    // the session is disconnected and the variables it refers to go away.
    done = true;
    mapper.join();
    percentiles(state, micros);
    // Shows whether there was a load at all: with 0 the pose times were taken without one
    // completed transfer beside them.
    state.counters["maps"] = double(maps);
    session.disconnectFromServer();
}
// A fixed count, so that the percentiles rest on 20000 samples in every run.
BENCHMARK(PoseRoundTripBesideAMapTransfer)->Iterations(20000)->UseRealTime();

void ZeroMqPoseRoundTrip(benchmark::State& state)
{
    const std::string endpoint = "ipc:///tmp/kv_xr_bench_pose_" + std::to_string(getpid());
    // As the parent has no ZeroMQ context yet, each process makes its own after the fork. The
    // child loops until it is killed and never returns into the benchmark library.
    const pid_t peer = fork();
    if (peer == 0) {
        void* context = zmq_ctx_new();
        void* socket = zmq_socket(context, ZMQ_REP);
        if (zmq_bind(socket, endpoint.c_str()) != 0)
            _exit(1);
        char message[160];
        for (;;) {
            const int n = zmq_recv(socket, message, sizeof(message), 0);
            if (n >= 0)
                zmq_send(socket, message, size_t(n), 0);
        }
    }
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    zmq_connect(socket, endpoint.c_str());
    char message[160] = {};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        zmq_send(socket, message, sizeof(message), 0);
        // Blocks until the echo is back, so one sample spans the request, the peer's turn and the
        // reply.
        zmq_recv(socket, message, sizeof(message), 0);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    percentiles(state, micros);
    zmq_close(socket);
    zmq_ctx_term(context);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    unlink(endpoint.substr(6).c_str());
}
BENCHMARK(ZeroMqPoseRoundTrip)->Iterations(20000)->UseRealTime();

void DetachAfterServiceKill(benchmark::State& state)
{
    KV::setXRChannelScope("_xrbench" + std::to_string(getpid()));
    const std::string marker = "/tmp/kv_xr_bench_map_call_" + std::to_string(getpid());
    std::vector<double> millis;
    for (auto _ : state) {
        // A marker left by the previous iteration would make the killer strike at once, before the
        // map call is waiting.
        std::remove(marker.c_str());
        Service service({"--big-maps", "--block-maps", marker});
        KV::XRSession session;
        if (!service.ready || session.connectToServer([] {}) != KV::XRStatus::Ok) {
            state.SkipWithError("the service did not start");
            break;
        }
        Clock::time_point killed;
        // The map call below blocks this thread, so the kill has to come from a second one. It
        // waits until the marker file appears and takes the time just before it sends the signal.
        std::thread killer([&] {
            struct stat info;
            while (stat(marker.c_str(), &info) != 0)
                std::this_thread::yield();
            killed = Clock::now();
            service.kill9();
        });
        KV::Mesh points, lines;
        const KV::XRStatus status = session.getSparseMap(points, lines);
        const Clock::time_point returned = Clock::now();
        // Joined before `killed` is read: it is a plain variable, and the join makes the other
        // thread's write visible. It also comes before the break below, because destroying a
        // thread that has not been joined ends the program.
        killer.join();
        if (status != KV::XRStatus::InternalError) {
            state.SkipWithError("the map call did not fail");
            break;
        }
        const double seconds = std::chrono::duration<double>(returned - killed).count();
        // With UseManualTime this is the only time the library sees, so starting the service and
        // connecting do not count.
        state.SetIterationTime(seconds);
        millis.push_back(seconds * 1e3);
    }
    std::remove(marker.c_str());
    // Without a single sample the indexing and back() below would reach into an empty vector.
    if (millis.empty())
        return;
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    // With the 30 registered iterations the index is 30 × 99 / 100 = 29, the last element, so p99
    // and the maximum are then the same sample.
    state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
    state.counters["max_ms"] = millis.back();
}
BENCHMARK(DetachAfterServiceKill)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
