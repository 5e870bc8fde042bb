#include "base/threads/ThreadName.h"

#include <pthread.h>

#include <cstring>
#include <thread>

namespace {

// Linux stores thread names in 16 bytes including the terminating zero.
constexpr std::size_t kMaxThreadNameLength = 15;

} // namespace

namespace bv {

void setCurrentThreadName(const char* name)
{
    if (!name)
        return;
    char shortName[kMaxThreadNameLength + 1] = {};
    std::strncpy(shortName, name, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), shortName);
}

std::string currentThreadName()
{
    char name[kMaxThreadNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0)
        return std::string();
    return std::string(name);
}

unsigned hardwareThreadCount() { return std::thread::hardware_concurrency(); }

} // namespace bv
