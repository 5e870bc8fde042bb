#include "scan_serializer_flat_directory.h"

#include <marv/scan/frame_directory_writer.h>
#include <marv/scan/rgbd_sequence_on_disk.h>

#include <ntk/utils/debug.h>
#include <ntk/utils/file_storage.h>
#include <ntk/utils/file_system.h>

#include <vortk/file_writer.h>
#include <vortk/staged_save.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace marv {

const char* const ScanSerializerFlatDirectory::kIndexFile = "index.txt";

namespace {

const char* const kMeshFiles[3] = {"meshes/captured.ply", "meshes/reconstructed.ply", "meshes/processed.ply"};
// Entries of a scan directory that a save replaces.
constexpr qint64 kMaxNotesBytes = qint64(1) << 20;
const char* const kScanEntries[5] = {"images", "meshes", "properties.ini", "info.txt", "version"};
const char* const kVersionText = "1.0\n";
const char* const kIndexFramesKey = "frames";
const char* const kIndexMeshKey = "mesh";
// Set in "properties.ini" by every save that writes the index: a folder that has it and no index
// has lost its index, where one without it was saved before scans had an index.
const char* const kSavedWithIndexKey = "saved-with-index";
// An index holds a line per mesh and the frame count: a larger file is not a scan's.
constexpr qint64 kMaxIndexBytes = qint64(64) << 10;
constexpr size_t kCopyChunkBytes = 1 << 20;

[[noreturn]] void fail(const QString& text)
{
    throw ntk::exception(text.toUtf8().toStdString());
}

QDir directoryOf(const ntk::SerializerTarget& target)
{
    if (target.kind != ntk::SerializerTarget::DirectoryTarget)
        fail("A scan directory is needed here: no folder was given.");
    return QDir(target.directory.absolutePath());
}

void writeTextFile(const QString& path, const QByteArray& text)
{
    QString error;
    if (!vortk::writeFileContent(path, text.constData(), text.size(), &error))
        fail(error);
}

// writeTextFile for a file of a folder that already holds a scan: the earlier file stays unless
// the new one is written whole.
void replaceTextFile(const QString& path, const QByteArray& text)
{
    QString error;
    if (!vortk::replaceFileContent(path, text, &error))
        fail(error);
}

// Copies one file over whatever is at `to`.
void copyFile(const QString& from, const QString& to, std::vector<char>& buffer)
{
    QFile input(from);
    if (!input.open(QIODevice::ReadOnly))
        fail(QString("Could not read %1: %2").arg(from, input.errorString()));
    vortk::FileWriter output;
    if (!output.open(to))
        fail(output.error());
    for (;;) {
        const qint64 count = input.read(buffer.data(), qint64(buffer.size()));
        if (count < 0)
            fail(QString("Could not read %1: %2").arg(from, input.errorString()));
        if (count == 0)
            break;
        if (!output.write(buffer.data(), count))
            fail(output.error());
    }
    if (!output.close())
        fail(output.error());
}

// Copies every file of `from` into `to` (created), replacing files of the same name.
void copyFolderFiles(const QString& from, const QString& to, std::vector<char>& buffer)
{
    if (!QDir().mkpath(to))
        fail(QString("Could not create %1.").arg(to));
    for (const QFileInfo& file : QDir(from).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks))
        copyFile(file.absoluteFilePath(), to + "/" + file.fileName(), buffer);
}

// Refuses a target that holds entries of a scan but is no scan directory: replacing them would
// remove the user's own files of those names.
void refuseForeignTarget(const QDir& d)
{
    const QString path = d.absolutePath();
    if (!d.exists())
        return;
    QStringList present;
    for (const char* entry : kScanEntries)
        if (QFileInfo::exists(d.filePath(entry)) || QFileInfo(d.filePath(entry)).isSymLink())
            present << entry;
    if (!present.isEmpty() && QFileInfo(path).suffix() != Scan::kExtension)
        fail(QString("Refusing to save a scan into %1: it is not a scan directory (no \".%2\" extension) "
                     "but holds %3.")
                 .arg(path, Scan::kExtension, present.join(", ")));
}

// The entries of a scan directory that a save writes: what the earlier folder holds besides them
// (the user's own files) stays in the folder when a scan replaces another.
QStringList scanEntryNames()
{
    QStringList names{QString::fromLatin1(ScanSerializerFlatDirectory::kIndexFile)};
    for (const char* entry : kScanEntries)
        names << QString::fromLatin1(entry);
    return names;
}

void writeMeshes(const Scan& scan, const QDir& d)
{
    const ntk::Ptr<Mesh> meshes[3] = {scan.capturedMesh(), scan.reconstructedMesh(), scan.processedMesh()};
    for (int i = 0; i < 3; ++i) {
        QString why;
        if (meshes[i] && !meshes[i]->mesh().saveToBinaryPlyFile(d.filePath(kMeshFiles[i]), &why))
            fail(why);
    }
}

