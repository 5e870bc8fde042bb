// Time from launch to the first frame of the window: the `maravel` program (its start-up ends
// with the first step entered and a frame shown, which it logs), against a bare QQuickView that
// loads an empty document in a process of its own (`maravel_bare_view`, linked to Qt Quick
// alone). Both run on this program's own Xvfb server; times are wall clock, process start
// included. Each is reported as the median of its launches, and the launch benchmark gives its
// ratio to the bare view's median (the bare view's benchmark runs first).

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

// The bare view's median, for the launch benchmark's ratio (0 until the bare view has run).
double g_bareViewMedianMs = 0;

// Starts `program` and returns the milliseconds until its output holds `marker` (-1 on failure).
double millisecondsUntil(const QString& program, const QStringList& args, const QByteArray& marker,
                         const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    QByteArray output;
    double elapsed = -1;
    while (process.waitForReadyRead(kTimeoutMs)) {
        output += process.readAll();
        if (output.contains(marker)) {
            elapsed = clock.nsecsElapsed() / 1e6;
            break;
        }
    }
    if (!process.waitForFinished(kTimeoutMs))
        process.kill();
    process.waitForFinished();
    return elapsed;
}

// Runs the launches; returns their median in milliseconds (-1 when one failed).
double runLaunches(benchmark::State& state, const QString& program, const QStringList& args, const QByteArray& marker)
{
    testsupport::TempDir dir("startup_bench");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dir.file("data"));
    environment.insert("XDG_CONFIG_HOME", dir.file("config"));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    std::vector<double> times;
    for (auto _ : state) {
        const double ms = millisecondsUntil(program, args, marker, environment);
        if (ms < 0) {
            state.SkipWithError("the window did not show a frame");
            return -1;
        }
        state.SetIterationTime(ms / 1000.0);
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? -1 : times[times.size() / 2];
    state.counters["median_ms"] = median;
    return median;
}

void BM_BareQuickViewLaunchToFirstFrame(benchmark::State& state)
{
    testsupport::TempDir dir("bare_view");
    QFile document(dir.file("empty.qml"));
    document.open(QIODevice::WriteOnly);
    document.write("import QtQuick 2.15\nItem { width: 1280; height: 800 }\n");
    document.close();
    g_bareViewMedianMs = runLaunches(state, BARE_VIEW_PROGRAM, {dir.file("empty.qml")}, kFirstFrame);
}
BENCHMARK(BM_BareQuickViewLaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kLaunches);

void BM_MaravelLaunchToFirstFrame(benchmark::State& state)
{
    const double median =
        runLaunches(state, MARAVEL_PROGRAM,
                    {"--no-sensors", "--exit-after-startup", "--allow-multiple-instances", "--no-log-to-file"},
                    "INFO: Start-up finished.");
    if (median > 0 && g_bareViewMedianMs > 0)
        state.counters["ratio_to_bare_view"] = median / g_bareViewMedianMs;
}
BENCHMARK(BM_MaravelLaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kLaunches);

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
