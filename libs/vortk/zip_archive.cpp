#include "zip_archive.h"

#include "file_writer.h"
#include "staged_save.h"

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>
#include <quazipnewinfo.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vortk {

namespace {

constexpr qint64 kCopyChunkBytes = 256 * 1024;
// File type bits of a Unix mode, as stored in the high half of an entry's external attributes.
constexpr quint32 kUnixFileTypeMask = 0170000;
constexpr quint32 kUnixSymbolicLink = 0120000;

bool fail(QString* errorMessage, const QString& text)
{
    if (errorMessage)
        *errorMessage = text;
    return false;
}

// Why a write of the archive failed: the system's reason when the failing call left one (the zip
// library's own code says only that a write failed), else that code.
QString writeFailure(int errorNumber, int zipError)
{
    if (errorNumber != 0)
        return QString::fromLocal8Bit(std::strerror(errorNumber));
    return QString("zip error %1").arg(zipError);
}

bool isSymbolicLinkEntry(const QuaZipFileInfo64& info)
{
    return ((info.externalAttr >> 16) & kUnixFileTypeMask) == kUnixSymbolicLink;
}

// True when `path` (which exists) resolves to `root` or a place below it.
bool resolvesInside(const QString& path, const QString& canonicalRoot)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty()
           && (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + "/"));
}

bool walkEnded(const QuaZip& zip)
{
    return zip.getZipError() == UNZ_OK || zip.getZipError() == UNZ_END_OF_LIST_OF_FILE;
}

// Checks the name and kind of every entry, and their number against `maxEntries` (0: any); false
// when the archive's directory is damaged or an entry is refused. The names go to `names` when given.
bool checkEntries(QuaZip& zip, qint64 maxEntries, QString* errorMessage, QStringList* names = nullptr)
{
    qint64 entries = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (maxEntries > 0 && ++entries > maxEntries)
            return fail(errorMessage, QString("The zip archive `%1' holds more than %2 entries, more than a scan "
                                              "may hold; nothing was extracted.")
                                          .arg(zip.getZipName())
                                          .arg(maxEntries));
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return fail(errorMessage, QString("Could not read an entry of the zip archive `%1' (error %2).")
                                          .arg(zip.getZipName())
                                          .arg(zip.getZipError()));
        if (!isSafeZipEntryName(info.name))
            return fail(errorMessage, QString("The zip archive `%1' holds the entry `%2', whose name leads "
                                              "out of the target folder; nothing was extracted.")
                                          .arg(zip.getZipName(), info.name));
        if (isSymbolicLinkEntry(info))
            return fail(errorMessage, QString("The zip archive `%1' holds the symbolic link `%2'; nothing "
                                              "was extracted.")
                                          .arg(zip.getZipName(), info.name));
        if (names)
            names->push_back(info.name);
    }
    if (!walkEnded(zip))
        return fail(errorMessage, QString("The zip archive `%1' is damaged (error %2).")
                                      .arg(zip.getZipName())
                                      .arg(zip.getZipError()));
    return true;
}

// Opens `zip`, made on `archive`, for reading; false with a message when there is no such file or
// it is no zip archive.
bool openForReading(QuaZip& zip, const QString& archive, QString* errorMessage)
{
    if (!QFileInfo(archive).isFile())
        return fail(errorMessage, QString("There is no zip archive at `%1'.").arg(archive));
    if (!zip.open(QuaZip::mdUnzip))
        return fail(errorMessage, QString("Could not open the zip archive `%1': it is damaged or not a "
                                          "zip archive (error %2).")
                                      .arg(archive)
                                      .arg(zip.getZipError()));
    return true;
}

// Creates `path` (a folder below the target) and checks that it does not lead elsewhere.
bool makeFolderInside(const QString& path, const QString& canonicalRoot, QString* errorMessage)
{
    if (!QDir().mkpath(path))
        return fail(errorMessage, QString("Could not create the folder `%1'.").arg(path));
    if (!resolvesInside(path, canonicalRoot))
        return fail(errorMessage, QString("The folder `%1' leads out of the target folder.").arg(path));
    return true;
}

// Bytes written by one extraction, against its limits.
struct ExtractionBudget
{
    ZipExtractionLimits limits;
    qint64 totalLimit = 0; // 0: none; the smaller of the total and the ratio limits
    qint64 written = 0;
    QStringList files;     // written so far, removed when a limit is exceeded
    QSet<QString> fileSet; // the same, for lookups that stay quick on large archives
};