// Copies the frames of `sequence` into `imagesFolder`; the number written.
int writeFrames(RgbdSequence& sequence, const QString& imagesFolder)
{
    FrameDirectoryWriter writer{QDir(imagesFolder)};
    writer.useRecordedSequenceSettings();
    writer.writeRawIntensity = true; // a saved scan keeps the intensity plane its frames have

    RgbdSequenceOnDisk* onDisk = dynamic_cast<RgbdSequenceOnDisk*>(&sequence);
    if (onDisk)
        onDisk->waitUntilWritten();
    std::vector<char> buffer(kCopyChunkBytes);
    int lost = 0;
    int written = 0;
    const int count = sequence.size();
    for (int i = 0; i < count; ++i) {
        const RgbdSequenceEntry entry = sequence.infoAt(i);
        if (entry.name.empty())
            continue;
        if (onDisk) {
            const QString source = onDisk->frameDirectoryAt(i);
            if (!QFileInfo(source).isDir()) {
                ++lost; // never written (dropped while recording)
                continue;
            }
            const QString target = writer.frameDirectory(entry.info);
            copyFolderFiles(source + "/raw", target + "/raw", buffer);
            writer.writeInfo(entry.info, target);
            ++written;
        } else {
            // A sequence read back carries its entry's information (frameAt).
            const ntk::Ptr<ntk::RGBDImage> frame = sequence.frameAt(i);
            if (!frame) {
                ++lost;
                continue;
            }
            writer.writeNextFrame(*frame);
            ++written;
        }
    }
    if (lost > 0)
        ntk_log_warning("%d frames of the sequence were not on disk and could not be saved.", lost);
    return written;
}

// The frames of a scan's own sequence that are on disk (a frame dropped while recording is not).
int framesOnDisk(RgbdSequence& sequence)
{
    RgbdSequenceOnDisk* onDisk = dynamic_cast<RgbdSequenceOnDisk*>(&sequence);
    int frames = 0;
    for (int i = 0; i < sequence.size(); ++i)
        if (!sequence.infoAt(i).name.empty() && (!onDisk || QFileInfo(onDisk->frameDirectoryAt(i)).isDir()))
            ++frames;
    return frames;
}

// The index, written last: the frames and meshes the folder holds when whole. It goes through a
// file beside it, so that an index rewritten in a scan's own folder is never cut.
void writeIndex(const QDir& d, int frames)
{
    QByteArray text = QByteArray(kIndexFramesKey) + " " + QByteArray::number(frames) + "\n";
    for (const char* mesh : kMeshFiles)
        if (QFileInfo(d.filePath(mesh)).isFile())
            text += QByteArray(kIndexMeshKey) + " " + mesh + "\n";
    replaceTextFile(d.filePath(ScanSerializerFlatDirectory::kIndexFile), text);
}

// Marks the folder's properties as those of a scan saved with an index (after the index is
// there: a save cut between the two leaves an index and no mark, which opens as it should).
void markSavedWithIndex(const QDir& d)
{
    QSettings properties(d.filePath("properties.ini"), QSettings::IniFormat);
    properties.setValue(kSavedWithIndexKey, true);
    properties.sync();
    if (properties.status() != QSettings::NoError)
        fail(QString("Could not write %1.").arg(properties.fileName()));
}

bool savedWithIndex(const QDir& d)
{
    const QString path = d.filePath("properties.ini");
    if (!QFileInfo(path).isFile())
        return false;
    return QSettings(path, QSettings::IniFormat).value(kSavedWithIndexKey, false).toBool();
}

// Writes the whole scan into the empty folder `d`.
void writeScan(const Scan& scan, const QDir& d)
{
    if (!d.mkpath("images") || !d.mkpath("meshes"))
        fail(QString("Could not create the scan directory %1.").arg(d.absolutePath()));
    const QString properties = scan.propertiesFilePath();
    if (QFileInfo(properties).isFile() && !QFile::copy(properties, d.filePath("properties.ini")))
        fail(QString("Could not copy %1 to %2.").arg(properties, d.filePath("properties.ini")));
    writeMeshes(scan, d);
    writeTextFile(d.filePath("version"), kVersionText);
    writeTextFile(d.filePath("info.txt"), scan.infoText().toUtf8());
    int frames = 0;
    if (const ntk::Ptr<RgbdSequence> sequence = scan.sequence())
        frames = writeFrames(*sequence, d.absoluteFilePath("images"));
    writeIndex(d, frames);
    markSavedWithIndex(d);
}

// At most this many unreadable frames are named in the damage message; the rest are counted.
constexpr int kNamedUnreadableFrames = 5;

