#pragma once

// The XR tests' tracking service in a second process (kv_xr_fake_service): started with this
// process's channel scope, so that concurrent test programs never meet, and a call log whose
// lines name the handler calls the service made.

#include "xr/channel/XRIPCObjects.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace xrtest {

// This process's channel scope, set before the first channel object is made; a client process
// started by a test takes its parent's (KV_XR_TEST_SCOPE).
inline const std::string& channelScope()
{
    static const std::string scope = [] {
        const char* inherited = std::getenv("KV_XR_TEST_SCOPE");
        const std::string s = inherited ? std::string(inherited) : "_xrtest" + std::to_string(getpid());
        KV::setXRChannelScope(s);
        return s;
    }();
    return scope;
}

// The lock files of this program's scope go when it ends (the channel's mutexes keep theirs).
inline void removeScopeLockFiles()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string directory = runtime && runtime[0] == '/' ? std::string(runtime) + "/kelvora"
                                                               : "/tmp/kelvora-" + std::to_string(geteuid());
    const std::string ending = channelScope() + ".lock";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            std::filesystem::remove(entry.path(), error);
    }
}

// Set when the program starts: a test that touches a channel object before any service test
// would otherwise fix the objects' names without the scope. A client process started by a test
// leaves the files to its parent.
inline const bool kChannelScopeSetAtStart = [] {
    const bool set = !channelScope().empty();
    if (!std::getenv("KV_XR_TEST_SCOPE"))
        std::atexit(removeScopeLockFiles);
    return set;
}();

inline std::string scratch(const std::string& name)
{
    static int counter = 0;
    return std::string(MARAVEL_TEST_TMP_DIR) + "/" + name + "_" + std::to_string(getpid()) + "_" +
           std::to_string(++counter);
}

class FakeService
{
public:
    explicit FakeService(std::vector<std::string> options = {}) : m_options(std::move(options))
    {
        channelScope();
        std::remove(m_log.c_str());
    }
    ~FakeService() { end(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Starts the service and waits until it serves.
    bool start()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> words = {KV_XR_FAKE_SERVICE, channelScope(), m_log};
        words.insert(words.end(), m_options.begin(), m_options.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&m_pid, KV_XR_FAKE_SERVICE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        return readLine() == "ready";
    }
    // Stops and starts the server inside the service process.
    bool restartServer()
    {
        const char command[] = "restart\n";
        return write(m_in, command, sizeof(command) - 1) == ssize_t(sizeof(command) - 1) && readLine() == "restarted";
    }
    void kill9()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        closePipes();
    }
    // Asks the service to quit and waits for it.
    void end()
    {
        if (m_pid > 0) {
            const char command[] = "quit\n";
            if (write(m_in, command, sizeof(command) - 1) < 0)
                kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        closePipes();
    }
    // The handler calls made so far, one a line.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string lastCall() const
    {
        const auto lines = calls();
        return lines.empty() ? std::string() : lines.back();
    }

private:
    std::string readLine()
    {
        std::string line;
        char c;
        while (read(m_out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void closePipes()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        m_in = m_out = -1;
    }

    std::vector<std::string> m_options;
    std::string m_log = scratch("xr_calls");
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

} // namespace xrtest
