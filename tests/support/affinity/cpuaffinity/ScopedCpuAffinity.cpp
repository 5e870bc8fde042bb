/*
 * Saves the main thread's CPU mask, narrows it to the lowest `count` allowed CPUs, and restores it
 * only if narrowing succeeded.
 */
#include "cpuaffinity/ScopedCpuAffinity.h"

#include <unistd.h>

namespace testaffinity {

ScopedCpuAffinity::ScopedCpuAffinity(int count)
{
    CPU_ZERO(&m_previous);
    // getpid() names the main thread from whichever thread this runs; 0 would name the caller.
    if (count <= 0 || sched_getaffinity(getpid(), sizeof m_previous, &m_previous) != 0)
        return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &m_previous)) {
            CPU_SET(cpu, &narrow);
            ++taken;
        }
    }
    m_narrowed = taken == count && sched_setaffinity(getpid(), sizeof narrow, &narrow) == 0;
}

ScopedCpuAffinity::~ScopedCpuAffinity()
{
    if (m_narrowed)
        sched_setaffinity(getpid(), sizeof m_previous, &m_previous);
}

} // namespace testaffinity
