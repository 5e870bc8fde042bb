#pragma once

#include <cstddef>

namespace pooltest {

// Calls of the global operator new (all plain and array forms) in this program so far.
size_t operatorNewCalls();
// The calls made on the calling thread so far.
size_t operatorNewCallsOnThisThread();

} // namespace pooltest
