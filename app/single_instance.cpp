/*
 * Opens a per-key lock file and tries once for an exclusive flock, which stays held as long as the
 * object keeps its descriptor open. Failures other than a lock held elsewhere are logged as
 * warnings.
 */
#include "single_instance.h"

#include <ntk/utils/debug.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace maravel {

SingleInstanceLock::SingleInstanceLock(const QString& key) : m_path(lockPath(key))
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Close-on-exec keeps a program started from this one from inheriting the descriptor, which
    // would hold the lock after this process has ended.
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        ntk_log_warning("Cannot open the instance lock %s: %s", qPrintable(m_path), std::strerror(errno));
        m_acquired = true;
        return;
    }
    int result;
    do {
        result = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_acquired = true;
        return;
    }
    // EWOULDBLOCK is the normal answer when the lock is held elsewhere, so it gets no warning.
    if (errno != EWOULDBLOCK)
        ntk_log_warning("Cannot lock %s: %s", qPrintable(m_path), std::strerror(errno));
    m_acquired = errno != EWOULDBLOCK;
    ::close(m_fd);
    // Keeps the destructor from closing the descriptor a second time.
    m_fd = -1;
}

SingleInstanceLock::~SingleInstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing the last descriptor of the open file drops the lock
}

QString SingleInstanceLock::lockPath(const QString& key)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + "/" + key + ".lock";
}

} // namespace maravel
