/*
 * Tests the ntk file helpers on real files: listing and deleting directory trees, reading with a
 * limit, opening streams by UTF-8 path, and reading and writing bool as text. GoogleTest builds a
 * new fixture for each test, so each file test starts with an empty scratch folder of its own. The
 * tree tests fill it through buildTree(), whose links lead out of "scan"; a deletion that followed
 * one would be caught by expectOutsideIntact().
 */
#include <ntk/utils/file_streams.h>
#include <ntk/utils/file_system.h>
#include <ntk/utils/text_stream_bool.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>

#include <fstream>
#include <string>

namespace {

// A scratch folder below MARAVEL_TEST_TMP, removed with the fixture.
class FileSystemTest : public ::testing::Test
{
protected:
    FileSystemTest() : m_scratch(scratchTemplate()) {}

    // Static because it runs while m_scratch is still being constructed. The base folder is made
    // first, since QTemporaryDir creates just the last folder of the path, with the X's replaced
    // by random characters.
    static QString scratchTemplate()
    {
        const QByteArray base = qgetenv("MARAVEL_TEST_TMP");
        // A variable that is unset and one that is set but empty both lead to the system's
        // temporary folder.
        const QString dir = base.isEmpty() ? QDir::tempPath() : QString::fromUtf8(base);
        QDir().mkpath(dir);
        return dir + "/file-system-XXXXXX";
    }

    QString path(const QString& relative) const { return m_scratch.path() + "/" + relative; }

    // Creates the parent folders too, so callers can name a nested file directly. A failing ASSERT
    // leaves this helper alone: the failure is recorded, but the calling test goes on.
    void write(const QString& relative)
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("data");
    }

    void link(const QString& target, const QString& relative)
    {
        ASSERT_TRUE(QFile::link(target, path(relative)));
    }

    // A scan-like tree in "scan" (hidden file, nested folders, an empty folder), links from it to a
    // folder and a file outside it, a broken link and a link back to its own root.
    void buildTree()
    {
        write("scan/properties.ini");
        write("scan/.hidden");
        write("scan/images/view-00000001/depth.raw");
        write("scan/images/view-00000001/color.png");
        write("scan/meshes/captured.ply");
        QDir().mkpath(path("scan/empty"));
        write("outside/keep.txt");
        write("outside-file.txt");
        link(path("outside"), "scan/images/outside-link");
        link(path("outside-file.txt"), "scan/file-link");
        link(path("nowhere"), "scan/broken-link");
        // A walk that followed this link would arrive at "scan" again and again without end.
        link(path("scan"), "scan/meshes/loop");
    }

    void expectOutsideIntact()
    {
        EXPECT_TRUE(QFile::exists(path("outside/keep.txt")));
        EXPECT_TRUE(QFile::exists(path("outside-file.txt")));
    }

    QTemporaryDir m_scratch;
};

