#pragma once

// Reads and writes of a shared mapping that another process may shrink at any moment. A page that
// the object no longer backs raises SIGBUS when touched; inside a guarded access that makes the
// access fail instead of ending the process, so a reader that checked the object's length just
// before is safe in the instant between that check and its access too.
//
// Only plain code runs under the guard (a memcpy, one atomic instruction: no lock, no
// allocation, no object with a destructor), so leaving it from the signal handler by siglongjmp
// is sound. A SIGBUS for any other address, or on another thread, goes to the handler that was
// installed before (or takes the default action). The handler is installed on the first guarded
// access, once per process.

#include <cstddef>
#include <cstdint>

namespace kvipc {

// Copies `length` bytes from `source` (inside a shared mapping) to `destination` (private
// memory); false when a page of the source faulted, leaving `destination` partly written.
bool copyFromSharedMapping(void* destination, const void* source, size_t length);

// Copies `length` bytes from `source` (private memory) into `destination` (inside a shared
// mapping); false when a page of the destination faulted, leaving it partly written.
bool copyToSharedMapping(void* destination, const void* source, size_t length);

// Atomic operations (sequentially consistent) on a 64-bit word of a shared mapping; false when
// the word's page faulted, in which case the operation did not take place.
bool guardedLoad(const uint64_t* word, uint64_t& value);
// `exchanged` tells whether `*word` held `expected` (and now holds `desired`); when not,
// `expected` receives what it held.
bool guardedCompareExchange(uint64_t* word, uint64_t& expected, uint64_t desired, bool& exchanged);
// Adds `addend` (modulo 2^64); `previous` receives the value before.
bool guardedFetchAdd(uint64_t* word, uint64_t addend, uint64_t& previous);

} // namespace kvipc
