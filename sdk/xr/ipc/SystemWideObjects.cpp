/*
 * Gives processes two named objects that rest on lock files: an activity, which a process can
 * switch on and others can detect, and a mutex, which excludes other processes as well as other
 * threads. Both turn their name into a lock file path once, in the constructor, and carry on with
 * an empty path when that fails. The activity takes its file shared, so several processes can be
 * active under one name; the mutex takes it exclusively.
 */
#include <KV/SystemWideObjects.h>

#include "xr/ipc/XRLog.h"

#include "ipc/LockFile.h"
#include "ipc/Names.h"

#include <mutex>

namespace KV {

namespace {

// The lock file of a name; empty (reported) when the lock folder is unusable.
std::string lockPath(const std::string& name, const char* function)
{
    kvipc::Failure failure;
    const std::string path = kvipc::lockFilePath(name, failure);
    if (path.empty())
        reportSystemCallFailure(function, failure.call.c_str(), failure.text(), name, false);
    return path;
}

} // namespace

struct SystemWideActivity::That {
    std::string name;
    std::string path;
    kvipc::LockFile lock;
    std::mutex mutex;

    // Needs the caller to hold `mutex`. A failed probe is logged and counts as nobody running, and
    // so does an empty path.
    bool probeOthers()
    {
        if (path.empty())
            return false;
        kvipc::Failure failure;
        const kvipc::LockFile::Probe probe = kvipc::LockFile::probe(path, failure);
        if (probe == kvipc::LockFile::Probe::Failed)
            reportSystemCallFailure("KV::SystemWideActivity::isRunningInAnotherProcess", failure.call.c_str(),
                                    failure.text(), name, false);
        return probe == kvipc::LockFile::Probe::Held;
    }
};

SystemWideActivity::SystemWideActivity(const std::string& name) : m_that(new That)
{
    m_that->name = name;
    m_that->path = lockPath(name, "KV::SystemWideActivity");
}

SystemWideActivity::~SystemWideActivity()
{
    stop();
    delete m_that;
}

bool SystemWideActivity::start()
{
    std::lock_guard<std::mutex> guard(m_that->mutex);
    if (m_that->lock.isHeld())
        return true;
    if (m_that->path.empty())
        return false;
    kvipc::Failure failure;
    if (!m_that->lock.lock(m_that->path, kvipc::LockFile::Kind::Shared, failure)) {
        reportSystemCallFailure("KV::SystemWideActivity::start", failure.call.c_str(), failure.text(),
                                m_that->name, false);
        return false;
    }
    return true;
}

void SystemWideActivity::stop()
{
    std::lock_guard<std::mutex> guard(m_that->mutex);
    m_that->lock.unlock();
}

bool SystemWideActivity::isRunningInThisProcess() const
{
    std::lock_guard<std::mutex> guard(m_that->mutex);
    return m_that->lock.isHeld();
}

bool SystemWideActivity::isRunningInAnotherProcess() const
{
    std::lock_guard<std::mutex> guard(m_that->mutex);
    // While this object holds the lock the answer is false without a probe, even if another
    // process is active too.
    return !m_that->lock.isHeld() && m_that->probeOthers();
}

bool SystemWideActivity::isRunningInAnyProcess() const
{
    std::lock_guard<std::mutex> guard(m_that->mutex);
    return m_that->lock.isHeld() || m_that->probeOthers();
}

struct SystemWideMutex::That {
    std::string name;
    std::string path;
    // Threads of this process queue here: the file lock knows processes, not threads.
    std::recursive_mutex local;
    int depth = 0;
    kvipc::LockFile lock;
};

SystemWideMutex::SystemWideMutex(const std::string& name) : m_that(new That)
{
    m_that->name = name;
    m_that->path = lockPath(name, "KV::SystemWideMutex");
}

SystemWideMutex::~SystemWideMutex()
{
    m_that->lock.unlock();
    delete m_that;
}

// Takes the thread lock first, because it guards `depth`, then the file lock on the outermost call
// only. Two nested locks and unlocks take `depth` through 1, 2, 1, 0: the file is locked at 1 and
// released at 0.
void SystemWideMutex::lock()
{
    m_that->local.lock();
    if (m_that->depth++ > 0 || m_that->path.empty())
        return;
    kvipc::Failure failure;
    // Without the file lock the mutex still serialises this process's threads.
    if (!m_that->lock.lock(m_that->path, kvipc::LockFile::Kind::Exclusive, failure))
        reportSystemCallFailure("KV::SystemWideMutex::lock", failure.call.c_str(), failure.text(), m_that->name,
                                true);
}

void SystemWideMutex::unlock()
{
    if (m_that->depth == 0)
        return;
    // The file goes before the thread lock; in the other order the next thread could enter lock()
    // while this one is still releasing the file.
    if (--m_that->depth == 0)
        m_that->lock.unlock(false);
    m_that->local.unlock();
}

} // namespace KV
