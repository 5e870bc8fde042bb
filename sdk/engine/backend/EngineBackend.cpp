/*
 * Passes IMU events and preprocessing requests on to the active tracker, and finds the sparse
 * tracker inside composite ones. The member searches apply the static ones to activeTracker(),
 * asked afresh on each call, so no tracker pointer is cached here. The pointers returned are
 * borrowed, not owned by the caller.
 */
#include "engine/backend/EngineBackend.h"

#include "slam/tracker/SparseTracker.h"
#include "tracking/composite/MultiTracker.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/tracker/Tracker.h"

namespace bv {

namespace {

// Stops one step before unwrappedTracker, which would swap the multi-tracker for its reference
// tracker and lose sight of the other members.
MultiTracker* multiTrackerIn(Tracker* tracker)
{
    if (auto* wrapper = dynamic_cast<TrackerWrapper*>(tracker))
        tracker = wrapper->innerTracker();
    return dynamic_cast<MultiTracker*>(tracker);
}

} // namespace

EngineBackend::~EngineBackend() = default;

void EngineBackend::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    if (Tracker* tracker = activeTracker())
        tracker->handleGyroscopeEvent(event);
}

void EngineBackend::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    if (Tracker* tracker = activeTracker())
        tracker->handleAccelerometerEvent(event);
}

void EngineBackend::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    if (Tracker* tracker = activeTracker())
        tracker->handleDeviceMotionEvent(event);
}

void EngineBackend::configurePreprocessorPipeline(PreprocessorConfig& config)
{
    if (Tracker* tracker = activeTracker())
        tracker->describeCapabilities(config);
}

SparseTracker* EngineBackend::sparseTracker() const { return sparseTrackerOf(activeTracker()); }

SparseTracker* EngineBackend::sparseTrackerOrMember() const { return sparseTrackerOrMemberOf(activeTracker()); }

Tracker* EngineBackend::unwrappedTracker(Tracker* tracker)
{
    // The wrapper must come off first: a wrapper around a multi-tracker then yields the reference
    // tracker, where the reverse order would stop at the multi-tracker. Each layer is removed
    // once, without a loop.
    if (auto* wrapper = dynamic_cast<TrackerWrapper*>(tracker))
        tracker = wrapper->innerTracker();
    if (auto* multi = dynamic_cast<MultiTracker*>(tracker))
        tracker = multi->referenceTracker();
    return tracker;
}

SparseTracker* EngineBackend::sparseTrackerOf(Tracker* tracker)
{
    Tracker* inner = unwrappedTracker(tracker);
    return inner ? dynamic_cast<SparseTracker*>(inner) : nullptr;
}

SparseTracker* EngineBackend::sparseTrackerOrMemberOf(Tracker* tracker)
{
    if (SparseTracker* sparse = sparseTrackerOf(tracker))
        return sparse;
    MultiTracker* multi = multiTrackerIn(tracker);
    if (!multi)
        return nullptr;
    // The secondary wins when both are sparse. A null member fails the cast and is passed over;
    // members are cast as they are, without unwrapping.
    for (Tracker* member : {multi->secondaryTracker(), multi->state().tertiary})
        if (auto* sparse = dynamic_cast<SparseTracker*>(member))
            return sparse;
    return nullptr;
}

} // namespace bv
