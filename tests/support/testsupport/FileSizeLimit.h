#pragma once

// A full disk for the writers of this process: while the object lives, no regular file the process
// writes may grow past `bytes` (RLIMIT_FSIZE), and a write that would is refused with EFBIG
// ("File too large") instead of raising SIGXFSZ. The earlier limit and signal action come back
// when it goes. Process-wide: meant for a case whose writes are its own.

#include <csignal>

#include <sys/resource.h>

namespace testsupport {

class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_earlier);
        m_earlierAction = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_earlier;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_earlier);
        std::signal(SIGXFSZ, m_earlierAction);
    }

    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_earlier{};
    void (*m_earlierAction)(int) = SIG_DFL;
};

} // namespace testsupport