// The frames the reader skipped although their folders hold frame images, as part of the damage
// message: "1 frame cannot be read: images/A/view-00000003 (raw/color.jpg is cut)".
QString unreadablePart(const QDir& d, const std::vector<RgbdSequenceOnDisk::UnreadableFrame>& unreadable)
{
    if (unreadable.empty())
        return QString();
    QStringList named;
    for (size_t i = 0; i < unreadable.size() && int(i) < kNamedUnreadableFrames; ++i)
        named << QString("%1 (%2)").arg(d.relativeFilePath(unreadable[i].folder), unreadable[i].reason);
    if (unreadable.size() > size_t(kNamedUnreadableFrames))
        named << QString("and %1 more").arg(unreadable.size() - size_t(kNamedUnreadableFrames));
    return QString("%1 frame%2 cannot be read: %3")
        .arg(unreadable.size())
        .arg(unreadable.size() > 1 ? "s" : "")
        .arg(named.join("; "));
}

// Compares the folder with its index, and says which frames the reader could not take: what the
// index names and the folder lacks, and the frames whose files are cut, as a message for the user
// (empty when whole). Without an index (a folder saved before scans had one) only the unreadable
// frames are told. A folder saved with an index that has lost it is refused: what it should hold
// is no longer known.
QString damageOf(const QDir& d, int loadedFrames, const std::vector<RgbdSequenceOnDisk::UnreadableFrame>& unreadable)
{
    const QString unreadableText = unreadablePart(d, unreadable);
    const auto message = [&d, &unreadableText](const QString& missing) {
        QStringList parts;
        if (!missing.isEmpty())
            parts << missing;
        if (!unreadableText.isEmpty())
            parts << unreadableText;
        return parts.isEmpty() ? QString()
                               : QString("The scan %1 is damaged: %2.").arg(d.absolutePath(), parts.join("; "));
    };
    const QString path = d.filePath(ScanSerializerFlatDirectory::kIndexFile);
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        if (savedWithIndex(d))
            fail(QString("The scan %1 is damaged: its index %2 is missing, so which frames and meshes "
                         "it should hold is not known.")
                     .arg(d.absolutePath(), QString::fromLatin1(ScanSerializerFlatDirectory::kIndexFile)));
        return message(QString());
    }
    QFile file(path);
    if (!QFileInfo(path).isFile() || QFileInfo(path).isSymLink() || QFileInfo(path).size() > kMaxIndexBytes
        || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(QString("The scan index %1 cannot be read.").arg(path));
    const QList<QByteArray> lines = ntk::readAtMost(file, kMaxIndexBytes).split('\n');
    int frames = -1;
    QStringList missingMeshes;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() != 2)
            continue;
        if (words[0] == kIndexFramesKey) {
            bool ok = false;
            frames = words[1].toInt(&ok);
            if (!ok || frames < 0)
                fail(QString("The scan index %1 is damaged.").arg(path));
        } else if (words[0] == kIndexMeshKey) {
            const QString mesh = QString::fromUtf8(words[1]);
            bool known = false;
            for (const char* name : kMeshFiles)
                known = known || mesh == QLatin1String(name);
            if (known && !QFileInfo(d.filePath(mesh)).isFile())
                missingMeshes << mesh;
        }
    }
    if (frames < 0)
        fail(QString("The scan index %1 is damaged: it names no frame count.").arg(path));
    // The unreadable frames are on disk: they are told as such, not as missing.
    const int missingFrames = frames - loadedFrames - int(unreadable.size());
    QStringList missing;
    if (missingFrames > 0)
        missing << QString("%1 of its %2 frames").arg(missingFrames).arg(frames);
    if (!missingMeshes.isEmpty())
        missing << QString("the mesh%1 %2").arg(missingMeshes.size() > 1 ? "es" : "", missingMeshes.join(", "));
    if (missing.isEmpty())
        return message(QString());
    return message(QString("%1 %2 missing")
                       .arg(missing.join(" and "),
                            missing.size() > 1 || missingFrames > 1 || missingMeshes.size() > 1 ? "are" : "is"));
}

} // namespace

ScanSerializerFlatDirectory::ScanSerializerFlatDirectory() = default;

ScanSerializerFlatDirectory::~ScanSerializerFlatDirectory() = default;

bool ScanSerializerFlatDirectory::canLoadFrom(int kind) const
{
    return kind == ntk::SerializerTarget::DirectoryTarget;
}

bool ScanSerializerFlatDirectory::canSaveTo(int kind) const
{
    return kind == ntk::SerializerTarget::DirectoryTarget;
}

