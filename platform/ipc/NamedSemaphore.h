#pragma once

// A named POSIX semaphore of this user ("/kv<uid>_X", mode 0600), created with O_EXCL; an
// existing one is reused only when it belongs to this user with mode 0600.
//
// The semaphore lives in a file of the shared-memory folder that every process using it maps,
// and another process of this user may shrink that file: touching a mapped semaphore whose file
// no longer backs it faults. So the file is opened and mapped here, as sem_open would (the same
// file, the same layout: processes that use sem_open share it), and kept open while mapped: its
// length is checked after mapping and before every operation, and a semaphore cut short fails
// its operations (EINVAL) instead. Waits and posts are done here on the semaphore's word, every
// touch of it guarded, so that a shrink in the instant between that check and the operation, or
// while a wait sleeps, fails the operation too (a wait without limit whose file is cut while it
// sleeps sleeps on until a post to the file grown back).

#include "ipc/Failure.h"

#include <semaphore.h>

#include <cstdint>
#include <string>

namespace kvipc {

class NamedSemaphore
{
public:
    enum class Wait { Signalled, TimedOut, Failed };

    NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    ~NamedSemaphore() { close(); }

    // A new semaphore counts 0.
    bool create(const std::string& name, Failure& failure);
    bool open(const std::string& name, Failure& failure);
    void close();
    bool unlink();
    // Whether the file still holds the whole semaphore (false when not open).
    bool isWhole() const;

    // Takes one count, waiting at most `timeoutMs` (kWaitForever: without limit).
    Wait wait(uint32_t timeoutMs, Failure& failure);
    // The current count, or -1 on failure.
    int value(Failure& failure) const;
    bool post(Failure& failure);

private:
    // Maps the semaphore of an open file descriptor (which it keeps on success, closes else).
    bool map(int fd, Failure& failure);

    std::string m_name;
    int m_fd = -1;
    sem_t* m_semaphore = nullptr;
};

} // namespace kvipc
