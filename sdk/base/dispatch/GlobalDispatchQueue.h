#pragma once

// The process-wide concurrent queue "global_queue" that the library's parallel loops use, and the
// count of the objects that depend on it: the first such object starts the queue, the last one
// stops it.
//
// The queue's holder is never destroyed, so the queue may be used from static destructors and
// exit handlers; a queue still running at exit is simply left to the end of the process.

#include "base/dispatch/DispatchQueue.h"

#include <cstdint>

// Handle to the global queue, created and started first when absent.
cxx_dispatch_queue_t cxx_dispatch_get_global_queue();
// Creates and starts the global queue when absent; true when this call created it.
bool cxx_dispatch_global_queue_start();
bool cxx_dispatch_global_queue_exists();
// Drops the library's handle. The queue ends (after running its queued work) once every other
// handle is gone too; that happens outside the global lock, so work still queued may itself use
// the global queue (and starts a new one).
void cxx_dispatch_global_queue_stop();

namespace bv {

// One more object depends on the global queue; the first one starts it.
void retainDispatchSystem();
// One object fewer depends on the global queue; the last one stops it. A release without a
// matching retain is ignored.
void releaseDispatchSystem();
// Number of objects that depend on the global queue.
std::int64_t dispatchSystemUserCount();

} // namespace bv
