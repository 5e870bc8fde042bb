// The demo tool as scripts/demo runs it: the models it writes say what they hold.

#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTextStream>

namespace {

constexpr int kDemoTimeoutMs = 600000;

// The PLY header's lines, up to "end_header".
QStringList plyHeader(const QString& path)
{
    QStringList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        const QString line = QString::fromLatin1(file.readLine()).trimmed();
        lines << line;
        if (line == "end_header")
            break;
    }
    return lines;
}

} // namespace

// The fusion's models carry their shape alone: the demo writes them without a colour property
// (a property whose every vertex is white would claim colours the model does not have), with
// their normals and faces.
TEST(MaravelDemo, WritesTheModelsWithoutAColourPropertyTheyCannotFill)
{
    testsupport::TempDir dir("maravel-demo");
    const QString tum = testsupport::TumSequence::sharedExcerptPath();
    const bool withTum = QFile::exists(tum + "/associations.txt");
    QProcess demo;
    demo.setWorkingDirectory(dir.path());
    // Without the excerpt, the demo skips the recording it looks for by default.
    demo.start(MARAVEL_DEMO, withTum ? QStringList{dir.file("out"), tum} : QStringList{dir.file("out")});
    ASSERT_TRUE(demo.waitForFinished(kDemoTimeoutMs));
    ASSERT_EQ(demo.exitCode(), 0) << demo.readAllStandardError().constData();

    QStringList models = {"body.ply"};
    if (withTum)
        models << "tum.ply";
    for (const QString& name : models) {
        SCOPED_TRACE(name.toStdString());
        const QString path = dir.file("out/" + name);
        const QStringList header = plyHeader(path);
        ASSERT_TRUE(header.contains("end_header"));
        EXPECT_FALSE(header.contains("property uchar red")) << header.join('\n').toStdString();
        EXPECT_TRUE(header.contains("property float nx"));
        ntk::Mesh mesh;
        ASSERT_TRUE(mesh.loadFromPlyFile(path));
        EXPECT_FALSE(mesh.hasColors());
        EXPECT_GT(mesh.faces.size(), 10000u);
    }
}

// "--help" gives the usage with the qualities and exit 0; a quality or option it does not know,
// or a TUM folder named that holds no recording (missing, or a folder of something else), is
// refused with exit 2 before anything is written, naming what it takes.
TEST(MaravelDemo, AnswersHelpAndRefusesWhatItDoesNotKnow)
{
    testsupport::TempDir dir("maravel-demo-args");
    struct Case
    {
        QStringList args;
        int exitCode;
        std::string output;  // on the standard output
        std::string errors;  // on the standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: maravel_demo [OUTPUT_FOLDER] [TUM_FOLDER] [QUALITY]", ""},
        {{"-h"}, 0, "low-quality, medium-quality, high-quality, very-high-quality", ""},
        {{dir.file("out"), dir.file("none"), "best-quality"}, 2, "",
         "maravel_demo: unknown quality 'best-quality': give one of low-quality, medium-quality, high-quality, "
         "very-high-quality"},
        {{"--frobnicate"}, 2, "", "maravel_demo: unknown option --frobnicate"},
        {{dir.file("out"), dir.file("none"), "high-quality", "extra"}, 2, "", "at most three arguments"},
        {{dir.file("out"), dir.file("none")}, 2, "",
         "maravel_demo: no TUM recording at " + dir.file("none").toStdString() + ": no frames in "},
        {{dir.file("out"), dir.path(), "low-quality"}, 2, "", "associations.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess demo;
        demo.setWorkingDirectory(dir.path());
        demo.start(MARAVEL_DEMO, c.args);
        ASSERT_TRUE(demo.waitForFinished(kDemoTimeoutMs));
        EXPECT_EQ(demo.exitCode(), c.exitCode);
        const QByteArray output = demo.readAllStandardOutput();
        const QByteArray errors = demo.readAllStandardError();
        EXPECT_TRUE(output.contains(c.output.c_str())) << output.constData();
        EXPECT_TRUE(errors.contains(c.errors.c_str())) << errors.constData();
        EXPECT_FALSE(QFile::exists(dir.file("out"))) << "nothing is written";
        EXPECT_FALSE(QFile::exists(dir.file("--help")));
    }
}

// The recorded excerpt's first 40 frames with 20 of them blank (no depth at all): the fusion
// cannot follow those, so the demo writes its model, says how many frames it used of those given,
// and exits with 1.
TEST(MaravelDemo, SaysWhenTheTrackingIsLostAndExitsWith1)
{
    const QString tum = testsupport::TumSequence::sharedExcerptPath();
    QFile associations(tum + "/associations.txt");
    if (!associations.open(QIODevice::ReadOnly | QIODevice::Text))
        GTEST_SKIP() << "the recorded excerpt is not beside the checkout";
    testsupport::TempDir dir("maravel-demo-lost");
    const QString folder = dir.file("tum");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* images : {"rgb", "depth"})
        ASSERT_TRUE(QFile::link(tum + "/" + images, folder + "/" + images));
    ASSERT_TRUE(QFile::copy(tum + "/groundtruth.txt", folder + "/groundtruth.txt"));
    QImage blank(640, 480, QImage::Format_Grayscale16);
    blank.fill(0);
    ASSERT_TRUE(blank.save(folder + "/blank.png"));
    QFile written(folder + "/associations.txt");
    ASSERT_TRUE(written.open(QIODevice::WriteOnly | QIODevice::Text));
    QTextStream out(&written);
    int frames = 0;
    while (!associations.atEnd() && frames < 40) {
        QStringList fields = QString::fromLatin1(associations.readLine()).trimmed().split(' ');
        if (fields.size() < 4 || fields[0].startsWith('#'))
            continue;
        if (frames >= 12 && frames < 32)
            fields[3] = "blank.png";
        out << fields.join(' ') << '\n';
        ++frames;
    }
    written.close();

    QProcess demo;
    demo.setWorkingDirectory(dir.path());
    demo.start(MARAVEL_DEMO, {dir.file("out"), folder});
    ASSERT_TRUE(demo.waitForFinished(kDemoTimeoutMs));
    const QByteArray errors = demo.readAllStandardError();
    EXPECT_EQ(demo.exitCode(), 1) << errors.constData();
    EXPECT_TRUE(errors.contains("tum: the tracking was lost: ")) << errors.constData();
    EXPECT_TRUE(errors.contains(" of 40 frames were tracked")) << errors.constData();
    EXPECT_TRUE(QFile::exists(dir.file("out/tum.ply"))) << "the model of the frames it used is written";
    EXPECT_TRUE(QFile::exists(dir.file("out/body.ply"))) << "the other recording still runs";
}
