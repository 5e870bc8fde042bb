/*
 * Counts late samples in a row and drops one when the count passes the limit.
 */
#include "capture/LateSampleMonitor.h"

#include <cmath>

namespace KV {

bool LateSampleMonitor::shouldDrop(double time, double rate, double now)
{
    const double period = 1.0 / rate;
    if (std::isnan(time) || std::isnan(period))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // At 30 frames per second and tolerance 0.5, late means over about 16.7 ms.
    if (now - time > m_tolerance * period) {
        if (++m_consecutiveLate > m_limit) {
            m_consecutiveLate = 0;
            return true;
        }
        return false;
    }
    m_consecutiveLate = 0;
    return false;
}

} // namespace KV
