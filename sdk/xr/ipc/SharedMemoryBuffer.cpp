/*
 * Passes blocks of bytes between processes through a named shared region, guarded by a named mutex
 * and, in the modes that signal, a semaphore counting unread writes. After initialize(), a writer
 * locks the mutex, fills the region, posts the semaphore and unlocks; a reader waits for the
 * semaphore if its mode asks for it, locks, copies and unlocks. An acquire call that returns a
 * view leaves the mutex locked, so it must be paired with the matching release call. readData and
 * writeData do that pairing themselves.
 */
#include <KV/SharedMemoryBuffer.h>

#include "xr/ipc/XRLog.h"

#include "ipc/GuardedCopy.h"
#include "ipc/NamedSemaphore.h"
#include "ipc/Names.h"
#include "ipc/RobustMutex.h"
#include "ipc/SharedRegion.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace KV {

namespace {

// Every block spans at least one page; the channel writes its requests through 4,096-byte views
// whatever a block's nominal size.
constexpr uint64_t kMinimumBlockBytes = 4096;
// Unread writes the semaphore counts at most.
constexpr int kMaxPendingWrites = 2;

// Function names for failure reports. The steps reported with them are Win32 call names, though
// the calls made are those of kvipc.
constexpr const char* kCreateLabel = "KV::SharedMemoryBuffer::That::initialize_Create";
constexpr const char* kOpenLabel = "KV::SharedMemoryBuffer::That::initialize_Open";

// Raises the size to the minimum, then rounds up to whole pages. With 4,096-byte pages, 10 becomes
// 4,096 and 5,000 becomes 8,192; with 16,384-byte pages both become 16,384.
uint64_t blockBytes(uint64_t size)
{
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t bytes = size < kMinimumBlockBytes ? kMinimumBlockBytes : size;
    return (bytes + page - 1) / page * page;
}

} // namespace

// The state behind the public class. The three kvipc objects are used as a set: initialized is
// true only once all of them are ready.
struct SharedMemoryBuffer::That {
    InitializationMode initializationMode;
    AccessType accessType;
    SynchronizationMode synchronizationMode;
    // The size asked for; the mapping is usually larger, see blockBytes.
    uint64_t size;
    bool initialized = false;
    // Whether this object made the names (and so removes them on release).
    bool created = false;
    std::string dataName, mutexName, semaphoreName;
    kvipc::SharedRegion data;
    kvipc::RobustMutex mutex;
    kvipc::NamedSemaphore semaphore;

    void report(const char* function, const char* step, const kvipc::Failure& failure, bool error) const
    {
        reportSystemCallFailure(function, step, failure.text(), dataName, error);
    }

    // Makes the set in the order mutex, semaphore, data. On failure it returns at once and leaves
    // the clean-up to closeAll, which initialize calls.
    bool create()
    {
        // Whatever part of the set is made is removed again when the rest fails.
        created = true;
        kvipc::Failure failure;
        if (!mutex.create(mutexName, failure)) {
            report(kCreateLabel, "CreateMutexA", failure, true);
            return false;
        }
        if (!semaphore.create(semaphoreName, failure)) {
            report(kCreateLabel, "CreateSemaphoreA", failure, true);
            return false;
        }
        if (!data.create(dataName, blockBytes(size), failure)) {
            report(kCreateLabel, "CreateFileMappingA", failure, true);
            return false;
        }
        // A creator that ended without removing its objects left them: they are this user's and
        // are used again.
        if (data.existed())
            xrLog("Reusing the shared-memory objects of %s left by an earlier creator.\n", dataName.c_str());
        return true;
    }

    // Attaches to a set that another object made. A failure part-way leaves the earlier parts
    // open, for closeAll to close.
    bool open()
    {
        kvipc::Failure failure;
        if (!mutex.open(mutexName, failure)) {
            report(kOpenLabel, "OpenMutexA", failure, false);
            xrLog("OpenMutexA is returning nullptr.\n");
            return false;
        }
        if (!semaphore.open(semaphoreName, failure)) {
            report(kOpenLabel, "OpenSemaphoreA", failure, false);
            xrLog("OpenSemaphoreA is returning nullptr.\n");
            return false;
        }
        if (!data.open(dataName, accessType == AccessType::ReadWrite, failure)) {
            report(kOpenLabel, "OpenFileMappingA", failure, false);
            xrLog("OpenFileMappingA is returning nullptr.\n");
            return false;
        }
        // An opener does not own the names, so closeAll must not remove them.
        created = false;
        return true;
    }

    // Also runs after a failed initialize and again from the destructor after release(), so the
    // close calls must accept objects that are not open. Clearing created keeps a second run from
    // removing names that another process has made since.
    void closeAll()
    {
        if (created) {
            data.unlink();
            mutex.unlink();
            semaphore.unlink();
        }
        data.close();
        mutex.close();
        semaphore.close();
        created = false;
        initialized = false;
    }

