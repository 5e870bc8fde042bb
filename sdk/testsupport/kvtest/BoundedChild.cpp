#include "kvtest/BoundedChild.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifndef __has_feature
#define __has_feature(x) 0
#endif

namespace kvtest {

namespace {

// A "Name:   123 kB" line of /proc/self/status, in bytes; 0 when missing.
uint64_t statusBytes(const char* name)
{
    std::ifstream in("/proc/self/status");
    const size_t length = std::strlen(name);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return uint64_t(std::strtoull(line.c_str() + length + 1, nullptr, 10)) * 1024;
    return 0;
}

} // namespace

bool sanitizedBuild()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || __has_feature(address_sanitizer) \
    || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
}

uint64_t residentBytes() { return statusBytes("VmRSS"); }

uint64_t peakResidentBytes() { return statusBytes("VmHWM"); }

bool resetPeakResident()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

int runTestInBoundedChild(const std::string& testName, const std::string& variable,
                          const std::string& value, uint64_t extraAddressSpace, unsigned seconds)
{
    std::vector<char> self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0)
        return -1;
    const std::string filter = "--gtest_filter=" + testName;
    const rlim_t limit = rlim_t(statusBytes("VmSize") + extraAddressSpace);
    const bool limited = !sanitizedBuild();
    // The child's environment is made here: between fork and exec only async-signal-safe calls.
    const std::string setting = variable + "=" + value;
    std::vector<char*> environment;
    // The child runs its one case once: the parent's GoogleTest settings (repeat, shuffle, output
    // file, filter) stay with the parent, or a repeated child would run its bounded case twice and
    // an output file would be overwritten by the child's.
    // One malloc arena: every thread that allocates would otherwise reserve an arena of its own
    // (64 MiB of address space each), so the limit would measure how many threads the child
    // starts instead of what it allocates.
    static char oneArena[] = "MALLOC_ARENA_MAX=1";
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, setting.c_str(), variable.size() + 1) != 0 && std::strncmp(*entry, "GTEST_", 6) != 0 &&
            std::strncmp(*entry, "MALLOC_ARENA_MAX=", 17) != 0)
            environment.push_back(*entry);
    environment.push_back(oneArena);
    environment.push_back(const_cast<char*>(setting.c_str()));
    environment.push_back(nullptr);
    char* const argv[] = {self.data(), const_cast<char*>(filter.c_str()), const_cast<char*>("--gtest_brief=1"),
                          nullptr};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (limited) {
            const rlimit r{limit, limit};
            ::setrlimit(RLIMIT_AS, &r);
        }
        ::alarm(seconds); // kept across exec
        ::execve(self.data(), argv, environment.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kvtest
