#include "ipc/RobustMutex.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace kvipc {

namespace {

// Written last by the creator: an opener finding it knows the mutex is set up.
constexpr uint32_t kReady = 0x4b564d58; // "KVMX"

} // namespace

struct RobustMutex::Shared {
    std::atomic<uint32_t> ready;
    pthread_mutex_t mutex;
};

struct timespec deadlineAfter(uint32_t timeoutMs)
{
    struct timespec at {};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += time_t(timeoutMs / 1000);
    at.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

RobustMutex::Shared* RobustMutex::shared() const { return reinterpret_cast<Shared*>(m_region.data()); }

bool RobustMutex::create(const std::string& name, Failure& failure)
{
    if (!m_region.create(name, sizeof(Shared), failure))
        return false;
    Shared* s = shared();
    if (m_region.existed() && s->ready.load(std::memory_order_acquire) == kReady)
        return true;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int error = pthread_mutex_init(&s->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        failure.set("pthread_mutex_init", error);
        m_region.close();
        return false;
    }
    s->ready.store(kReady, std::memory_order_release);
    return true;
}

bool RobustMutex::open(const std::string& name, Failure& failure)
{
    // Locking writes to the mutex, so it is mapped writable whatever the caller's access.
    if (!m_region.open(name, true, failure))
        return false;
    if (m_region.size() < sizeof(Shared) || shared()->ready.load(std::memory_order_acquire) != kReady) {
        failure.set("pthread_mutex_lock", EAGAIN);
        m_region.close();
        return false;
    }
    return true;
}

bool RobustMutex::isWhole() const { return m_region.currentSize() >= sizeof(Shared); }

RobustMutex::Lock RobustMutex::lock(uint32_t timeoutMs, Failure& failure)
{
    if (!isOpen() || !isWhole()) {
        // Not open, or its object cut short by another process: the mutex is not there to take.
        failure.set("pthread_mutex_lock", EINVAL);
        return Lock::Failed;
    }
    int error = 0;
    if (timeoutMs == kWaitForever) {
        error = pthread_mutex_lock(&shared()->mutex);
    } else {
        const struct timespec at = deadlineAfter(timeoutMs);
        error = pthread_mutex_clocklock(&shared()->mutex, CLOCK_MONOTONIC, &at);
    }
    switch (error) {
    case 0:
        return Lock::Acquired;
    case EOWNERDEAD:
        return Lock::Abandoned;
    case ETIMEDOUT:
        return Lock::TimedOut;
    default:
        failure.set(timeoutMs == kWaitForever ? "pthread_mutex_lock" : "pthread_mutex_clocklock", error);
        return Lock::Failed;
    }
}

void RobustMutex::markConsistent()
{
    if (isOpen() && isWhole())
        pthread_mutex_consistent(&shared()->mutex);
}

bool RobustMutex::unlock(Failure& failure)
{
    if (!isOpen() || !isWhole()) {
        failure.set("pthread_mutex_unlock", EINVAL);
        return false;
    }
    const int error = pthread_mutex_unlock(&shared()->mutex);
    if (error != 0) {
        failure.set("pthread_mutex_unlock", error);
        return false;
    }
    return true;
}

} // namespace kvipc
