#pragma once

// Output files at Unicode paths that replace their target only once written whole, with every
// write and the close checked and errno's text kept for the reason.

#include <QString>

#include <memory>
#include <ostream>
#include <string>

namespace ntk {

// One output file of a writer. A regular file (or a path where nothing is yet) is written into a
// hidden sibling, ".<name>.saving-<pid>-m<n>", which replaces the target by one rename when
// commit() finds every write and the close done: a write that fails, or a writer that dies, leaves
// the earlier file. A target that exists and is no regular file (a device, a pipe) is written in
// place. The stream writes bytes as given (LF line ends) with the classic locale and the default
// number format (6 significant digits, "%g"); a failed write stops it and is kept, with errno's
// text, for commit() to report.
class FileOutput
{
public:
    FileOutput();
    // Removes the staged file unless commit() put it in place.
    ~FileOutput();

    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    // False when the file cannot be created; error() says why.
    bool open(const QString& path);
    std::ostream& stream();
    // Flushes and closes the file. False when a write or the close failed; error() says which
    // file and why. Writers of several files finish them all before putting any in place.
    bool finish();
    // finish(), then puts the file in place. False when that failed or the rename did (the staged
    // file is removed and the earlier target stays).
    bool commit();
    // "Could not write `<path>': <reason>" (or "open") after a failure; empty before.
    const QString& error() const { return m_error; }
    // errno's text of the failure alone, for writers that say it in their own words.
    const QString& reason() const { return m_reason; }

private:
    class Buffer;

    bool fail(const char* what, int errorNumber);

    QString m_target;  // the path the writer was given
    std::string m_finalPath; // where the file goes (the target, or the file its link names)
    std::string m_stagedPath; // empty when written in place
    std::unique_ptr<Buffer> m_buffer;
    std::unique_ptr<std::ostream> m_stream;
    QString m_error;
    QString m_reason;
    int m_fd = -1;
    bool m_finished = false;
    bool m_committed = false;
};

// Writes `count` bytes as the whole content of `path` through a FileOutput (the earlier file
// stays when that fails). False with `error` set, when given, to FileOutput's text.
bool writeWholeFile(const QString& path, const char* bytes, std::size_t count, QString* error);

// The path in the file system's encoding (UTF-8 here), for log messages and C streams.
std::string localPath(const QString& path);

} // namespace ntk
