// The `maravel` program as the user starts it, on the test program's Xvfb server, with its data,
// config and runtime folders in a scratch directory.

#include "controller.h"
#include "program.h"
#include "stored_scan.h"

#include <marv/reconstruct/gpu_fusion_support.h>

#include <marv/scan/scan.h>
#include <marv/scan/scanner/scan_tasks.h>
#include <marv/sensors/bvr_file_grabber.h>
#include <testsupport/BvrRecordingWriter.h>
#include <testsupport/FrameDirectoryWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <ntk/mesh/mesh.h>

#include <QDir>
#include <QRegularExpression>
#include <QImage>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace {

// Generous: the software renderer on a machine loaded by a parallel build and the rest of the
// suite, where one walk takes several times its quiet-machine minute. Longer than the walk's own
// bounds on recording, so that a walk that goes wrong ends with its own reason first.
constexpr int kRunTimeoutMs = 600000;
// A whole workflow walk reconstructs twice (the recording, then the scan opened again).
constexpr int kWalkTimeoutMs = 840000;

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
        // What the program leaves in its working directory stays in the scratch folder.
        process.setWorkingDirectory(dir.path());
        process.start(MARAVEL_PROGRAM, args);
        ASSERT_TRUE(process.waitForStarted());
    }

    // Runs to the end; returns the exit code (-1 on a crash or time-out). The log's lines below
    // ERROR go to the standard output.
    int run(const QStringList& args, QByteArray* errors = nullptr, QByteArray* output = nullptr)
    {
        QProcess process;
        start(process, args);
        const bool finished = process.waitForFinished(args.contains("--walk-workflow") ? kWalkTimeoutMs : kRunTimeoutMs);
        const QByteArray stderrText = process.readAllStandardError();
        if (errors)
            *errors = stderrText;
        if (output)
            *output = process.readAllStandardOutput();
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

    // Writes the body orbit's frames seen from `cameras` (indices into r.cameras) as the folder
    // "frames", with the recording's box in "box.yml".
    void writePlayedFolder(const testsupport::SyntheticRecording& r, const std::vector<size_t>& cameras)
    {
        const auto calibration = r.sensor.makeCalibration();
        for (size_t i = 0; i < cameras.size(); ++i)
            testsupport::writeFrameDirectory(r.sensor.capture(r.scene, r.cameras[cameras[i]], calibration,
                                                              int(i) * r.frameIntervalMsecs, r.options),
                                             dir.file(QStringLiteral("frames/view%1").arg(int(i), 4, 10, QChar('0'))));
        testsupport::writeBoundingBoxFile(r.box, dir.file("box.yml"));
    }

    // Walks the workflow into `out` on the folder writePlayedFolder wrote, played in lock-step.
    int walkPlayedFolder(const QString& out, QByteArray* errors)
    {
        return run({"--no-log-to-file", "--sync", "--bbox", dir.file("box.yml"), "--directory", dir.file("frames"),
                    "--walk-workflow", out},
                   errors);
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
    // Named from the start time in UTC.
    EXPECT_TRUE(QRegularExpression("^maravel-\\d{4}-\\d\\d-\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.log$").match(files.front()).hasMatch())
        << files.front().toStdString();
    const QString text = log(files.front());
    // Start-up lines in their order, the GPU check's reason among them.
    const QStringList lines = {
        "INFO: Starting Maravel 0.1.0, with Kelvora ",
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

// Compiling the documents again costs every launch: the second launch loads all of them, the
// main document among them, from the disk cache the first one wrote.
TEST_F(MaravelProgram, ASecondLaunchLoadsItsDocumentsFromTheDiskCache)
{
    environment.insert("XDG_CACHE_HOME", dir.file("cache"));
    environment.insert("QT_LOGGING_RULES", "qt.qml.diskcache.debug=true");
    const QStringList args = {"--no-sensors", "--exit-after-startup", "--no-log-to-file"};
    QByteArray first, second;
    ASSERT_EQ(run(args, &first), 0);
    // The first launch finds no cache for the main document (the check sees what the cache says).
    EXPECT_TRUE(first.contains("Error loading \"qrc:/qml/maravel.qml\" from disk cache")) << first.constData();
    ASSERT_EQ(run(args, &second), 0);
    EXPECT_FALSE(second.contains("qt.qml.diskcache")) << second.constData();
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

TEST_F(MaravelProgram, ALogFileThatCannotBeOpenedIsSaidAndItsLinesGoToTheConsole)
{
    // A regular file where the logs folder goes: no log file can be made, whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(dir.file("data/Dalvix/Maravel")));
    QFile blocker(dir.file("data/Dalvix/Maravel/logs"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QByteArray errors;
    QByteArray output;
    ASSERT_EQ(run({"--no-sensors", "--exit-after-startup"}, &errors, &output), 0);
    EXPECT_TRUE(errors.contains("maravel: cannot open the log file")) << errors.constData();
    EXPECT_TRUE(output.contains("INFO: Starting Maravel")) << output.constData();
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

// Option values the program cannot act on stop the start with a sentence naming the option and
// exit code 2, before any log is written.
TEST_F(MaravelProgram, OptionsItCannotActOnStopTheStartClearly)
{
    QFile recording(dir.file("some.bvr"));
    ASSERT_TRUE(recording.open(QIODevice::WriteOnly));
    recording.close();
    ASSERT_TRUE(QDir(dir.path()).mkpath("empty.mrvs"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("tum"));
    for (const char* list : {"tum/rgb.txt", "tum/depth.txt"}) {
        QFile file(dir.file(list));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case
    {
        QStringList args;
        QByteArray message;
    };
    const Case cases[] = {
        {{"--subsampling", "0"}, "maravel: --subsampling must be 1 or more"},
        {{"--subsampling", "-3"}, "maravel: --subsampling must be 1 or more"},
        {{"--icp", "--kinfu"}, "maravel: --icp and --kinfu choose different back ends"},
        {{"--import", dir.file("some.bvr")}, "maravel: --import is not implemented in this build"},
        {{"--load", dir.file("nowhere.mrvs")}, "maravel: --load: there is no stored scan at"},
        {{"--load", dir.file("some.bvr")}, "maravel: --load: there is no stored scan at"},
        {{"--mode", "nosuch"},
         "maravel: --mode must be one of body, room, half-room, open-space, small-object, not 'nosuch'."},
        {{"--mode", "Room"}, "maravel: --mode must be one of body, room"},
        {{"--resolution", "-1"}, "maravel: --resolution must be a voxel size in metres above 0 and at most 0.1"},
        {{"--resolution", "0"}, "not 0."},
        {{"--gui-scaling", "0"}, "maravel: --gui-scaling must be between 0.25 and 4 (1 by default), not 0."},
        {{"--gui-scaling", "100"}, "maravel: --gui-scaling must be between 0.25 and 4"},
        {{"--debug", "7"}, "maravel: --debug must be 0, 1, 2 or 3, not 7."},
        {{"--verbosity", "-1"}, "maravel: --verbosity must be 0 (errors), 1, 2 or 3 (verbose), not -1."},
        {{"--bvr", dir.file("missing.bvr")},
         QByteArray("maravel: --bvr: Recording file '") + dir.file("missing.bvr").toUtf8() + "' does not exist."},
        {{"--bvr", dir.file("empty.mrvs")}, "' is a folder, not a recording file (--directory plays folders"},
        {{"--bvr", dir.file("tum")},
         "' is a folder, not a recording file: make it a recording with kv_tum_recording_writer "},
        {{"--load", dir.file("empty.mrvs")}, "maravel: --load: there is no stored scan at"},
        // Refused before the walk runs into it; a path below a file cannot be written by anyone.
        {{"--walk-workflow", dir.file("some.bvr") + "/walk"},
         "maravel: --walk-workflow: cannot write into " + dir.file("some.bvr").toUtf8() + "/walk: "
             + dir.file("some.bvr").toUtf8() + " is a file, not a folder."},
        {{"--directory", dir.file("nowhere")}, "maravel: --directory: there is no folder at"},
        // A word the program does not take would be loaded as its window's document.
        {{"--sync", "yes"}, "maravel: --sync takes no value, not 'yes'"},
        {{"--no-sensors", "yes"}, "maravel: --no-sensors takes no value, not 'yes'"},
        {{"--mode", "room", "yes"}, "maravel: 'yes' is not an option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QByteArray errors;
        EXPECT_EQ(run(QStringList{"--no-sensors", "--exit-after-startup"} + c.args, &errors),
                  maravel::kExitBadCommandLine);
        EXPECT_TRUE(errors.contains(c.message)) << errors.constData();
    }
    EXPECT_TRUE(logFiles().isEmpty());
}

// "--help" is "-h": the usage text on the standard output, with the scanning modes, "--version"
// and what does nothing in this build, then exit 0 without a complaint, whatever else is given;
// "--opencl" and "--kinfu" without a GPU start and say in the log what they could not do.
TEST_F(MaravelProgram, HelpAndOptionsWithoutABackEndSayWhatTheyDo)
{
    for (const QStringList& args : {QStringList{"-h"}, QStringList{"--help"}, QStringList{"--mode", "nosuch", "--help"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QByteArray errors, output;
        EXPECT_EQ(run(args, &errors, &output), 0);
        for (const char* line : {"Usage: maravel", "--opencl", "no effect in this build", "--import",
                                 "not implemented in this build", "--load", "--subsampling", "--icp", "--kinfu",
                                 "--prefix", "--walk-workflow", "--export-dir", "--bbox",
                                 "Scanning modes (--mode): body, room, half-room, open-space, small-object.",
                                 "--version"})
            EXPECT_TRUE(output.contains(line)) << line << "\n" << output.constData();
        EXPECT_FALSE(errors.contains("not understood")) << errors.constData();
        EXPECT_FALSE(errors.contains("must be")) << errors.constData();
    }
    EXPECT_TRUE(logFiles().isEmpty());
    ASSERT_EQ(run({"--no-sensors", "--exit-after-startup", "--opencl", "--kinfu"}), 0);
    const QStringList files = logFiles();
    ASSERT_EQ(files.size(), 1);
    const QString text = log(files.front());
    EXPECT_TRUE(text.contains("WARNING: --opencl has no effect in this build: there is no OpenCL back end."))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString("WARNING: ") + marv::kGpuFusionUnsupported)) << text.toStdString();
    EXPECT_TRUE(text.contains("INFO: Reconstructing with KinectFusion on the CPU.")) << text.toStdString();
}

namespace {

// Where the walk placed an item in a screenshot ("<name>.items" beside it).
std::map<QString, QRect> itemsOf(const QString& shot)
{
    std::map<QString, QRect> items;
    QFile file(shot + ".items");
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return items;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ');
        if (f.size() == 5)
            items[f[0]] = QRect(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt());
    }
    return items;
}

// "key: value" lines of the walk's notes.
std::map<QString, QString> notesOf(const QString& folder)
{
    std::map<QString, QString> notes;
    QFile file(QDir(folder).absoluteFilePath("walk.txt"));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const int colon = line.indexOf(": ");
            if (colon > 0)
                notes[line.left(colon)] = line.mid(colon + 2);
        }
    return notes;
}

double luminance(QRgb c)
{
    return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
}

double meanLuminance(const QImage& image, const QRect& r)
{
    double sum = 0;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x, ++n)
            sum += luminance(image.pixel(x, y));
    return n ? sum / n : 0;
}

// The step whose chevron is the darkest: a strip along the top of each chevron's middle, clear of
// its icon and label.
int darkestStep(const QImage& image, const std::map<QString, QRect>& items)
{
    int darkest = -1;
    double best = 1e9;
    for (int i = 0; items.count(QStringLiteral("step%1").arg(i)); ++i) {
        const QRect r = items.at(QStringLiteral("step%1").arg(i));
        const double value = meanLuminance(image, QRect(r.center().x() - 10, r.top() + 3, 20, 5));
        if (value < best) {
            best = value;
            darkest = i;
        }
    }
    return darkest;
}

// A camera picture rather than noise or an empty frame: its brightness varies, and neighbouring
// pixels are much closer than pixels taken at random (noise has them as far apart).
struct PictureStats
{
    double stdDev = 0;
    double neighbourDiff = 0;
};

PictureStats pictureStats(const QImage& image, const QRect& r)
{
    const QRect inner = r.adjusted(8, 8, -8, -8);
    double sum = 0, sum2 = 0, diff = 0;
    int n = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x < inner.right(); ++x, ++n) {
            const double v = luminance(image.pixel(x, y));
            sum += v;
            sum2 += v * v;
            diff += std::abs(v - luminance(image.pixel(x + 1, y)));
        }
    PictureStats stats;
    if (n == 0)
        return stats;
    const double mean = sum / n;
    stats.stdDev = std::sqrt(std::max(0.0, sum2 / n - mean * mean));
    stats.neighbourDiff = diff / n;
    return stats;
}

int changedPixels(const QImage& a, const QImage& b, const QRect& r)
{
    int changed = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 30)
                ++changed;
        }
    return changed;
}

// Shares of the 3D view's mesh pixels (those that differ from the view's background) whose
// chromaticity is that of the scene's materials: the cloth's red and cyan checks, the head, the
// floor's two browns. A headlight only scales a colour, which keeps its chromaticity.
struct MaterialShares
{
    int meshPixels = 0;
    double red = 0, cyan = 0, any = 0;
};

// Counts colours (red, green, blue) by the material whose chromaticity they have.
class MaterialTally
{
public:
    void add(int r8, int g8, int b8)
    {
        struct Material
        {
            double r, g, b;
        };
        const Material red{200, 60, 60}, cyan{60, 200, 200};
        const Material others[] = {{220, 170, 140}, {160, 120, 90}, {90, 60, 40}};
        constexpr double kTolerance = 0.07;
        const double r = r8 + 1, g = g8 + 1, b = b8 + 1;
        auto near = [&](const Material& m) {
            const double s = r + g + b, t = m.r + m.g + m.b;
            return std::abs(r / s - m.r / t) < kTolerance && std::abs(g / s - m.g / t) < kTolerance
                   && std::abs(b / s - m.b / t) < kTolerance;
        };
        ++m_count;
        const bool isRed = near(red), isCyan = near(cyan);
        bool isOther = false;
        for (const Material& m : others)
            isOther = isOther || near(m);
        m_red += isRed;
        m_cyan += isCyan;
        m_any += isRed || isCyan || isOther;
    }

    MaterialShares shares() const
    {
        MaterialShares shares;
        shares.meshPixels = m_count;
        if (m_count > 0) {
            shares.red = double(m_red) / m_count;
            shares.cyan = double(m_cyan) / m_count;
            shares.any = double(m_any) / m_count;
        }
        return shares;
    }

private:
    int m_count = 0, m_red = 0, m_cyan = 0, m_any = 0;
};

MaterialShares materialShares(const QImage& image, const QRect& r)
{
    const QRgb background = image.pixel(r.left() + 2, r.top() + 2);
    MaterialTally tally;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background))
                    + std::abs(qBlue(p) - qBlue(background)) < 40)
                continue;
            tally.add(qRed(p), qGreen(p), qBlue(p));
        }
    return tally.shares();
}

// The same shares over the vertex colours of a mesh (meshPixels: its vertices).
MaterialShares vertexMaterialShares(const ntk::Mesh& mesh)
{
    MaterialTally tally;
    for (const cv::Vec3b& c : mesh.colors)
        tally.add(c[0], c[1], c[2]);
    return tally.shares();
}

// The face count of a PLY header, -1 without one.
int plyFaces(const QString& path)
{
    ntk::Mesh mesh;
    return mesh.loadFromPlyFile(path) ? int(mesh.faces.size()) : -1;
}

// Lines of an OBJ file that start with `prefix`.
int objLines(const QString& path, const QByteArray& prefix)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int n = 0;
    while (!file.atEnd())
        n += file.readLine().startsWith(prefix);
    return n;
}

} // namespace

