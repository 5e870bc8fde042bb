/*
 * Checks that a scan survives a trip to disk and back through the folder serializer and the zip
 * serializer, and that input which is no proper scan ends in an ntk::exception. The tests build a
 * small synthetic scan in a temporary folder, save it, often change files on disk by hand, then
 * load the result and compare frames, notes and properties. The fixture holds what they share: the
 * rig that makes the frames and the folder they are written below. Frame counts in the
 * expectations are twice the number passed to recordScan, because the rig has two sensors.
 */
#include "memory_sequence.h"
#include "scan_test_frames.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scan_serializer_zip.h>

#include <vortk/zip_archive.h>

#include <testsupport/TempDir.h>

#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QUuid>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using marv::Scan;
using marv::ScanPtr;
using testsupport::TempDir;

ntk::SerializerTarget folder(const QString& path)
{
    return ntk::SerializerTarget::forDirectory(path);
}

// The paths are relative to `root`: for "/t/s" the first five characters of "/t/s/meshes/a.ply"
// are dropped, leaving "meshes/a.ply". `root` must therefore come without a trailing slash. Hidden
// files are listed too, so a leftover temporary shows up in a comparison, while empty folders do
// not. A set makes the result independent of the order in which the file system lists entries.
std::set<QString> filesBelow(const QString& root)
{
    std::set<QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(it.next().mid(root.size() + 1));
    return files;
}

// Google Test builds a new fixture for each test, so no test sees the files of another.
class ScanSerializerTest : public ::testing::Test
{
protected:
    // A scan in `path` with `frames` frames of each of the rig's sensors, written at once.
    ScanPtr recordScan(const QString& path, int frames, const char* notes = "notes")
    {
        ScanPtr scan(new Scan(QDir(path), Scan::CreateNew));
        ntk::Ptr<marv::RgbdSequenceOnDisk> sequence(new marv::RgbdSequenceOnDisk());
        // The sequence needs its folder before the first addFrame, since frames go to disk as they
        // are added. Using the scan's own "images" folder puts them where the folder serializer
        // looks for them.
        sequence->setDirectory(scan->directory().absoluteFilePath("images"));
        // Sensors vary fastest, so frame i of sensor s is added at position i * 2 + s. With three
        // frames, position 5 is frame 2 of sensor 1, which the zip test relies on.
        for (int i = 0; i < frames; ++i)
            for (int s = 0; s < rig.sensorCount(); ++s)
                sequence->addFrame(rig.frame(s, i));
        scan->setSequence(sequence);
        scan->setInfoText(notes);
        // The serializer is not called here. Tests that need a complete folder to load call save
        // or saveAll on the returned scan.
        scan->setScannerId(marv::SmallObjectScene);
        return scan;
    }

    // Loaded frames are compared with a second call of rig.frame, so the rig has to give the same
    // depth each time it is asked for the same sensor and frame number.
    scantest::SyntheticRig rig{2, 16, 12};
    TempDir dir{"serializer"};
};

