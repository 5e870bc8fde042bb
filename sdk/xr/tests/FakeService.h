#pragma once

// The XR tests' tracking service in a second process (kv_xr_fake_service): started with this
// process's channel scope, so that concurrent test programs never meet, and a call log whose
// lines name the handler calls the service made.

#include "ServiceProcess.h"

#include "xr/channel/XRIPCObjects.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
        std::vector<std::string> words = {KV_XR_FAKE_SERVICE, channelScope(), m_log};
        words.insert(words.end(), m_options.begin(), m_options.end());
        return m_process.start(words);
    }
    // Stops and starts the server inside the service process.
    bool restartServer() { return m_process.writeLine("restart") && m_process.readLine() == "restarted"; }
    void kill9() { m_process.kill9(); }
    // Asks the service to quit and waits for it.
    void end()
    {
        m_process.writeLine("quit");
        m_process.end();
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
    std::vector<std::string> m_options;
    std::string m_log = scratch("xr_calls");
    ServiceProcess m_process;
};

} // namespace xrtest
