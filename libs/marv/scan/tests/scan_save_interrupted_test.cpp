// Saves that die part-way. A child process (this program again, with the case's save named in
// its environment) saves a scan over an earlier good one and is killed at ten moments of the
// write, from the first file of the new scan to its end: each time the target opens whole as the
// earlier scan or the new one, and the next save clears what the killed one left beside it. A
// folder that lacks frames or meshes its index names opens with a message saying how many; one
// whose index is gone is refused, and a scan saved before scans had an index still opens.

#include "scan_test_frames.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scan_serializer_zip.h>
#include <marv/scan/working_folders.h>

#include <ntk/utils/debug.h>

#include <vortk/staged_save.h>
#include <vortk/zip_archive.h>

#include <ntk/utils/debug.h>

#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>

#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace {

using marv::Scan;
using marv::ScanPtr;
using testsupport::TempDir;

const char* const kChildSource = "MARV_SCAN_SAVE_CHILD_SOURCE";
const char* const kChildTarget = "MARV_SCAN_SAVE_CHILD_TARGET";
const char* const kChildZip = "MARV_SCAN_SAVE_CHILD_ZIP";
constexpr int kMoments = 10;

ntk::SerializerTarget folder(const QString& path)
{
    return ntk::SerializerTarget::forDirectory(path);
}

