#pragma once

// The work a prioritized queue's worker has taken from the queue but not yet run, and the rule
// that picks the next item. Items are kept in one first-in-first-out list per priority, stamped
// with their arrival number, so a choice compares the heads of a few lists instead of scanning the
// backlog: a long ordinary backlog with urgent items among it drains in linear time.
//
// The rule, with "oldest" the item that arrived first and `last` the priority of the item run last
// (0 before the first):
//   oldest urgent (negative)    -> the oldest
//   last >= 0                   -> the oldest urgent item, else the oldest
//   last == -1                  -> the oldest -2 item, else the oldest
//   last == -2                  -> the older of the oldest -1 and the oldest -2 item: a -1 item is
//                                  taken, a -2 item yields to the oldest; neither: the oldest
//   last < -2                   -> the oldest
// So urgent items overtake ordinary ones; after a -1 item a waiting -2 item goes next; after a -2
// item a waiting -1 item goes next only when it came before the next -2 item, otherwise ordinary
// work gets its turn. Only the worker touches a backlog; it needs no lock.

#include "base/dispatch/DispatchQueue.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace bv {

class PrioritizedBacklog
{
public:
    // Appends an item after every item added before.
    void push(cxx_dispatch_work_item item);
    // Removes and returns the next item by the rule above. Not on an empty backlog.
    cxx_dispatch_work_item takeNext(std::int32_t lastPriority);

    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }

private:
    struct Entry
    {
        std::uint64_t arrival;
        cxx_dispatch_work_item item;
    };
    using Lane = std::deque<Entry>;
    using Lanes = std::map<std::int32_t, Lane>; // by priority; no lane is ever left empty

    // The lane whose head arrived first among the lanes accepted by `accept`, or end.
    template <typename Accept>
    Lanes::iterator oldestLane(Accept accept);
    Lanes::iterator lane(std::int32_t priority);
    static bool olderHead(Lanes::iterator a, Lanes::iterator b);
    cxx_dispatch_work_item popFront(Lanes::iterator lane);

    Lanes m_lanes;
    std::uint64_t m_arrivals = 0;
    std::size_t m_size = 0;
};

} // namespace bv