ScanPtr ScanSerializerFlatDirectory::load(const ntk::SerializerTarget& target)
{
    const QDir d = directoryOf(target);
    // Whatever a reader below raises leaves as ntk::exception.
    try {
        if (!d.exists())
            fail(QString("There is no scan directory %1.").arg(d.absolutePath()));
        ScanPtr scan(new Scan(d, Scan::OpenExisting));

        for (int i = 0; i < 3; ++i) {
            const QString path = d.filePath(kMeshFiles[i]);
            if (!QFileInfo(path).isFile())
                continue;
            ntk::Ptr<Mesh> mesh(new Mesh());
            try {
                if (!mesh->meshRef().loadFromPlyFile(path))
                    ntk_log_warning("Some faces of %s were dropped.", path.toUtf8().constData());
            } catch (const std::exception& e) {
                fail(QString("Could not read the mesh %1: %2").arg(path, QString::fromUtf8(e.what())));
            }
            mesh->meshRef().computeVertexNormals();
            if (i == 0)
                scan->setCapturedMesh(mesh);
            else if (i == 1)
                scan->setReconstructedMesh(mesh);
            else
                scan->setProcessedMesh(mesh);
        }

        ntk::Ptr<RgbdSequenceOnDisk> sequence(new RgbdSequenceOnDisk());
        sequence->setDirectory(d.absoluteFilePath("images"));
        sequence->loadFromDirectory();

        if (const ntk::Ptr<ntk::RGBDCalibration> calibration = sequence->calibration())
            scan->applyIntrinsicsOverrides(calibration);

        ntk::Ptr<SensorPoses> poses(new SensorPoses());
        poses->setSensors(sequence->sensors());
        for (int i = 0; i < sequence->size(); ++i) {
            const RgbdSequenceEntry entry = sequence->infoAt(i);
            if (entry.info.estimatedPose.hasCameraParams())
                poses->setPose(entry.info.serial, entry.info.estimatedPose, entry.info.timestamp);
        }
        scan->setSensorPoses(poses);

        const QString notesPath = d.filePath("info.txt");
        if (QFileInfo(notesPath).isFile()) {
            // Notes are a few lines typed by the user; a larger file is not a scan's.
            if (QFileInfo(notesPath).size() > kMaxNotesBytes)
                fail(QString("The notes file %1 is too large.").arg(notesPath));
            QFile notes(notesPath);
            QString text;
            if (notes.open(QIODevice::ReadOnly | QIODevice::Text))
                text = QString::fromUtf8(ntk::readAtMost(notes, kMaxNotesBytes));
            scan->setInfoText(text);
        }

        scan->setSequence(sequence);
        const QString damage = damageOf(d, sequence->size(), sequence->unreadableFrames());
        if (!damage.isEmpty()) {
            ntk_log_warning("%s", damage.toUtf8().constData());
            scan->setDamage(damage);
        }
        return scan;
    } catch (...) {
        ntk::rethrowAsNtkException(d.absolutePath());
    }
}

void ScanSerializerFlatDirectory::save(const ntk::SerializerTarget& target, const ScanPtr& scan)
{
    if (!scan)
        fail("There is no scan to save.");
    const QDir d = directoryOf(target);

    const QString ownPath = QFileInfo(scan->directory().absolutePath()).canonicalFilePath();
    if (!ownPath.isEmpty() && ownPath == QFileInfo(d.absolutePath()).canonicalFilePath()) {
        QString error;
        if (!scan->saveAll(&error))
            fail(error);
        replaceTextFile(d.filePath("version"), kVersionText);
        const ntk::Ptr<RgbdSequence> sequence = scan->sequence();
        writeIndex(d, sequence ? framesOnDisk(*sequence) : 0);
        markSavedWithIndex(d);
        return;
    }

    // The scan is written whole into a hidden sibling of the target, which then takes the target's
    // place in one step: a save that dies leaves the earlier scan (or no folder) there, never a
    // mix or a cut one, and the next save of the target clears what it left.
    const QString path = d.absolutePath();
    refuseForeignTarget(d);
    if (!QDir().mkpath(QFileInfo(path).path()))
        fail(QString("Could not create the folder of %1.").arg(path));
    const vortk::PendingSave pending(path, scanEntryNames());
    vortk::clearStaleSaveTemporaries(path, scanEntryNames());
    if (!scan->syncProperties())
        fail(QString("Could not write %1.").arg(scan->propertiesFilePath()));
    const QString staged = vortk::savingSibling(path);
    try {
        if (!QDir().mkdir(staged))
            fail(QString("Could not create %1.").arg(staged));
        try {
            writeScan(*scan, QDir(staged));
        } catch (const std::exception& e) {
            // What failed is named in the folder the scan was written into first.
            fail(QString("Could not save the scan %1 (written first into %2): %3")
                     .arg(path, QFileInfo(staged).fileName(), QString::fromUtf8(e.what())));
        }
        QString error;
        if (!vortk::putFolderInPlace(staged, path, scanEntryNames(), &error))
            fail(error);
    } catch (...) {
        QDir(staged).removeRecursively();
        throw;
    }
}

} // namespace marv
