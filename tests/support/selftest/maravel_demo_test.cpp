// The demo tool as scripts/demo runs it: the models it writes say what they hold.

#include <testsupport/TempDir.h>
#include <testsupport/TumSequence.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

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
    demo.start(MARAVEL_DEMO, {dir.file("out"), withTum ? tum : dir.file("no-recording")});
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