bool extractFile(QuaZip& zip, const QString& outputPath, QString* errorMessage, ExtractionBudget& budget)
{
    QuaZipFile input(&zip);
    if (!input.open(QIODevice::ReadOnly))
        return fail(errorMessage, QString("Could not read the entry `%1' of the zip archive (error %2).")
                                      .arg(zip.getCurrentFileName())
                                      .arg(input.getZipError()));
    if (QFileInfo(outputPath).isSymLink())
        return fail(errorMessage, QString("Refusing to write through the link `%1'.").arg(outputPath));
    FileWriter output;
    if (!output.open(outputPath))
        return fail(errorMessage, output.error());

    if (!budget.fileSet.contains(outputPath)) {
        budget.fileSet.insert(outputPath);
        budget.files.append(outputPath);
    }
    qint64 entryBytes = 0;
    std::vector<char> buffer(kCopyChunkBytes);
    for (;;) {
        const qint64 count = input.read(buffer.data(), qint64(buffer.size()));
        if (count < 0)
            return fail(errorMessage, QString("The entry `%1' of the zip archive is damaged (error %2).")
                                          .arg(zip.getCurrentFileName())
                                          .arg(input.getZipError()));
        if (count == 0)
            break;
        entryBytes += count;
        budget.written += count;
        if ((budget.limits.maxEntryBytes > 0 && entryBytes > budget.limits.maxEntryBytes)
            || (budget.totalLimit > 0 && budget.written > budget.totalLimit)) {
            output.close();
            QFile::remove(outputPath);
            return fail(errorMessage, QString("The zip archive `%1' expands beyond what a scan may hold (entry "
                                              "`%2'); nothing was kept.")
                                          .arg(zip.getZipName(), zip.getCurrentFileName()));
        }
        if (!output.write(buffer.data(), count))
            return fail(errorMessage, output.error());
    }
    input.close();
    // Closing checks the entry's CRC once all of it has been read.
    if (input.getZipError() != UNZ_OK)
        return fail(errorMessage, QString("The entry `%1' of the zip archive is damaged (error %2).")
                                      .arg(zip.getCurrentFileName())
                                      .arg(input.getZipError()));
    if (!output.close())
        return fail(errorMessage, output.error());
    return true;
}

} // namespace

bool isSafeZipEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith('/') || name.contains('\\'))
        return false;
    // "C:..." names a drive on the system that made the archive.
    if (name.size() >= 2 && name[1] == ':' && name[0].isLetter())
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    QStringList parts = name.split('/');
    if (name.endsWith('/'))
        parts.removeLast();
    for (const QString& part : parts)
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    return true;
}

bool zipEntryNames(const QString& archive, qint64 maxEntries, QStringList* names, QString* errorMessage)
{
    QStringList found;
    QuaZip zip(archive);
    if (!openForReading(zip, archive, errorMessage))
        return false;
    if (!checkEntries(zip, maxEntries, errorMessage, &found))
        return false;
    if (names)
        names->swap(found);
    return true;
}

bool extractZip(const QString& archive, const QString& targetDirectory,
                const std::function<bool(const QString& name)>& accept, const ZipExtractionLimits& limits,
                QString* errorMessage)
{
    ExtractionBudget budget;
    budget.limits = limits;
    budget.totalLimit = limits.maxTotalBytes;
    if (limits.maxRatio > 0) {
        const double byRatio = limits.maxRatio * double(QFileInfo(archive).size()) + double(limits.ratioAllowance);
        const qint64 ratioLimit = byRatio > 9e18 ? qint64(9e18) : qint64(byRatio);
        budget.totalLimit = budget.totalLimit > 0 ? std::min(budget.totalLimit, ratioLimit) : ratioLimit;
    }
    QuaZip zip(archive);
    if (!openForReading(zip, archive, errorMessage))
        return false;

    if (!checkEntries(zip, limits.maxEntries, errorMessage))
        return false;

    if (!QDir().mkpath(targetDirectory))
        return fail(errorMessage, QString("Could not create the folder `%1'.").arg(targetDirectory));
    const QString root = QFileInfo(targetDirectory).canonicalFilePath();

    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        // Checked above; checked again as the walk reads the directory anew.
        if (!isSafeZipEntryName(name))
            return fail(errorMessage, QString("The zip archive `%1' changed while it was extracted.").arg(archive));
        if (!accept(name))
            continue;
        const QString outputPath = root + "/" + name;
        if (name.endsWith('/')) {
            if (!makeFolderInside(outputPath, root, errorMessage))
                return false;
            continue;
        }
        if (!makeFolderInside(QFileInfo(outputPath).path(), root, errorMessage))
            return false;
        if (!extractFile(zip, outputPath, errorMessage, budget)) {
            if ((limits.maxEntryBytes > 0 || budget.totalLimit > 0))
                for (const QString& file : budget.files)
                    QFile::remove(file);
            return false;
        }
    }
    if (!walkEnded(zip))
        return fail(errorMessage, QString("The zip archive `%1' is damaged (error %2).")
                                      .arg(archive)
                                      .arg(zip.getZipError()));
    zip.close();
    return true;
}

