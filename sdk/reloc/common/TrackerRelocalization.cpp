/*
 * Looks through wrapping trackers by run-time type to find a sparse one, then combines its lost
 * state with the general tracker status to decide on relocalisation.
 */
#include "reloc/common/TrackerRelocalization.h"

#include "slam/tracker/SparseTracker.h"
#include "tracking/composite/MultiTracker.h"
#include "tracking/composite/TrackerWrapper.h"

#include <cstdint>

namespace bv {

SparseTracker* sparseTrackerOf(Tracker& tracker)
{
    Tracker* candidate = &tracker;
    if (auto* wrapper = dynamic_cast<TrackerWrapper*>(candidate)) {
        candidate = wrapper->innerTracker();
        if (auto* multi = dynamic_cast<MultiTracker*>(candidate))
            candidate = multi->referenceTracker();
    }
    return candidate ? dynamic_cast<SparseTracker*>(candidate) : nullptr;
}

bool wantsRelocalization(Tracker& tracker)
{
    const TrackerStatusDetails details = tracker.lastStatusDetails();
    const SparseTracker* sparse = sparseTrackerOf(tracker);
    const bool lost = sparse ? sparse->lostFlag() : details.flag0;
    if (lost)
        return true;
    // The unsigned cast turns -1 into 4294967295, so one comparison accepts 0 and 1 and rejects
    // negative codes.
    const uint32_t code = static_cast<uint32_t>(tracker.lastStatus());
    return !details.flag2 && code <= 1;
}

} // namespace bv
