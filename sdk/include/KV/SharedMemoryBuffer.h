#pragma once

// A named block of shared memory between processes of one user, with a mutex that guards its
// bytes and a semaphore that counts unread writes (at most 2). The objects behind the name X
// are "/kv<uid>_X_Data" (the bytes, at least 4,096 of them), "/kv<uid>_X_Mutex" (which names a
// robust, recursive, process-shared mutex kept in a System V segment that no process can shrink,
// so that a peer cutting the object never faults a holder) and "/kv<uid>_X_NewDataWrittenSemaphore",
// reachable only by this user. A view is held, with the mutex, by the thread that acquired it, and released by it.

#include <KV/Export.h>

#include <cstdint>
#include <string>

namespace KV {

class KV_EXPORT SharedMemoryBuffer
{
public:
    enum class InitializationMode : int32_t { Create = 0, Open = 1, OpenOrCreate = 2 };
    enum class AccessType : int32_t { ReadWrite = 0, ReadOnly = 1 };
    enum class SynchronizationMode : int32_t { None = 0, WaitForNewData = 1 };

    // A time-out that never expires (milliseconds).
    static constexpr uint32_t BlockForever = 0xFFFFFFFFu;
    // What failed transfers return.
    static constexpr uint64_t InvalidSize = ~uint64_t(0);

    // Stores the settings and composes the names ("Local\" or "Global\" before the name is
    // dropped); touches no system object.
    SharedMemoryBuffer(InitializationMode initializationMode, AccessType accessType,
                       SynchronizationMode synchronizationMode, const std::string& name, uint64_t size);
    ~SharedMemoryBuffer();
    SharedMemoryBuffer(const SharedMemoryBuffer&) = delete;
    SharedMemoryBuffer& operator=(const SharedMemoryBuffer&) = delete;

    // Creates, opens, or opens and else creates the three objects; true at once when already
    // initialised. Failures are reported on standard error.
    bool initialize();
    bool isInitialized() const;
    // The nominal size given to the constructor.
    uint64_t size() const;
    // The bytes of the block that can be read or written now: the mapped view, cut to the
    // length the object has at this moment (another process may have made it smaller than the
    // nominal size, or shrunk it since); 0 when not initialised. Views are used only within it.
    uint64_t mappedSize() const;
    // The names of the three objects ("/kv<uid>_X_Data", ..._Mutex, ..._NewDataWrittenSemaphore).
    std::string dataObjectName() const;
    std::string mutexObjectName() const;
    std::string semaphoreObjectName() const;

    // With WaitForNewData, waits for a new write first (one count consumed), then for the mutex;
    // null on a time-out, a failure, or a mutex whose holder died (the mutex is left usable). A
    // view of the whole block, read-only.
    const uint8_t* acquireInputBuffer(uint32_t timeoutMs);
    void releaseInputBuffer(const uint8_t* view);
    // Waits for the mutex (one whose holder died counts as acquired); never for the semaphore.
    // A writable view of `length` bytes; null when it does not fit mappedSize() or the wait
    // failed.
    uint8_t* acquireOutputBuffer(uint64_t length, uint32_t timeoutMs);
    // Unless the mode is None, signals the write; a third unread signal is dropped.
    void releaseOutputBuffer(uint8_t* view);

    // Copies `length` bytes out of, or into, the block: `length`, or InvalidSize (also when the
    // object holds fewer bytes, or another process cut it short while it was read).
    uint64_t readData(void* destination, uint64_t length, uint32_t timeoutMs);
    uint64_t writeData(const void* source, uint64_t length, uint32_t timeoutMs);
    bool readByte(uint8_t& value, uint32_t timeoutMs);
    bool readInteger(int32_t& value, uint32_t timeoutMs);
    bool writeByte(uint8_t value, uint32_t timeoutMs);
    bool writeInteger(int32_t value, uint32_t timeoutMs);

    // The creator's upkeep of the mutex object: when another process of this user cut, rewrote
    // or removed it, it is made to name the buffer's mutex again, so that ends opening the buffer
    // afterwards find the mutex (the ends that have it never lose it). True when the object was
    // whole or is whole again; false when it could not be repaired (told on standard error) or
    // this object did not create the buffer.
    bool repairMutexObject();

    // Closes the three objects (the creator also removes their names); initialize may follow.
    bool release();

    // The semaphore's count of unread writes; -1 when not initialised.
    int pendingWrites() const;

    struct That;

private:
    That* m_that;
};

} // namespace KV
