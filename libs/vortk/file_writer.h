#pragma once

// vortk::FileWriter: a plain output file whose every write and close is checked, with errno's
// text for the reason (Qt's file class reports a full disk as "Unknown error").

#include <QString>

namespace vortk {

class FileWriter
{
public:
    FileWriter() = default;
    // Closes the file if still open (its result is then lost: call close()).
    ~FileWriter();

    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates or truncates `path` (with `exclusive`, fails when it exists). False with error().
    bool open(const QString& path, bool exclusive = false);
    // Writes all `count` bytes. False with error(); later writes then fail too.
    bool write(const char* bytes, qint64 count);
    // False with error() when the close, or an earlier write, failed.
    bool close();
    // "Could not write <path>: <reason>" (or "create") after a failure; empty before.
    const QString& error() const { return m_error; }

private:
    bool fail(const char* what, int errorNumber);

    QString m_path;
    QString m_error;
    int m_fd = -1;
};

// Writes `count` bytes as the whole content of `path`; false with `error` (file and reason).
bool writeFileContent(const QString& path, const char* bytes, qint64 count, QString* error);

} // namespace vortk
