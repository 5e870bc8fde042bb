#pragma once

// Directory walks of the scan storage, the save-as command and the zip writer of scan documents,
// and the bounded read of a whole file.
//
// None of them reports failure: an entry that cannot be deleted stays, and the walk goes on.
// Hidden entries count like any other. Symbolic links are never followed out of the tree: a link
// met inside a tree is itself deleted (its target stays) and is not descended into.

#include <QByteArray>
#include <QFileInfoList>

#include <string>

class QDir;
class QFile;

namespace ntk {

// Appends the file information of every file below `dir`, in the order the file system gives
// them; directories themselves are not listed, nor are links to directories descended into.
void listFilesRecursively(const QDir& dir, QFileInfoList& list);

// Deletes every file and subdirectory inside the directory at `utf8Path`; the directory stays.
void clearDirectory(const std::string& utf8Path);

// Deletes the directory at `utf8Path` with everything below it; nothing happens when it does not
// exist. When the path itself is a symbolic link, only the link is deleted.
void removeDirectoryRecursively(const std::string& utf8Path);

// The bytes of an open file from its position on, at most `limit` of them. Memory grows with what
// is read, not with the limit (QIODevice::read(limit) takes `limit` bytes before it reads one).
QByteArray readAtMost(QFile& file, qint64 limit);

} // namespace ntk