TEST_F(ScanSerializerTest, DirectoryWithoutFramesOrPosesLoadsEmptyParts)
{
    // The folder holds a properties file and nothing else. Absent parts must load as empty ones: a
    // sequence of size 0 and a pose set without sensors, both non-null so that callers can use
    // them directly, but a null calibration and a null captured mesh.
    ASSERT_TRUE(scantest::writeFile(dir.file("empty.mrvs/properties.ini"), "[General]\nscanner-id=room\n"));
    ScanPtr scan = marv::ScanSerializerFlatDirectory().load(folder(dir.file("empty.mrvs")));
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->sequence()->size(), 0);
    EXPECT_FALSE(scan->sequence()->calibration());
    ASSERT_TRUE(scan->sensorPoses());
    EXPECT_TRUE(scan->sensorPoses()->sensors->empty());
    EXPECT_FALSE(scan->capturedMesh());
    EXPECT_EQ(scan->scannerId(), marv::RoomScene);
    EXPECT_EQ(scan->infoText(), QString());

    // Frames without estimated poses (their pose files removed): every sensor keeps the default
    // pose.
    {
        ScanPtr recorded = recordScan(dir.file("unposed.mrvs"), 2);
        marv::ScanSerializerFlatDirectory().save(folder(dir.file("copy.mrvs")), recorded);
    }
    // The set of names is complete before the first removal, so deleting files does not disturb a
    // directory iteration still under way.
    for (const QString& pose : filesBelow(dir.file("copy.mrvs")))
        if (pose.endsWith("rgb_pose.avs"))
            QFile::remove(dir.file("copy.mrvs/") + pose);
    scan = marv::ScanSerializerFlatDirectory().load(folder(dir.file("copy.mrvs")));
    // The sensors are still known from their frames, so both are listed. What shows that no pose
    // was read is the frame index of -1 and a pose without camera parameters.
    ASSERT_EQ(scan->sensorPoses()->sensors->size(), 2u);
    EXPECT_EQ(scan->sensorPoses()->frameIndex, -1);
    EXPECT_FALSE(scan->sensorPoses()->pose("SIM-A").hasCameraParams());

    // Neither target is a folder that can be read: the first does not exist, and the second is a
    // file target, a kind the folder serializer does not take.
    EXPECT_THROW(marv::ScanSerializerFlatDirectory().load(folder(dir.file("missing.mrvs"))), ntk::exception);
    EXPECT_THROW(marv::ScanSerializerFlatDirectory().load(ntk::SerializerTarget::forFile(dir.file("x"))), ntk::exception);
}

TEST_F(ScanSerializerTest, DamagedMeshFileIsAnError)
{
    // The header promises 99999999 vertices and the file stops there, with no end of header and no
    // data. The load has to fail with a message naming the file, not return a scan whose mesh is
    // silently absent.
    ASSERT_TRUE(scantest::writeFile(dir.file("s.mrvs/meshes/processed.ply"), "ply\nformat binary_little_endian 1.0\nelement vertex 99999999\n"));
    try {
        marv::ScanSerializerFlatDirectory().load(folder(dir.file("s.mrvs")));
        FAIL() << "the damaged mesh was accepted";
    } catch (const ntk::exception& e) {
        EXPECT_NE(std::string(e.what()).find("processed.ply"), std::string::npos) << e.what();
    }
    // The directory was only read: still there, unchanged.
    EXPECT_EQ(filesBelow(dir.file("s.mrvs")), std::set<QString>{"meshes/processed.ply"});
}

TEST_F(ScanSerializerTest, SavingOverAnotherScanLeavesNoOldFrameMeshOrProperty)
{
    const QString target = dir.file("target.mrvs");
    {
        // An older, larger scan of other sensors with a processed mesh and its own box.
        scantest::SyntheticRig other(1, 16, 12);
        ScanPtr old = recordScan(dir.file("old.mrvs"), 6, "old notes");
        // The id differs from the one recordScan sets, so a property left over from the first save
        // would be seen after the second.
        old->setScannerId(marv::RoomScene);
        ntk::Ptr<marv::Mesh> mesh(new marv::Mesh());
        mesh->meshRef().vertices.emplace_back(1, 2, 3);
        old->setProcessedMesh(mesh);
        marv::ScanSerializerFlatDirectory().save(folder(target), old);
        // Written after the first save and before the second, this file stands for something a
        // user keeps in a scan's folder. The second save has to remove the old scan's entries
        // around it.
        ASSERT_TRUE(scantest::writeFile(target + "/user-file.txt", "keep"));
    }
    ScanPtr scan = recordScan(dir.file("new.mrvs"), 2, "new notes");
    marv::ScanSerializerFlatDirectory().save(folder(target), scan);

    ScanPtr loaded = marv::ScanSerializerFlatDirectory().load(folder(target));
    // The first save put 6 * 2 = 12 frames here and the second 2 * 2 = 4. A larger number would
    // mean that old frame folders were left among the new ones.
    EXPECT_EQ(loaded->sequence()->size(), 4);
    EXPECT_FALSE(loaded->processedMesh());
    EXPECT_EQ(loaded->infoText(), "new notes");
    EXPECT_EQ(loaded->scannerId(), marv::SmallObjectScene);
    EXPECT_EQ(scantest::readFile(target + "/version"), "1.0\n");
    EXPECT_TRUE(QFileInfo(target + "/user-file.txt").isFile()); // not part of a scan
    EXPECT_TRUE(QDir(target + "/meshes").isEmpty()); // created, nothing in it
    // The source scan stays where it was.
    EXPECT_EQ(scan->directory().absolutePath(), QDir(dir.file("new.mrvs")).absolutePath());
}

