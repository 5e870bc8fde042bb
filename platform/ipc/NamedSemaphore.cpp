#include "ipc/NamedSemaphore.h"

#include "ipc/RobustMutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kvipc {

namespace {

// Where Linux keeps a named semaphore: "/dev/shm/sem.<name without its slash>".
std::string semaphoreFile(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

// The file's length, or -1 when it cannot be read.
int64_t fileLength(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 ? int64_t(info.st_size) : -1;
}

constexpr int64_t kSemaphoreBytes = int64_t(sizeof(sem_t));

} // namespace

bool NamedSemaphore::map(int fd, Failure& failure)
{
    // Refused unless it holds a whole semaphore: before mapping, and again once mapped (the
    // mapping must not outlast a shrink in between unnoticed).
    if (fileLength(fd) < kSemaphoreBytes) {
        failure.set("sem_open", EINVAL);
        ::close(fd);
        return false;
    }
    void* mapped = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        failure.set("mmap", errno);
        ::close(fd);
        return false;
    }
    if (fileLength(fd) < kSemaphoreBytes) {
        munmap(mapped, sizeof(sem_t));
        ::close(fd);
        failure.set("sem_open", EINVAL);
        return false;
    }
    m_fd = fd;
    m_semaphore = static_cast<sem_t*>(mapped);
    return true;
}

bool NamedSemaphore::create(const std::string& name, Failure& failure)
{
    close();
    m_name = name;
    if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos) {
        failure.set("sem_open", EINVAL);
        return false;
    }
    // As sem_open does: a whole semaphore of count 0 is written to a file of a passing name,
    // which is then linked to the semaphore's name, so that no opener ever maps a part of one.
    std::string passing = semaphoreFile("/XXXXXX");
    const int fd = mkostemp(&passing[0], O_CLOEXEC);
    if (fd < 0) {
        failure.set("sem_open", errno);
        return false;
    }
    sem_t initial;
    std::memset(&initial, 0, sizeof(initial));
    sem_init(&initial, 1, 0);
    bool written = fchmod(fd, 0600) == 0 && ::write(fd, &initial, sizeof(initial)) == ssize_t(sizeof(initial));
    int error = written ? 0 : errno;
    const bool linked = written && link(passing.c_str(), semaphoreFile(name).c_str()) == 0;
    if (written && !linked)
        error = errno;
    ::unlink(passing.c_str());
    if (linked)
        return map(fd, failure);
    ::close(fd);
    if (error == EEXIST)
        return open(name, failure);
    failure.set("sem_open", error);
    return false;
}

bool NamedSemaphore::open(const std::string& name, Failure& failure)
{
    close();
    m_name = name;
    if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos) {
        failure.set("sem_open", EINVAL);
        return false;
    }
    const int fd = ::open(semaphoreFile(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failure.set("sem_open", errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 0777) != 0600) {
        failure.set("sem_open", EACCES);
        ::close(fd);
        return false;
    }
    return map(fd, failure);
}

void NamedSemaphore::close()
{
    if (m_semaphore)
        munmap(m_semaphore, sizeof(sem_t));
    if (m_fd >= 0)
        ::close(m_fd);
    m_semaphore = nullptr;
    m_fd = -1;
}

bool NamedSemaphore::unlink() { return !m_name.empty() && sem_unlink(m_name.c_str()) == 0; }

bool NamedSemaphore::isWhole() const { return m_semaphore && fileLength(m_fd) >= kSemaphoreBytes; }

NamedSemaphore::Wait NamedSemaphore::wait(uint32_t timeoutMs, Failure& failure)
{
    if (!isWhole()) {
        failure.set("sem_wait", EINVAL);
        return Wait::Failed;
    }
    const struct timespec at = deadlineAfter(timeoutMs);
    for (;;) {
        const int result = timeoutMs == kWaitForever ? sem_wait(m_semaphore)
                                                     : sem_clockwait(m_semaphore, CLOCK_MONOTONIC, &at);
        if (result == 0)
            return Wait::Signalled;
        if (errno == EINTR && isWhole())
            continue;
        if (errno == EINTR) {
            failure.set("sem_wait", EINVAL);
            return Wait::Failed;
        }
        if (errno == ETIMEDOUT)
            return Wait::TimedOut;
        failure.set(timeoutMs == kWaitForever ? "sem_wait" : "sem_clockwait", errno);
        return Wait::Failed;
    }
}

int NamedSemaphore::value(Failure& failure) const
{
    int count = -1;
    if (!isWhole()) {
        failure.set("sem_getvalue", EINVAL);
        return -1;
    }
    if (sem_getvalue(m_semaphore, &count) != 0) {
        failure.set("sem_getvalue", errno);
        return -1;
    }
    return count;
}

bool NamedSemaphore::post(Failure& failure)
{
    if (!isWhole()) {
        failure.set("sem_post", EINVAL);
        return false;
    }
    if (sem_post(m_semaphore) != 0) {
        failure.set("sem_post", errno);
        return false;
    }
    return true;
}

} // namespace kvipc
