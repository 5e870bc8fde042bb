// The `maravel` program as the user starts it, on the test program's Xvfb server, with its data,
// config and runtime folders in a scratch directory.

#include "program.h"

#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <QDir>
#include <QImage>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// Generous: the software renderer on a loaded machine.
constexpr int kRunTimeoutMs = 120000;

class MaravelProgram : public ::testing::Test
{
protected:
    MaravelProgram() : dir("program")
    {
        for (const char* folder : {"data", "config", "runtime"})
            QDir(dir.path()).mkpath(folder);
        QFile::setPermissions(dir.file("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", dir.file("data"));
        environment.insert("XDG_CONFIG_HOME", dir.file("config"));
        environment.insert("XDG_RUNTIME_DIR", dir.file("runtime"));
        environment.insert("QT_QPA_PLATFORM", "xcb");
    }

    void start(QProcess& process, const QStringList& args)
    {
        process.setProcessEnvironment(environment);
        process.start(MARAVEL_PROGRAM, args);
        ASSERT_TRUE(process.waitForStarted());
    }

    // Runs to the end; returns the exit code (-1 on a crash or time-out).
    int run(const QStringList& args, QByteArray* errors = nullptr)
    {
        QProcess process;
        start(process, args);
        const bool finished = process.waitForFinished(kRunTimeoutMs);
        const QByteArray stderrText = process.readAllStandardError();
        if (errors)
            *errors = stderrText;
        if (!finished) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "no exit within the time-out; standard error:\n" << stderrText.constData();
            return -1;
        }
        if (process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "crashed; standard error:\n" << stderrText.constData();
            return -1;
        }
        return process.exitCode();
    }

    QStringList logFiles() const
    {
        return QDir(dir.file("data/Dalvix/Maravel/logs")).entryList({"maravel-*.log"}, QDir::Files, QDir::Name);
    }

    QString log(const QString& name) const
    {
        QFile file(dir.file("data/Dalvix/Maravel/logs/") + name);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    // Whether some log file holds `line`.
    bool anyLogHas(const QString& line) const
    {
        for (const QString& name : logFiles()) {
            if (log(name).contains(line))
                return true;
        }
        return false;
    }

    testsupport::TempDir dir;
    QProcessEnvironment environment;
};

} // namespace

TEST_F(MaravelProgram, StartsShowsTheFirstStepLogsAndExits)
{
    ASSERT_EQ(run({"--no-sensors", "--exit-after-startup"}), 0);
    const QStringList files = logFiles();
    ASSERT_EQ(files.size(), 1);
    const QString text = log(files.front());
    // Start-up lines in their order, the GPU check's reason among them.
    const QStringList lines = {
        "INFO: Maravel 0.1.0 starting",
        "CUDA device specs are NOT enough for GPU fusion, disabled.",
        "INFO: Fusion back end: CPU.",
        "INFO: Window shown: qrc:/qml/maravel.qml.",
        "INFO: Entering step Starting for the first time (window shown).",
        "INFO: Start-up finished.",
        "INFO: Shut down.",
    };
    int at = 0;
    for (const QString& line : lines) {
        const int found = text.indexOf(line, at);
        EXPECT_GE(found, 0) << "missing or out of order: " << line.toStdString() << "\n" << text.toStdString();
        if (found >= 0)
            at = found;
    }
    EXPECT_FALSE(text.contains("ERROR: ")) << text.toStdString();
}

TEST_F(MaravelProgram, ASecondInstanceIsRefusedUntilTheFirstIsGone)
{
    QProcess first;
    start(first, {"--no-sensors"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return anyLogHas("INFO: Start-up finished."); }, kRunTimeoutMs));

    QByteArray errors;
    EXPECT_EQ(run({"--no-sensors", "--exit-after-startup"}, &errors), maravel::kExitAlreadyRunning);
    EXPECT_TRUE(errors.contains(maravel::kAlreadyRunning)) << errors.constData();
    EXPECT_EQ(run({"--no-sensors", "--exit-after-startup", "--allow-multiple-instances"}), 0);

    // A killed instance leaves its lock file behind but never blocks the next start.
    first.kill();
    ASSERT_TRUE(first.waitForFinished());
    EXPECT_EQ(run({"--no-sensors", "--exit-after-startup"}), 0);
}

TEST_F(MaravelProgram, ABadOptionValueStopsTheStartWithTheParsersMessage)
{
    QByteArray errors;
    EXPECT_EQ(run({"--no-sensors", "--exit-after-startup", "--subsampling", "2.5"}, &errors),
              maravel::kExitBadCommandLine);
    EXPECT_TRUE(errors.contains("arg_parse: Expected integer: saw 2.5")) << errors.constData();
    EXPECT_TRUE(errors.contains("--subsampling")) << errors.constData();
    EXPECT_TRUE(logFiles().isEmpty());
}

// The program plays a generated frame folder as its sensor and walks its pages by their buttons:
// every step leaves a screenshot of the window and the Sharing step writes both exports.
TEST_F(MaravelProgram, WalksTheWorkflowOnAPlayedFrameFolder)
{
    const int frames = 8;
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(frames);
    const auto calibration = r.sensor.makeCalibration();
    for (int i = 0; i < frames; ++i)
        testsupport::writeFrameDirectory(
            r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, i * r.frameIntervalMsecs, r.options),
            dir.file(QStringLiteral("frames/view%1").arg(i, 4, 10, QChar('0'))));
    const QString out = dir.file("walk");

    QByteArray errors;
    ASSERT_EQ(run({"--no-log-to-file", "--directory", dir.file("frames"), "--walk-workflow", out}, &errors), 0)
        << errors.constData();
    QImage previous;
    for (const char* shot : {"1-preparing", "2-recording", "3-stopped", "4-reviewing", "5-reconstructed",
                             "6-processing", "6-processed", "7-editing", "7-coloured", "8-sharing", "8-exported"}) {
        SCOPED_TRACE(shot);
        const QImage image(QDir(out).absoluteFilePath(QString(shot) + ".png"));
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 640);
        if (!previous.isNull() && QString(shot) == "4-reviewing") {
            EXPECT_NE(image, previous); // another page is shown
        }
        previous = image;
    }
    EXPECT_FALSE(QFile::exists(QDir(out).absoluteFilePath("failed.png")));
    EXPECT_TRUE(QFile::exists(QDir(out).absoluteFilePath("scan.ply")));
    EXPECT_TRUE(QFile::exists(QDir(out).absoluteFilePath("scan.obj")));
}
