/*
 * Exercises scan folders on a real file system: what a Scan creates, writes, keeps and deletes
 * over its lifetime, along with sensor poses, working folders and mesh count signals. Scans often
 * live in an inner block, because closing it runs the destructor and the expectations after the
 * block then look at the disk. Meshes come from cubeMesh, while entriesOf and contentBelow turn a
 * folder into a value that can be compared whole.
 */
#include "scan_test_frames.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scanner_controller.h>
#include <marv/scan/working_folders.h>

#include <ntk/utils/debug.h>

#include <testsupport/FileSizeLimit.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>
#include <map>

namespace {

using marv::Scan;
using testsupport::TempDir;

// Gives a small coloured mesh: the one loose vertex plus the cube's eight make 9 vertices and 9
// colours, and two triangles on each of six sides make 12 faces. The Mesh signal test relies on
// these counts.
ntk::Ptr<marv::Mesh> cubeMesh()
{
    ntk::Mesh mesh;
    mesh.colors.emplace_back(1, 2, 3); // so that the cube gets colours
    mesh.vertices.emplace_back(0, 0, 0);
    mesh.addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(200, 10, 20));
    return ntk::Ptr<marv::Mesh>(new marv::Mesh(mesh));
}

// Sorted by name and with hidden entries included, so a comparison with a literal list is exact: a
// leftover dot file would fail it.
QStringList entriesOf(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Of the six paths planted here, the first four lie under names that a scan uses itself and are
// gone once CreateNew has run; the last two have other names and stay.
TEST(Scan, NewScanInAnExistingScanDirectoryRemovesOnlyTheOldScanContent)
{
    TempDir dir("scan");
    const QString path = dir.file("old.mrvs");
    for (const char* file : {"images/A/view-00000001/timestamp", "meshes/processed.ply", "info.txt", "properties.ini",
                             "notes-of-the-user.txt", "other/file"})
        ASSERT_TRUE(scantest::writeFile(path + "/" + file, "x"));
    {
        Scan scan(QDir(path), Scan::CreateNew);
        EXPECT_FALSE(scan.isLoadedFromDisk());
        EXPECT_EQ(entriesOf(path), (QStringList{"notes-of-the-user.txt", "other"}));
        // A fresh scan's box is unset.
        EXPECT_EQ(scan.boundingBox().box.width, -1.0f);
        EXPECT_EQ(scan.boundingBox().box.height, -1.0f);
        EXPECT_EQ(scan.boundingBox().box.depth, -1.0f);
    }
    // The directory existed before: the scan did not create it and does not remove it.
    EXPECT_TRUE(QFileInfo(path + "/notes-of-the-user.txt").isFile());
}

TEST(Scan, NewScanInADirectoryWithoutTheScanExtensionKeepsItsContent)
{
    TempDir dir("scan");
    const QString path = dir.file("Documents");
    ASSERT_TRUE(scantest::writeFile(path + "/images/holiday.jpg", "x"));
    ASSERT_TRUE(scantest::writeFile(path + "/info.txt", "x"));
    scantest::LogCapture log;
    {
        Scan scan(QDir(path), Scan::CreateNew);
    }
    EXPECT_TRUE(QFileInfo(path + "/images/holiday.jpg").isFile());
    EXPECT_TRUE(QFileInfo(path + "/info.txt").isFile());
    EXPECT_TRUE(log.text().contains(QString("WARNING: almost removed directory content of `%1', but the extension was wrong.")
                                        .arg(QFileInfo(path).absoluteFilePath())))
        << log.text().toStdString();

    // A directory the scan created itself is not removed either when its name lacks the
    // extension, even with nothing worth keeping in it.
    const QString created = dir.file("Created");
    // Nested inside the first capture: it notes that log file as the previous one and, being
    // destroyed first, hands logging back to it.
    scantest::LogCapture removalLog;
    {
        Scan scan(QDir(created), Scan::CreateNew);
        ASSERT_TRUE(QFileInfo(created).isDir());
    }
    EXPECT_TRUE(QFileInfo(created).isDir());
    EXPECT_TRUE(removalLog.text().contains(QString("WARNING: almost removed directory content of `%1', but the extension was wrong.")
                                               .arg(QFileInfo(created).absoluteFilePath())))
        << removalLog.text().toStdString();
}

// Runs each case as fill on an open scan, then destruction, then a look at whether the folder is
// there. The cases draw the line: a recorded frame, a reconstructed mesh or a processed mesh keeps
// the folder, while a captured mesh and notes do not, even after a successful save.
TEST(Scan, NewScanWithNothingWorthKeepingRemovesTheDirectoryItCreated)
{
    // fill works on the scan while it is open; kept tells whether its folder should exist after
    // the destructor. An ASSERT inside fill returns from the lambda alone, so the rest of the case
    // still runs.
    struct Case
    {
        const char* what;
        std::function<void(Scan&)> fill;
        bool kept;
    };
    const scantest::SyntheticRig rig(1, 16, 12);
    const std::vector<Case> cases = {
        {"nothing recorded", [](Scan&) {}, false},
        {"captured mesh only",
         [](Scan& s) {
             s.setCapturedMesh(cubeMesh());
             ASSERT_TRUE(s.saveCapturedMesh());
             s.setInfoText("notes");
             ASSERT_TRUE(s.saveAll());
         },
         false},
        {"one recorded frame",
         [&](Scan& s) {
             ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
             // Set before addFrame, so that the frame is recorded in the scan's own images folder.
             sequence->setDirectory(s.directory().absoluteFilePath("images"));
             sequence->addFrame(rig.frame(0, 1));
             s.setSequence(sequence);
         },
         true},
        {"reconstructed mesh in memory", [](Scan& s) { s.setReconstructedMesh(cubeMesh()); }, true},
        {"processed mesh on disk only",
         [](Scan& s) { ASSERT_TRUE(cubeMesh()->mesh().saveToBinaryPlyFile(s.directory().filePath("meshes/processed.ply"))); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("scan");
        const QString path = dir.file("sub/new.mrvs");
        {
            Scan scan(QDir(path), Scan::CreateNew);
            EXPECT_TRUE(QFileInfo(path).isDir()); // exists from construction on
            // The case that writes processed.ply straight to disk needs this folder. Left empty,
            // it is no reason to keep the scan, as the first case shows.
            QDir(path).mkpath("meshes");
            c.fill(scan);
        }
        EXPECT_EQ(QFileInfo::exists(path), c.kept);
    }
}

TEST(Scan, ForeignFileKeepsTheDirectoryButTheScanContentGoes)
{
    TempDir dir("scan");
    const QString path = dir.file("new.mrvs");
    scantest::LogCapture log;
    {
        Scan scan(QDir(path), Scan::CreateNew);
        scan.setBoundingBox(marv::BoundingBox());
        ASSERT_TRUE(scan.saveAll());
        // Written after saveAll, so at destruction the folder holds the scan's own files and a
        // stranger. The former are deleted, and removing the folder then fails with the warning
        // checked below.
        ASSERT_TRUE(scantest::writeFile(path + "/foreign.txt", "mine"));
    }
    EXPECT_EQ(entriesOf(path), QStringList{"foreign.txt"});
    EXPECT_TRUE(log.text().contains(
        QString("WARNING: Could not remove `%1', directory not empty.").arg(QFileInfo(path).absoluteFilePath())));
}

TEST(Scan, ScanOpenedFromDiskIsNeverDeleted)
{
    TempDir dir("scan");
    const QString path = dir.file("saved.mrvs");
    // Such a file alone would not keep a new scan's folder, so its survival below comes from the
    // way the scan was opened.
    ASSERT_TRUE(scantest::writeFile(path + "/properties.ini", "[General]\nscanner-id=body\n"));
    {
        Scan scan(QDir(path), Scan::OpenExisting);
        EXPECT_TRUE(scan.isLoadedFromDisk());
        EXPECT_EQ(scan.scannerId(), marv::BodyScene);
    }
    EXPECT_TRUE(QFileInfo(path + "/properties.ini").isFile());
    // Loaded through the serializer, with nothing worth keeping by the rules of new scans.
    {
        marv::ScanPtr scan = marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forDirectory(path));
        EXPECT_EQ(scan->sequence()->size(), 0);
    }
    EXPECT_TRUE(QFileInfo(path + "/properties.ini").isFile());
}

TEST(Scan, SaveAllWritesEverythingAndReportsWhatFailed)
{
    TempDir dir("scan");
    const QString path = dir.file("s.mrvs");
    Scan scan(QDir(path), Scan::CreateNew);
    scan.setCapturedMesh(cubeMesh());
    scan.setProcessedMesh(cubeMesh());
    scan.setInfoText("first line\nsecond line");
    scan.setScannerId(marv::RoomScene);
    QString error;
    EXPECT_TRUE(scan.saveAll(&error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(entriesOf(path + "/meshes"), (QStringList{"captured.ply", "processed.ply"}));
    EXPECT_EQ(scantest::readFile(path + "/info.txt"), "first line\nsecond line");
    EXPECT_TRUE(scantest::readFile(path + "/properties.ini").contains("scanner-id=room"));

    // A file where the meshes folder belongs and a folder where the notes belong.
    QDir(path + "/meshes").removeRecursively();
    // With a plain file at meshes no path beneath it can be opened, and a folder at info.txt
    // cannot be opened for writing. Neither depends on permissions, so this also holds for root.
    ASSERT_TRUE(scantest::writeFile(path + "/meshes", "blocker"));
    QFile::remove(path + "/info.txt");
    QDir(path).mkpath("info.txt");
    // Both names have to appear in the one error text, so saveAll must not stop at its first
    // failure.
    EXPECT_FALSE(scan.saveAll(&error));
    EXPECT_TRUE(error.contains("meshes")) << error.toStdString();
    EXPECT_TRUE(error.contains("info.txt"));
    EXPECT_FALSE(scan.saveCapturedMesh());
}

// A mesh whose binary PLY takes more than `bytes`.
ntk::Ptr<marv::Mesh> meshLargerThan(int bytes)
{
    ntk::Mesh mesh;
    // Counts 200 bytes for each cube. For 65536 bytes, 327 * 200 = 65400 is still below the limit
    // and 328 * 200 = 65600 is not, so i runs from 0 to 327 and 328 cubes are added.
    for (int i = 0; i * 200 < bytes; ++i)
        mesh.addCube(cv::Point3f(float(i), 0, 0), cv::Point3f(0.5f, 0.5f, 0.5f), cv::Vec3b(1, 2, 3));
    return ntk::Ptr<marv::Mesh>(new marv::Mesh(mesh));
}

// Every file below `root` (hidden ones too) by relative path, with a digest of its bytes.
std::map<std::string, std::string> contentBelow(const QString& root)
{
    std::map<std::string, std::string> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Dropping the root and the slash after it leaves keys such as meshes/captured.ply, so two
        // folders can be compared. root must come without a trailing slash, or each key loses its
        // first letter.
        files[path.mid(root.size() + 1).toStdString()] =
            QCryptographicHash::hash(scantest::readFile(path), QCryptographicHash::Sha1).toHex().toStdString();
    }
    return files;
}

// A disk that fills while the meshes are saved: "save all changes" says which meshes it could not
// write and why, and the earlier meshes stay whole; a save into another scan folder names the mesh
// that failed (not a file written after it) and leaves the earlier scan there.
TEST(Scan, SavesOnAFullDiskKeepTheEarlierMeshesAndSayWhichFailedAndWhy)
{
    constexpr int kLimit = 64 << 10;
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    TempDir dir("scan-full");
    const QString path = dir.file("s.mrvs");
    const marv::ScanPtr scan(new Scan(QDir(path), Scan::CreateNew));
    scan->setCapturedMesh(cubeMesh());
    scan->setProcessedMesh(cubeMesh());
    scan->setInfoText("earlier notes");
    ASSERT_TRUE(scan->saveAll());
    const auto earlier = contentBelow(path);

    scan->setCapturedMesh(meshLargerThan(kLimit));
    scan->setProcessedMesh(meshLargerThan(kLimit));
    scan->setInfoText("later notes");
    QString error;
    {
        testsupport::FileSizeLimit full(kLimit);
        EXPECT_FALSE(scan->saveAll(&error));
    }
    EXPECT_TRUE(error.contains("meshes/captured.ply")) << error.toStdString();
    EXPECT_TRUE(error.contains("meshes/processed.ply")) << error.toStdString();
    EXPECT_TRUE(error.contains(tooLarge)) << error.toStdString();
    // The notes change from "earlier notes" to "later notes" even in the failing save, so they are
    // taken out of both maps. Equality of the rest means that both old meshes have the same
    // digests as before and that no partly written file is left.
    auto after = contentBelow(path);
    after.erase("info.txt"); // small enough to be written
    auto expected = earlier;
    expected.erase("info.txt");
    EXPECT_EQ(after, expected);

    // Saved into another folder that holds an earlier scan.
    const QString target = dir.file("t.mrvs");
    {
        const marv::ScanPtr first(new Scan(QDir(target), Scan::CreateNew));
        first->setProcessedMesh(cubeMesh());
        marv::ScanSerializerFlatDirectory().save(ntk::SerializerTarget::forDirectory(target), first);
    }
    const auto earlierTarget = contentBelow(target);
    // Stays empty if nothing is thrown, which makes the first find check below fail.
    std::string message;
    try {
        testsupport::FileSizeLimit full(kLimit);
        marv::ScanSerializerFlatDirectory().save(ntk::SerializerTarget::forDirectory(target), scan);
    } catch (const ntk::exception& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("Could not save the scan " + target.toStdString()), std::string::npos) << message;
    EXPECT_NE(message.find("meshes/captured.ply"), std::string::npos) << message;
    EXPECT_NE(message.find(tooLarge.toStdString()), std::string::npos) << message;
    EXPECT_EQ(message.find("version"), std::string::npos) << message;
    EXPECT_EQ(contentBelow(target), earlierTarget);
    // Only the two scan folders may remain; entriesOf would also show a hidden working copy left
    // beside the target.
    EXPECT_EQ(entriesOf(dir.path()), (QStringList{"s.mrvs", "t.mrvs"}));
}

TEST(Scan, ClearLiveStateDropsMeshesAndFramesButKeepsBoxAndNotes)
{
    TempDir dir("scan");
    const scantest::SyntheticRig rig(1, 16, 12);
    Scan scan(QDir(dir.file("s.mrvs")), Scan::CreateNew);
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
    sequence->setDirectory(scan.directory().absoluteFilePath("images"));
    sequence->addFrame(rig.frame(0, 1));
    scan.setSequence(sequence);
    scan.setCapturedMesh(cubeMesh());
    scan.setSensorPoses(ntk::Ptr<marv::SensorPoses>(new marv::SensorPoses()));
    scan.setKeyframeCache(ntk::Ptr<marv::RgbdSequenceSubset>(new marv::RgbdSequenceSubset()));
    scan.setLatestFrameSet(ntk::Ptr<marv::FrameVector>(new marv::FrameVector()));
    marv::BoundingBox box;
    box.box = ntk::Box3f(1, 2, 3, 4, 5, 6);
    scan.setBoundingBox(box);
    scan.setInfoText("keep me");

    scan.clearLiveState();
    EXPECT_FALSE(scan.capturedMesh());
    EXPECT_FALSE(scan.sensorPoses());
    EXPECT_FALSE(scan.keyframeCache());
    EXPECT_FALSE(scan.latestFrameSet());
    // The same sequence object stays attached but is emptied, so pointers to it held elsewhere
    // still refer to the scan's sequence. Its images folder goes with the frames.
    EXPECT_EQ(scan.sequence(), sequence);
    EXPECT_EQ(sequence->size(), 0);
    EXPECT_FALSE(QFileInfo::exists(dir.file("s.mrvs/images")));
    EXPECT_EQ(scan.boundingBox().box.width, 4.0f);
    EXPECT_EQ(scan.infoText(), "keep me");
}

TEST(Scan, ResettingTheDirectoryRepointsTheSequence)
{
    TempDir dir("scan");
    Scan scan(QDir(dir.file("a.mrvs")), Scan::CreateNew);
    ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
    scan.setSequence(sequence);
    // The scan passes its new images folder on to the sequence it holds, and creates b.mrvs
    // itself.
    scan.resetDirectory(QDir(dir.file("b.mrvs")));
    EXPECT_EQ(sequence->directory(), QDir(dir.file("b.mrvs")).absoluteFilePath("images"));
    EXPECT_EQ(scan.directory().absolutePath(), QDir(dir.file("b.mrvs")).absolutePath());
    EXPECT_TRUE(QFileInfo(dir.file("b.mrvs")).isDir());
}

// Poses are stored by position in the sensor list, and a serial is looked up to find that
// position. The list A, B, A gives three poses, yet A finds index 0, the first match; lookup is
// case-sensitive, so b gives -1.
TEST(SensorPoses, PosesFollowTheSensorListBySerial)
{
    ntk::Ptr<marv::SensorList> sensors(new marv::SensorList());
    sensors->emplace_back("openni2", "A", ntk::Ptr<ntk::RGBDCalibration>());
    sensors->emplace_back("kin4win", "B", ntk::Ptr<ntk::RGBDCalibration>());
    sensors->emplace_back("openni2", "A", ntk::Ptr<ntk::RGBDCalibration>()); // a repeated serial
    marv::SensorPoses poses;
    EXPECT_EQ(poses.frameIndex, -1);
    EXPECT_EQ(poses.indexOfSensor("A"), -1);
    poses.setSensors(sensors);
    ASSERT_EQ(poses.poses.size(), 3u);
    EXPECT_EQ(poses.indexOfSensor("A"), 0);
    EXPECT_EQ(poses.indexOfSensor("B"), 1);
    EXPECT_EQ(poses.indexOfSensor("b"), -1);

    ntk::Pose3D moved;
    moved.setCameraParameters(500, 500, 320, 240);
    moved.applyTransformBefore(cv::Vec3f(1, 2, 3), cv::Vec3f(0, 0, 0));
    EXPECT_TRUE(poses.setPose("B", moved, 17));
    EXPECT_EQ(poses.frameIndex, 17);
    EXPECT_EQ(poses.pose("B").cameraTranslation(), moved.cameraTranslation());
    // An unknown serial is refused as a whole: the frame index stays 17 and does not become 99.
    // Asking for such a pose gives one without camera parameters, so callers can tell it by
    // hasCameraParams.
    EXPECT_FALSE(poses.setPose("C", ntk::Pose3D(), 99));
    EXPECT_EQ(poses.frameIndex, 17);
    EXPECT_FALSE(poses.pose("C").hasCameraParams());
    EXPECT_FALSE(poses.pose("A").hasCameraParams());

    poses.resetPoses();
    EXPECT_EQ(poses.frameIndex, -1);
    EXPECT_FALSE(poses.pose("B").hasCameraParams());
}

TEST(ScannerController, DefaultScanDirectoryIsFreshPrivateAndKept)
{
    marv::ScannerController controller;
    // Each call makes a new private parent folder and returns a path inside it that does not exist
    // yet; because the Scan then creates that folder itself, it may also remove it.
    const QDir a = controller.defaultScanDirectory();
    const QDir b = controller.defaultScanDirectory();
    EXPECT_NE(a.absolutePath(), b.absolutePath());
    EXPECT_EQ(QFileInfo(a.absolutePath()).fileName(), "new_scan.mrvs");
    EXPECT_FALSE(a.exists()); // for the scan to create
    const QFileInfo parent(QFileInfo(a.absolutePath()).path());
    EXPECT_TRUE(parent.isDir());
    EXPECT_TRUE(parent.fileName().startsWith(QString("maravel-%1_").arg(::getpid())));
    // Masks out the group and other bits: with owner-only rights such as 0700 nothing is left,
    // which equals an empty Permissions value.
    EXPECT_EQ(parent.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    {
        Scan scan(a, Scan::CreateNew);
        EXPECT_TRUE(a.exists());
    }
    EXPECT_FALSE(a.exists()); // the scan held nothing: its own directory went
    QDir(parent.absoluteFilePath()).removeRecursively();
    QDir(QFileInfo(b.absolutePath()).path()).removeRecursively();
}

// The run's working scan folders go at its clean exit; those of runs that died go at the next
// start with what saves into them left beside them, and nothing else in the temporary folder is
// touched: another run's folders, folders that name no owner, and folders whose scan the user
// saved where it was recorded.
TEST(WorkingScanFolders, GoAtTheCleanExitAndThoseOfEndedRunsAtTheNextStart)
{
    // Yields a process id whose owner has ended: the child exits at once, and waitpid returns
    // after that. _exit leaves out the exit handlers and stream buffers copied from the parent, so
    // the test program's pending output is not written twice.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const QString temporary = QDir::tempPath();
    // arg fills each place that has the same number, so for child 4242 the two names are
    // maravel-4242_abc123 and .maravel-4242_abc123.saving-4242-0 in the temporary folder.
    const QString ended = QString("%1/maravel-%2_abc123").arg(temporary).arg(child);
    const QString endedSave = QString("%1/.maravel-%2_abc123.saving-%2-0").arg(temporary).arg(child);
    const QString unnamed = temporary + "/maravel_abc123";
    for (const QString& folder : {ended, endedSave, unnamed})
        ASSERT_TRUE(scantest::writeFile(folder + "/images/frame", "x"));

    // A run that died after the user saved a scan in its working folder.
    const QString endedSaved = QString("%1/maravel-%2_def456").arg(temporary).arg(child);
    // The mark file sets this folder apart from ended, whose name has the same form and the same
    // dead owner.
    ASSERT_TRUE(scantest::writeFile(endedSaved + "/" + marv::kSavedScanMark, "kept"));

    const QString mine = QFileInfo(marv::createDefaultScanDirectory()).path();
    const QString saved = QFileInfo(marv::createDefaultScanDirectory()).path();
    ASSERT_TRUE(QFileInfo(mine).isDir());
    {
        // Its destructor, at the end of this block, stands for the clean exit: mine goes then,
        // while saved stays because its scan was saved there.
        marv::WorkingScanFolders run;
        ASSERT_TRUE(scantest::writeFile(mine + "/new_scan.mrvs/images/frame", "x"));
        {
            // "Save all changes" of a scan recorded in a working folder.
            Scan scan(QDir(saved + "/new_scan.mrvs"), Scan::CreateNew);
            scan.setProcessedMesh(cubeMesh());
            ASSERT_TRUE(scan.saveAll());
        }
        // At least the two above: cases of this program that ended beside this one may have left theirs.
        EXPECT_GE(marv::clearLeftoversOfEndedRuns(), 2);
        EXPECT_FALSE(QFileInfo::exists(ended));
        EXPECT_FALSE(QFileInfo::exists(endedSave));
        EXPECT_TRUE(QFileInfo(endedSaved).isDir()) << "a saved scan's folder stays";
        EXPECT_TRUE(QFileInfo(mine).isDir()) << "a running program's folder stays";
        EXPECT_TRUE(QFileInfo(unnamed).isDir()) << "a folder that names no owner stays";
    }
    EXPECT_FALSE(QFileInfo::exists(mine));
    EXPECT_TRUE(QFileInfo(saved + "/new_scan.mrvs/meshes/processed.ply").isFile()) << "the saved scan stays";
    for (const QString& folder : {unnamed, endedSaved, saved})
        EXPECT_TRUE(QDir(folder).removeRecursively());
}

// Records the signals in the order they arrive. Changing the mesh through meshRef announces
// nothing; notifyCountsChanged sends the counts, vertices first, then colours, then faces: 9, 9
// and 12.
TEST(Mesh, CountsAreAnnouncedAfterTheMeshChanges)
{
    marv::Mesh mesh;
    EXPECT_EQ(mesh.numVertices(), 0);
    std::vector<std::pair<QString, int>> announced;
    QObject::connect(&mesh, &marv::Mesh::numVerticesChanged, [&](int n) { announced.emplace_back("vertices", n); });
    QObject::connect(&mesh, &marv::Mesh::numFacesChanged, [&](int n) { announced.emplace_back("faces", n); });
    QObject::connect(&mesh, &marv::Mesh::numColorsChanged, [&](int n) { announced.emplace_back("colors", n); });
    mesh.meshRef() = cubeMesh()->mesh();
    mesh.notifyCountsChanged();
    EXPECT_EQ(announced, (std::vector<std::pair<QString, int>>{{"vertices", 9}, {"colors", 9}, {"faces", 12}}));
    EXPECT_EQ(mesh.property("numFaces").toInt(), 12);
    EXPECT_EQ(mesh.property("numNormals").toInt(), 0);
    EXPECT_EQ(mesh.property("numTextureRows").toInt(), 0);
}

} // namespace