// The program plays a generated frame folder as its sensor ("--sync": every frame is modelled)
// and walks its pages by their buttons. Each screenshot shows the expected step as the darker
// chevron; the sensor image shows camera frames in Preparing and while recording; the live 3D
// view changes while recording; the coloured model carries the scene's colours; the exports read
// back with the face count of the processed model; a command while a task runs is refused and the
// hub's "reset" saves the scan and starts a new one. The window shows the running task with its
// progress and keeps the refusal on screen; exports go to the files chosen in the page's file
// selector and replace one only once confirmed; the scan saved to a chosen folder opens again
// through the Loading step and reconstructs to the mesh it was saved with.
TEST_F(MaravelProgram, WalksTheWorkflowOnAPlayedFrameFolder)
{
    const int frames = 24;
    std::vector<size_t> cameras(frames);
    for (int i = 0; i < frames; ++i)
        cameras[size_t(i)] = size_t(i);
    writePlayedFolder(testsupport::bodyRecording(frames, 60.0), cameras);
    const QString out = dir.file("walk");

    QByteArray errors;
    ASSERT_EQ(walkPlayedFolder(out, &errors), 0) << errors.constData();
    EXPECT_FALSE(QFile::exists(QDir(out).absoluteFilePath("failed.png")));

    const std::pair<const char*, int> shots[] = {
        {"1-preparing", 1}, {"2-recording", 1},  {"2-recording-later", 1}, {"3-stopped", 1},
        {"4-reviewing", 2}, {"5-reconstructed", 3}, {"6-processing", 4},   {"6-processed", 4},
        {"7-editing", 5},   {"7-coloured", 5},   {"8-sharing", 6},          {"8-exported-ply", 6},
        {"8-exported", 6},  {"9-refused", 6},    {"9-kept", 6},             {"9-replaced", 6},
        {"9-elsewhere", 6}, {"9-saved", 6},      {"10-new-scan", 1},        {"11-loading", 1},
        {"11-loaded", 2},   {"12-reconstructed-again", 3}, {"5-reconstructed-running", 3}};
    std::map<QString, QImage> images;
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.first);
        const QString path = QDir(out).absoluteFilePath(shot.first);
        const QImage image = QImage(path + ".png").convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(image.isNull());
        const auto items = itemsOf(path);
        ASSERT_TRUE(items.count("step6")) << "seven steps";
        EXPECT_EQ(darkestStep(image, items), shot.second);
        EXPECT_EQ(items.count("current-step") ? items.at("current-step") : QRect(),
                  items.at(QStringLiteral("step%1").arg(shot.second)));
        images[shot.first] = image;
    }

    // The sensor's frames, not noise, in Preparing and while recording.
    for (const char* shot : {"1-preparing", "2-recording"}) {
        SCOPED_TRACE(shot);
        const auto items = itemsOf(QDir(out).absoluteFilePath(shot));
        ASSERT_TRUE(items.count("sensorImage"));
        const PictureStats stats = pictureStats(images[shot], items.at("sensorImage"));
        EXPECT_GT(stats.stdDev, 20.0);
        EXPECT_LT(stats.neighbourDiff, 0.3 * stats.stdDev);
    }
    // The live 3D view follows the recording: it changes between the two recording shots.
    const auto recordingItems = itemsOf(QDir(out).absoluteFilePath("2-recording"));
    ASSERT_TRUE(recordingItems.count("liveView"));
    const QRect live = recordingItems.at("liveView");
    EXPECT_GT(pictureStats(images["2-recording"], live).stdDev, 10.0) << "the view draws something";
    EXPECT_GT(changedPixels(images["2-recording"], images["2-recording-later"], live), live.width() * live.height() / 200);
    // Once stopped, the finished model is drawn in the scene item.
    EXPECT_TRUE(itemsOf(QDir(out).absoluteFilePath("3-stopped")).count("scene"));

    // The reconstruction is drawn without colours, the coloured model with the scene's.
    const auto editItems = itemsOf(QDir(out).absoluteFilePath("7-coloured"));
    ASSERT_TRUE(editItems.count("editScene"));
    const MaterialShares coloured = materialShares(images["7-coloured"], editItems.at("editScene"));
    EXPECT_GT(coloured.meshPixels, 5000);
    EXPECT_GT(coloured.any, 0.6);
    EXPECT_GT(coloured.red, 0.1);
    EXPECT_GT(coloured.cyan, 0.1);
    const auto reconstructItems = itemsOf(QDir(out).absoluteFilePath("5-reconstructed"));
    ASSERT_TRUE(reconstructItems.count("reconstructScene"));
    const MaterialShares plain = materialShares(images["5-reconstructed"], reconstructItems.at("reconstructScene"));
    EXPECT_GT(plain.meshPixels, 5000);
    EXPECT_LT(plain.red + plain.cyan, 0.05);

    auto notes = notesOf(out);
    ASSERT_TRUE(notes.count("recorded frames"));
    // Lock-step playing: the first frame shows in Preparing, every later one is modelled and
    // recorded, however loaded the machine.
    EXPECT_EQ(notes.at("recorded frames").toInt(), frames - 1);
    // Ready before Record (the walk waited for it), not once the scan holds frames.
    EXPECT_EQ(notes.count("ready to record") ? notes.at("ready to record") : QString(), QString("no"));
    EXPECT_EQ(notes.count("refused command") ? notes.at("refused command") : QString(),
              QString(marv::Controller::kAlreadyRunning));
    // The refusal it provoked is said to be its check, and is among what the window told.
    EXPECT_TRUE(errors.contains(QByteArray("maravel: ") + marv::Controller::kAlreadyRunning
                                + " (the walk's check: a command given while a task runs is refused)"))
        << errors.constData();
    EXPECT_TRUE(notes["told"].contains(QString("error: ") + marv::Controller::kAlreadyRunning)) << notes["told"].toStdString();
    EXPECT_EQ(notes["outcome"], "complete");

    // The hub's "reset" saved the scan (with its processed model) and started another.
    ASSERT_TRUE(notes.count("scan before reset") && notes.count("scan after reset"));
    const QString saved = notes.at("scan before reset");
    EXPECT_NE(saved, notes.at("scan after reset"));
    const int processedFaces = plyFaces(saved + "/meshes/processed.ply");
    EXPECT_GT(processedFaces, 1000);

    // Sharing: a PLY with vertex colours and a textured OBJ, both with the processed model's faces.
    ntk::Mesh ply;
    ASSERT_TRUE(ply.loadFromPlyFile(QDir(out).absoluteFilePath("scan.ply")));
    EXPECT_EQ(int(ply.faces.size()), processedFaces);
    EXPECT_TRUE(ply.hasColors());
    const QString obj = QDir(out).absoluteFilePath("scan.obj");
    EXPECT_EQ(objLines(obj, "f "), processedFaces);
    EXPECT_GT(objLines(obj, "vt "), 0);
    EXPECT_EQ(objLines(obj, "mtllib "), 1);
    EXPECT_FALSE(QImage(QDir(out).absoluteFilePath("scan.png")).isNull());
    // Opaque as viewers read it: dissolve 1, no "Tr" (transparency to many of them).
    EXPECT_EQ(objLines(QDir(out).absoluteFilePath("scan.mtl"), "d 1.000000"), 1);
    EXPECT_EQ(objLines(QDir(out).absoluteFilePath("scan.mtl"), "Tr "), 0);

    // While the reconstruction ran, the status bar showed the task with a progress under 100.
    EXPECT_TRUE(itemsOf(QDir(out).absoluteFilePath("5-reconstructed-running")).count("statusBar"));
    ASSERT_TRUE(notes.count("5-reconstructed running"));
    const QStringList running = notes.at("5-reconstructed running").split(' ');
    const double progress = running.last().toDouble();
    EXPECT_GT(progress, 0.0);
    EXPECT_LT(progress, 100.0);
    // The refusal stays on screen until read.
    EXPECT_TRUE(itemsOf(QDir(out).absoluteFilePath("9-refused")).count("notices"));

    // A second export to the same name is refused (the walk answered no) and the file is kept;
    // confirmed, it is replaced. Another folder takes the chosen name.
    const QString plyPath = QDir(out).absoluteFilePath("scan.ply");
    EXPECT_EQ(notes.count("kept file unchanged") ? notes.at("kept file unchanged") : QString(), QString("yes"));
    EXPECT_EQ(notes.count("asked") ? notes.at("asked") : QString(), plyPath + " already exists. Replace it?");
    EXPECT_EQ(notes.count("notice after refusal") ? notes.at("notice after refusal") : QString(),
              plyPath + " was kept.");
    EXPECT_TRUE(notes["told"].contains("message: " + plyPath + " was kept.")) << notes["told"].toStdString();
    // That notice ends with the Sharing step: the reset back to Recording takes it away, and
    // neither opening the saved scan nor reconstructing it again shows it.
    EXPECT_EQ(notes.count("notice after reset") ? notes.at("notice after reset") : QString("(none)"), QString());
    for (const char* shot : {"10-new-scan", "11-loading", "11-loaded", "12-reconstructed-again"})
        EXPECT_FALSE(itemsOf(QDir(out).absoluteFilePath(shot)).count("notices")) << shot;
    // The walk says how many of the recorded frames the reconstruction posed.
    EXPECT_TRUE(notes.count("frames reconstructed of recorded")
                && notes.at("frames reconstructed of recorded").endsWith(QStringLiteral(" of %1").arg(frames - 1)));
    EXPECT_EQ(plyFaces(QDir(out).absoluteFilePath("elsewhere/model.ply")), processedFaces);

    // The scan saved to the chosen folder opens through Loading and reconstructs to the mesh it
    // was saved with.
    const QString savedScan = QDir(out).absoluteFilePath("saved.mrvs");
    EXPECT_EQ(plyFaces(savedScan + "/meshes/processed.ply"), processedFaces);
    EXPECT_EQ(notes.count("opened scan") ? notes.at("opened scan") : QString(), savedScan);
    const int savedFaces = plyFaces(savedScan + "/meshes/reconstructed.ply");
    ASSERT_TRUE(notes.count("faces reconstructed after opening"));
    const int reopenedFaces = notes.at("faces reconstructed after opening").toInt();
    EXPECT_GT(savedFaces, 1000);
    EXPECT_NEAR(reopenedFaces, savedFaces, savedFaces / 20);
}

