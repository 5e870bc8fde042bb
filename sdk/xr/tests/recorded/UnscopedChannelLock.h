#pragma once

// Held while a test run uses the XR channel's own (unscoped) names, so that two runs that must use
// them, in any program, never meet: an exclusive lock on one file in /tmp.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kvxrtest {

class UnscopedChannelLock
{
public:
    UnscopedChannelLock() : m_fd(open("/tmp/kv_xr_unscoped_channel.lock", O_CREAT | O_RDWR, 0666))
    {
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~UnscopedChannelLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    UnscopedChannelLock(const UnscopedChannelLock&) = delete;
    UnscopedChannelLock& operator=(const UnscopedChannelLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

} // namespace kvxrtest
