#pragma once

// The single-threaded queue kinds: the serial queue runs its blocks strictly in arrival order; the
// prioritized queue lets urgent blocks (priority -1 and -2) overtake ordinary ones by the rule
// of PrioritizedBacklog.

#include "base/dispatch/DispatchQueue.h"

#include <cstdint>
#include <vector>

class cxx_serial_dispatch_queue : public cxx_dispatch_queue
{
public:
    cxx_serial_dispatch_queue(const char* label, std::int32_t priority, std::vector<std::int32_t> processors);
    void start() override;

protected:
    cxx_serial_dispatch_queue(const char* label, std::int32_t kind, std::int32_t priority,
                              std::vector<std::int32_t> processors);
};

class cxx_prioritized_dispatch_queue : public cxx_serial_dispatch_queue
{
public:
    cxx_prioritized_dispatch_queue(const char* label, std::int32_t priority,
                                   std::vector<std::int32_t> processors);
    void start() override;
};
