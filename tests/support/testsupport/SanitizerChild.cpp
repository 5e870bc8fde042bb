/*
 * Starts the running executable again as a child process limited to one test, collects its exit
 * status and printed text through a scratch file, and checks that text for a leak report naming
 * leakOwnBlocks.
 */
#include "SanitizerChild.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

__attribute__((noinline)) void leakOwnBlocks()
{
    for (int i = 0; i < 8; ++i) {
        // The volatile pointer keeps the compiler from dropping the unused allocation, and each
        // round overwrites the last address.
        auto* volatile block = new int[64];
        block[0] = i;
    }
}

bool failedWithALeakOfOwnBlocks(const ChildRun& run)
{
    const auto has = [&](const char* text) { return run.output.find(text) != std::string::npos; };
    return run.status != 0 && has("LeakSanitizer: detected memory leaks") && has("Direct leak") &&
           has("leakOwnBlocks");
}

ChildRun runTestInChild(const std::string& program, const std::string& test, const std::string& variable,
                        const std::string& value)
{
    const char* scratch = std::getenv("MARAVEL_TEST_TMP");
    // The parent's process id and the value keep the logs of concurrent runs apart.
    const std::string log = std::string(scratch ? scratch : "/tmp") + "/" + program + "-child-" +
                            std::to_string(::getpid()) + "-" + value + ".txt";
    const std::string filter = "--gtest_filter=" + test;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::setenv(variable.c_str(), value.c_str(), 1);
        ::execl("/proc/self/exe", program.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ChildRun run;
    int status = 0;
    // A failed fork or a signal leaves -1 and a failed exec gives 127, so a non-zero status alone
    // proves no leak.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    std::remove(log.c_str());
    return run;
}

} // namespace testsupport
