#pragma once

// Named objects that tell processes of one user about each other. An activity is a shared lock
// on its lock file ($XDG_RUNTIME_DIR/kelvora/X.lock), which goes with its process however it
// ends; a system-wide mutex is an exclusive lock on its lock file, re-entrant for its thread.

#include <KV/Export.h>

#include <cstdint>
#include <string>

namespace KV {

class KV_EXPORT SystemWideActivity
{
public:
    explicit SystemWideActivity(const std::string& name);
    ~SystemWideActivity();
    SystemWideActivity(const SystemWideActivity&) = delete;
    SystemWideActivity& operator=(const SystemWideActivity&) = delete;

    // Takes the activity unless this object holds it; whether it holds it now.
    bool start();
    void stop();
    bool isRunningInThisProcess() const;
    // False while this object holds the activity; else whether another holder has it.
    bool isRunningInAnotherProcess() const;
    bool isRunningInAnyProcess() const;

    struct That;

private:
    That* m_that;
};

class KV_EXPORT SystemWideMutex
{
public:
    explicit SystemWideMutex(const std::string& name);
    ~SystemWideMutex();
    SystemWideMutex(const SystemWideMutex&) = delete;
    SystemWideMutex& operator=(const SystemWideMutex&) = delete;

    // Waits without time-out; re-entrant for the thread that holds it.
    void lock();
    void unlock();

    struct That;

private:
    That* m_that;
};

class KV_EXPORT SystemWideMutexScopedLock
{
public:
    explicit SystemWideMutexScopedLock(SystemWideMutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~SystemWideMutexScopedLock() { m_mutex.unlock(); }
    SystemWideMutexScopedLock(const SystemWideMutexScopedLock&) = delete;
    SystemWideMutexScopedLock& operator=(const SystemWideMutexScopedLock&) = delete;

private:
    SystemWideMutex& m_mutex;
};

} // namespace KV
