#pragma once

// Hands the keyframe annotations of the keyframe inference scheduler to the sparse tracker's
// input queue: added as input kind 0, updated as 2, removed as 1. A tracker of any other kind is
// left alone.
//
// Give it to the scheduler, not to the sparse tracker as its own input observer: the tracker
// calls its observer back from enqueueInput, so inputs that others queue would be queued twice.
// Should it be installed there anyway, the nested call back forwards nothing, so that a report
// cannot queue itself again without end.

#include "slam/tracker/TrackerObserver.h"

namespace bv {

class Tracker;

class SparseTrackerObserver : public TrackerObserver
{
public:
    // tracker is borrowed and may be null.
    explicit SparseTrackerObserver(Tracker* tracker) : m_tracker(tracker) {}

    void onInputKind0(const slam::TrackerInputEvent& event) override;
    void onInputKind2(const slam::TrackerInputEvent& event) override;
    void onInputKind1(const slam::TrackerInputEvent& event) override;

    Tracker* tracker() const { return m_tracker; }

private:
    void forward(int32_t kind, const slam::TrackerInputEvent& event);

    Tracker* m_tracker;
};

} // namespace bv
