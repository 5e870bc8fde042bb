/*
 * Every access to the entry list takes the same lock, so readers walk a copy of their own while
 * appends go on.
 */
#include "engine/backend/TrackingTransitionLog.h"

namespace bv {

std::shared_ptr<TrackingTransitionLog> TrackingTransitionLog::create()
{
    return std::make_shared<TrackingTransitionLog>();
}

void TrackingTransitionLog::append(double time, int32_t kind)
{
    CriticalSectionLock lock(m_lock);
    m_entries.push_back(Entry{time, kind});
}

std::vector<TrackingTransitionLog::Entry> TrackingTransitionLog::entries() const
{
    CriticalSectionLock lock(m_lock);
    // The copy is complete before the lock is released.
    return m_entries;
}

size_t TrackingTransitionLog::size() const
{
    CriticalSectionLock lock(m_lock);
    return m_entries.size();
}

} // namespace bv
