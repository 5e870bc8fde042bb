// The library from the outside, on the two recorded TUM fr1/rpy stretches (240 and 88 frames,
// 640×480), each recorded once per process by the test support's tools:
//   BM_OutsideClientPlayback/stretch: the outside C++ client (dense_mapping_client, built on the
//     installed package) plays the recording without dropping a set, tracks every set with the
//     dense tracker and fuses it with the dense mapper on one scene. Counters: frames_per_s from
//     the start of playback to the end of the recording, tracked_fused_per_s over the time spent in
//     the tracker and the mapper alone.
//   BM_OutsideLiveMapping/mode: the outside live-mapping client (live_mapping_client) plays the
//     slower stretch with its accelerometer log through the engine in a live mode (1, 4) or the
//     RGB-D tracking mode (7, the tracker alone). Counter: ms_per_set in the engine's frame calls.
//   BM_XRPoseReadLatency: the outside engine service (xr_engine_service) tracks the faster
//     stretch's first set and serves its pose; this process reads it over the XR channel
//     (KV::XRSession::readLastWorldFromCameraPose, asking for anything newer than time 0, so that
//     playback never moves on). Counters: p50_us, p99_us of one read.
//   BM_Open3DOdometry/stretch: Open3D's frame-to-frame RGB-D odometry of the same frames
//     (../shared/tools/open3d_reference.py tum DIR N, in the same run). Counters: frames_per_s and
//     ate_cm.
// The outside programs are those the KelvoraPackage test fixture builds (ctest -R KelvoraPackage).
//
// Run by hand: flock /work/briefs/bench.lock taskset -c 13-14 build/bench/kelvora_clients/kelvora_clients_bench

#include "ServiceProcess.h"
#include "recorded/UnscopedChannelLock.h"

#include <KV/XRRecords.h>
#include <KV/XRSession.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNoStretch = 3; // the frames writer's exit code without the shared data
const char* const kStretchNames[] = {"slow", "fast"};
const char* const kStretchFolders[] = {"tum_fr1_rpy", "tum_fr1_rpy_fast"};
constexpr int kPoseReads = 20000;

