/*
 * Finds or builds a mutex in a System V segment and publishes a small reference to it in a named
 * object. create() first tries to attach what an existing reference names and otherwise makes a
 * new segment; open() only attaches, and republish() rewrites a damaged reference from the
 * attached mutex. The segment identifier and nonce must both match before a mapping is kept in
 * m_shared, which lock(), unlock() and markConsistent() then use without the named object.
 */
#include "ipc/RobustMutex.h"

#include "ipc/GuardedCopy.h"
#include "ipc/SharedRegion.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kvipc {

namespace {

// Written last by the creator, in the reference and in the segment: a reader finding it knows
// the rest is set up.
constexpr uint32_t kReady = 0x4b564d58; // "KVMX"

// A number that tells this creator's segment from any other (segment identifiers are reused).
uint64_t newNonce()
{
    uint64_t nonce = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the system has no random data ready
    // yet; the process id and the clock then stand in.
    if (getrandom(&nonce, sizeof(nonce), GRND_NONBLOCK) != ssize_t(sizeof(nonce))) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        nonce = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_sec) * 1000000007u ^ uint64_t(now.tv_nsec);
    }
    // A nonce is never 0, so it differs from the zero bytes of a freshly made segment or object.
    return nonce == 0 ? 1 : nonce;
}

} // namespace

// In the segment.
struct RobustMutex::Shared {
    // Stored with release order by create() and loaded with acquire order by attach(), so whoever
    // sees kReady also sees the nonce and the initialised mutex.
    uint32_t ready;
    uint32_t reserved;
    uint64_t nonce;
    pthread_mutex_t mutex;
};

// In the named object.
struct RobustMutex::Reference {
    // Must stay the first field: publish() writes it by itself and copies everything from
    // `segment` to the end as one block.
    uint32_t ready;
    int32_t segment;
    uint64_t nonce;
};