// A sensor recording file played as the sensor ("--bvr", which replays it endlessly): the body
// orbit recorded as millimetre depth and JPEG colour goes through the whole workflow, and the
// exports read back with the processed model's faces.
TEST_F(MaravelProgram, WalksTheWorkflowOnAPlayedRecordingFile)
{
    const int frames = 24;
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(frames, 60.0);
    testsupport::writeSyntheticRecording(r, size_t(frames), dir.file("orbit.bvr"));
    testsupport::writeBoundingBoxFile(r.box, dir.file("box.yml"));
    const QString out = dir.file("walk-bvr");

    QByteArray errors;
    ASSERT_EQ(run({"--no-log-to-file", "--sync", "--bbox", dir.file("box.yml"), "--bvr", dir.file("orbit.bvr"),
                   "--walk-workflow", out},
                  &errors),
              0)
        << errors.constData();
    EXPECT_FALSE(QFile::exists(QDir(out).absoluteFilePath("failed.png")));
    EXPECT_TRUE(QFile::exists(dir.file("debug_bvr_calib.yml"))) << "the recording's calibration, as played";

    const auto notes = notesOf(out);
    ASSERT_TRUE(notes.count("recorded frames"));
    // Every frame but the one shown in Preparing, however loaded the machine: the lock-step walk
    // stops recording once the recording has been played through, before its replay.
    EXPECT_EQ(notes.at("recorded frames").toInt(), frames - 1);
    ASSERT_TRUE(notes.count("scan before reset"));
    const int processedFaces = plyFaces(notes.at("scan before reset") + "/meshes/processed.ply");
    EXPECT_GT(processedFaces, 1000);
    ntk::Mesh ply;
    ASSERT_TRUE(ply.loadFromPlyFile(QDir(out).absoluteFilePath("scan.ply")));
    EXPECT_EQ(int(ply.faces.size()), processedFaces);
    EXPECT_TRUE(ply.hasColors());
    EXPECT_EQ(objLines(QDir(out).absoluteFilePath("scan.obj"), "f "), processedFaces);

    // The coloured model carries the recorded colours.
    const QString coloured = QDir(out).absoluteFilePath("7-coloured");
    const auto items = itemsOf(coloured);
    ASSERT_TRUE(items.count("editScene"));
    const MaterialShares shares =
        materialShares(QImage(coloured + ".png").convertToFormat(QImage::Format_RGB32), items.at("editScene"));
    EXPECT_GT(shares.meshPixels, 5000);
    EXPECT_GT(shares.red, 0.05);
    EXPECT_GT(shares.cyan, 0.05);
}