bool zipDirectory(const QString& directory, const QString& archive, QString* errorMessage)
{
    const QFileInfo directoryInfo(directory);
    if (!directoryInfo.isDir())
        return fail(errorMessage, QString("There is no folder `%1' to zip.").arg(directory));
    const QString root = directoryInfo.canonicalFilePath();
    const QString archivePath = QFileInfo(archive).absoluteFilePath();
    const QString archiveFolder = QFileInfo(archivePath).path();
    if (!QDir().mkpath(archiveFolder))
        return fail(errorMessage, QString("Could not create the folder `%1'.").arg(archiveFolder));

    // Regular files only: links are neither followed nor stored.
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).absoluteFilePath() != archivePath)
            files.append(path);
    }
    std::sort(files.begin(), files.end());

    // The archive is written beside its target under a name of this process and renamed over it
    // once complete: whenever the process dies, the target is the earlier archive or the new one,
    // and a later save of the target clears what a dead one left.
    const PendingSave pending(archivePath);
    clearStaleSaveTemporaries(archivePath);
    QTemporaryFile partial(savingSibling(archivePath) + "-XXXXXX");
    if (!partial.open())
        return fail(errorMessage, QString("Could not write in `%1': %2").arg(archiveFolder, partial.errorString()));
    partial.close();
    files.removeAll(QFileInfo(partial.fileName()).absoluteFilePath());

    QuaZip zip(partial.fileName());
    zip.setZip64Enabled(true);
    zip.setUtf8Enabled(true);
    errno = 0;
    if (!zip.open(QuaZip::mdCreate))
        return fail(errorMessage, QString("Could not create the zip archive `%1': %2")
                                      .arg(archive, writeFailure(errno, zip.getZipError())));

    const QFile::Permissions entryPermissions =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    std::vector<char> buffer(kCopyChunkBytes);
    for (const QString& path : files) {
        const QString name = path.mid(root.size() + 1);
        QFile input(path);
        if (!input.open(QIODevice::ReadOnly))
            return fail(errorMessage, QString("Could not read `%1': %2").arg(path, input.errorString()));
        QuaZipNewInfo info(name, path);
        info.setPermissions(entryPermissions);
        QuaZipFile output(&zip);
        errno = 0;
        if (!output.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION))
            return fail(errorMessage, QString("Could not add `%1' to the zip archive `%2': %3")
                                          .arg(name, archive, writeFailure(errno, output.getZipError())));
        for (;;) {
            const qint64 count = input.read(buffer.data(), qint64(buffer.size()));
            if (count < 0)
                return fail(errorMessage, QString("Could not read `%1': %2").arg(path, input.errorString()));
            if (count == 0)
                break;
            errno = 0;
            if (output.write(buffer.data(), count) != count)
                return fail(errorMessage, QString("Could not write the zip archive `%1': %2")
                                              .arg(archive, writeFailure(errno, output.getZipError())));
        }
        errno = 0;
        output.close();
        if (output.getZipError() != ZIP_OK)
            return fail(errorMessage, QString("Could not write the zip archive `%1': %2")
                                          .arg(archive, writeFailure(errno, output.getZipError())));
    }
    errno = 0;
    zip.close();
    if (zip.getZipError() != ZIP_OK)
        return fail(errorMessage, QString("Could not write the zip archive `%1': %2")
                                      .arg(archive, writeFailure(errno, zip.getZipError())));

    // One rename replaces the earlier archive: there is no moment without one.
    if (QFileInfo(archivePath).isDir())
        return fail(errorMessage, QString("Could not replace `%1': it is a folder.").arg(archivePath));
    if (std::rename(QFile::encodeName(partial.fileName()).constData(), QFile::encodeName(archivePath).constData()) != 0)
        return fail(errorMessage, QString("Could not write `%1': %2")
                                      .arg(archivePath, QString::fromLocal8Bit(std::strerror(errno))));
    partial.setAutoRemove(false);
    // The partial file was private; the archive is an ordinary file.
    QFile::setPermissions(archivePath, entryPermissions);
    return true;
}

} // namespace vortk
