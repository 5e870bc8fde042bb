#pragma once

// A mutex that several processes share: process-shared, recursive for the thread that holds it,
// and robust. When its holder dies the next locker is told so (Abandoned) and owns it;
// markConsistent() then makes it an ordinary mutex again.
//
// The mutex itself lives in a System V shared-memory segment, which no process can shrink once
// made: a mutex in a file that another process of this user may cut would fault inside the C
// library's lock, where no guard can reach. The segment is marked for removal as soon as its
// creator has it attached, so it goes with the last process that uses it. The named object
// (a shared-memory object of this user, see SharedRegion.h) only tells openers which segment to
// attach: a reference they copy out under a guard and check against the segment before use, so
// cutting or rewriting it fails later opens cleanly and leaves every attached mutex as it was.

#include "ipc/Failure.h"

#include <cstdint>
#include <string>

namespace kvipc {

class SharedRegion;

// A time-out that never expires (milliseconds).
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

class RobustMutex
{
public:
    enum class Lock { Acquired, Abandoned, TimedOut, Failed };

    RobustMutex() = default;
    RobustMutex(const RobustMutex&) = delete;
    RobustMutex& operator=(const RobustMutex&) = delete;
    ~RobustMutex() { close(); }

    // Creates the object `name` and sets the mutex up; a mutex of this user that an earlier
    // creator left, and that some process still has attached, is reused as it is.
    bool create(const std::string& name, Failure& failure);
    // Opens a mutex that a creator has set up; fails (EAGAIN) while it is not set up yet or its
    // reference does not name a mutex of this user.
    bool open(const std::string& name, Failure& failure);
    // For the mutex this object holds (its creator's upkeep): writes the mutex's reference into
    // the named object again when the object no longer holds it, because another process of this
    // user cut it, rewrote it or removed its name, so that later openers find the mutex again.
    // The mutex itself is not touched. `repaired` tells whether the reference was written. False
    // (with `failure`) when no mutex is held or the object could not be made or written.
    bool republish(bool& repaired, Failure& failure);
    // Detaches the mutex; the name stays.
    void close();
    bool unlink();
    bool isOpen() const { return m_shared != nullptr; }

    // Waits at most `timeoutMs` (kWaitForever: without limit). Abandoned: this thread owns the
    // mutex, which its previous holder left locked by dying.
    Lock lock(uint32_t timeoutMs, Failure& failure);
    // After Abandoned: the guarded bytes are accepted as they are.
    void markConsistent();
    bool unlock(Failure& failure);

private:
    struct Shared;
    struct Reference;
    // Attaches the segment `id` when it is this user's alone and holds the mutex that `nonce`
    // names.
    bool attach(int id, uint64_t nonce, Failure& failure);
    // Writes the held mutex's reference into `named` (mapped, at least a reference long).
    bool publish(SharedRegion& named, Failure& failure) const;

    std::string m_name;
    Shared* m_shared = nullptr;
    int m_segment = -1;
};

// The absolute CLOCK_MONOTONIC time `timeoutMs` from now.
struct timespec deadlineAfter(uint32_t timeoutMs);

} // namespace kvipc
