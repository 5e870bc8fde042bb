#pragma once

// The single-threaded queue kinds: the serial queue runs its blocks strictly in arrival order; the
// prioritized queue lets urgent blocks (priority -1 and -2) overtake ordinary ones.

#include "base/dispatch/DispatchQueue.h"

#include <cstddef>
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

namespace bv {

// The pending item a prioritized queue runs next. `lastPriority` is the priority of the item it
// ran last (0 before the first); priorityAt(i) is the priority of pending item i, item 0 being the
// oldest of `count` (at least one).
//   item 0 urgent (negative)   -> item 0
//   last >= 0                  -> the first urgent item, else item 0
//   last == -1                 -> the first -2 item, else item 0
//   last == -2                 -> the first item of -1 or -2: a -1 item is taken, a -2 item
//                                 yields to item 0; neither: item 0
//   last < -2                  -> item 0
// So after a -1 item a waiting -2 item goes next, and after a -2 item a waiting -1 item goes
// next only when it stands before the next -2 item; otherwise ordinary work gets its turn.
template <typename PriorityAt>
std::size_t choosePrioritizedItem(std::int32_t lastPriority, std::size_t count, PriorityAt priorityAt)
{
    if (count == 0 || priorityAt(0) < 0 || lastPriority < -2)
        return 0;
    for (std::size_t i = 1; i < count; ++i) {
        const std::int32_t priority = priorityAt(i);
        if (lastPriority >= 0) {
            if (priority < 0)
                return i;
        } else if (lastPriority == -1) {
            if (priority == -2)
                return i;
        } else {
            if (priority == -1)
                return i;
            if (priority == -2)
                return 0;
        }
    }
    return 0;
}

} // namespace bv