TEST_F(ScanSerializerTest, SavingIntoAFolderOfAnotherKindIsRefused)
{
    const QString documents = dir.file("Documents");
    // "images" is also the name of a scan's frame folder, but here it holds something that is no
    // frame. Saving would have to replace it, so the save must refuse before it touches anything,
    // which the file list after it confirms.
    ASSERT_TRUE(scantest::writeFile(documents + "/images/holiday.jpg", "photo"));
    ScanPtr scan = recordScan(dir.file("s.mrvs"), 1);
    EXPECT_THROW(marv::ScanSerializerFlatDirectory().save(folder(documents), scan), ntk::exception);
    EXPECT_EQ(filesBelow(documents), std::set<QString>{"images/holiday.jpg"});

    // A folder with none of the scan's entries takes the scan beside what it holds.
    ASSERT_TRUE(scantest::writeFile(dir.file("plain/readme.txt"), "hello"));
    marv::ScanSerializerFlatDirectory().save(folder(dir.file("plain")), scan);
    EXPECT_EQ(marv::ScanSerializerFlatDirectory().load(folder(dir.file("plain")))->sequence()->size(), 2);
}

TEST_F(ScanSerializerTest, SavingIntoTheScansOwnDirectoryWritesInPlace)
{
    const QString path = dir.file("own.mrvs");
    ScanPtr scan = recordScan(path, 2);
    // Source and target are the same folder, so the frames being saved are the ones already lying
    // there. Clearing the target first would destroy them; the count of 4 at the end shows that
    // they were kept.
    marv::ScanSerializerFlatDirectory().save(folder(path), scan);
    EXPECT_EQ(scantest::readFile(path + "/version"), "1.0\n");
    EXPECT_EQ(scantest::readFile(path + "/info.txt"), "notes");
    EXPECT_EQ(marv::ScanSerializerFlatDirectory().load(folder(path))->sequence()->size(), 4);
}

TEST_F(ScanSerializerTest, ZipInADirectoryTargetIsMarvZipAndLoadsBack)
{
    ScanPtr scan = recordScan(dir.file("s.mrvs"), 3);
    const QString target = dir.file("out");
    marv::ScanSerializerZip zip;
    zip.save(folder(target), scan);
    // Hidden entries are included, so a temporary archive left beside the finished one would fail
    // this check too.
    EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"marv.zip"});
    EXPECT_TRUE(zip.canLoadFrom(ntk::SerializerTarget::FileTarget));
    EXPECT_FALSE(marv::ScanSerializerFlatDirectory().canLoadFrom(ntk::SerializerTarget::FileTarget));

    // The path is kept outside the block because it is needed after the scan is gone. Leaving the
    // block drops the last reference to the loaded scan, and the folder its archive was extracted
    // to has to go with it.
    QString extracted;
    {
        ScanPtr loaded = zip.load(folder(target));
        extracted = loaded->directory().absolutePath();
        ASSERT_EQ(loaded->sequence()->size(), 6);
        EXPECT_EQ(loaded->infoText(), "notes");
        // The extracted frames stay readable as long as the scan lives.
        const ntk::Ptr<ntk::RGBDImage> frame = loaded->sequence()->frameAt(5);
        ASSERT_TRUE(frame);
        // An infinity norm of 0 means that no depth pixel differs. Position 5 is sensor 1, frame
        // 2, in the order recordScan adds them.
        EXPECT_EQ(cv::norm(frame->rawDepth16bits(), rig.frame(1, 2)->rawDepth16bits(), cv::NORM_INF), 0.0);
        EXPECT_TRUE(QFileInfo(extracted).isDir());
    }
    EXPECT_FALSE(QFileInfo::exists(extracted));
}

