/*
 * Counts frames per plane kind and names the kinds whose count is a multiple of their period; a
 * due kind that is not marked asked() comes up again one full period later.
 */
#include "inference/layout/PlaneDetectionSchedule.h"

#include <limits>

namespace bv {
namespace layout {

bool PlaneDetectionSchedule::wantsPipeline() const
{
    for (int32_t period : m_periods)
        if (period >= 0)
            return true;
    return false;
}

std::vector<PlaneKind> PlaneDetectionSchedule::due() const
{
    std::vector<PlaneKind> kinds;
    // Testing the period first keeps the remainder from dividing by zero. With period 10, a kind
    // asked for on frame 0 restarts at 0, advances to 1 and is due again on frame 10.
    for (size_t k = 0; k < kKindCount; ++k)
        if (m_periods[k] > 0 && m_counters[k] % m_periods[k] == 0)
            kinds.push_back(PlaneKind(int32_t(k)));
    return kinds;
}

void PlaneDetectionSchedule::asked(const std::vector<PlaneKind>& kinds)
{
    for (PlaneKind kind : kinds) {
        const int32_t k = int32_t(kind);
        // A kind outside the table is ignored.
        if (k >= 0 && size_t(k) < kKindCount)
            m_counters[size_t(k)] = 0;
    }
}

void PlaneDetectionSchedule::advance()
{
    // A kind never asked for (no sparse tracker) keeps counting; it stops short of overflowing.
    for (int32_t& counter : m_counters)
        if (counter < std::numeric_limits<int32_t>::max())
            ++counter;
}

} // namespace layout
} // namespace bv
