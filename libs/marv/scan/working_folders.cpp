#include "working_folders.h"

#include <vortk/staged_save.h>
#include <vortk/temporary_directory.h>

#include <ntk/utils/debug.h>

#include <QDir>
#include <QStringList>

#include <mutex>

namespace marv {

const char* const kWorkingFolderPrefix = "maravel";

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
        if (!folder.exists())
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
    return vortk::clearStaleTemporaryDirectories(kWorkingFolderPrefix) + vortk::clearSavesOfEndedRuns();
}

} // namespace marv
