#pragma once

// A lock file of this user (see Names.h), held with flock: the lock goes with the process that
// holds it, however it ends. Files are created 0600 with O_EXCL and O_CLOEXEC; an existing one is
// used only when it belongs to this user with mode 0600. The last holder removes the file when it
// lets go; a locker that finds its file removed under it takes the new one, so removing never
// lets two holders in.

#include "ipc/Failure.h"

#include <string>

namespace kvipc {

class LockFile
{
public:
    enum class Kind { Shared, Exclusive };
    enum class Probe { Free, Held, Failed };

    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { unlock(); }

    // Takes the lock on `path`, waiting while a conflicting holder has it.
    bool lock(const std::string& path, Kind kind, Failure& failure);
    // Lets go, removing the file when no one else holds it. A lock taken and let go many times
    // over (a mutex) keeps its file: removing it each time sends every waiter, whose descriptor
    // then names the removed file, round again, and waiters of busy locks ran out of rounds.
    void unlock(bool removeWhenAlone = true);
    bool isHeld() const { return m_fd >= 0; }

    // Whether some descriptor other than this process's own of this object holds a lock on
    // `path` (an exclusive try fails). A free file is removed.
    static Probe probe(const std::string& path, Failure& failure);

private:
    int m_fd = -1;
    std::string m_path;
};

} // namespace kvipc