    // A failed unlock is reported but not returned, so callers carry on as if it had worked.
    void unlockMutex(const char* function, const char* step)
    {
        kvipc::Failure failure;
        if (!mutex.unlock(failure))
            report(function, step, failure, true);
    }
};

// Only stores the settings and derives the names; no shared object is touched before initialize().
// Both sides must pass the same name to arrive at the same three objects.
SharedMemoryBuffer::SharedMemoryBuffer(InitializationMode initializationMode, AccessType accessType,
                                       SynchronizationMode synchronizationMode, const std::string& name,
                                       uint64_t size)
    : m_that(new That)
{
    m_that->initializationMode = initializationMode;
    m_that->accessType = accessType;
    m_that->synchronizationMode = synchronizationMode;
    m_that->size = size;
    const std::string base = kvipc::objectName(name);
    m_that->dataName = base + "_Data";
    m_that->mutexName = base + "_Mutex";
    m_that->semaphoreName = base + "_NewDataWrittenSemaphore";
}

SharedMemoryBuffer::~SharedMemoryBuffer()
{
    m_that->closeAll();
    delete m_that;
}

// Calling it again once initialized changes nothing and returns true. After a failure everything
// is closed, so it may be tried again.
bool SharedMemoryBuffer::initialize()
{
    That& t = *m_that;
    if (t.initialized)
        return true;
    bool done = false;
    switch (t.initializationMode) {
    case InitializationMode::Create:
        done = t.create();
        break;
    case InitializationMode::Open:
        done = t.open();
        break;
    case InitializationMode::OpenOrCreate:
        // create() runs only if open() failed, so an existing set is joined without taking over
        // its names.
        done = t.open() || t.create();
        break;
    }
    if (!done) {
        t.closeAll();
        return false;
    }
    t.initialized = true;
    return true;
}

bool SharedMemoryBuffer::isInitialized() const { return m_that->initialized; }
uint64_t SharedMemoryBuffer::size() const { return m_that->size; }
// Asks the region for its current size, which can differ from size(), and gives 0 before
// initialization.
uint64_t SharedMemoryBuffer::mappedSize() const { return m_that->initialized ? m_that->data.currentSize() : 0; }
std::string SharedMemoryBuffer::dataObjectName() const { return m_that->dataName; }
std::string SharedMemoryBuffer::mutexObjectName() const { return m_that->mutexName; }
std::string SharedMemoryBuffer::semaphoreObjectName() const { return m_that->semaphoreName; }

// A non-null result means the mutex is held until releaseInputBuffer; null means it is not. The
// timeout applies to the semaphore and the mutex separately, so a call given 100 ms may take about
// 200.
const uint8_t* SharedMemoryBuffer::acquireInputBuffer(uint32_t timeoutMs)
{
    That& t = *m_that;
    if (!t.initialized)
        return nullptr;
    kvipc::Failure failure;
    // The wait comes before the lock: a writer posts while holding the mutex, so a reader waiting
    // with it locked would keep that post from happening.
    if (t.synchronizationMode == SynchronizationMode::WaitForNewData &&
        t.semaphore.wait(timeoutMs, failure) != kvipc::NamedSemaphore::Wait::Signalled)
        return nullptr;
    switch (t.mutex.lock(timeoutMs, failure)) {
    case kvipc::RobustMutex::Lock::Acquired:
        return t.data.data();
    case kvipc::RobustMutex::Lock::Abandoned:
        // The bytes a dying writer left are not read; the mutex is made usable again.
        t.mutex.markConsistent();
        t.unlockMutex("KV::SharedMemoryBuffer::acquireInputBuffer", "acquireInputBuffer");
        return nullptr;
    default:
        return nullptr;
    }
}

void SharedMemoryBuffer::releaseInputBuffer(const uint8_t* view)
{
    That& t = *m_that;
    // A pointer other than the mapping's start did not come from an acquire, so the mutex is left
    // alone.
    if (!t.initialized || !view || view != t.data.data())
        return;
    t.unlockMutex("KV::SharedMemoryBuffer::releaseInputBuffer", "releaseInputBuffer");
}

uint8_t* SharedMemoryBuffer::acquireOutputBuffer(uint64_t length, uint32_t timeoutMs)
{
    That& t = *m_that;
    if (!t.initialized)
        return nullptr;
    constexpr const char* label = "KV::SharedMemoryBuffer::acquireOutputBuffer";
    kvipc::Failure failure;
    switch (t.mutex.lock(timeoutMs, failure)) {
    case kvipc::RobustMutex::Lock::Abandoned:
        // Unlike a reader, a writer goes on after a dead owner, since it is about to write new
        // bytes.
        t.mutex.markConsistent();
        break;
    case kvipc::RobustMutex::Lock::Acquired:
        break;
    case kvipc::RobustMutex::Lock::TimedOut:
        return nullptr;
    case kvipc::RobustMutex::Lock::Failed:
        t.report(label, "WaitForSingleObject", failure, true);
        return nullptr;
    }
    // Checked under the mutex and against the mapped size, not the nominal one: with 4,096-byte
    // pages, a block of 5,000 accepts up to 8,192 bytes.
    if (t.accessType != AccessType::ReadWrite || length > t.data.currentSize()) {
        // No system call has failed here, so the failure is filled in by hand for the report.
        failure.set("mmap", t.accessType != AccessType::ReadWrite ? EACCES : EINVAL);
        t.report(label, "MapViewOfFile", failure, true);
        t.unlockMutex(label, "ReleaseMutex");
        return nullptr;
    }
    return t.data.data();
}

