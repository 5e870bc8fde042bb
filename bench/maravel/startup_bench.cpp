// Time from launch to the first frame of the window: the `maravel` program (its start-up ends
// with the first step entered and a frame shown, which it logs), against a bare QQuickView that
// loads an empty document in a process of its own (this program started with --bare-view). Both
// run on this program's own Xvfb server; times are wall clock, process start included.

#include <testsupport/TempDir.h>
#include <testsupport/VirtualDisplay.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kTimeoutMs = 120000;
const char* const kBareViewSwitch = "--bare-view";
const char* const kFirstFrame = "first frame";

// The child of the bare-view benchmark: shows an empty document, reports its first frame, quits.
int runBareView(int argc, char** argv, const char* document)
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    QObject::connect(&view, &QQuickWindow::frameSwapped, &app, [&] {
        std::printf("%s\n", kFirstFrame);
        std::fflush(stdout);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    view.setSource(QUrl::fromLocalFile(document));
    view.show();
    return app.exec();
}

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

void runLaunches(benchmark::State& state, const QString& program, const QStringList& args, const QByteArray& marker)
{
    testsupport::TempDir dir("startup_bench");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dir.file("data"));
    environment.insert("XDG_CONFIG_HOME", dir.file("config"));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    for (auto _ : state) {
        const double ms = millisecondsUntil(program, args, marker, environment);
        if (ms < 0) {
            state.SkipWithError("the window did not show a frame");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

void BM_MaravelLaunchToFirstFrame(benchmark::State& state)
{
    runLaunches(state, MARAVEL_PROGRAM,
                {"--no-sensors", "--exit-after-startup", "--allow-multiple-instances", "--no-log-to-file"},
                "INFO: Start-up finished.");
}
BENCHMARK(BM_MaravelLaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareQuickViewLaunchToFirstFrame(benchmark::State& state)
{
    testsupport::TempDir dir("bare_view");
    QFile document(dir.file("empty.qml"));
    document.open(QIODevice::WriteOnly);
    document.write("import QtQuick 2.15\nItem { width: 1280; height: 800 }\n");
    document.close();
    runLaunches(state, QCoreApplication::applicationFilePath(), {kBareViewSwitch, dir.file("empty.qml")}, kFirstFrame);
}
BENCHMARK(BM_BareQuickViewLaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kBareViewSwitch) == 0)
        return runBareView(argc, argv, argv[2]);
    if (!testsupport::VirtualDisplay::useForQt(argc, argv)) {
        std::fprintf(stderr, "maravel_startup_bench: could not start Xvfb\n");
        return 1;
    }
    QCoreApplication app(argc, argv); // applicationFilePath, QProcess
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
