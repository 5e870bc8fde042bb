#pragma once

// Copies out of a shared mapping that another process may shrink at any moment. A page that the
// object no longer backs raises SIGBUS when touched; inside the copy that makes the copy fail
// instead of ending the process, so a reader that checked the object's length just before is
// safe in the instant between that check and its copy too.
//
// Only a plain memcpy runs under the guard (no lock, no allocation, no object with a destructor),
// so leaving it from the signal handler by siglongjmp is sound. A SIGBUS for any other address,
// or on another thread, goes to the handler that was installed before (or takes the default
// action). The handler is installed on the first guarded copy, once per process.

#include <cstddef>

namespace kvipc {

// Copies `length` bytes from `source` (inside a shared mapping) to `destination` (private
// memory); false when a page of the source faulted, leaving `destination` partly written.
bool copyFromSharedMapping(void* destination, const void* source, size_t length);

} // namespace kvipc