namespace {

// Records the first `frames` frames of the body orbit through the SDK's recorder (its RGB-D
// recording writer: millimetre depth and visible colour, packet 29, in `codec`), or its depth
// alone.
void recordOrbitThroughSdk(const testsupport::SyntheticRecording& r, int frames, const QString& path,
                           const QStringList& options)
{
    const QString raw = path + ".frames";
    testsupport::writeSdkFramesFile(r, size_t(frames), raw);
    QProcess writer;
    writer.start(KV_RGBD_RECORDING_WRITER, QStringList{raw, path} + options);
    ASSERT_TRUE(writer.waitForFinished(kRunTimeoutMs));
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().constData();
    EXPECT_EQ(writer.readAllStandardOutput().trimmed().toInt(), frames) << "every frame recorded";
}

struct SdkCodecCase
{
    const char* name;
    const char* codec;
};

// Walks the workflow on the body orbit recorded through the SDK's recorder with `recorderOptions`
// ("--codec N", "--depth-only"): kFrames frames, in its box.
class SdkRecordingWalk : public MaravelProgram
{
protected:
    static constexpr int kFrames = 24;

    // The walk's folder, once the program has walked and exited with 0; its log lines below
    // ERROR in *output.
    QString walk(const QStringList& recorderOptions, QByteArray* output)
    {
        const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames, 60.0);
        recordOrbitThroughSdk(r, kFrames, dir.file("orbit.bvr"), recorderOptions);
        testsupport::writeBoundingBoxFile(r.box, dir.file("box.yml"));
        const QString out = dir.file("walk-sdk");
        QByteArray errors;
        const int code = run({"--no-log-to-file", "--sync", "--bbox", dir.file("box.yml"), "--bvr",
                              dir.file("orbit.bvr"), "--walk-workflow", out},
                             &errors, output);
        EXPECT_EQ(code, 0) << errors.constData();
        EXPECT_FALSE(QFile::exists(QDir(out).absoluteFilePath("failed.png")));
        return code == 0 ? out : QString();
    }
};

