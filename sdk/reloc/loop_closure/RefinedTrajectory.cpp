// Pairing a tracker's refined trajectory records with times.
#include "reloc/loop_closure/RefinedTrajectory.h"

#include <cmath>

size_t nearestRefinedPose(const std::vector<RefinedPose>& records, size_t from, double time)
{
    if (from >= records.size())
        return records.size();
    if (std::isnan(time))
        return from;
    size_t later = from;
    while (later < records.size() && !(records[later].time > time))
        ++later;
    if (later == from)
        return from;
    if (later == records.size())
        return later - 1;
    // A tie goes to the later record: with times 1, 2, 4 and time 3 both gaps are 1, so index 2 is
    // returned; time 2.5 gives index 1.
    const double before = time - records[later - 1].time;
    const double after = records[later].time - time;
    return before < after ? later - 1 : later;
}