// A scan whose frames are not on disk has each frame written from memory into its folder below
// "images"; a frame that cannot be had is left out and the others keep their data.
TEST_F(ScanSerializerTest, FramesHeldInMemoryAreWrittenFrameByFrame)
{
    auto held = ntk::makePtr<marvtest::MemorySequence>();
    for (int i = 0; i < 2; ++i)
        for (int s = 0; s < rig.sensorCount(); ++s)
            held->addFrame(rig.frame(s, i));
    // The frames are held in the order (sensor 0, frame 0), (1, 0), (0, 1), (1, 1), so position 1
    // is sensor 1's frame 0. That is the name expected to be absent below, and 4 - 1 = 3 frames
    // remain.
    held->forgetFrame(1);
    ScanPtr scan(new Scan(QDir(dir.file("held.mrvs")), Scan::CreateNew));
    scan->setSequence(held);
    const QString target = dir.file("copy.mrvs");
    marv::ScanSerializerFlatDirectory().save(folder(target), scan);

    const ScanPtr loaded = marv::ScanSerializerFlatDirectory().load(folder(target));
    ASSERT_EQ(loaded->sequence()->size(), 3);
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i)
        names.insert(loaded->sequence()->infoAt(i).name);
    EXPECT_EQ(names.count(rig.frame(1, 0)->frameName()), 0u);
    // The frame is looked up by name because positions after the one left out have moved.
    const int last = loaded->sequence()->indexOf(rig.frame(1, 1)->frameName());
    ASSERT_GE(last, 0);
    const ntk::Ptr<ntk::RGBDImage> frame = loaded->sequence()->frameAt(last);
    ASSERT_TRUE(frame);
    EXPECT_EQ(cv::norm(frame->rawDepth16bits(), rig.frame(1, 1)->rawDepth16bits(), cv::NORM_INF), 0.0);
}

// Folders of a scan that hold no frame image (only a timestamp, say) are no frames: a scan with
// thousands of them loads its real frames only, from its folder and from its archive. The archive
// leaves them, and files no reader opens, unextracted; a frame's folder comes out whole.
TEST_F(ScanSerializerTest, FoldersWithoutFrameImagesAreNotFrames)
{
    const QString scanDir = dir.file("padded.mrvs");
    recordScan(scanDir, 2)->saveAll();
    // Loaded before anything is added to the folder, this scan supplies the timestamps and notes
    // that both later loads are compared with.
    const ScanPtr plain = marv::ScanSerializerFlatDirectory().load(folder(scanDir));
    ASSERT_EQ(plain->sequence()->size(), 4);
    const QString serial = QDir(scanDir + "/images").entryList(QDir::Dirs | QDir::NoDotAndDotDot).first();
    const QString firstView =
        QDir(scanDir + "/images/" + serial).entryList({"view*"}, QDir::Dirs | QDir::NoDotAndDotDot).first();
    ASSERT_TRUE(scantest::writeFile(scanDir + "/images/" + serial + "/" + firstView + "/raw/extra.txt", "kept"));
    // The position of this snapshot matters. extra.txt is already in a real frame's folder and so
    // belongs to what the archive must give back; everything written after this line must stay
    // unextracted.
    const std::set<QString> scanFiles = filesBelow(scanDir);
    ASSERT_TRUE(scantest::writeFile(scanDir + "/meshes/draft.ply", "unread"));
    ASSERT_TRUE(scantest::writeFile(scanDir + "/images/" + serial + "/loose.txt", "unread"));
    ASSERT_TRUE(scantest::writeFile(scanDir + "/thumbnails/a.png", "unread"));
    for (int i = 0; i < 2000; ++i) {
        // The number is padded to eight digits, giving view-00900000 up to view-00901999, so these
        // folders are named like frames and differ from them by their content.
        const QString view = QString("%1/images/%2/view-%3").arg(scanDir, serial).arg(900000 + i, 8, 10, QChar('0'));
        ASSERT_TRUE(scantest::writeFile(view + "/timestamp", QByteArray::number(900000 + i)));
    }
    // A "raw" folder alone does not make a frame either: this one has no image in it.
    ASSERT_TRUE(scantest::writeFile(scanDir + "/images/" + serial + "/view-empty-raw/raw/notes.txt", "no image"));
    const QString archive = dir.file("padded.zip");
    ASSERT_TRUE(vortk::zipDirectory(scanDir, archive));

    const ScanPtr fromFolder = marv::ScanSerializerFlatDirectory().load(folder(scanDir));
    const ScanPtr fromArchive = marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(archive));
    for (const ScanPtr& scan : {fromFolder, fromArchive}) {
        ASSERT_EQ(scan->sequence()->size(), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(scan->sequence()->infoAt(i).info.timestamp, plain->sequence()->infoAt(i).info.timestamp);
            ASSERT_TRUE(scan->sequence()->frameAt(i));
        }
        EXPECT_EQ(scan->infoText(), plain->infoText());
    }
    // fromArchive is still alive here, so its extraction folder still exists and can be listed.
    EXPECT_EQ(filesBelow(fromArchive->directory().absolutePath()), scanFiles);
}

