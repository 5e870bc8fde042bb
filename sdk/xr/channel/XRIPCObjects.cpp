/*
 * Holds the channel's named activities and mutexes as function-local statics, each built on first
 * call with the suffix stored at that moment. A suffix set later does not rename an object already
 * built. Clients of the process share one activity through a count guarded by a mutex.
 */
#include "xr/channel/XRIPCObjects.h"

#include <mutex>

namespace KV {

namespace {

std::string& scope()
{
    static std::string suffix;
    return suffix;
}

} // namespace

void setXRChannelScope(const std::string& suffix) { scope() = suffix; }

const std::string& xrChannelScope() { return scope(); }

SystemWideActivity& mutableClientActivity()
{
    static SystemWideActivity activity("Global\\Borvane_XRClient_owo" + scope());
    return activity;
}

SystemWideActivity& mutableServerActivity()
{
    static SystemWideActivity activity("Global\\Borvane_XRService_owo" + scope());
    return activity;
}

SystemWideMutex* channelMutex(int kind)
{
    // The first call builds all four, even when the kind asked for yields null.
    static SystemWideMutex kind2("Global\\Borvane_XRClient_aaaa" + scope());
    static SystemWideMutex kind3("Global\\Borvane_XRClient_bbbb" + scope());
    static SystemWideMutex kind4("Global\\Borvane_XRClient_cccc" + scope());
    static SystemWideMutex kind5("Global\\Borvane_XRClient_dddd" + scope());
    switch (kind) {
    case 2:
        return &kind2;
    case 3:
        return &kind3;
    case 4:
        return &kind4;
    case 5:
        return &kind5;
    default:
        return nullptr;
    }
}

namespace {

std::mutex& clientCountMutex()
{
    static std::mutex mutex;
    return mutex;
}

int& clientCount()
{
    static int count = 0;
    return count;
}

} // namespace

bool acquireClientActivity()
{
    std::lock_guard<std::mutex> lock(clientCountMutex());
    // A failed start leaves the count at zero, so the next caller tries again.
    if (clientCount() == 0 && !mutableClientActivity().start())
        return false;
    ++clientCount();
    return true;
}

void releaseClientActivity()
{
    std::lock_guard<std::mutex> lock(clientCountMutex());
    // An unmatched release is ignored; a count of -1 would make the next acquire skip the start.
    if (clientCount() == 0)
        return;
    if (--clientCount() == 0)
        mutableClientActivity().stop();
}

} // namespace KV
