#pragma once

#include <string>

namespace bv {

// Naming of the library's threads for debuggers and `top -H`, and the number of hardware threads
// the process may use.

// Gives the calling thread `name` for debuggers. Linux keeps at most 15 bytes of a thread name,
// so longer names are cut to their first 15 bytes. Never fails; a null name is ignored.
void setCurrentThreadName(const char* name);

// The calling thread's name as the system holds it (empty when it cannot be read).
std::string currentThreadName();

// Number of hardware threads this process may run on: the CPUs of its affinity mask (under taskset
// or a container's CPU set only those), read anew on every call; the machine's count when the
// mask cannot be read, 0 when the system reports none either. Every pool and parallel loop of the
// library sizes itself from this.
unsigned hardwareThreadCount();

} // namespace bv
