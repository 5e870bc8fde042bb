/*
 * Wraps a POSIX file descriptor so that the first failure is remembered with its reason and makes
 * later writes and the final close report false.
 */
#include "file_writer.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vortk {

FileWriter::~FileWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FileWriter::fail(const char* what, int errorNumber)
{
    // Keeps the first error, the cause of those that follow.
    if (m_error.isEmpty())
        m_error = QString("Could not %1 %2: %3").arg(what, m_path, QString::fromLocal8Bit(std::strerror(errorNumber)));
    return false;
}

bool FileWriter::open(const QString& path, bool exclusive)
{
    m_path = path;
    m_error.clear();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    m_fd = ::open(QFile::encodeName(path).constData(), flags, 0666);
    return m_fd >= 0 || fail("create", errno);
}

bool FileWriter::write(const char* bytes, qint64 count)
{
    if (m_fd < 0 || !m_error.isEmpty())
        return false;
    while (count > 0) {
        const ssize_t written = ::write(m_fd, bytes, size_t(count));
        if (written < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so it is reported as a full disk.
        if (written <= 0)
            return fail("write", written < 0 ? errno : ENOSPC);
        // A write may take fewer bytes than asked; the loop goes on with the rest.
        bytes += written;
        count -= written;
    }
    return true;
}

bool FileWriter::close()
{
    if (m_fd < 0)
        return m_error.isEmpty() && !m_path.isEmpty();
    const int fd = m_fd;
    // Forgotten before closing, so the destructor cannot close the same descriptor again.
    m_fd = -1;
    if (::close(fd) != 0)
        return fail("write", errno);
    return m_error.isEmpty();
}

bool writeFileContent(const QString& path, const char* bytes, qint64 count, QString* error)
{
    FileWriter file;
    const bool written = file.open(path) && file.write(bytes, count) && file.close();
    if (!written && error)
        *error = file.error();
    return written;
}

} // namespace vortk
