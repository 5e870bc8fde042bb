/*
 * Creates or opens a named shared-memory object and maps it whole. create() and open() both drop
 * any earlier mapping, get a descriptor and hand it to mapAndKeep(), which either stores it beside
 * the mapping or closes it. The descriptor stays open so that currentSize() can compare the
 * object's present length with the length mapped.
 */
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
    // The mode must be exactly 0600: a stricter 0400 is refused as well as a wider 0640.
    if (info.st_uid != geteuid() || (info.st_mode & 0777) != 0600) {
        failure.set(call, EACCES);
        return false;
    }
    return true;
}

namespace {

// An existing object of this user alone; -1 with `failure` set otherwise.
int openOwned(const std::string& name, bool writable, Failure& failure)
{
    const int fd = shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        failure.set("shm_open", errno);
        return -1;
    }
    if (!ownedByThisUser(fd, "shm_open", failure)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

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
        // The name was taken, so the object behind it must pass the owner and mode check before it
        // is grown or mapped.
        fd = openOwned(name, true, failure);
        if (fd < 0)
            return false;
        m_existed = true;
    } else {
        failure.set("shm_open", errno);
        return false;
    }
    return mapAndKeep(fd, size, true, failure);
}

bool SharedRegion::open(const std::string& name, bool writable, Failure& failure)
{
    close();
    m_name = name;
    m_existed = true;
    const int fd = openOwned(name, writable, failure);
    // A minimum of 0 means opening never resizes the object; one that is still empty fails in
    // map().
    return fd >= 0 && mapAndKeep(fd, 0, writable, failure);
}

// Takes over `fd` in either outcome, so callers must not close it themselves.
bool SharedRegion::mapAndKeep(int fd, uint64_t minimumSize, bool writable, Failure& failure)
{
    if (!map(fd, minimumSize, writable, failure)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

uint64_t SharedRegion::currentSize() const
{
    if (!m_data || m_fd < 0)
        return 0;
    struct stat info {};
    if (fstat(m_fd, &info) != 0 || info.st_size < 0)
        return 0;
    // With 4096 bytes mapped, an object cut to 1000 gives 1000, while one grown to 8192 still
    // gives 4096, because the mapping does not grow with it.
    return uint64_t(info.st_size) < m_size ? uint64_t(info.st_size) : m_size;
}

bool SharedRegion::map(int fd, uint64_t minimumSize, bool writable, Failure& failure)
{
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        failure.set("fstat", errno);
        return false;
    }
    uint64_t size = uint64_t(info.st_size);
    // Only ever grows: an object of 4096 bytes asked for 16 keeps its length and is mapped whole.
    // Bytes added by ftruncate() read as zero, and the existing ones stay.
    if (size < minimumSize) {
        if (ftruncate(fd, off_t(minimumSize)) != 0) {
            failure.set("ftruncate", errno);
            return false;
        }
        size = minimumSize;
    }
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
    // m_size must still hold the mapped length here, so it is reset only afterwards. The reset
    // fields make a second close() do nothing, and m_name stays for unlink().
    if (m_data)
        munmap(m_data, size_t(m_size));
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_data = nullptr;
    m_size = 0;
}

bool SharedRegion::unlink() { return !m_name.empty() && shm_unlink(m_name.c_str()) == 0; }

} // namespace kvipc
