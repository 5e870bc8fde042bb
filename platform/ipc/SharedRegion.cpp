#include "ipc/SharedRegion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvipc {

bool ownedByThisUser(int fd, const char* call, Failure& failure)
{
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        failure.set("fstat", errno);
        return false;
    }
    if (info.st_uid != geteuid() || (info.st_mode & 0777) != 0600) {
        failure.set(call, EACCES);
        return false;
    }
    return true;
}

bool SharedRegion::create(const std::string& name, uint64_t size, Failure& failure)
{
    close();
    m_name = name;
    m_existed = false;
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The process mask may have narrowed the mode.
        fchmod(fd, 0600);
    } else if (errno == EEXIST) {
        fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            failure.set("shm_open", errno);
            return false;
        }
        if (!ownedByThisUser(fd, "shm_open", failure)) {
            ::close(fd);
            return false;
        }
        m_existed = true;
    } else {
        failure.set("shm_open", errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        failure.set("fstat", errno);
        ::close(fd);
        return false;
    }
    if (uint64_t(info.st_size) < size && ftruncate(fd, off_t(size)) != 0) {
        failure.set("ftruncate", errno);
        ::close(fd);
        return false;
    }
    const bool mapped = map(fd, uint64_t(info.st_size) < size ? size : uint64_t(info.st_size), true, failure);
    ::close(fd);
    return mapped;
}

bool SharedRegion::open(const std::string& name, bool writable, Failure& failure)
{
    close();
    m_name = name;
    m_existed = true;
    const int fd = shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        failure.set("shm_open", errno);
        return false;
    }
    if (!ownedByThisUser(fd, "shm_open", failure)) {
        ::close(fd);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        failure.set("fstat", errno);
        ::close(fd);
        return false;
    }
    const bool mapped = map(fd, uint64_t(info.st_size), writable, failure);
    ::close(fd);
    return mapped;
}

bool SharedRegion::map(int fd, uint64_t size, bool writable, Failure& failure)
{
    if (size == 0) {
        // A creator that has not sized it yet.
        failure.set("mmap", EINVAL);
        return false;
    }
    void* data = mmap(nullptr, size_t(size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        failure.set("mmap", errno);
        return false;
    }
    m_data = static_cast<uint8_t*>(data);
    m_size = size;
    return true;
}

void SharedRegion::close()
{
    if (m_data)
        munmap(m_data, size_t(m_size));
    m_data = nullptr;
    m_size = 0;
}

bool SharedRegion::unlink() { return !m_name.empty() && shm_unlink(m_name.c_str()) == 0; }

} // namespace kvipc