// Signals first and unlocks last. Modes other than None post, even those in which this object's
// own reads do not wait.
void SharedMemoryBuffer::releaseOutputBuffer(uint8_t* view)
{
    That& t = *m_that;
    if (!t.initialized || !view || view != t.data.data())
        return;
    constexpr const char* label = "KV::SharedMemoryBuffer::releaseOutputBuffer";
    if (t.synchronizationMode != SynchronizationMode::None) {
        // Under the mutex, so that no other writer posts between the test and the post; readers
        // only take counts away.
        // A semaphore that another process cut short cannot count the write: the write stays
        // unsignalled (the reader's wait runs out) and this process goes on. Any other failure
        // ends it.
        kvipc::Failure failure;
        // With a limit of 2, the first two unread writes raise the count from 0 to 2; a third
        // replaces the bytes without posting. A negative value means the count could not be read.
        const int pending = t.semaphore.value(failure);
        if (pending < 0 || (pending < kMaxPendingWrites && !t.semaphore.post(failure))) {
            t.report(label, "releaseOutputBuffer", failure, true);
            if (t.semaphore.isWhole())
                std::abort();
        }
    }
    t.unlockMutex(label, "releaseOutputBuffer");
}

// Returns length on success and InvalidSize otherwise. The copy is made while the mutex is held,
// so a writer using this class cannot change the bytes midway.
uint64_t SharedMemoryBuffer::readData(void* destination, uint64_t length, uint32_t timeoutMs)
{
    const uint8_t* view = acquireInputBuffer(timeoutMs);
    if (!view)
        return InvalidSize;
    // The writer may shrink the object between the length check and the copy, or during it: a
    // page it no longer backs fails the copy instead of ending this process.
    const bool fits = length <= m_that->data.currentSize() &&
                      kvipc::copyFromSharedMapping(destination, view, size_t(length));
    releaseInputBuffer(view);
    return fits ? length : InvalidSize;
}

uint64_t SharedMemoryBuffer::writeData(const void* source, uint64_t length, uint32_t timeoutMs)
{
    uint8_t* view = acquireOutputBuffer(length, timeoutMs);
    if (!view)
        return InvalidSize;
    // A reader may shrink the object while it is written: that write fails (unsignalled), not
    // this process.
    if (!kvipc::copyToSharedMapping(view, source, size_t(length))) {
        // Unlocks directly, because releaseOutputBuffer would also post the semaphore.
        m_that->unlockMutex("KV::SharedMemoryBuffer::writeData", "writeData");
        return InvalidSize;
    }
    releaseOutputBuffer(view);
    return length;
}

bool SharedMemoryBuffer::readByte(uint8_t& value, uint32_t timeoutMs) { return readData(&value, 1, timeoutMs) == 1; }
// Integers travel as their four raw bytes in the machine's own byte order.
bool SharedMemoryBuffer::readInteger(int32_t& value, uint32_t timeoutMs)
{
    return readData(&value, 4, timeoutMs) == 4;
}
bool SharedMemoryBuffer::writeByte(uint8_t value, uint32_t timeoutMs) { return writeData(&value, 1, timeoutMs) == 1; }
bool SharedMemoryBuffer::writeInteger(int32_t value, uint32_t timeoutMs)
{
    return writeData(&value, 4, timeoutMs) == 4;
}

// Only the creator may do this. True means the name now leads to the mutex, whether or not it
// needed repair.
bool SharedMemoryBuffer::repairMutexObject()
{
    That& t = *m_that;
    if (!t.initialized || !t.created)
        return false;
    kvipc::Failure failure;
    bool repaired = false;
    if (!t.mutex.republish(repaired, failure)) {
        t.report("KV::SharedMemoryBuffer::repairMutexObject", "CreateMutexA", failure, true);
        return false;
    }
    if (repaired)
        xrLog("The mutex object %s no longer named its mutex; it names it again.\n", t.mutexName.c_str());
    return true;
}

// Mode and names are kept, so initialize() can be called again afterwards.
bool SharedMemoryBuffer::release()
{
    m_that->closeAll();
    return true;
}

// Gives -1 before initialization; a negative value can also come from a semaphore that cannot be
// read.
int SharedMemoryBuffer::pendingWrites() const
{
    if (!m_that->initialized)
        return -1;
    kvipc::Failure failure;
    return m_that->semaphore.value(failure);
}

} // namespace KV
