#pragma once

// The concurrent queue: several workers take blocks from one queue, oldest first, and run them
// side by side. Worker i is named "<label>_<i>".

#include "base/dispatch/DispatchQueue.h"

#include <cstddef>
#include <cstdint>

class cxx_concurrent_dispatch_queue : public cxx_dispatch_queue
{
public:
    // Concurrent workers neither pin themselves nor change their thread priority.
    cxx_concurrent_dispatch_queue(const char* label, std::int32_t priority);
    void start() override;
};

namespace bv {

// Workers of a concurrent queue on a machine reporting `hardwareThreads`: one fewer, at least one
// (also when no count is reported).
std::size_t concurrentDispatchWorkerCount(unsigned hardwareThreads);

// The worker count of every concurrent queue of this process, computed once.
std::size_t processConcurrentDispatchWorkerCount();

} // namespace bv
