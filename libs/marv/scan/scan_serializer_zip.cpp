#include "scan_serializer_zip.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/working_folders.h>

#include <vortk/staged_save.h>
#include <vortk/temporary_directory.h>
#include <vortk/zip_archive.h>

#include <ntk/utils/debug.h>
#include <ntk/utils/file_storage.h>

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <memory>

namespace marv {

const char* const ScanSerializerZip::kArchiveName = "marv.zip";
const char* const ScanSerializerZip::kTemporaryPrefix = kWorkingFolderPrefix;

namespace {

// What one scan archive may extract: no single file of a scan (frames, meshes) comes near the
// entry limit, scans compress far less than the ratio limit (deflate reaches about 1000:1 on
// empty data only), and a scan of thousands of views holds a few files per view.
vortk::ZipExtractionLimits scanExtractionLimits()
{
    vortk::ZipExtractionLimits limits;
    limits.maxEntryBytes = qint64(512) << 20;
    limits.maxTotalBytes = qint64(64) << 30;
    limits.maxRatio = 100;
    limits.ratioAllowance = qint64(64) << 20;
    limits.maxEntries = 50000;
    return limits;
}

[[noreturn]] void failArchive(const QString& text)
{
    throw ntk::exception(text.toUtf8().toStdString());
}

std::unique_ptr<vortk::TemporaryDirectory> makeTemporaryDirectory()
{
    std::unique_ptr<vortk::TemporaryDirectory> directory(new vortk::TemporaryDirectory(vortk::temporaryPrefix(ScanSerializerZip::kTemporaryPrefix)));
    if (!directory->isValid())
        failArchive(QString("Could not create a temporary folder: %1").arg(directory->errorString()));
    return directory;
}

// The top-level entries of a scan directory: its files (the index among them, so that an archive
// is checked against it as a folder is) and its folders.
const char* const kScanTopFiles[4] = {"properties.ini", "version", "info.txt", "index.txt"};
const char* const kImagesEntry = "images";
const char* const kMeshesEntry = "meshes";
const char* const kScanTopFolders[2] = {kImagesEntry, kMeshesEntry};
// The files of the meshes folder the loader reads.
const char* const kMeshEntryNames[3] = {"captured.ply", "reconstructed.ply", "processed.ply"};

template <size_t N>
bool isAmong(const QString& text, const char* const (&names)[N])
{
    for (const char* name : names)
        if (text == QLatin1String(name))
            return true;
    return false;
}

// The entries of a scan archive that its directory's loader reads: the scan's own files, its
// three meshes, and every entry of the view folders that hold a frame image (under
// "images/<serial>/"), with the folders leading to them. The rest (folders that are no frames,
// files nothing opens) stays in the archive: extracting it only costs the time to write it and,
// later, to remove it again.
class ScanEntrySelection
{
public:
    explicit ScanEntrySelection(const QStringList& names)
    {
        for (const QString& name : names) {
            const QStringList parts = name.split('/');
            m_holdsScan = m_holdsScan || isAmong(parts[0], kScanTopFiles) || isAmong(parts[0], kScanTopFolders);
            if (parts.size() > 1 && isAmong(parts[0], kScanTopFolders))
                m_folders.insert(parts[0]);
            if (parts.size() >= 4 && parts[0] == QLatin1String(kImagesEntry)
                && RgbdSequenceOnDisk::isViewFolderName(parts[2])
                && RgbdSequenceOnDisk::isFrameImageFile(parts.mid(3).join('/')))
                m_frameViews.insert(parts.mid(0, 3).join('/'));
        }
    }

    // Whether the archive holds anything of a scan directory.
    bool holdsScan() const { return m_holdsScan; }
    // The scan's folders (images, meshes) that entries lie in.
    const QSet<QString>& folders() const { return m_folders; }

    bool accepts(const QString& name) const
    {
        QString path = name;
        const bool folder = path.endsWith('/');
        if (folder)
            path.chop(1);
        const QStringList parts = path.split('/');
        const QString& top = parts[0];
        if (isAmong(top, kScanTopFiles))
            return true;
        if (parts.size() == 1)
            return folder && isAmong(top, kScanTopFolders);
        if (top == QLatin1String(kMeshesEntry))
            return isAmong(parts[1], kMeshEntryNames);
        if (top != QLatin1String(kImagesEntry))
            return false;
        if (parts.size() == 2)
            return folder; // a serial folder
        return m_frameViews.contains(parts.mid(0, 3).join('/'));
    }

private:
    QSet<QString> m_frameViews;
    QSet<QString> m_folders;
    bool m_holdsScan = false;
};

} // namespace

ScanSerializerZip::ScanSerializerZip() = default;

ScanSerializerZip::~ScanSerializerZip() = default;

bool ScanSerializerZip::canLoadFrom(int kind) const
{
    return kind == ntk::SerializerTarget::FileTarget || kind == ntk::SerializerTarget::DirectoryTarget;
}

bool ScanSerializerZip::canSaveTo(int kind) const
{
    return canLoadFrom(kind);
}

QString ScanSerializerZip::archivePath(const ntk::SerializerTarget& target)
{
    if (target.kind == ntk::SerializerTarget::FileTarget)
        return target.file.absoluteFilePath();
    if (target.kind == ntk::SerializerTarget::DirectoryTarget)
        return target.directory.absoluteFilePath(kArchiveName);
    return QString();
}

ScanPtr ScanSerializerZip::load(const ntk::SerializerTarget& target)
{
    const QString archive = archivePath(target);
    if (archive.isEmpty())
        failArchive("No zip archive was given.");
    // Whatever a reader below raises leaves as ntk::exception.
    try {
        std::unique_ptr<vortk::TemporaryDirectory> folder = makeTemporaryDirectory();
        const vortk::ZipExtractionLimits limits = scanExtractionLimits();
        QString error;
        QStringList names;
        if (!vortk::zipEntryNames(archive, limits.maxEntries, &names, &error))
            failArchive(error);
        const ScanEntrySelection selection(names);
        if (!selection.holdsScan())
            failArchive(QString("The zip archive %1 holds no scan.").arg(archive));
        int left = 0;
        const auto accept = [&](const QString& name) {
            const bool taken = selection.accepts(name);
            left += taken ? 0 : 1;
            return taken;
        };
        if (!vortk::extractZip(archive, folder->path(), accept, limits, &error))
            failArchive(error);
        // The scan's folders are there even when nothing in them was taken.
        const QDir extracted(folder->path());
        for (const QString& scanFolder : selection.folders())
            if (!extracted.mkpath(scanFolder))
                failArchive(QString("Could not create %1.").arg(extracted.filePath(scanFolder)));
        if (left > 0)
            ntk_log_info("Left %d entries of %s in the archive: they belong to no frame or file of the scan.",
                         left, archive.toUtf8().constData());
        ScanPtr scan = m_directorySerializer.load(ntk::SerializerTarget::forDirectory(folder->path()));
        scan->adoptTemporaryDirectory(std::move(folder));
        return scan;
    } catch (...) {
        ntk::rethrowAsNtkException(archive);
    }
}

void ScanSerializerZip::save(const ntk::SerializerTarget& target, const ScanPtr& scan)
{
    const QString archive = archivePath(target);
    if (archive.isEmpty())
        failArchive("No zip archive was given.");
    std::unique_ptr<vortk::TemporaryDirectory> folder = makeTemporaryDirectory();
    m_directorySerializer.save(ntk::SerializerTarget::forDirectory(folder->path()), scan);
    QString error;
    if (!vortk::zipDirectory(folder->path(), archive, &error))
        failArchive(error);
}

} // namespace marv
