#include "ipc/NamedSemaphore.h"

#include "ipc/GuardedCopy.h"
#include "ipc/RobustMutex.h"

#include <linux/futex.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// The semaphore's word is glibc's for a process-shared semaphore on a 64-bit system (the layout
// and the protocol every process that opens the file by sem_open follows): the count in the low
// 32 bits, the number of sleeping waiters in the high 32 bits. A waiter with no count to take
// registers itself, sleeps on the count's half (a shared futex) while it is 0, and takes a count
// and leaves the waiters in one step; a poster adds a count and wakes one sleeper if any is
// registered. The operations are done here rather than by sem_wait and sem_post so that every
// touch of the word is a guarded one (a peer may cut the file at any instant, also while a wait
// sleeps) and the futex calls are plain system calls: a futex whose page is gone fails with
// EFAULT here, where the C library ends the process.
namespace {

constexpr uint64_t kCountMask = 0xFFFFFFFFu;
constexpr int kWaitersShift = 32;
constexpr uint64_t kOneWaiter = uint64_t(1) << kWaitersShift;

uint64_t* semaphoreWord(sem_t* semaphore) { return reinterpret_cast<uint64_t*>(semaphore); }

// The futex word: the count's half of the semaphore's word (the low half on little-endian).
uint32_t* countWord(sem_t* semaphore)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the count is the low half of the word");
    return reinterpret_cast<uint32_t*>(semaphore);
}

// Sleeps while the count is 0, until woken or the absolute CLOCK_MONOTONIC time `at` (none:
// without limit); 0 or an errno value.
int futexWait(sem_t* semaphore, const struct timespec* at)
{
    const long result = syscall(SYS_futex, countWord(semaphore), FUTEX_WAIT_BITSET, 0u, at, nullptr,
                                FUTEX_BITSET_MATCH_ANY);
    return result == 0 ? 0 : errno;
}

void futexWakeOne(sem_t* semaphore) { syscall(SYS_futex, countWord(semaphore), FUTEX_WAKE, 1, nullptr, nullptr, 0); }

// The word less one registered waiter. A file cut and grown back while the waiter slept lost its
// registration with the rest of the word: then there may be none to take, and the waiters are
// left as they are rather than wrapped round to four billion.
uint64_t lessOneWaiter(uint64_t d) { return (d >> kWaitersShift) > 0 ? d - kOneWaiter : d; }

// Takes this waiter out of the word's waiters; false when the word's page faulted.
bool leaveWaiters(uint64_t* word)
{
    uint64_t d = 0;
    if (!guardedLoad(word, d))
        return false;
    for (bool left = false; !left && (d >> kWaitersShift) > 0;)
        if (!guardedCompareExchange(word, d, d - kOneWaiter, left))
            return false;
    return true;
}

} // namespace

NamedSemaphore::Wait NamedSemaphore::wait(uint32_t timeoutMs, Failure& failure)
{
    const auto cut = [&failure] {
        failure.set("sem_wait", EINVAL);
        return Wait::Failed;
    };
    if (!isWhole())
        return cut();
    uint64_t* word = semaphoreWord(m_semaphore);
    // A count to take without sleeping.
    uint64_t d = 0;
    if (!guardedLoad(word, d))
        return cut();
    while ((d & kCountMask) != 0) {
        bool taken = false;
        if (!guardedCompareExchange(word, d, d - 1, taken))
            return cut();
        if (taken)
            return Wait::Signalled;
    }
    if (timeoutMs == 0)
        return Wait::TimedOut;

    const struct timespec at = deadlineAfter(timeoutMs);
    if (!guardedFetchAdd(word, kOneWaiter, d))
        return cut();
    for (;;) {
        if ((d & kCountMask) == 0) {
            const int error = futexWait(m_semaphore, timeoutMs == kWaitForever ? nullptr : &at);
            // A wake-up (real or not), a count that came before the sleep, or a signal: look
            // again. A page gone under the futex: the file was cut.
            if (error == ETIMEDOUT)
                return leaveWaiters(word) ? Wait::TimedOut : cut();
            if (error == EFAULT || !guardedLoad(word, d))
                return cut();
            if (error != 0 && error != EAGAIN && error != EINTR) {
                if (!leaveWaiters(word))
                    return cut();
                failure.set("sem_clockwait", error);
                return Wait::Failed;
            }
        } else {
            // A count and leaving the waiters at once.
            bool taken = false;
            if (!guardedCompareExchange(word, d, lessOneWaiter(d - 1), taken))
                return cut();
            if (taken)
                return Wait::Signalled;
        }
    }
}

int NamedSemaphore::value(Failure& failure) const
{
    uint64_t d = 0;
    if (!isWhole() || !guardedLoad(semaphoreWord(m_semaphore), d)) {
        failure.set("sem_getvalue", EINVAL);
        return -1;
    }
    // Posts never take the count past SEM_VALUE_MAX (INT_MAX).
    return int(d & kCountMask);
}

bool NamedSemaphore::post(Failure& failure)
{
    uint64_t* word = semaphoreWord(m_semaphore);
    uint64_t d = 0;
    if (!isWhole() || !guardedLoad(word, d)) {
        failure.set("sem_post", EINVAL);
        return false;
    }
    for (bool added = false; !added;) {
        if ((d & kCountMask) == uint64_t(SEM_VALUE_MAX)) {
            failure.set("sem_post", EOVERFLOW);
            return false;
        }
        if (!guardedCompareExchange(word, d, d + 1, added)) {
            failure.set("sem_post", EINVAL);
            return false;
        }
    }
    if ((d >> kWaitersShift) > 0)
        futexWakeOne(m_semaphore);
    return true;
}

} // namespace kvipc