// How a program ended: its exit code, or -1 when it could not run or ended by a signal.
int runProgram(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The programs' progress lines stay out of the benchmark's table.
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool isProgram(const char* path)
{
    return access(path, X_OK) == 0;
}

// The scratch folder of this process, removed when the process ends.
const std::string& scratchFolder()
{
    struct Folder {
        std::string path;
        Folder() : path("/tmp/kelvora_clients_bench_" + std::to_string(getpid()))
        {
            std::filesystem::create_directories(path);
        }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// The stretch's recording, written once per process; empty without the shared data.
const std::string& recording(int index)
{
    static std::string recordings[2];
    static bool tried[2] = {false, false};
    if (!tried[index]) {
        tried[index] = true;
        const std::string base = scratchFolder() + "/" + kStretchNames[index];
        const int written = runProgram({KV_TUM_FRAMES_WRITER, kStretchNames[index], base + ".frames", base + ".truth"});
        if (written == 0 && runProgram({KV_RGBD_RECORDING_WRITER, base + ".frames", base + ".bvr"}) == 0)
            recordings[index] = base + ".bvr";
        std::remove((base + ".frames").c_str());
        if (written != 0 && written != kNoStretch)
            std::fprintf(stderr, "the %s stretch was not written (%d)\n", kStretchNames[index], written);
    }
    return recordings[index];
}

std::map<std::string, double> readResult(const std::string& path)
{
    std::map<std::string, double> values;
    std::ifstream in(path);
    std::string key;
    for (double value; in >> key >> value;)
        values[key] = value;
    return values;
}

void BM_OutsideClientPlayback(benchmark::State& state)
{
    const int index = int(state.range(0));
    if (!isProgram(KV_DENSE_MAPPING_CLIENT)) {
        state.SkipWithError("no outside client: run ctest -R KelvoraPackage first");
        return;
    }
    const std::string& played = recording(index);
    if (played.empty()) {
        state.SkipWithError("the TUM stretches are not in the shared data");
        return;
    }
    const std::string output = scratchFolder() + "/" + kStretchNames[index] + "_out";
    std::filesystem::create_directories(output);
    std::map<std::string, double> result;
    for (auto _ : state) {
        const int ran = runProgram({KV_DENSE_MAPPING_CLIENT, played, output});
        if (ran != 0) {
            state.SkipWithError(ran == 5 ? "no OpenGL on this machine" : "the outside client failed");
            return;
        }
        result = readResult(output + "/result.txt");
    }
    const double sets = result["sets"];
    state.counters["sets"] = sets;
    state.counters["frames_per_s"] = result["playedSeconds"] > 0 ? sets / result["playedSeconds"] : 0.0;
    state.counters["tracked_fused_per_s"] = result["seconds"] > 0 ? sets / result["seconds"] : 0.0;
}
BENCHMARK(BM_OutsideClientPlayback)->ArgName("stretch")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// The slower stretch's recording with the Kinect's accelerometer log, written once per process.
const std::string& recordingWithAccelerometer()
{
    static std::string path;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const std::string base = scratchFolder() + "/slow_accelerometer";
        const std::string log = std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy/accelerometer.txt";
        if (runProgram({KV_TUM_FRAMES_WRITER, "slow", base + ".frames", base + ".truth"}) == 0 &&
            runProgram({KV_RGBD_RECORDING_WRITER, base + ".frames", base + ".bvr", "--accelerometer", log}) == 0)
            path = base + ".bvr";
        std::remove((base + ".frames").c_str());
    }
    return path;
}

// The outside live-mapping client on the slower stretch with its accelerometer log, visual-only:
// modes 1 and 4 map live (tracking, loop closer, keyframes), mode 7 tracks alone. Counter:
// ms_per_set, the time spent in the engine's frame calls per set.
void BM_OutsideLiveMapping(benchmark::State& state)
{
    if (!isProgram(KV_LIVE_MAPPING_CLIENT)) {
        state.SkipWithError("no outside client: run ctest -R KelvoraPackage first");
        return;
    }
    const std::string& played = recordingWithAccelerometer();
    if (played.empty()) {
        state.SkipWithError("the TUM stretches are not in the shared data");
        return;
    }
    const std::string mode = std::to_string(state.range(0));
    const std::string output = scratchFolder() + "/live_" + mode;
    std::filesystem::create_directories(output);
    std::map<std::string, double> result;
    for (auto _ : state) {
        const int ran = runProgram({KV_LIVE_MAPPING_CLIENT, played, output, mode});
        if (ran != 0) {
            state.SkipWithError(ran == 5 ? "no OpenGL on this machine" : "the outside client failed");
            return;
        }
        result = readResult(output + "/result.txt");
    }
    const double sets = result["sets"];
    state.counters["sets"] = sets;
    state.counters["ms_per_set"] = sets > 0 ? 1000.0 * result["seconds"] / sets : 0.0;
}
BENCHMARK(BM_OutsideLiveMapping)->ArgName("mode")->Arg(1)->Arg(4)->Arg(7)->Iterations(1)->Unit(benchmark::kSecond);

void BM_XRPoseReadLatency(benchmark::State& state)
{
    if (!isProgram(KV_XR_ENGINE_SERVICE)) {
        state.SkipWithError("no outside engine service: run ctest -R KelvoraPackage first");
        return;
    }
    const std::string& played = recording(1);
    if (played.empty()) {
        state.SkipWithError("the TUM stretches are not in the shared data");
        return;
    }
    // The channel's names are the library's own: no test may use them meanwhile.
    kvxrtest::UnscopedChannelLock lock;
    if (!lock.held() || KV::XRSession::isTheServiceProcessCurrentlyRunning()) {
        state.SkipWithError("another XR service runs under the channel's names");
        return;
    }
    const std::string served = scratchFolder() + "/latency.served";
    xrtest::ServiceProcess service;
    if (!service.start({KV_XR_ENGINE_SERVICE, played, served})) {
        state.SkipWithError("the engine service does not start");
        return;
    }
    KV::XRSession session;
    if (session.connectToServer(nullptr) != KV::XRStatus::Ok) {
        state.SkipWithError("the session does not connect");
        return;
    }
    KV::XRPose pose;
    // The first read waits for the engine to track the first set.
    if (session.readLastWorldFromCameraPose(0, pose, 0.0) != KV::XRStatus::Ok) {
        state.SkipWithError("no pose from the service");
        return;
    }
    std::vector<double> micros;
    micros.reserve(kPoseReads);
    for (auto _ : state) {
        const auto start = Clock::now();
        const KV::XRStatus status = session.readLastWorldFromCameraPose(0, pose, 0.0);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (status != KV::XRStatus::Ok) {
            state.SkipWithError("a pose read failed");
            break;
        }
    }
    session.disconnectFromServer();
    service.end();
    std::remove(served.c_str());
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_XRPoseReadLatency)->Iterations(kPoseReads)->Unit(benchmark::kMicrosecond);

// Open3D's odometry rate (frames a second) and its ATE (cm) of the stretch, read from the
// reference script's last line; false without Open3D.
bool open3DOdometry(int index, double& framesPerSecond, double& ateCm)
{
    const std::string script = std::string(MARAVEL_SHARED_DATA) + "/../tools/open3d_reference.py";
    const std::string directory =
        std::string(MARAVEL_SHARED_DATA) + "/" + kStretchFolders[index] + "/rgbd_dataset_freiburg1_rpy";
    // Open3D gets as many threads as the processors this run may use (nproc follows the affinity mask).
    FILE* reader = popen(("OMP_NUM_THREADS=$(nproc) /usr/bin/python3 -u '" + script + "' tum '" + directory + "' 2>/dev/null").c_str(), "r");
    if (!reader)
        return false;
    double milliseconds = 0.0;
    char line[512];
    while (std::fgets(line, sizeof(line), reader))
        std::sscanf(line, "frame-to-frame RGB-D odometry: %lf ms/frame, ATE %lf cm", &milliseconds, &ateCm);
    pclose(reader);
    framesPerSecond = milliseconds > 0.0 ? 1000.0 / milliseconds : 0.0;
    return framesPerSecond > 0.0;
}

void BM_Open3DOdometry(benchmark::State& state)
{
    const int index = int(state.range(0));
    double framesPerSecond = 0.0, ateCm = 0.0;
    bool measured = false;
    for (auto _ : state)
        measured = open3DOdometry(index, framesPerSecond, ateCm);
    if (!measured) {
        state.SkipWithError("no Open3D figure (apt-get install -y python3-open3d, and the shared data)");
        return;
    }
    state.counters["frames_per_s"] = framesPerSecond;
    state.counters["ate_cm"] = ateCm;
}
BENCHMARK(BM_Open3DOdometry)->ArgName("stretch")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
