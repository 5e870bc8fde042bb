#include "VirtualDisplay.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// How long the server may take to announce its display.
constexpr int kStartTimeoutMs = 20000;
// How long a stopped server may take to go before it is killed.
constexpr int kStopGraceMs = 10000;
constexpr int kStopPollMs = 20;

} // namespace

VirtualDisplay::VirtualDisplay(int width, int height)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive the test program
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                 "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (m_pid < 0) {
        ::close(fds[0]);
        return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, kStartTimeoutMs) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    if (!number.empty())
        m_display = ":" + number;
}

VirtualDisplay::~VirtualDisplay()
{
    if (m_pid <= 0)
        return;
    // Xvfb can lose a SIGTERM that arrives while it is still setting itself up, and then waits
    // for clients for ever: after a grace period it is killed outright.
    ::kill(m_pid, SIGTERM);
    for (int waited = 0; waited < kStopGraceMs; waited += kStopPollMs) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        ::usleep(kStopPollMs * 1000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

bool VirtualDisplay::useForQt(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    static VirtualDisplay display; // stopped at exit
    if (!display.isRunning())
        return false;
    ::setenv("DISPLAY", display.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
#if defined(__SANITIZE_ADDRESS__)
    // Mesa unloads its software GL driver when the last context goes, before the leak checker
    // runs at exit: the blocks that the driver's globals pointed to would then be reported as
    // leaks of an unknown module that no suppression can name. Held here, the driver stays
    // loaded and its globals still reach what it keeps.
    ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
#endif
    return true;
}

} // namespace testsupport
