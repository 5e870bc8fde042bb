#include "ipc/NamedSemaphore.h"

#include "ipc/RobustMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kvipc {

namespace {

// Where Linux keeps a named semaphore: "/dev/shm/sem.<name without its slash>".
std::string semaphoreFile(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

} // namespace

bool NamedSemaphore::create(const std::string& name, Failure& failure)
{
    close();
    m_name = name;
    sem_t* semaphore = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (semaphore == SEM_FAILED && errno == EEXIST)
        return open(name, failure);
    if (semaphore == SEM_FAILED) {
        failure.set("sem_open", errno);
        return false;
    }
    // The process mask may have narrowed the mode.
    chmod(semaphoreFile(name).c_str(), 0600);
    m_semaphore = semaphore;
    return true;
}

bool NamedSemaphore::open(const std::string& name, Failure& failure)
{
    close();
    m_name = name;
    if (name.size() < 2 || name[0] != '/') {
        failure.set("sem_open", EINVAL);
        return false;
    }
    struct stat info {};
    if (lstat(semaphoreFile(name).c_str(), &info) != 0) {
        failure.set("sem_open", errno);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 0777) != 0600) {
        failure.set("sem_open", EACCES);
        return false;
    }
    sem_t* semaphore = sem_open(name.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        failure.set("sem_open", errno);
        return false;
    }
    m_semaphore = semaphore;
    return true;
}

void NamedSemaphore::close()
{
    if (m_semaphore)
        sem_close(m_semaphore);
    m_semaphore = nullptr;
}

bool NamedSemaphore::unlink() { return !m_name.empty() && sem_unlink(m_name.c_str()) == 0; }

NamedSemaphore::Wait NamedSemaphore::wait(uint32_t timeoutMs, Failure& failure)
{
    if (!m_semaphore) {
        failure.set("sem_wait", EINVAL);
        return Wait::Failed;
    }
    const struct timespec at = deadlineAfter(timeoutMs);
    for (;;) {
        const int result = timeoutMs == kWaitForever ? sem_wait(m_semaphore)
                                                     : sem_clockwait(m_semaphore, CLOCK_MONOTONIC, &at);
        if (result == 0)
            return Wait::Signalled;
        if (errno == EINTR)
            continue;
        if (errno == ETIMEDOUT)
            return Wait::TimedOut;
        failure.set(timeoutMs == kWaitForever ? "sem_wait" : "sem_clockwait", errno);
        return Wait::Failed;
    }
}

int NamedSemaphore::value(Failure& failure) const
{
    int count = -1;
    if (!m_semaphore || sem_getvalue(m_semaphore, &count) != 0) {
        failure.set("sem_getvalue", m_semaphore ? errno : EINVAL);
        return -1;
    }
    return count;
}

bool NamedSemaphore::post(Failure& failure)
{
    if (!m_semaphore || sem_post(m_semaphore) != 0) {
        failure.set("sem_post", m_semaphore ? errno : EINVAL);
        return false;
    }
    return true;
}

} // namespace kvipc
