#pragma once

// A forked child for tests between processes: it runs a body, tells the parent through a pipe
// whether the body succeeded, then waits until it is killed (or the parent goes). Header only,
// so that tests of the platform layers below the SDK use it without linking the test support.
// The body runs in the child only: objects it must keep until the child dies (a mapped mutex, a
// held lock) belong in statics.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kvtest {

class ForkedChild
{
public:
    explicit ForkedChild(const std::function<bool()>& body)
    {
        if (pipe(m_ready) != 0 || pipe(m_release) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            const char ok = body() ? 1 : 0;
            (void)!write(m_ready[1], &ok, 1);
            char release = 0;
            (void)!read(m_release[0], &release, 1);
            _exit(0);
        }
    }
    ~ForkedChild() { killHard(); }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Waits for the body; whether it succeeded.
    bool ready()
    {
        char ok = 0;
        return m_pid > 0 && read(m_ready[0], &ok, 1) == 1 && ok == 1;
    }

    pid_t pid() const { return m_pid; }

    // Without waiting: whether the body has returned (its answer is in the pipe). The answer stays
    // for ready().
    bool finished() const
    {
        if (m_pid <= 0)
            return false;
        pollfd ready{m_ready[0], POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    }

    // SIGKILL, then reaps the child.
    void killHard()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        for (int* fd : {&m_ready[0], &m_ready[1], &m_release[0], &m_release[1]}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_ready[2] = {-1, -1};
    int m_release[2] = {-1, -1};
};

} // namespace kvtest
