// Time from launch to the first frame of the window: the `maravel` program (it logs the first
// frame as it is swapped, with the first step entered), against a bare QQuickView that loads an
// empty document in a process of its own (`maravel_bare_view`, linked to Qt Quick alone). The
// program's start-up finishes later, once what the first frame did not show is built; that is
// timed too. Both run on this program's own Xvfb server; times are wall clock, process start
// included. Each is reported as the median of its launches. The program's benchmark also starts
// a bare view before each of its own launches (untimed for it) and reports the ratio of the two
// medians: taken side by side, the ratio holds while the machine's load drifts.

#include <testsupport/TempDir.h>
#include <testsupport/VirtualDisplay.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kTimeoutMs = 120000;
constexpr int kLaunches = 5;
const char* const kFirstFrame = "first frame";

struct Launch {
    QString program;
    QStringList args;
    QByteArray marker;
};

// Starts the launch's program and returns the milliseconds until its output holds the marker
// (-1 on failure).
double millisecondsUntil(const Launch& launch, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(launch.program, launch.args);
    QByteArray output;
    double elapsed = -1;
    while (process.waitForReadyRead(kTimeoutMs)) {
        output += process.readAll();
        if (output.contains(launch.marker)) {
            elapsed = clock.nsecsElapsed() / 1e6;
            break;
        }
    }
    if (!process.waitForFinished(kTimeoutMs))
        process.kill();
    process.waitForFinished();
    return elapsed;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The bare view on an empty 1280 x 800 document in `dir`.
Launch bareView(const testsupport::TempDir& dir)
{
    QFile document(dir.file("empty.qml"));
    document.open(QIODevice::WriteOnly);
    document.write("import QtQuick 2.15\nItem { width: 1280; height: 800 }\n");
    document.close();
    return {BARE_VIEW_PROGRAM, {dir.file("empty.qml")}, kFirstFrame};
}

// Times `timed` at each iteration, after an untimed launch of `beside` when given; reports the
// medians (and their ratio when both ran).
void runLaunches(benchmark::State& state, const Launch& timed, const Launch* beside)
{
    testsupport::TempDir dir("startup_bench");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dir.file("data"));
    environment.insert("XDG_CONFIG_HOME", dir.file("config"));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    std::vector<double> times, besideTimes;
    for (auto _ : state) {
        if (beside) {
            const double ms = millisecondsUntil(*beside, environment);
            if (ms < 0) {
                state.SkipWithError("the bare view did not show a frame");
                return;
            }
            besideTimes.push_back(ms);
        }
        const double ms = millisecondsUntil(timed, environment);
        if (ms < 0) {
            state.SkipWithError("the window did not show a frame");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        times.push_back(ms);
    }
    state.counters["median_ms"] = median(times);
    if (beside) {
        state.counters["bare_view_median_ms"] = median(besideTimes);
        state.counters["ratio_to_bare_view"] = median(times) / median(besideTimes);
    }
}

void BM_BareQuickViewLaunchToFirstFrame(benchmark::State& state)
{
    testsupport::TempDir dir("bare_view");
    runLaunches(state, bareView(dir), nullptr);
}
BENCHMARK(BM_BareQuickViewLaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kLaunches);

// The program until its log holds `marker`, beside the bare view.
void runMaravelLaunches(benchmark::State& state, const char* marker)
{
    testsupport::TempDir dir("bare_view");
    const Launch bare = bareView(dir);
    runLaunches(state,
                {MARAVEL_PROGRAM,
                 {"--no-sensors", "--exit-after-startup", "--allow-multiple-instances", "--no-log-to-file"},
                 marker},
                &bare);
}

void BM_MaravelLaunchToFirstFrame(benchmark::State& state)
{
    runMaravelLaunches(state, "INFO: First frame shown.");
}
BENCHMARK(BM_MaravelLaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kLaunches);

void BM_MaravelLaunchToStartupFinished(benchmark::State& state)
{
    runMaravelLaunches(state, "INFO: Start-up finished.");
}
BENCHMARK(BM_MaravelLaunchToStartupFinished)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kLaunches);

} // namespace

int main(int argc, char** argv)
{
    if (!testsupport::VirtualDisplay::useForQt(argc, argv)) {
        std::fprintf(stderr, "maravel_startup_bench: could not start Xvfb\n");
        return 1;
    }
    QCoreApplication app(argc, argv); // QProcess
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
