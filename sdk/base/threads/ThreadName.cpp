#include "base/threads/ThreadName.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Linux stores thread names in 16 bytes including the terminating zero.
constexpr std::size_t kMaxThreadNameLength = 15;
// Largest CPU set asked for when the kernel's mask is wider than the default cpu_set_t.
constexpr int kMaxAffinityCpus = 1 << 16;

// The CPUs in the affinity mask of the process's main thread (taskset, a container's CPU set);
// 0 when the system does not say.
unsigned allowedCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // A kernel built for more CPUs than cpu_set_t holds refuses the small set.
    for (int cpus = 2 * CPU_SETSIZE; errno == EINVAL && cpus <= kMaxAffinityCpus; cpus *= 2) {
        cpu_set_t* wide = CPU_ALLOC(cpus);
        if (!wide)
            return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, wide);
        const bool read = sched_getaffinity(getpid(), size, wide) == 0;
        const int count = read ? CPU_COUNT_S(size, wide) : 0;
        CPU_FREE(wide);
        if (read)
            return static_cast<unsigned>(count);
    }
    return 0;
}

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

unsigned hardwareThreadCount()
{
    const unsigned allowed = allowedCpuCount();
    return allowed > 0 ? allowed : std::thread::hardware_concurrency();
}

} // namespace bv
