#pragma once

// The number of physical processor cores (not logical processors).

#include <string>

namespace vortk {

// Cached on first use: the distinct (physical package, core) pairs of the CPUs listed under
// /sys/devices/system/cpu, or the standard library's hardware concurrency when the system does
// not tell. At least 1.
int physicalCoreCount();

// Counts the distinct (physical_package_id, core_id) pairs of the cpu<N>/topology folders below
// `cpuRoot`; 0 when none can be read. Files that do not hold an integer are skipped.
int countPhysicalCores(const std::string& cpuRoot);

} // namespace vortk
