#pragma once

// How place recognisers read a tracker: whether it wants relocalising, and the sparse tracker
// behind a wrapper or a multi-tracker.

namespace bv {

class SparseTracker;
class Tracker;

// The sparse tracker itself, the inner tracker of a TrackerWrapper, or the reference tracker of a
// MultiTracker inside one, when that is a sparse tracker; null otherwise.
SparseTracker* sparseTrackerOf(Tracker& tracker);

// True when the tracker is lost (the status details' lost flag; for a sparse tracker, whose
// flag means that it tracks, its own lost state), or when the status details' second flag is
// clear and the status code is 0 or 1 (so −1, after construction or a reset, does not count).
bool wantsRelocalization(Tracker& tracker);

} // namespace bv
