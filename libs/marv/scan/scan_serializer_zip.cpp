#include "scan_serializer_zip.h"

#include <vortk/temporary_directory.h>
#include <vortk/zip_archive.h>

#include <ntk/utils/debug.h>
#include <ntk/utils/file_storage.h>

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace marv {

const char* const ScanSerializerZip::kArchiveName = "marv.zip";

namespace {

const char* const kArchiveFolderPrefix = "maravel";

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
    std::unique_ptr<vortk::TemporaryDirectory> directory(new vortk::TemporaryDirectory(kArchiveFolderPrefix));
    if (!directory->isValid())
        failArchive(QString("Could not create a temporary folder: %1").arg(directory->errorString()));
    return directory;
}

// Whether an extracted folder holds anything of a scan directory.
bool holdsScan(const QDir& d)
{
    for (const char* entry : {"properties.ini", "version", "images", "meshes", "info.txt"})
        if (QFileInfo::exists(d.filePath(entry)))
            return true;
    return false;
}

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
        QString error;
        if (!vortk::extractZip(archive, folder->path(), QString(), scanExtractionLimits(), &error))
            failArchive(error);
        if (!holdsScan(QDir(folder->path())))
            failArchive(QString("The zip archive %1 holds no scan.").arg(archive));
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
