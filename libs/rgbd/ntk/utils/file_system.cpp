#include "file_system.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <limits>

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

QByteArray readAtMost(QFile& file, qint64 limit)
{
    QByteArray bytes;
    if (limit <= 0)
        return bytes;
    // The size is a hint only (special files report none; a file may grow or shrink meanwhile).
    const qint64 hinted = file.isSequential() ? 0 : file.size() - file.pos();
    const qint64 largest = std::min<qint64>(limit, std::numeric_limits<int>::max() - 1);
    bytes.reserve(int(std::clamp<qint64>(hinted, 0, largest)));
    char chunk[64 * 1024];
    while (bytes.size() < limit) {
        const qint64 got = file.read(chunk, std::min<qint64>(qint64(sizeof chunk), limit - bytes.size()));
        if (got <= 0)
            break;
        bytes.append(chunk, int(got));
    }
    return bytes;
}

} // namespace ntk
