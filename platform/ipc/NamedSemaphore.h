#pragma once

// A named POSIX semaphore of this user ("/kv<uid>_X", mode 0600), created with O_EXCL; an
// existing one is reused only when it belongs to this user with mode 0600.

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
    bool isOpen() const { return m_semaphore != nullptr; }

    // Takes one count, waiting at most `timeoutMs` (kWaitForever: without limit).
    Wait wait(uint32_t timeoutMs, Failure& failure);
    // The current count, or -1 on failure.
    int value(Failure& failure) const;
    bool post(Failure& failure);

private:
    std::string m_name;
    sem_t* m_semaphore = nullptr;
};

} // namespace kvipc
