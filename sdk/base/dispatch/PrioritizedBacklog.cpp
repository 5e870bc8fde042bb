/*
 * Stores waiting items in per-priority lanes and picks the next one by comparing lane heads.
 * Arrival numbers come from one counter shared by the lanes, which makes heads of different lanes
 * comparable. Popping erases a lane it empties, so the head comparisons may call front()
 * unchecked.
 */
#include "base/dispatch/PrioritizedBacklog.h"

#include <utility>

namespace bv {

namespace {

constexpr std::int32_t kMinusOne = -1;
constexpr std::int32_t kMinusTwo = -2;

} // namespace

void PrioritizedBacklog::push(cxx_dispatch_work_item item)
{
    // Read before the item is moved from in the next statement.
    const std::int32_t priority = item.priority;
    m_lanes[priority].push_back(Entry{m_arrivals++, std::move(item)});
    ++m_size;
}

template <typename Accept>
PrioritizedBacklog::Lanes::iterator PrioritizedBacklog::oldestLane(Accept accept)
{
    auto best = m_lanes.end();
    for (auto it = m_lanes.begin(); it != m_lanes.end(); ++it) {
        if (accept(it->first) && (best == m_lanes.end() || olderHead(it, best)))
            best = it;
    }
    return best;
}

PrioritizedBacklog::Lanes::iterator PrioritizedBacklog::lane(std::int32_t priority) { return m_lanes.find(priority); }

bool PrioritizedBacklog::olderHead(Lanes::iterator a, Lanes::iterator b)
{
    return a->second.front().arrival < b->second.front().arrival;
}

cxx_dispatch_work_item PrioritizedBacklog::popFront(Lanes::iterator lane)
{
    cxx_dispatch_work_item item = std::move(lane->second.front().item);
    lane->second.pop_front();
    if (lane->second.empty())
        m_lanes.erase(lane);
    --m_size;
    return item;
}

cxx_dispatch_work_item PrioritizedBacklog::takeNext(std::int32_t lastPriority)
{
    const auto oldest = oldestLane([](std::int32_t) { return true; });
    // The oldest lane is dereferenced without a test against end, hence the need for a non-empty
    // backlog.
    if (oldest->first < 0 || lastPriority < kMinusTwo)
        return popFront(oldest);
    if (lastPriority >= 0) {
        const auto urgent = oldestLane([](std::int32_t priority) { return priority < 0; });
        return popFront(urgent != m_lanes.end() ? urgent : oldest);
    }
    const auto minusTwo = lane(kMinusTwo);
    if (lastPriority == kMinusOne)
        return popFront(minusTwo != m_lanes.end() ? minusTwo : oldest);
    const auto minusOne = lane(kMinusOne);
    // With last -2 and head arrivals 2 (priority 0), 4 (-2) and 6 (-1), the -1 item is not the
    // older urgent one, so ordinary item 2 runs; the call after that, with last 0, takes item 4.
    if (minusOne != m_lanes.end() && (minusTwo == m_lanes.end() || olderHead(minusOne, minusTwo)))
        return popFront(minusOne);
    return popFront(oldest);
}

} // namespace bv
