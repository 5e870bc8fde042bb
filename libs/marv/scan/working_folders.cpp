#include "working_folders.h"

#include <vortk/file_writer.h>
#include <vortk/staged_save.h>
#include <vortk/temporary_directory.h>

#include <ntk/utils/debug.h>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <mutex>

namespace marv {

const char* const kWorkingFolderPrefix = "maravel";
const char* const kSavedScanMark = ".saved-scan";

namespace {

std::mutex g_foldersMutex;

QStringList& workingFolders()
{
    static QStringList folders;
    return folders;
}

} // namespace

QString createWorkingScanFolder(QString* error)
{
    vortk::TemporaryDirectory folder(vortk::temporaryPrefix(kWorkingFolderPrefix));
    if (!folder.isValid()) {
        if (error)
            *error = folder.errorString();
        return QString();
    }
    folder.setAutoRemove(false);
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    workingFolders() << folder.path();
    return folder.path();
}

void keepWorkingScanFolderOf(const QString& scanDirectory)
{
    const QString folder = QFileInfo(QFileInfo(scanDirectory).absoluteFilePath()).path();
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    if (!workingFolders().contains(folder))
        return;
    static const char kMarkText[] = "A scan saved here: kept at the program's exit.\n";
    QString error;
    if (!vortk::writeFileContent(folder + "/" + kSavedScanMark, kMarkText, qint64(sizeof(kMarkText) - 1), &error))
        ntk_log_warning("%s", error.toUtf8().constData());
    // Kept even when the mark could not be written: the scan is the user's.
    workingFolders().removeAll(folder);
}

int removeWorkingScanFolders()
{
    QStringList folders;
    {
        std::lock_guard<std::mutex> lock(g_foldersMutex);
        folders.swap(workingFolders());
    }
    int removed = 0;
    for (const QString& path : folders) {
        QDir folder(path);
        if (!folder.exists() || QFileInfo::exists(folder.filePath(kSavedScanMark)))
            continue;
        if (folder.removeRecursively())
            ++removed;
        else
            ntk_log_warning("Could not remove the working folder %s.", path.toUtf8().constData());
    }
    return removed;
}

int clearLeftoversOfEndedRuns()
{
    return vortk::clearStaleTemporaryDirectories(kWorkingFolderPrefix, kSavedScanMark) + vortk::clearSavesOfEndedRuns();
}

} // namespace marv