struct timespec deadlineAfter(uint32_t timeoutMs)
{
    struct timespec at {};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += time_t(timeoutMs / 1000);
    at.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    // Carries a full second, since the system calls reject tv_nsec of 1000000000 or more. With
    // 1500 ms added to a clock at 700000000 ns, the sum is 1200000000 ns, which becomes 200000000
    // ns and one more second, two in all.
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

// m_shared and m_segment are set only after every check has passed, so a refused segment leaves
// this object without a mutex. EAGAIN stands for a stale or unfinished reference, EACCES for a
// segment whose owner, creator or mode is not the expected one.
bool RobustMutex::attach(int id, uint64_t nonce, Failure& failure)
{
    struct shmid_ds info {};
    if (shmctl(id, IPC_STAT, &info) != 0) {
        // Gone with its last user, or never a segment: the reference is stale.
        failure.set("shmat", errno == EINVAL || errno == EIDRM ? EAGAIN : errno);
        return false;
    }
    const uid_t self = geteuid();
    // The mask keeps only the permission bits: on Linux a segment marked for removal carries an
    // extra flag in its mode, and create() marks every segment it makes.
    if (info.shm_perm.uid != self || info.shm_perm.cuid != self || (info.shm_perm.mode & 0777) != 0600) {
        failure.set("shmat", EACCES);
        return false;
    }
    if (info.shm_segsz < sizeof(Shared)) {
        failure.set("shmat", EAGAIN);
        return false;
    }
    void* mapped = shmat(id, nullptr, 0);
    if (mapped == reinterpret_cast<void*>(-1)) {
        failure.set("shmat", errno == EINVAL || errno == EIDRM ? EAGAIN : errno);
        return false;
    }
    auto* shared = static_cast<Shared*>(mapped);
    // The ready flag is tested first, so the nonce is read only once it is known to be written. A
    // reused identifier that now names another creator's segment fails on the nonce.
    if (__atomic_load_n(&shared->ready, __ATOMIC_ACQUIRE) != kReady || shared->nonce != nonce) {
        shmdt(mapped);
        failure.set("shmat", EAGAIN);
        return false;
    }
    m_shared = shared;
    m_segment = id;
    return true;
}

bool RobustMutex::publish(SharedRegion& named, Failure& failure) const
{
    // The reference is not ready while it changes; another process may cut the object meanwhile,
    // which fails this write rather than this process.
    auto* reference = reinterpret_cast<Reference*>(named.data());
    const uint32_t notReady = 0;
    const Reference written{kReady, m_segment, m_shared->nonce};
    bool stored = copyToSharedMapping(&reference->ready, &notReady, sizeof(notReady));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Copies segment and nonce together: 16 bytes less the 4 of `ready`, so 12. The fences on
    // either side keep this block between the clearing and the setting of `ready`.
    stored = stored && copyToSharedMapping(&reference->segment, &written.segment, sizeof(written) - sizeof(written.ready));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    stored = stored && copyToSharedMapping(&reference->ready, &written.ready, sizeof(written.ready));
    if (!stored)
        failure.set("shm_open", EIO);
    return stored;
}

bool RobustMutex::create(const std::string& name, Failure& failure)
{
    close();
    SharedRegion named;
    if (!named.create(name, sizeof(Reference), failure))
        return false;
    m_name = name;
    auto* reference = reinterpret_cast<Reference*>(named.data());
    Reference found {};
    if (named.existed() && copyFromSharedMapping(&found, reference, sizeof(found)) && found.ready == kReady) {
        // An earlier creator's mutex that a process still uses: taken as it is.
        Failure stale;
        // A failure here is not the caller's: `stale` is dropped, a new segment is made below and
        // its reference replaces the old one.
        if (attach(found.segment, found.nonce, stale))
            return true;
    }

    // IPC_PRIVATE gives the segment no key to look up, so other processes learn its identifier
    // from the published reference.
    const int id = shmget(IPC_PRIVATE, sizeof(Shared), IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
        failure.set("shmget", errno);
        return false;
    }
    void* mapped = shmat(id, nullptr, 0);
    // Saved now because the shmctl() call below may change errno before the result of shmat() is
    // examined.
    const int attachError = errno;
    // Removed at once: the segment stays while a process has it attached, and goes with the last.
    shmctl(id, IPC_RMID, nullptr);
    if (mapped == reinterpret_cast<void*>(-1)) {
        failure.set("shmat", attachError);
        return false;
    }
    auto* shared = static_cast<Shared*>(mapped);
    shared->nonce = newNonce();
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int error = pthread_mutex_init(&shared->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        failure.set("pthread_mutex_init", error);
        shmdt(mapped);
        return false;
    }
    // Comes after the nonce and the mutex are in place, and before publish() lets other processes
    // find the segment.
    __atomic_store_n(&shared->ready, kReady, __ATOMIC_RELEASE);
    m_shared = shared;
    m_segment = id;
    if (!publish(named, failure)) {
        // Detaching also lets the segment go, as it is already marked for removal.
        close();
        return false;
    }
    return true;
}

bool RobustMutex::republish(bool& repaired, Failure& failure)
{
    repaired = false;
    if (!m_shared || m_name.empty()) {
        failure.set("shm_open", EINVAL);
        return false;
    }
    // Made again when another process removed it; grown back when cut short.
    SharedRegion named;
    if (!named.create(m_name, sizeof(Reference), failure))
        return false;
    const Reference own{kReady, m_segment, m_shared->nonce};
    Reference found {};
    // An intact reference is left unwritten, so openers do not see it turn not ready for nothing;
    // the call succeeds with `repaired` false.
    if (copyFromSharedMapping(&found, named.data(), sizeof(found)) && found.ready == own.ready &&
        found.segment == own.segment && found.nonce == own.nonce)
        return true;
    if (!publish(named, failure))
        return false;
    repaired = true;
    return true;
}

bool RobustMutex::open(const std::string& name, Failure& failure)
{
    close();
    SharedRegion named;
    if (!named.open(name, false, failure))
        return false;
    // Kept even when attaching fails below, so unlink() can still remove the name.
    m_name = name;
    Reference found {};
    if (named.size() < sizeof(Reference) || !copyFromSharedMapping(&found, named.data(), sizeof(found)) ||
        found.ready != kReady) {
        failure.set("pthread_mutex_lock", EAGAIN);
        return false;
    }
    return attach(found.segment, found.nonce, failure);
}

// m_name is left alone, so unlink() still works after closing.
void RobustMutex::close()
{
    if (m_shared)
        shmdt(m_shared);
    m_shared = nullptr;
    m_segment = -1;
}

bool RobustMutex::unlink() { return !m_name.empty() && shm_unlink(m_name.c_str()) == 0; }

RobustMutex::Lock RobustMutex::lock(uint32_t timeoutMs, Failure& failure)
{
    if (!m_shared) {
        failure.set("pthread_mutex_lock", EINVAL);
        return Lock::Failed;
    }
    int error = 0;
    if (timeoutMs == kWaitForever) {
        error = pthread_mutex_lock(&m_shared->mutex);
    } else {
        const struct timespec at = deadlineAfter(timeoutMs);
        // The deadline is absolute and must be on the same clock that deadlineAfter() reads. With
        // a time-out of 0 it has already passed, yet a free mutex is still acquired.
        error = pthread_mutex_clocklock(&m_shared->mutex, CLOCK_MONOTONIC, &at);
    }
    switch (error) {
    case 0:
        return Lock::Acquired;
    // The caller holds the mutex here and must call markConsistent() before unlock(). Unlocking
    // without it makes the mutex permanently unusable, and later calls to lock() return Failed.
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
    if (m_shared)
        pthread_mutex_consistent(&m_shared->mutex);
}

bool RobustMutex::unlock(Failure& failure)
{
    if (!m_shared) {
        failure.set("pthread_mutex_unlock", EINVAL);
        return false;
    }
    // The mutex is recursive, so it becomes free only after as many unlocks as locks by the same
    // thread; a thread that does not hold it gets an error.
    const int error = pthread_mutex_unlock(&m_shared->mutex);
    if (error != 0) {
        failure.set("pthread_mutex_unlock", error);
        return false;
    }
    return true;
}

} // namespace kvipc
