#include "file_system.h"

#include <QDir>
#include <QFile>

namespace ntk {

namespace {

// Every entry but "." and "..", hidden ones and broken links included, unsorted.
QFileInfoList entriesOf(const QDir& dir)
{
    return dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
}

// Deletes everything inside `dir`, which is a real directory (not a link).
void removeContents(const QDir& dir)
{
    for (const QFileInfo& entry : entriesOf(dir)) {
        const QString path = entry.absoluteFilePath();
        if (entry.isSymLink()) {
            QFile::remove(path); // the link, not its target
        } else if (entry.isDir()) {
            removeContents(QDir(path));
            dir.rmdir(entry.fileName());
        } else {
            QFile::remove(path);
        }
    }
}

} // namespace

void listFilesRecursively(const QDir& dir, QFileInfoList& list)
{
    for (const QFileInfo& entry : entriesOf(dir)) {
        if (entry.isDir()) {
            if (!entry.isSymLink())
                listFilesRecursively(QDir(entry.absoluteFilePath()), list);
        } else {
            list.append(entry);
        }
    }
}

void clearDirectory(const std::string& utf8Path)
{
    const QDir dir(QString::fromUtf8(utf8Path.c_str()));
    if (utf8Path.empty() || !dir.exists())
        return;
    removeContents(dir);
}

void removeDirectoryRecursively(const std::string& utf8Path)
{
    if (utf8Path.empty())
        return;
    const QString path = QString::fromUtf8(utf8Path.c_str());
    const QFileInfo root(path);
    if (root.isSymLink()) {
        QFile::remove(path);
        return;
    }
    if (!root.isDir())
        return;
    removeContents(QDir(path));
    QDir().rmdir(root.absoluteFilePath());
}

} // namespace ntk
