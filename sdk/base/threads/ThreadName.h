#pragma once

#include <string>

namespace bv {

// Naming of the library's threads for debuggers and `top -H`, and the machine's thread count.

// Gives the calling thread `name` for debuggers. Linux keeps at most 15 bytes of a thread name,
// so longer names are cut to their first 15 bytes. Never fails; a null name is ignored.
void setCurrentThreadName(const char* name);

// The calling thread's name as the system holds it (empty when it cannot be read).
std::string currentThreadName();

// Number of hardware threads the system reports; 0 when it reports none.
unsigned hardwareThreadCount();

} // namespace bv