// An archive of a scan's folders alone, without a frame in them, is still a scan: its folders are
// there and it loads empty, as it did when every entry was extracted.
TEST_F(ScanSerializerTest, AnArchiveOfFramelessFoldersLoadsAnEmptyScan)
{
    const QString source = dir.file("frameless");
    ASSERT_TRUE(scantest::writeFile(source + "/images/serial-1/view-00000001/timestamp", "1"));
    ASSERT_TRUE(scantest::writeFile(source + "/meshes/notes.txt", "unread"));
    const QString archive = dir.file("frameless.zip");
    ASSERT_TRUE(vortk::zipDirectory(source, archive));
    // Neither file in the archive is one the reader opens, so no file is extracted. The "images"
    // and "meshes" folders must be created all the same, as they are all that marks this archive
    // as a scan.
    const ScanPtr scan = marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(archive));
    EXPECT_EQ(scan->sequence()->size(), 0);
    EXPECT_TRUE(QFileInfo(scan->directory().filePath("images")).isDir());
    EXPECT_TRUE(QFileInfo(scan->directory().filePath("meshes")).isDir());
    EXPECT_TRUE(filesBelow(scan->directory().absolutePath()).empty());
}

// Renames entries inside an archive by patching their bytes (names of equal length; an entry's
// name is stored in its local header and in the central directory).
void renameEntries(const QString& archive, const QByteArray& from, const QByteArray& to)
{
    ASSERT_EQ(from.size(), to.size());
    QByteArray bytes = scantest::readFile(archive);
    // Exactly two hits are the two stored copies of the name. A third would lie in file data,
    // where replacing it would break the entry's checksum. Equal lengths keep the archive's stored
    // sizes and offsets valid.
    ASSERT_EQ(bytes.count(from), 2);
    bytes.replace(from, to);
    ASSERT_TRUE(scantest::writeFile(archive, bytes));
}