class MaravelProgramOnSdkRecordings : public SdkRecordingWalk, public ::testing::WithParamInterface<SdkCodecCase>
{
};

} // namespace

// The body orbit recorded by the SDK's own recorder (colour as the sensor's visible stream, JPEG
// or H.264) goes through the whole workflow: the colour image shows in Preparing, every frame
// is recorded, and the exported model's vertex colours are the scene's.
TEST_P(MaravelProgramOnSdkRecordings, WalksTheWorkflow)
{
    QByteArray output;
    const QString out = walk({"--codec", GetParam().codec}, &output);
    ASSERT_FALSE(out.isEmpty());
    EXPECT_FALSE(output.contains("Could not decode a colour frame")) << output.constData();
    EXPECT_FALSE(output.contains(ntk::BvrFileGrabber::kNoColorNotice)) << output.constData();

    // The recorded colour, not noise, in Preparing.
    const QString preparing = QDir(out).absoluteFilePath("1-preparing");
    const auto items = itemsOf(preparing);
    ASSERT_TRUE(items.count("sensorImage"));
    const PictureStats stats =
        pictureStats(QImage(preparing + ".png").convertToFormat(QImage::Format_RGB32), items.at("sensorImage"));
    EXPECT_GT(stats.stdDev, 20.0);
    EXPECT_LT(stats.neighbourDiff, 0.3 * stats.stdDev);

    const auto notes = notesOf(out);
    ASSERT_TRUE(notes.count("recorded frames"));
    EXPECT_EQ(notes.at("recorded frames").toInt(), kFrames - 1);
    // The exported vertex colours are the materials' (the cloth's red and cyan among them).
    ntk::Mesh ply;
    ASSERT_TRUE(ply.loadFromPlyFile(QDir(out).absoluteFilePath("scan.ply")));
    ASSERT_TRUE(ply.hasColors());
    const MaterialShares shares = vertexMaterialShares(ply);
    EXPECT_GT(shares.meshPixels, 1000);
    EXPECT_GT(shares.any, 0.6);
    EXPECT_GT(shares.red, 0.05);
    EXPECT_GT(shares.cyan, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MaravelProgramOnSdkRecordings,
                         ::testing::Values(SdkCodecCase{"jpeg", "1"}, SdkCodecCase{"h264", "0"}),
                         [](const ::testing::TestParamInfo<SdkCodecCase>& info) { return std::string(info.param.name); });

// A recording of depth alone: the program says that it has no colour to show, and the workflow
// scans, reconstructs and exports with the depth.
TEST_F(SdkRecordingWalk, ScansARecordingWithoutColourWithDepthAlone)
{
    QByteArray output;
    const QString out = walk({"--depth-only"}, &output);
    ASSERT_FALSE(out.isEmpty());
    EXPECT_TRUE(output.contains(QByteArray("WARNING: ") + ntk::BvrFileGrabber::kNoColorNotice)) << output.constData();
    const auto notes = notesOf(out);
    ASSERT_TRUE(notes.count("recorded frames"));
    EXPECT_EQ(notes.at("recorded frames").toInt(), kFrames - 1);
    EXPECT_GT(plyFaces(QDir(out).absoluteFilePath("scan.ply")), 1000);
    // Colorize has no colour to work with, and says so on screen.
    EXPECT_EQ(notes.count("notice after colorize") ? notes.at("notice after colorize") : QString(),
              QString(marv::ColorizeTask::kNoKeyframes));
}

// "--subsampling 2" keeps one frame in two while recording, whatever the load (lock-step
// playing of a recording, whose frames keep their recorded times), and "--icp" scans with the CPU
// fusion's ICP tracking: the scan still reconstructs.
TEST_F(MaravelProgram, RecordsOneFrameInTheSubsamplingWithTheBackEndAskedFor)
{
    // Half the orbit of the other walks: the frames kept are as far apart as theirs.
    const int frames = 24;
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(frames, 30.0);
    testsupport::writeSyntheticRecording(r, size_t(frames), dir.file("orbit.bvr"));
    testsupport::writeBoundingBoxFile(r.box, dir.file("box.yml"));
    const QString out = dir.file("walk-half");

    QByteArray errors, output;
    ASSERT_EQ(run({"--no-log-to-file", "--sync", "--subsampling", "2", "--icp", "--bbox", dir.file("box.yml"),
                   "--bvr", dir.file("orbit.bvr"), "--walk-workflow", out},
                  &errors, &output),
              0)
        << errors.constData();
    EXPECT_TRUE(output.contains("INFO: Tracking with ICP on the CPU fusion.")) << output.constData();
    const auto notes = notesOf(out);
    ASSERT_TRUE(notes.count("recorded frames"));
    // The first frame shows in Preparing; of the 23 that follow, the 1st, 3rd, ... 23rd. The walk
    // stops recording once the recording has been played through.
    EXPECT_EQ(notes.at("recorded frames").toInt(), frames / 2);
    EXPECT_GT(plyFaces(QDir(out).absoluteFilePath("scan.ply")), 1000);
}

// "--load" opens a stored scan at its model: the scan's frames are loaded, no sensor is looked
// for and the workflow shows the Reviewing step.
TEST_F(MaravelProgram, LoadsAStoredScanAtItsModel)
{
    const int frames = 6;
    const QString stored = dir.file("stored.mrvs");
    ASSERT_TRUE(maraveltest::storeScan(testsupport::bodyRecording(frames, 20.0), frames, stored));
    QProcess program;
    start(program, {"--load", stored, "--verbosity", "3"});
    const bool loaded = QTest::qWaitFor(
        [&] {
            return anyLogHas(QStringLiteral("INFO: Loaded the scan %1: %2 recorded frames.").arg(stored).arg(frames))
                   && anyLogHas(QStringLiteral("VERBOSE: Current step: %1 (Reviewing)").arg(marv::Controller::kReviewingStep));
        },
        kRunTimeoutMs);
    program.kill();
    program.waitForFinished();
    ASSERT_TRUE(loaded) << (logFiles().isEmpty() ? std::string() : log(logFiles().front()).toStdString());
    const QString text = log(logFiles().front());
    EXPECT_FALSE(text.contains("Trying Kelvora Core backend")) << "no sensor is looked for";
    EXPECT_FALSE(text.contains("ERROR: ")) << text.toStdString();
}

// A source that cannot play leaves the program without a sensor: the window says why, and the
// walk stops at once with that reason and a screenshot, instead of waiting for a sensor that will
// never come. The reason is in its summary and its stop line, in the log file too.
TEST_F(MaravelProgram, TheWalkStopsAtOnceWhenNoSensorIsFound)
{
    QFile garbage(dir.file("garbage.bvr"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();
    ASSERT_TRUE(QDir(dir.path()).mkpath("tum"));
    for (const char* list : {"tum/associations.txt", "tum/not-frames"}) {
        QFile file(dir.file(list));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(dir.path()).mkpath("nothing"));
    struct Case
    {
        QStringList source;
        QString reason; // on screen, after "no sensor was found: "
    };
    const Case cases[] = {
        {{"--bvr", dir.file("garbage.bvr")},
         "Recording " + dir.file("garbage.bvr") + " cannot be played: it is not a sensor recording"},
        {{"--directory", dir.file("tum")},
         "The folder " + dir.file("tum") + " is in the TUM RGB-D layout, not recorded frame folders: make it a "
             "recording with kv_tum_recording_writer " + dir.file("tum") + " OUT.bvr and play that with --bvr OUT.bvr."},
        {{"--directory", dir.file("nothing")},
         "The folder " + dir.file("nothing") + " holds no recorded frame folders (view*) to play."},
    };
    int walks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.join(' ').toStdString());
        const QString out = dir.file(QStringLiteral("walk-none-%1").arg(walks++));
        QByteArray errors;
        // Within the run's time-out, far shorter than a step's.
        EXPECT_EQ(run(c.source + QStringList{"--walk-workflow", out}, &errors), 1);
        const QString stop = "the workflow walk stopped: no sensor was found: " + c.reason;
        EXPECT_TRUE(errors.contains(stop.toUtf8())) << errors.constData();
        EXPECT_TRUE(QFile::exists(QDir(out).absoluteFilePath("failed.png")));
        auto notes = notesOf(out);
        EXPECT_TRUE(notes["outcome"].startsWith("stopped: no sensor was found: " + c.reason))
            << notes["outcome"].toStdString();
        EXPECT_TRUE(notes["told"].contains("error: " + c.reason)) << notes["told"].toStdString();
        EXPECT_TRUE(anyLogHas("ERROR: The workflow walk stopped: no sensor was found: " + c.reason));
    }
    // The refused recording is named as the file it is, not as a sensor without a serial.
    EXPECT_TRUE(anyLogHas("ERROR: Cannot play the recording " + dir.file("garbage.bvr") + "."));
    EXPECT_FALSE(anyLogHas(" sensor unknown"));
}

// The recorded desk, played from frame folders that carry the poses it was recorded with (in the
// motion-capture system's world, as a scan's own recording carries the poses of its scan), is
// scanned in its box: the new scan starts at the first frame's camera, so the frames are tracked
// and the model fills the box.
TEST_F(MaravelProgram, ScansTheRecordedDeskInItsBox)
{
    testsupport::TumSequence tum;
    if (!tum.open(testsupport::TumSequence::sharedExcerptPath()))
        GTEST_SKIP() << "the recorded excerpt is not beside the checkout";
    const int frames = 40;
    const auto calibration = testsupport::TumSequence::makeCalibration();
    for (int i = 0; i < frames; ++i)
        tum.writeFrameDirectory(size_t(i), dir.file(QStringLiteral("desk/view%1").arg(i, 4, 10, QChar('0'))),
                                calibration);
    ASSERT_TRUE(QFile::exists(dir.file("desk/view0000/rgb_pose.avs"))) << "the frames carry their recorded pose";
    testsupport::writeBoundingBoxFile(testsupport::TumSequence::deskBox(), dir.file("desk-box.yml"));
    const QString out = dir.file("walk-desk");

    QByteArray errors;
    ASSERT_EQ(run({"--no-log-to-file", "--sync", "--bbox", dir.file("desk-box.yml"), "--directory", dir.file("desk"),
                   "--walk-workflow", out},
                  &errors),
              0)
        << errors.constData();
    EXPECT_FALSE(errors.contains("tracking failed")) << errors.constData();
    const auto notes = notesOf(out);
    ASSERT_TRUE(notes.count("recorded frames"));
    // Recorded data: the tracking may miss a frame now and then.
    EXPECT_GE(notes.at("recorded frames").toInt(), frames / 2);
    const int faces = plyFaces(QDir(out).absoluteFilePath("scan.ply"));
    EXPECT_GT(faces, 20000) << "the desk, its screen and the floor";
    EXPECT_EQ(objLines(QDir(out).absoluteFilePath("scan.obj"), "f "), faces);

    // Saved and opened again, the desk reconstructs to about the mesh it was saved with (on this
    // recorded data the second reconstruction's face count differs by a percent or two).
    const int savedFaces = plyFaces(QDir(out).absoluteFilePath("saved.mrvs/meshes/reconstructed.ply"));
    EXPECT_GT(savedFaces, 20000);
    ASSERT_TRUE(notes.count("faces reconstructed after opening"));
    EXPECT_NEAR(notes.at("faces reconstructed after opening").toInt(), savedFaces, savedFaces / 20);
}

namespace {

// Copies the RGB-D recording writer's frames file `from` to `to` with each frame's time t (seconds)
// replaced by retime(frame index, t, first frame's t); the frame count in *frames. False when the
// file is not of that form.
bool retimeFramesFile(const QString& from, const QString& to, const std::function<double(int, double, double)>& retime,
                      int* frames)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = in.readAll();
    constexpr int kHeaderBytes = 2 * 4 + 4 * 4;
    if (bytes.size() < kHeaderBytes)
        return false;
    int32_t size[2];
    std::memcpy(size, bytes.constData(), sizeof(size));
    if (size[0] <= 0 || size[1] <= 0)
        return false;
    const qint64 frameBytes = 8 + qint64(size[0]) * size[1] * (2 + 3);
    if ((bytes.size() - kHeaderBytes) % frameBytes != 0)
        return false;
    *frames = int((bytes.size() - kHeaderBytes) / frameBytes);
    double first = 0;
    for (int f = 0; f < *frames; ++f) {
        char* at = bytes.data() + kHeaderBytes + f * frameBytes;
        double t;
        std::memcpy(&t, at, sizeof(t));
        if (f == 0)
            first = t;
        t = retime(f, t, first);
        std::memcpy(at, &t, sizeof(t));
    }
    QFile file(to);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The axis-aligned extent of a mesh file's vertices (max - min per axis); zero without one.
cv::Vec3f meshExtent(const QString& path)
{
    ntk::Mesh mesh;
    if (!mesh.loadFromPlyFile(path) || mesh.vertices.empty())
        return cv::Vec3f(0, 0, 0);
    cv::Point3f lo = mesh.vertices.front(), hi = lo;
    for (const cv::Point3f& p : mesh.vertices) {
        lo = cv::Point3f(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
        hi = cv::Point3f(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
    }
    return cv::Vec3f(hi.x - lo.x, hi.y - lo.y, hi.z - lo.z);
}

} // namespace

// The recorded desk as the SDK's recorder keeps a TUM stretch, its frames stamped in Unix-epoch
// seconds, plays as a recording whose times start at zero: in lock-step every frame but the one
// shown in Preparing is recorded and reconstructed as the zero-based recording's are. A walk
// whose reconstruction loses the track stops there with exit 1, saying the frames posed of those
// recorded (today's recording path loses a stretch of the turn); one that does not keeps every
// frame in the saved scan, which opens again with as many, and its model covers the desk as the
// zero-based recording's does.
TEST_F(MaravelProgram, WalksTheWorkflowOnARecordingStampedInEpochSeconds)
{
    QProcess converter;
    converter.start(KV_TUM_FRAMES_WRITER, {"slow", dir.file("desk.frames"), dir.file("desk-truth.txt")});
    ASSERT_TRUE(converter.waitForFinished(kRunTimeoutMs));
    if (converter.exitCode() == 3)
        GTEST_SKIP() << "the recorded stretch is not beside the checkout";
    ASSERT_EQ(converter.exitCode(), 0) << converter.readAllStandardError().constData();
    int frames = 0;
    ASSERT_TRUE(retimeFramesFile(
        dir.file("desk.frames"), dir.file("desk-zero.frames"), [](int, double t, double first) { return t - first; },
        &frames));
    ASSERT_GE(frames, 240);
    {
        QFile epoch(dir.file("desk.frames"));
        ASSERT_TRUE(epoch.open(QIODevice::ReadOnly));
        epoch.seek(2 * 4 + 4 * 4);
        double first = 0;
        ASSERT_EQ(epoch.read(reinterpret_cast<char*>(&first), sizeof(first)), qint64(sizeof(first)));
        ASSERT_GT(first, 1.0e9) << "the converter writes the recorded Unix-epoch times";
    }
    testsupport::writeBoundingBoxFile(testsupport::TumSequence::deskBox(), dir.file("desk-box.yml"));

    struct Walk
    {
        const char* name;
        const char* frames;
        cv::Vec3f extent;
        int reconstructed;
        bool completed;
    };
    Walk walks[] = {{"epoch", "desk.frames", {}, 0, false}, {"zero", "desk-zero.frames", {}, 0, false}};
    // Recorded by the SDK's recorder as the user did (H.264 colour); the frames files go once
    // recorded, they are large.
    for (Walk& w : walks) {
        SCOPED_TRACE(w.name);
        QProcess writer;
        writer.start(KV_RGBD_RECORDING_WRITER,
                     {dir.file(w.frames), dir.file(QStringLiteral("desk-%1.bvr").arg(w.name)), "--codec", "0"});
        ASSERT_TRUE(writer.waitForFinished(kRunTimeoutMs));
        ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().constData();
        ASSERT_EQ(writer.readAllStandardOutput().trimmed().toInt(), frames) << "every frame recorded";
        QFile::remove(dir.file(w.frames));
    }
    for (Walk& w : walks) {
        SCOPED_TRACE(w.name);
        const QString out = dir.file(QStringLiteral("walk-%1").arg(w.name));
        QByteArray errors, output;
        const int code = run({"--no-log-to-file", "--sync", "--mode", "room", "--bbox", dir.file("desk-box.yml"),
                              "--bvr", dir.file(QStringLiteral("desk-%1.bvr").arg(w.name)), "--walk-workflow", out},
                             &errors, &output);
        ASSERT_TRUE(code == 0 || code == 1) << code << "\n" << errors.constData();
        const auto notes = notesOf(out);
        ASSERT_TRUE(notes.count("recorded frames") && notes.count("frames reconstructed")
                    && notes.count("frames reconstructed of recorded") && notes.count("dropped frames"));
        // Lock-step: every frame but the one shown in Preparing is recorded, none dropped.
        const int recorded = notes.at("recorded frames").toInt();
        EXPECT_EQ(recorded, frames - 1);
        EXPECT_EQ(notes.at("dropped frames"), QString("none"));
        EXPECT_FALSE(output.contains("frames dropped")) << output.constData();
        EXPECT_FALSE(output.contains("do not advance in time")) << output.constData();
        // The reconstruction takes in the frames its tracking follows (on this turning stretch
        // not quite all: the same ones whatever the time base, compared below).
        w.reconstructed = notes.at("frames reconstructed").toInt();
        EXPECT_GT(w.reconstructed, recorded * 3 / 4);
        EXPECT_EQ(notes.at("frames reconstructed of recorded"),
                  QStringLiteral("%1 of %2").arg(w.reconstructed).arg(recorded));
        w.completed = code == 0;
        if (!w.completed) {
            // The reconstruction lost the track for a stretch of frames in a row: the walk stops
            // there, saying how many of the recorded frames it posed.
            EXPECT_TRUE(errors.contains(QStringLiteral("the workflow walk stopped: the tracking was lost in the "
                                                       "reconstruction: %1 of %2 frames were tracked")
                                            .arg(w.reconstructed)
                                            .arg(recorded)
                                            .toUtf8()))
                << errors.constData();
            EXPECT_TRUE(QFile::exists(QDir(out).absoluteFilePath("failed.png")));
            std::printf("%s: %d frames, %d recorded, %d reconstructed; the walk stopped there\n", w.name, frames,
                        recorded, w.reconstructed);
            continue;
        }
        ASSERT_TRUE(notes.count("frames after opening"));
        // The saved scan keeps them all and opens with as many.
        const QString saved = QDir(out).absoluteFilePath("saved.mrvs");
        EXPECT_EQ(notes.at("frames after opening").toInt(), recorded);
        EXPECT_TRUE(output.contains(QStringLiteral("Loaded the scan %1: %2 recorded frames.").arg(saved).arg(recorded).toUtf8()))
            << output.constData();
        w.extent = meshExtent(QDir(out).absoluteFilePath("scan.ply"));
        std::printf("%s: %d frames, %d recorded, %d reconstructed, %s after opening; model %d faces, extent %.3f x "
                    "%.3f x %.3f m\n",
                    w.name, frames, recorded, w.reconstructed, qPrintable(notes.at("frames after opening")),
                    plyFaces(QDir(out).absoluteFilePath("scan.ply")), w.extent[0], w.extent[1], w.extent[2]);
    }
    EXPECT_NEAR(walks[0].reconstructed, walks[1].reconstructed, walks[1].reconstructed / 20);
    EXPECT_EQ(walks[0].completed, walks[1].completed) << "the same walk whatever the time base";
    // The same desk: each side of the model's box within 5 % of the zero-based walk's.
    for (int axis = 0; axis < 3 && walks[0].completed && walks[1].completed; ++axis) {
        SCOPED_TRACE(axis);
        EXPECT_GT(walks[1].extent[axis], 0.5f) << "the zero-based model spans the desk";
        EXPECT_NEAR(walks[0].extent[axis], walks[1].extent[axis], 0.05f * walks[1].extent[axis]);
    }
}

// A recording stamped in Unix-epoch seconds whose frames 10 and 11 repeat the time of frame 9:
// the walk scans every other frame, and the two dropped ones are said on screen and in the log
// with their reason.
TEST_F(MaravelProgram, SaysWhichFramesOfARecordingItDroppedForTheirTimes)
{
    constexpr int kFrames = 24;
    constexpr double kEpoch = 1305031102.175304;
    // Half the orbit of the other walks: the gap the two dropped frames leave is tracked.
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames, 30.0);
    testsupport::writeSdkFramesFile(r, size_t(kFrames), dir.file("orbit.frames"));
    int frames = 0;
    std::vector<double> times;
    ASSERT_TRUE(retimeFramesFile(
        dir.file("orbit.frames"), dir.file("orbit-epoch.frames"),
        [&times](int f, double t, double first) {
            times.push_back(kEpoch + (t - first));
            return f == 10 || f == 11 ? times[9] : times.back();
        },
        &frames));
    ASSERT_EQ(frames, kFrames);
    QProcess writer;
    writer.start(KV_RGBD_RECORDING_WRITER, {dir.file("orbit-epoch.frames"), dir.file("orbit.bvr")});
    ASSERT_TRUE(writer.waitForFinished(kRunTimeoutMs));
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().constData();
    testsupport::writeBoundingBoxFile(r.box, dir.file("box.yml"));
    const QString out = dir.file("walk-dropped");

    QByteArray errors, output;
    ASSERT_EQ(run({"--no-log-to-file", "--sync", "--bbox", dir.file("box.yml"), "--bvr", dir.file("orbit.bvr"),
                   "--walk-workflow", out},
                  &errors, &output),
              0)
        << errors.constData();
    const QString notice =
        QStringLiteral("Recording orbit.bvr: 2 of %1 frames dropped: 2 with the same time as the frame before.").arg(kFrames);
    const auto notes = notesOf(out);
    ASSERT_TRUE(notes.count("recorded frames") && notes.count("dropped frames") && notes.count("notice at stop"));
    EXPECT_EQ(notes.at("recorded frames").toInt(), kFrames - 1 - 2);
    EXPECT_EQ(notes.at("dropped frames"), notice);
    // On screen: the notice the window shows once the recording has played through.
    EXPECT_EQ(notes.at("notice at stop"), notice);
    EXPECT_TRUE(output.contains(QByteArray("WARNING: ") + dir.file("orbit.bvr").toUtf8()
                                + ": 2 of 24 frames dropped: 2 with the same time as the frame before."))
        << output.constData();
    EXPECT_TRUE(output.contains("WARNING: Dropped the recorded frame at 1305031102.")) << output.constData();
    EXPECT_GT(plyFaces(QDir(out).absoluteFilePath("scan.ply")), 1000);
}

// A played folder whose camera jumps away half-way (the tracking cannot follow it) in lock-step:
// the walk stops with its reason and a screenshot once the frames stop being tracked, instead of
// waiting for frames that will never be recorded, and the program exits with 1.
TEST_F(MaravelProgram, ALockStepWalkThatLosesTrackStopsWithItsReason)
{
    // Six frames of the orbit, then fourteen from 40 to 57.5 degrees further on.
    std::vector<size_t> cameras = {0, 1, 2, 3, 4, 5};
    for (size_t k = 0; k < 14; ++k)
        cameras.push_back(16 + k % 8);
    writePlayedFolder(testsupport::bodyRecording(24, 60.0), cameras);
    const QString out = dir.file("walk-lost");

    QByteArray errors;
    EXPECT_EQ(walkPlayedFolder(out, &errors), 1);
    EXPECT_TRUE(errors.contains("the workflow walk stopped: the tracking was lost")) << errors.constData();
    EXPECT_TRUE(errors.contains("tracking failed")) << "with the tracking's own reason";
    EXPECT_TRUE(QFile::exists(QDir(out).absoluteFilePath("failed.png")));
    auto notes = notesOf(out);
    EXPECT_TRUE(notes["outcome"].startsWith("stopped: the tracking was lost")) << notes["outcome"].toStdString();
    EXPECT_TRUE(notes.count("told"));
}

// Without a calibration beside it or in its frames, a played folder is refused with a reason, and
// the program still starts and shows that no sensor was found.
TEST_F(MaravelProgram, APlayedFolderWithoutCalibrationIsRefusedClearly)
{
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(2);
    testsupport::FrameDirectoryLayout layout;
    layout.calibration = false;
    for (int i = 0; i < 2; ++i)
        testsupport::writeFrameDirectory(
            r.sensor.capture(r.scene, r.cameras[size_t(i)], r.sensor.makeCalibration(), i * 33, r.options),
            dir.file(QStringLiteral("frames/view%1").arg(i, 4, 10, QChar('0'))), layout);
    QByteArray errors;
    EXPECT_EQ(run({"--no-log-to-file", "--exit-after-startup", "--directory", dir.file("frames")}, &errors), 0);
    EXPECT_TRUE(errors.contains("it has no calibration")) << errors.constData();
}
