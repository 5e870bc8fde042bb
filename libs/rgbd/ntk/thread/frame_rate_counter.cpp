#include "frame_rate_counter.h"

#include <ntk/utils/time.h>

namespace ntk {

void FrameRateCounter::tick()
{
    tickAt(currentTimeMsecs());
}

void FrameRateCounter::tickAt(uint64_t nowMsecs)
{
    ++m_count;
    // The first tick compares against time 0 and so refreshes at once.
    const double elapsed = double(nowMsecs) - double(m_lastUpdateMsecs);
    if (elapsed > double(kRefreshPeriodMsecs)) {
        m_rate.store(m_count * 1000.0 / elapsed, std::memory_order_relaxed);
        m_count = 0;
        m_lastUpdateMsecs = nowMsecs;
    }
}

} // namespace ntk
