#pragma once

// Zip archives of whole directories: packing a directory into a new archive and unpacking an
// archive into a directory. Archives come from outside (downloads, files the user picks), so
// extraction checks every entry name before it writes anything.

#include <QString>
#include <QStringList>

#include <functional>

namespace vortk {

// True when `name` may be extracted below a target directory: relative, "/"-separated, without
// empty, "." or ".." components, without backslashes, drive letters or control characters. A
// single trailing "/" marks a directory entry.
bool isSafeZipEntryName(const QString& name);

// Bounds on what one extraction may write, so that a small crafted archive cannot fill the disk:
// bytes per entry, bytes in all, and bytes in all per byte of the archive (plus a fixed
// allowance, so that small archives of well-compressed data pass). Counted on the bytes actually
// written (an entry's declared sizes may lie, and several entries may share one stored block).
struct ZipExtractionLimits
{
    qint64 maxEntryBytes = 0;      // 0: no limit
    qint64 maxTotalBytes = 0;      // 0: no limit
    double maxRatio = 0;           // 0: no limit
    qint64 ratioAllowance = 0;     // bytes allowed beyond maxRatio * archive size
    qint64 maxEntries = 0;         // entries in the archive's directory, checked before any is written; 0: no limit
};

// Extracts the entries of `archive` that `accept` takes, by name, into `targetDirectory` (created
// when missing), making sub-folders as needed; the others are neither read nor written.
//
// Refused, before anything is written: an archive that cannot be opened or whose directory
// cannot be walked (damaged, truncated, not a zip file), an entry name that fails
// isSafeZipEntryName, and an entry that is a symbolic link; these checks cover every entry, taken
// or not. While writing, a path that would lead through an existing link out of the target is
// refused, as is an entry whose data fails its checksum. Beyond one of the limits, extraction
// stops with a message naming the archive and everything this call wrote is removed (an archive
// with too many entries is refused before anything is written). Returns false with a message in
// `errorMessage` (when given) on any failure; after the other failures, files extracted before it
// stay inside the target.
bool extractZip(const QString& archive, const QString& targetDirectory,
                const std::function<bool(const QString& name)>& accept, const ZipExtractionLimits& limits,
                QString* errorMessage = nullptr);

// The names of the entries of `archive`, in its order, once the checks extractZip makes before
// writing anything (the archive opens, every name is safe, no entry is a link, at most
// `maxEntries` entries, 0: any) have passed; false with a message otherwise.
bool zipEntryNames(const QString& archive, qint64 maxEntries, QStringList* names, QString* errorMessage = nullptr);

// Writes every regular file below `directory` into a new archive at `archive` (replacing an
// existing one), entries named by their "/"-separated path relative to the directory, deflated at
// zlib's default level, permissions 0644. Symbolic links are not followed and not stored. The
// archive is written beside its final place and renamed at the end, so a failure leaves any
// previous archive untouched. False with a message when the directory does not exist or a file
// cannot be read or written.
bool zipDirectory(const QString& directory, const QString& archive, QString* errorMessage = nullptr);

} // namespace vortk