int filesBelow(const QString& root)
{
    int count = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// The entries beside `target` whose names start with its hidden name (what saves leave).
QStringList leftBeside(const QString& target)
{
    const QFileInfo info(target);
    return QDir(info.path()).entryList({"." + info.fileName() + ".*"},
                                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// In the child: the save the parent names, then exit without tearing anything down.
bool runChildSaveIfAsked()
{
    const char* source = std::getenv(kChildSource);
    const char* target = std::getenv(kChildTarget);
    if (!source || !target)
        return false;
    try {
        const ScanPtr scan = marv::ScanSerializerFlatDirectory().load(folder(QString::fromUtf8(source)));
        if (std::getenv(kChildZip))
            marv::ScanSerializerZip().save(ntk::SerializerTarget::forFile(QString::fromUtf8(target)), scan);
        else
            marv::ScanSerializerFlatDirectory().save(folder(QString::fromUtf8(target)), scan);
    } catch (const std::exception&) {
        ::_exit(2);
    }
    ::_exit(0);
}

class ScanSaveInterrupted : public ::testing::Test
{
protected:
    void SetUp() override { runChildSaveIfAsked(); }

    // A scan of `frames` frames of each of the rig's sensors with a processed mesh, saved in its
    // own folder `path`.
    ScanPtr recordScan(const QString& path, int frames, const char* notes)
    {
        ScanPtr scan(new Scan(QDir(path), Scan::CreateNew));
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
        sequence->setDirectory(scan->directory().absoluteFilePath("images"));
        for (int i = 0; i < frames; ++i)
            for (int s = 0; s < rig.sensorCount(); ++s)
                sequence->addFrame(rig.frame(s, i));
        scan->setSequence(sequence);
        scan->setInfoText(notes);
        ntk::Ptr<marv::Mesh> mesh(new marv::Mesh());
        mesh->meshRef().vertices.emplace_back(1, 2, 3);
        scan->setProcessedMesh(mesh);
        marv::ScanSerializerFlatDirectory().save(folder(path), scan);
        return scan;
    }

    // Starts this program again to save the scan at `source` to `target`.
    void startChild(QProcess& child, const QString& source, const QString& target, bool zip)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kChildSource, source);
        environment.insert(kChildTarget, target);
        if (zip)
            environment.insert(kChildZip, "1");
        for (const QString& name : environment.keys())
            if (name.startsWith("GTEST_"))
                environment.remove(name);
        child.setProcessEnvironment(environment);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        child.start(QFileInfo("/proc/self/exe").canonicalFilePath(),
                    {QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
        ASSERT_TRUE(child.waitForStarted());
    }

    // Kills the child once `written()` reaches `files` (or it ended by itself).
    template <typename Written>
    void killWhenWritten(QProcess& child, int files, Written written)
    {
        while (!child.waitForFinished(1)) {
            if (written(qint64(child.processId())) >= files) {
                child.kill();
                child.waitForFinished(-1);
                return;
            }
        }
    }

    scantest::SyntheticRig rig{2, 16, 12};
    TempDir dir{"scan-save-interrupted"};
};

TEST_F(ScanSaveInterrupted, AFolderSaveKilledAtAnyMomentLeavesTheEarlierScanOrTheNewOne)
{
    recordScan(dir.file("old.mrvs"), 3, "old notes");
    recordScan(dir.file("new.mrvs"), 12, "new notes");
    const int newFiles = filesBelow(dir.file("new.mrvs"));
    const QString target = dir.file("target.mrvs");
    int earlier = 0, replaced = 0;
    for (int moment = 0; moment < kMoments; ++moment) {
        SCOPED_TRACE(moment);
        // The earlier good scan; this save also clears what the killed one before it left.
        marv::ScanSerializerFlatDirectory().save(folder(target),
                                                 marv::ScanSerializerFlatDirectory().load(folder(dir.file("old.mrvs"))));
        EXPECT_EQ(leftBeside(target), QStringList()) << "the next save clears the killed one's leftovers";
        // A file the user keeps in the scan folder outlives every save, whenever it died.
        if (moment == 0) {
            ASSERT_TRUE(scantest::writeFile(target + "/mine.txt", "the user's"));
        }
        EXPECT_EQ(scantest::readFile(target + "/mine.txt"), "the user's");

        QProcess child;
        startChild(child, dir.file("new.mrvs"), target, false);
        killWhenWritten(child, std::max(1, newFiles * moment / kMoments), [&](qint64 pid) {
            int files = 0;
            for (const QString& name : leftBeside(target))
                if (name.contains(QString(".saving-%1-").arg(pid)))
                    files += std::max(1, filesBelow(QFileInfo(target).path() + "/" + name));
            return files;
        });

        const ScanPtr opened = marv::ScanSerializerFlatDirectory().load(folder(target));
        EXPECT_TRUE(opened->damage().isEmpty()) << opened->damage().toStdString();
        ASSERT_TRUE(opened->processedMesh());
        // The next start clears what the killed save left beside its target.
        marv::clearLeftoversOfEndedRuns();
        EXPECT_EQ(leftBeside(target), QStringList());
        EXPECT_EQ(scantest::readFile(target + "/mine.txt"), "the user's");
        // Only the scan and the user's file: no temporary of a file the killed save was writing.
        const QStringList scanEntries{"images", "index.txt", "info.txt", "meshes", "mine.txt", "properties.ini",
                                      "version"};
        for (const QString& name :
             QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            EXPECT_TRUE(scanEntries.contains(name)) << name.toStdString();
        const int frames = opened->sequence()->size();
        if (opened->infoText() == "old notes") {
            EXPECT_EQ(frames, 6);
            ++earlier;
        } else {
            EXPECT_EQ(opened->infoText(), "new notes");
            EXPECT_EQ(frames, 24);
            ++replaced;
        }
    }
    EXPECT_EQ(earlier + replaced, kMoments);
    marv::ScanSerializerFlatDirectory().save(folder(target),
                                             marv::ScanSerializerFlatDirectory().load(folder(dir.file("old.mrvs"))));
    EXPECT_EQ(leftBeside(target), QStringList());
    EXPECT_EQ(scantest::readFile(target + "/mine.txt"), "the user's");
}

TEST_F(ScanSaveInterrupted, AZipSaveKilledAtAnyMomentLeavesTheEarlierArchiveOrTheNewOne)
{
    recordScan(dir.file("old.mrvs"), 3, "old notes");
    recordScan(dir.file("new.mrvs"), 12, "new notes");
    const QString target = dir.file("scan.zip");
    // The sizes of both archives whole: moments are spread over the new one's bytes.
    marv::ScanSerializerZip().save(ntk::SerializerTarget::forFile(dir.file("new.zip")),
                                   marv::ScanSerializerFlatDirectory().load(folder(dir.file("new.mrvs"))));
    const qint64 newBytes = QFileInfo(dir.file("new.zip")).size();
    const QString temporaryRoot = QDir::tempPath();
    for (int moment = 0; moment < kMoments; ++moment) {
        SCOPED_TRACE(moment);
        marv::ScanSerializerZip().save(ntk::SerializerTarget::forFile(target),
                                       marv::ScanSerializerFlatDirectory().load(folder(dir.file("old.mrvs"))));
        EXPECT_EQ(leftBeside(target), QStringList()) << "the next save clears the killed one's leftovers";

        QProcess child;
        startChild(child, dir.file("new.mrvs"), target, true);
        const qint64 pid = child.processId();
        killWhenWritten(child, int(std::max<qint64>(1, newBytes * moment / kMoments / 1024)), [&](qint64 owner) {
            qint64 bytes = 0;
            for (const QString& name : leftBeside(target))
                if (name.contains(QString(".saving-%1-").arg(owner)))
                    bytes += std::max<qint64>(1024, QFileInfo(QFileInfo(target).path() + "/" + name).size());
            return int(bytes / 1024);
        });

        const ScanPtr opened = marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(target));
        EXPECT_TRUE(opened->damage().isEmpty()) << opened->damage().toStdString();
        EXPECT_EQ(opened->sequence()->size(), opened->infoText() == "old notes" ? 6 : 24)
            << opened->infoText().toStdString();
        // The next start clears the killed save's private copy of the scan and what it left beside
        // the archive.
        marv::clearLeftoversOfEndedRuns();
        EXPECT_EQ(leftBeside(target), QStringList());
        const QString childCopies = QString("%1-%2_*").arg(marv::ScanSerializerZip::kTemporaryPrefix).arg(pid);
        EXPECT_EQ(QDir(temporaryRoot).entryList({childCopies, "." + childCopies},
                                                QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
    }
}

TEST_F(ScanSaveInterrupted, AFolderLackingWhatItsIndexNamesOpensSayingWhatIsMissing)
{
    recordScan(dir.file("s.mrvs"), 4, "notes");
    const QString copy = dir.file("copy.mrvs");
    struct Case {
        const char* what;
        int framesRemoved;
        bool removeMesh;
        const char* message;
    };
    const Case cases[] = {
        {"whole", 0, false, ""},
        {"one frame", 1, false, "1 of its 8 frames is missing"},
        {"three frames", 3, false, "3 of its 8 frames are missing"},
        {"the mesh", 0, true, "the mesh meshes/processed.ply is missing"},
        {"frames and the mesh", 2, true, "2 of its 8 frames and the mesh meshes/processed.ply are missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(copy).removeRecursively();
        marv::ScanSerializerFlatDirectory().save(folder(copy),
                                                 marv::ScanSerializerFlatDirectory().load(folder(dir.file("s.mrvs"))));
        QStringList views;
        QDirIterator it(copy + "/images", {"view*"}, QDir::Dirs, QDirIterator::Subdirectories);
        while (it.hasNext())
            views << it.next();
        ASSERT_EQ(views.size(), 8);
        for (int i = 0; i < c.framesRemoved; ++i) {
            ASSERT_TRUE(QDir(views[i]).removeRecursively());
        }
        if (c.removeMesh) {
            ASSERT_TRUE(QFile::remove(copy + "/meshes/processed.ply"));
        }

        const ScanPtr opened = marv::ScanSerializerFlatDirectory().load(folder(copy));
        EXPECT_EQ(opened->sequence()->size(), 8 - c.framesRemoved);
        if (*c.message == 0) {
            EXPECT_TRUE(opened->damage().isEmpty()) << opened->damage().toStdString();
        } else {
            EXPECT_NE(opened->damage().indexOf(c.message), -1) << opened->damage().toStdString();
            EXPECT_NE(opened->damage().indexOf(QDir(copy).absolutePath()), -1);
        }
    }

}

// A frame file cut by a full disk or a killed writer: the scan opens without that frame and says
// which one and why, whether or not the folder has an index; whole files of every kind pass, and
// every cut of a JPEG or a raw depth file is seen.
TEST_F(ScanSaveInterrupted, AFrameWhoseFileIsCutIsToldAndLeftOut)
{
    recordScan(dir.file("s.mrvs"), 4, "notes");
    const QString copy = dir.file("copy.mrvs");
    const auto freshCopy = [&] {
        QDir(copy).removeRecursively();
        marv::ScanSerializerFlatDirectory().save(folder(copy),
                                                 marv::ScanSerializerFlatDirectory().load(folder(dir.file("s.mrvs"))));
    };
    freshCopy();
    QStringList views;
    QDirIterator it(copy + "/images", {"view*"}, QDir::Dirs, QDirIterator::Subdirectories);
    while (it.hasNext())
        views << it.next();
    views.sort();
    ASSERT_EQ(views.size(), 8);
    const QString view = views[2];
    const QString relativeView = QDir(copy).relativeFilePath(view);
    QStringList files = QDir(view + "/raw").entryList(QDir::Files);
    ASSERT_TRUE(files.contains("color.jpg")) << files.join(", ").toStdString();
    files = files.filter(QRegularExpression("\\.(jpg|png|raw|lzf)$"));
    ASSERT_FALSE(files.isEmpty());

    for (const QString& name : files) {
        const QString path = view + "/raw/" + name;
        const QByteArray whole = scantest::readFile(path);
        ASSERT_GT(whole.size(), 16) << name.toStdString();
        // Cuts at the start, in the middle and just before the end.
        for (const int length : {0, 9, int(whole.size() / 2), int(whole.size()) - 1}) {
            SCOPED_TRACE(name.toStdString() + " cut to " + std::to_string(length));
            ASSERT_TRUE(scantest::writeFile(path, whole.left(length)));
            const ScanPtr opened = marv::ScanSerializerFlatDirectory().load(folder(copy));
            EXPECT_EQ(opened->sequence()->size(), 7);
            const QString damage = opened->damage();
            EXPECT_TRUE(damage.startsWith(QString("The scan %1 is damaged: 1 frame cannot be read: %2 (raw/%3 ")
                                              .arg(QDir(copy).absolutePath(), relativeView, name)))
                << damage.toStdString();
            EXPECT_FALSE(damage.contains("missing")) << damage.toStdString();
        }
        ASSERT_TRUE(scantest::writeFile(path, whole));
    }

    // Whole, the folder opens whole.
    {
        const ScanPtr whole = marv::ScanSerializerFlatDirectory().load(folder(copy));
        EXPECT_EQ(whole->sequence()->size(), 8);
        EXPECT_TRUE(whole->damage().isEmpty()) << whole->damage().toStdString();
    }

    // A scan saved before scans had an index is told too.
    ASSERT_TRUE(QFile::remove(copy + "/index.txt"));
    QSettings properties(copy + "/properties.ini", QSettings::IniFormat);
    properties.remove("saved-with-index");
    properties.sync();
    const QByteArray jpeg = scantest::readFile(view + "/raw/color.jpg");
    ASSERT_TRUE(scantest::writeFile(view + "/raw/color.jpg", jpeg.left(jpeg.size() / 3)));
    const ScanPtr older = marv::ScanSerializerFlatDirectory().load(folder(copy));
    EXPECT_EQ(older->sequence()->size(), 7);
    EXPECT_NE(older->damage().indexOf("raw/color.jpg is cut"), -1) << older->damage().toStdString();
}

// What a reader is told when the index itself is gone or damaged. A scan saved with an index
// marks its properties so; one saved before scans had an index has neither and opens as it
// always did, and opens checked once it is saved again.
TEST_F(ScanSaveInterrupted, AScanWhoseIndexIsGoneOrDamagedIsRefusedWhereAnOlderScanOpens)
{
    recordScan(dir.file("s.mrvs"), 4, "notes");
    const QString copy = dir.file("copy.mrvs");
    const QString index = copy + "/" + marv::ScanSerializerFlatDirectory::kIndexFile;
    const auto saveCopy = [&] {
        QDir(copy).removeRecursively();
        marv::ScanSerializerFlatDirectory().save(folder(copy),
                                                 marv::ScanSerializerFlatDirectory().load(folder(dir.file("s.mrvs"))));
    };
    // What a save wrote before scans had an index: the same folder without the index and the mark.
    const auto makeOlderScan = [&] {
        QFile::remove(index);
        QSettings properties(copy + "/properties.ini", QSettings::IniFormat);
        properties.remove("saved-with-index");
        properties.sync();
    };
    const auto refusal = [&](const QString& path) {
        try {
            marv::ScanSerializerFlatDirectory().load(folder(path));
        } catch (const ntk::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* message; // empty: opens whole
    };
    const Case cases[] = {
        {"a damaged index", [&] { ASSERT_TRUE(scantest::writeFile(index, "frames many\n")); }, "is damaged"},
        {"a cut index", [&] { ASSERT_TRUE(scantest::writeFile(index, "fram")); }, "names no frame count"},
        {"the index gone", [&] { ASSERT_TRUE(QFile::remove(index)); }, "index.txt is missing"},
        {"the index and a frame gone",
         [&] {
             ASSERT_TRUE(QFile::remove(index));
             QDirIterator it(copy + "/images", {"view*"}, QDir::Dirs, QDirIterator::Subdirectories);
             ASSERT_TRUE(it.hasNext());
             ASSERT_TRUE(QDir(it.next()).removeRecursively());
         },
         "index.txt is missing"},
        {"an older scan", makeOlderScan, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        saveCopy();
        ASSERT_TRUE(QFileInfo(index).isFile());
        c.damage();
        const std::string error = refusal(copy);
        if (*c.message == 0) {
            EXPECT_EQ(error, "");
            const ScanPtr opened = marv::ScanSerializerFlatDirectory().load(folder(copy));
            EXPECT_EQ(opened->sequence()->size(), 8);
            EXPECT_TRUE(opened->damage().isEmpty()) << opened->damage().toStdString();
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            EXPECT_NE(error.find(marv::ScanSerializerFlatDirectory::kIndexFile), std::string::npos) << error;
        }
    }

    // An older scan saved into its own folder gets the index and the mark (and nothing is left
    // beside the index): from then on the loss of its index is seen.
    saveCopy();
    makeOlderScan();
    {
        const ScanPtr older = marv::ScanSerializerFlatDirectory().load(folder(copy));
        marv::ScanSerializerFlatDirectory().save(folder(copy), older);
    }
    EXPECT_TRUE(QFileInfo(index).isFile());
    EXPECT_EQ(leftBeside(index), QStringList());
    EXPECT_EQ(refusal(copy), "");
    ASSERT_TRUE(QFile::remove(index));
    EXPECT_NE(refusal(copy).find("index.txt is missing"), std::string::npos);

    // An archive is read through the same folder reader: one whose index entry is gone is refused.
    saveCopy();
    ASSERT_TRUE(QFile::remove(index));
    const QString archive = dir.file("lost-index.zip");
    ASSERT_TRUE(vortk::zipDirectory(copy, archive));
    try {
        marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(archive));
        FAIL() << "the archive without its index was opened";
    } catch (const ntk::exception& e) {
        EXPECT_NE(std::string(e.what()).find("index.txt is missing"), std::string::npos) << e.what();
    }
}

// A new scan started in the folder of a saved one (the scanner's default folder is reused) clears
// the index with the content it described: the new recording, cut before any save, opens as what
// it holds instead of as a damaged copy of the earlier scan.
TEST_F(ScanSaveInterrupted, ANewScanInTheFolderOfASavedOneClearsItsIndex)
{
    const QString path = dir.file("reused.mrvs");
    recordScan(path, 4, "earlier");
    ASSERT_TRUE(QFileInfo(path + "/index.txt").isFile());
    {
        Scan again{QDir(path), Scan::CreateNew};
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
        sequence->setDirectory(again.directory().absoluteFilePath("images"));
        sequence->addFrame(rig.frame(0, 0));
        again.setSequence(sequence);
        ASSERT_TRUE(sequence->flush());
    }
    EXPECT_FALSE(QFileInfo(path + "/index.txt").exists());
    const ScanPtr opened = marv::ScanSerializerFlatDirectory().load(folder(path));
    EXPECT_EQ(opened->sequence()->size(), 1);
    EXPECT_TRUE(opened->damage().isEmpty()) << opened->damage().toStdString();
}

} // namespace
