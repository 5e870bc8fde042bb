#pragma once

// The number of physical processor cores (not logical processors).

#include <set>
#include <string>

namespace vortk {

// The distinct (physical package, core) pairs of the CPUs listed under /sys/devices/system/cpu
// (read once, on first use) that this process may run on now (its affinity mask: under taskset or
// a container's CPU set only those cores count), or the logical processors the process may use
// when the system does not tell. At least 1. Every pool and parallel loop of the program sizes
// itself from this or from allowedCpuCount.
int physicalCoreCount();

// The logical processors this process may run on now (its affinity mask), or the machine's when
// the mask cannot be read. At least 1.
int allowedCpuCount();

// Counts the distinct (physical_package_id, core_id) pairs of the cpu<N>/topology folders below
// `cpuRoot`; 0 when none can be read. Files that do not hold an integer are skipped.
int countPhysicalCores(const std::string& cpuRoot);

// The same, counting only the CPUs whose number N is in `allowedCpus` (an empty set counts none).
int countPhysicalCores(const std::string& cpuRoot, const std::set<int>& allowedCpus);

} // namespace vortk
