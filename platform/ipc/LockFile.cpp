#include "ipc/LockFile.h"

#include "ipc/SharedRegion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvipc {

namespace {

// Opens (creating when missing) the lock file of this user.
int openLockFile(const std::string& path, Failure& failure)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        return fd;
    }
    if (errno != EEXIST) {
        failure.set("open", errno);
        return -1;
    }
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Removed between the two opens: the caller tries again.
        failure.set("open", errno);
        return -1;
    }
    if (!ownedByThisUser(fd, "open", failure)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether `fd` is still the file at `path` (it may have been removed while we waited).
bool stillAt(int fd, const std::string& path)
{
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Removes the file while `fd` holds it exclusively.
void removeIfAlone(int fd, const std::string& path)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(fd, path))
        ::unlink(path.c_str());
}

} // namespace

bool LockFile::lock(const std::string& path, Kind kind, Failure& failure)
{
    unlock();
    // Each turn either takes the lock on the file that is at `path` or finds it replaced.
    for (int attempt = 0; attempt < 64; ++attempt) {
        Failure opening;
        const int fd = openLockFile(path, opening);
        if (fd < 0) {
            if (opening.code == ENOENT)
                continue;
            failure = opening;
            return false;
        }
        int result;
        do {
            result = flock(fd, kind == Kind::Shared ? LOCK_SH : LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            failure.set("flock", errno);
            ::close(fd);
            return false;
        }
        if (stillAt(fd, path)) {
            m_fd = fd;
            m_path = path;
            return true;
        }
        ::close(fd);
    }
    failure.set("flock", EAGAIN);
    return false;
}

void LockFile::unlock(bool removeWhenAlone)
{
    if (m_fd < 0)
        return;
    if (removeWhenAlone)
        removeIfAlone(m_fd, m_path);
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

LockFile::Probe LockFile::probe(const std::string& path, Failure& failure)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return Probe::Free;
        failure.set("open", errno);
        return Probe::Failed;
    }
    if (!ownedByThisUser(fd, "open", failure)) {
        ::close(fd);
        return Probe::Failed;
    }
    Probe result = Probe::Free;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? Probe::Held : Probe::Failed;
        if (result == Probe::Failed)
            failure.set("flock", errno);
    } else if (stillAt(fd, path)) {
        ::unlink(path.c_str());
    }
    ::close(fd);
    return result;
}

} // namespace kvipc
