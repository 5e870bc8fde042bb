#pragma once

// A mutex that several processes share, in a shared-memory object of its own: process-shared,
// recursive for the thread that holds it, and robust. When its holder dies the next locker is
// told so (Abandoned) and owns it; markConsistent() then makes it an ordinary mutex again.

#include "ipc/Failure.h"
#include "ipc/SharedRegion.h"

#include <cstdint>
#include <string>

namespace kvipc {

// A time-out that never expires (milliseconds).
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

class RobustMutex
{
public:
    enum class Lock { Acquired, Abandoned, TimedOut, Failed };

    // Creates the object `name` and sets the mutex up; a mutex of this user left by an earlier
    // creator is reused as it is.
    bool create(const std::string& name, Failure& failure);
    // Opens a mutex that a creator has set up; fails while it is not set up yet.
    bool open(const std::string& name, Failure& failure);
    void close() { m_region.close(); }
    bool unlink() { return m_region.unlink(); }
    bool isOpen() const { return m_region.isOpen(); }

    // Waits at most `timeoutMs` (kWaitForever: without limit). Abandoned: this thread owns the
    // mutex, which its previous holder left locked by dying.
    Lock lock(uint32_t timeoutMs, Failure& failure);
    // After Abandoned: the guarded bytes are accepted as they are.
    void markConsistent();
    bool unlock(Failure& failure);

private:
    struct Shared;
    Shared* shared() const;
    // Whether the object still holds the whole mutex (another process of this user may have
    // shrunk it).
    bool isWhole() const;

    SharedRegion m_region;
};

// The absolute CLOCK_MONOTONIC time `timeoutMs` from now.
struct timespec deadlineAfter(uint32_t timeoutMs);

} // namespace kvipc
