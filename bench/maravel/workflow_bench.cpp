// The program's whole workflow on a played recording, as the demo walks it: `maravel` plays a
// generated 60-frame orbit around a standing figure (frame folders, in lock-step) on this
// program's own Xvfb server, records it, reconstructs, cleans, colours and exports. Reports the
// time of the whole walk and the live view's frames while recording: the time to draw one frame
// of the window (3D view and 640 x 480 sensor image, render thread, from synchronisation to swap)
// and the interval between frames, against the 33 ms of a 30 fps sensor.

#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>
#include <testsupport/VirtualDisplay.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace {

constexpr int kFrames = 60;
constexpr int kTimeoutMs = 600000;
constexpr double kSensorFrameMs = 1000.0 / 30.0;

std::map<QString, double> readNotes(const QString& path)
{
    std::map<QString, double> notes;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const int colon = line.indexOf(": ");
            if (colon > 0)
                notes[line.left(colon)] = line.mid(colon + 2).toDouble();
        }
    return notes;
}

void BM_WorkflowOnAPlayedRecording(benchmark::State& state)
{
    testsupport::TempDir dir("workflow-bench");
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames);
    const auto calibration = r.sensor.makeCalibration();
    for (int i = 0; i < kFrames; ++i)
        testsupport::writeFrameDirectory(
            r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * r.frameIntervalMsecs, r.options),
            dir.file(QStringLiteral("frames/view%1").arg(i, 4, 10, QChar('0'))));
    testsupport::writeBoundingBoxFile(r.box, dir.file("box.yml"));
    for (const char* folder : {"data", "config", "runtime"})
        QDir(dir.path()).mkpath(folder);
    QFile::setPermissions(dir.file("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dir.file("data"));
    environment.insert("XDG_CONFIG_HOME", dir.file("config"));
    environment.insert("XDG_RUNTIME_DIR", dir.file("runtime"));
    environment.insert("QT_QPA_PLATFORM", "xcb");

    std::map<QString, double> notes;
    for (auto _ : state) {
        const QString out = dir.file("walk");
        QDir(out).removeRecursively();
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        process.start(MARAVEL_PROGRAM, {"--allow-multiple-instances", "--no-log-to-file", "--sync", "--bbox",
                                        dir.file("box.yml"), "--directory", dir.file("frames"), "--walk-workflow", out});
        if (!process.waitForFinished(kTimeoutMs) || process.exitCode() != 0) {
            process.kill();
            process.waitForFinished();
            state.SkipWithError("the workflow walk failed");
            return;
        }
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        notes = readNotes(QDir(out).absoluteFilePath("walk.txt"));
    }
    state.counters["recorded_frames"] = notes["recorded frames"];
    state.counters["walk_s"] = notes["workflow seconds"];
    state.counters["live_frames"] = notes["live view frames"];
    state.counters["draw_ms_mean"] = notes["live view draw ms mean"];
    state.counters["draw_ms_p95"] = notes["live view draw ms p95"];
    state.counters["interval_ms_mean"] = notes["live view interval ms mean"];
    state.counters["interval_ms_p95"] = notes["live view interval ms p95"];
    state.counters["sensor_frame_ms"] = kSensorFrameMs;
}
BENCHMARK(BM_WorkflowOnAPlayedRecording)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    if (!testsupport::VirtualDisplay::useForQt(argc, argv)) {
        std::fprintf(stderr, "maravel_workflow_bench: could not start Xvfb\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