TEST_F(FileSystemTest, ListsFilesOnlyWithoutLeavingTheTree)
{
    ASSERT_TRUE(m_scratch.isValid());
    buildTree();
    QFileInfoList list;
    ntk::listFilesRecursively(QDir(path("scan")), list);
    QSet<QString> names;
    for (const QFileInfo& info : list)
        names.insert(QDir(path("scan")).relativeFilePath(info.absoluteFilePath()));
    // Links to a file and broken links are listed as entries of their own. The two links to
    // folders are neither listed nor entered, and the empty folder does not appear either.
    const QSet<QString> expected{"properties.ini", ".hidden", "images/view-00000001/depth.raw",
                                 "images/view-00000001/color.png", "meshes/captured.ply",
                                 "file-link", "broken-link"};
    EXPECT_EQ(names, expected);
    // The set swallows duplicates, so the list length is compared as well.
    EXPECT_EQ(list.size(), expected.size());

    QFileInfoList none;
    ntk::listFilesRecursively(QDir(path("scan/empty")), none);
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(FileSystemTest, ClearEmptiesTheDirectoryAndDeletesLinksNotTargets)
{
    ASSERT_TRUE(m_scratch.isValid());
    buildTree();
    ntk::clearDirectory(path("scan").toStdString());
    EXPECT_TRUE(QDir(path("scan")).exists());
    // Without Hidden and System, a leftover dot file or broken link would not be listed and the
    // folder would look empty.
    EXPECT_TRUE(QDir(path("scan")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty());
    expectOutsideIntact();
}

TEST_F(FileSystemTest, RemoveDeletesTheTreeAndItsRootButNothingOutside)
{
    ASSERT_TRUE(m_scratch.isValid());
    buildTree();
    ntk::removeDirectoryRecursively(path("scan").toStdString());
    EXPECT_FALSE(QFileInfo::exists(path("scan")));
    expectOutsideIntact();

    // A root that is itself a link: only the link goes.
    link(path("outside"), "root-link");
    ntk::removeDirectoryRecursively(path("root-link").toStdString());
    // isSymLink() asks about the link itself, whereas exists() would follow it to its target.
    EXPECT_FALSE(QFileInfo(path("root-link")).isSymLink());
    expectOutsideIntact();
}

TEST_F(FileSystemTest, MissingEmptyAndNonDirectoryPathsAreLeftAlone)
{
    ASSERT_TRUE(m_scratch.isValid());
    write("file.txt");
    ntk::removeDirectoryRecursively(path("missing").toStdString());
    ntk::clearDirectory(path("missing").toStdString());
    ntk::removeDirectoryRecursively(path("file.txt").toStdString());
    ntk::clearDirectory(path("file.txt").toStdString());
    EXPECT_TRUE(QFile::exists(path("file.txt")));

    // An empty path would mean the working directory to Qt: nothing is touched.
    const QString cwd = QDir::currentPath();
    // With the scratch folder as working directory, a helper that did take "" for the current one
    // would delete scratch files and nothing else. The test must not go on if this fails.
    ASSERT_TRUE(QDir::setCurrent(m_scratch.path()));
    ntk::clearDirectory("");
    ntk::removeDirectoryRecursively("");
    // The working directory belongs to the whole process, and the scratch folder is about to be
    // removed.
    QDir::setCurrent(cwd);
    EXPECT_TRUE(QFile::exists(path("file.txt")));

    // UTF-8 names.
    write(QString::fromUtf8("gr\xc3\xbc\xc3\x9f/\xe6\x89\xab\xe6\x8f\x8f.ply"));
    ntk::removeDirectoryRecursively(path(QString::fromUtf8("gr\xc3\xbc\xc3\x9f")).toUtf8().toStdString());
    EXPECT_FALSE(QFileInfo::exists(path(QString::fromUtf8("gr\xc3\xbc\xc3\x9f"))));
}

TEST_F(FileSystemTest, ReadAtMostReadsFromThePositionUpToTheLimit)
{
    // Past several read chunks, so the pieces must join in order.
    QByteArray content;
    // Byte i is 'a' + i % 26, so byte 70000 is 'i', as 70000 % 26 is 8. A piece that is lost or
    // joined in the wrong place breaks this pattern.
    for (int i = 0; i < 200000; ++i)
        content.append(char('a' + i % 26));
    {
        QFile out(path("bytes"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    struct Case {
        qint64 position;
        qint64 limit;
        QByteArray expected;
    };
    // The limit is a maximum, not a demand: from position 150000 only 50000 bytes are left, and
    // those are returned. Zero and negative limits read nothing.
    const Case cases[] = {
        {0, 1000000, content},                     // a limit beyond the file: all of it
        {0, qint64(content.size()), content},      // exactly the file
        {0, 70000, content.left(70000)},           // cut inside the second chunk
        {150000, 1000000, content.mid(150000)},    // from the position on
        {0, 0, QByteArray()},
        {0, -5, QByteArray()},
        {qint64(content.size()), 10, QByteArray()}, // at the end
    };
    for (const Case& c : cases) {
        QFile in(path("bytes"));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        ASSERT_TRUE(in.seek(c.position));
        const QByteArray got = ntk::readAtMost(in, c.limit);
        EXPECT_EQ(got.size(), c.expected.size()) << c.position << " " << c.limit;
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 200000 bytes.
        EXPECT_TRUE(got == c.expected) << c.position << " " << c.limit;
    }
    // An empty file and one that is not open read as nothing.
    write("empty");
    // write() has put four bytes into the file, so it is cut back to none.
    QFile(path("empty")).resize(0);
    QFile empty(path("empty"));
    ASSERT_TRUE(empty.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ntk::readAtMost(empty, 100).isEmpty());
    QFile closed(path("bytes"));
    EXPECT_TRUE(ntk::readAtMost(closed, 100).isEmpty());
}

TEST_F(FileSystemTest, Utf8StreamsOpenTheNamedFileOrSetTheFailBit)
{
    const std::string name = path(QString::fromUtf8("gr\xC3\xBC\xC3\x9F.txt")).toUtf8().toStdString();
    {
        // The inner scope closes the stream, which flushes the text to disk before it is read
        // back.
        std::ofstream out;
        ntk::openOutputStreamUtf8(out, name.c_str(), std::ios_base::trunc);
        ASSERT_TRUE(out.good());
        out << "written";
    }
    std::ifstream in;
    ntk::openInputStreamUtf8(in, name.c_str(), std::ios_base::openmode());
    std::string text;
    in >> text;
    EXPECT_EQ(text, "written");

    struct Case {
        const char* what;
        bool nullPath;
        QString relative;
    };
    const Case cases[] = {
        {"no path", true, QString()},
        {"missing folder", false, "missing/out.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path(c.relative).toUtf8().toStdString();
        std::ofstream out;
        // With nullPath set, target is built but not used. In the other case the folder does not
        // exist, and opening a stream does not create it.
        ntk::openOutputStreamUtf8(out, c.nullPath ? nullptr : target.c_str(), std::ios_base::trunc);
        EXPECT_TRUE(out.fail());
        EXPECT_FALSE(out.is_open());
    }
}

TEST(TextStreamBoolTest, ReadsAnyNonZeroIntegerAsTrueAndWritesOneOrZero)
{
    struct Case
    {
        const char* text;
        bool value;
        QTextStream::Status status;
    };
    const Case cases[] = {
        {"2", true, QTextStream::Ok},
        {"0", false, QTextStream::Ok},
        {"-1", true, QTextStream::Ok},
        {"1", true, QTextStream::Ok},
        {"yes", false, QTextStream::ReadCorruptData},
        {"", false, QTextStream::ReadPastEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The stream works on this string through a pointer, so it needs a variable that outlives
        // the stream.
        QString text = QString::fromLatin1(c.text);
        QTextStream in(&text);
        // Starts as the opposite of the expected value, so a read that leaves it untouched fails.
        // For "yes" and "" this means that a failed read must still set it to false.
        bool value = !c.value;
        in >> value;
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(in.status(), c.status);
    }

    QString written;
    QTextStream out(&written);
    out << true << ' ' << false;
    // QTextStream may hold text back in its buffer, so it is flushed before the string is
    // compared.
    out.flush();
    EXPECT_EQ(written, "1 0");
}

} // namespace