TEST_F(ScanSerializerTest, HostileZipIsRefusedAndWritesNothingOutside)
{
    // Entries climbing out of the extraction folder, and one with an absolute name.
    const QByteArray token = QUuid::createUuid().toString(QUuid::Id128).left(12).toLatin1();
    const QByteArray climbing = "../" + token;
    const QByteArray absolute = "/tmp/" + token + "-abs";
    struct Case
    {
        const char* what;
        QByteArray hostileName;
        QStringList landingPlaces; // where a successful attack would have written
    };
    // "../" leads to the system's temporary folder if the archive is extracted directly below it,
    // and to the test's own folder if it is extracted beside the archive, so both places are
    // checked.
    const std::vector<Case> cases = {
        {"parent folder", climbing, {QDir::tempPath() + "/" + token, QDir(dir.path()).absoluteFilePath(token)}},
        {"absolute name", absolute, {QString::fromLatin1(absolute)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString source = dir.file("source");
        // Without this the first case's placeholder file would be packed into the second case's
        // archive as well.
        QDir(source).removeRecursively();
        // A name with "../" or a leading slash cannot be given to an ordinary file below `source`,
        // so a run of Q of the same length is packed and renamed afterwards: 3 + 12 = 15
        // characters for the climbing name, 5 + 12 + 4 = 21 for the absolute one.
        const QByteArray placeholder = QByteArray(c.hostileName.size(), 'Q');
        ASSERT_TRUE(scantest::writeFile(source + "/properties.ini", "[General]\nscanner-id=body\n"));
        ASSERT_TRUE(scantest::writeFile(source + "/" + QString::fromLatin1(placeholder), "attack"));
        const QString archive = dir.file("hostile.zip");
        ASSERT_TRUE(vortk::zipDirectory(source, archive));
        renameEntries(archive, placeholder, c.hostileName);

        try {
            marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(archive));
            FAIL() << "the archive was accepted";
        } catch (const ntk::exception& e) {
            // The message must contain the entry's name, so a refusal for some other reason does
            // not pass.
            EXPECT_NE(std::string(e.what()).find(c.hostileName.constData()), std::string::npos) << e.what();
        }
        for (const QString& place : c.landingPlaces)
            EXPECT_FALSE(QFileInfo::exists(place)) << place.toStdString();
    }
}

TEST_F(ScanSerializerTest, DamagedMissingOrForeignZipIsAnError)
{
    ScanPtr scan = recordScan(dir.file("s.mrvs"), 2);
    const QString archive = dir.file("scan.zip");
    marv::ScanSerializerZip().save(ntk::SerializerTarget::forFile(archive), scan);
    const QByteArray bytes = scantest::readFile(archive);

    // A zip file keeps its central directory at the end, so cutting off the last third removes it.
    // The foreign archive, by contrast, is a sound zip file without any entry of a scan.
    ASSERT_TRUE(scantest::writeFile(dir.file("truncated.zip"), bytes.left(bytes.size() * 2 / 3)));
    ASSERT_TRUE(scantest::writeFile(dir.file("garbage.zip"), QByteArray(4096, '\x42')));
    ASSERT_TRUE(scantest::writeFile(dir.file("foreign/readme.txt"), "not a scan"));
    ASSERT_TRUE(vortk::zipDirectory(dir.file("foreign"), dir.file("foreign.zip")));
    for (const char* name : {"truncated.zip", "garbage.zip", "missing.zip", "foreign.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(dir.file(name))), ntk::exception);
    }
    EXPECT_THROW(marv::ScanSerializerZip().load(ntk::SerializerTarget()), ntk::exception);

    // A failed save keeps the archive that was there.
    ASSERT_TRUE(scantest::writeFile(dir.file("blocker"), "file"));
    EXPECT_THROW(marv::ScanSerializerZip().save(ntk::SerializerTarget::forFile(dir.file("blocker/scan.zip")), scan),
                 ntk::exception);
    EXPECT_EQ(scantest::readFile(archive), bytes);
}

TEST_F(ScanSerializerTest, HostilePropertiesNotesAndArchivesAreRefusedNamingTheFile)
{
    // This local `dir` hides the fixture's member, so the paths in this test lie in a folder of
    // their own.
    TempDir dir("hostile-scan");
    recordScan(dir.file("good.mrvs"), 1)->saveAll();
    // The unchanged scan loads, so the refusals below come from the file each case replaces.
    ASSERT_NO_THROW(marv::ScanSerializerFlatDirectory().load(folder(dir.file("good.mrvs"))));

    // properties.ini values QSettings would rebuild as Qt types: a bitmap (fatal without a GUI), a
    // list of 2^31 strings, a picture; and a byte array the scan never writes.
    const QByteArray hostileProperties[] = {
        "[General]\nbounding-box-x=@Variant(\\0\\0\\0I)\n",
        "[General]\nscanner-id=@Variant(\\0\\0\\0\\v\\x7f\\xff\\xff\\xff)\n",
        "[General]\nbounding-box-y=\"@Variant(\\0\\0\\0\\x45\\0)\"\n",
        "[General]\nbounding-box-z=1, @Variant(\\0\\0\\0\\x45\\0)\n",
        "[General]\nscanner-id=@ByteArray(body)\n",
        "[General]\nbounding-box-x=@Variant(\\0\\0\\0\\x87\\xbf)\n", // a float cut short
        QByteArray("[General]\nx=") + QByteArray(2 << 20, '1'),
    };
    int index = 0;
    for (const QByteArray& properties : hostileProperties) {
        const QString scanDir = dir.file(QString("hostile-%1.mrvs").arg(index++));
        recordScan(scanDir, 1)->saveAll();
        const QString path = QDir(scanDir).filePath("properties.ini");
        ASSERT_TRUE(scantest::writeFile(path, properties));
        try {
            marv::ScanSerializerFlatDirectory().load(folder(scanDir));
            // ADD_FAILURE records the failure and lets the loop go on to the remaining values,
            // where FAIL would leave the test. The text is cut to 60 bytes so that the
            // two-megabyte entry does not flood the output.
            ADD_FAILURE() << "loaded " << properties.left(60).toStdString();
        } catch (const ntk::exception& e) {
            EXPECT_NE(std::string(e.what()).find(path.toStdString()), std::string::npos) << e.what();
        }
    }

    // The values the scan writes itself load: floats as float variants, texts, numbers.
    {
        const QString scanDir = dir.file("plain.mrvs");
        recordScan(scanDir, 1)->saveAll();
        // These values look close to the refused ones but are legitimate. The quoted comma belongs
        // to one text and does not start a list, and "@@" is how QSettings writes a text that
        // itself begins with "@".
        ASSERT_TRUE(scantest::writeFile(QDir(scanDir).filePath("properties.ini"),
                                        "[General]\nbounding-box-x=@Variant(\\0\\0\\0\\x87\\xbf\\0\\0\\0)\n"
                                        "scanner-id=body\nname=\"a, b\"\nescaped=@@home\n"));
        const ScanPtr scan = marv::ScanSerializerFlatDirectory().load(folder(scanDir));
        EXPECT_EQ(scan->boundingBox().box.x, -0.5f);
    }

    // Notes larger than any typed by a user.
    {
        const QString scanDir = dir.file("notes.mrvs");
        recordScan(scanDir, 1)->saveAll();
        ASSERT_TRUE(scantest::writeFile(QDir(scanDir).filePath("info.txt"), QByteArray(2 << 20, 'n')));
        EXPECT_THROW(marv::ScanSerializerFlatDirectory().load(folder(scanDir)), ntk::exception);
    }

    // An archive expanding far beyond its size in a file the scan reads is refused and nothing of
    // it is kept.
    {
        const QString source = dir.file("bomb-source");
        recordScan(source, 1)->saveAll();
        // 80 << 20 is 83886080 zero bytes, which compress to well under a megabyte. They go into
        // processed.ply because the loader reads that file; one it does not open would be left
        // unextracted and its size would never matter.
        ASSERT_TRUE(
            scantest::writeFile(QDir(source).filePath("meshes/processed.ply"), QByteArray(80 << 20, '\0')));
        const QString archive = dir.file("bomb.zip");
        ASSERT_TRUE(vortk::zipDirectory(source, archive));
        // If the archive were not small, a refusal would say nothing about how far it expands, so
        // the case stops here.
        ASSERT_LT(QFileInfo(archive).size(), 1 << 20);
        try {
            marv::ScanSerializerZip().load(ntk::SerializerTarget::forFile(archive));
            ADD_FAILURE() << "the archive was extracted";
        } catch (const ntk::exception& e) {
            EXPECT_NE(std::string(e.what()).find(archive.toStdString()), std::string::npos) << e.what();
        }
    }
}

} // namespace
