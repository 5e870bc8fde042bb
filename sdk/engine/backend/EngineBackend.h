#pragma once

// The interface through which the engine core drives what runs its tracking and mapping: the
// tracking back end (tracking statistics against a loaded or live map) and the live back end
// (mapping with loop closure). The core keeps one of each and forwards a call to the one its mode
// names, under its own lock; frame processing, statistics, scene loading and export are called
// on the concrete class, not through this interface.
//
// A back end keeps its state behind one implementation pointer of its own. Until it has a
// tracker, the IMU handlers and configurePreprocessorPipeline do nothing and activeTracker is
// null.
//
// Threads: IMU events come from the capture session's delivery thread, everything else from the
// core's; the core serialises them, so the interface takes no lock. Each tracker guards itself.

#include <cstdint>

struct PreprocessorConfig;

namespace KV {
class AccelerometerEvent;
class GyroscopeEvent;
} // namespace KV

namespace bv {

class SparseTracker;
class Tracker;
struct DeviceMotionEvent;

class EngineBackend
{
public:
    EngineBackend() = default;
    EngineBackend(const EngineBackend&) = delete;
    EngineBackend& operator=(const EngineBackend&) = delete;
    // Destroys the whole back end and all it owns (trackers, mappers, meshes, renderers).
    virtual ~EngineBackend();

    // One IMU sample, calibrated by the core, to the active tracker. The defaults forward to
    // activeTracker(); nothing without one.
    virtual void handleGyroscopeEvent(const KV::GyroscopeEvent& event);
    virtual void handleAccelerometerEvent(const KV::AccelerometerEvent& event);
    virtual void handleDeviceMotionEvent(const DeviceMotionEvent& event);

    // The tracker whose poses the engine reports (possibly a wrapper or a multi-tracker), or null;
    // the back end keeps it.
    virtual Tracker* activeTracker() const = 0;

    // Amends the capture session's preprocessing record (filled with the core's defaults) with
    // what this back end's tracking needs. The default asks the active tracker
    // (Tracker::describeCapabilities; a multi-tracker asks each member in turn).
    virtual void configurePreprocessorPipeline(PreprocessorConfig& config);

    // The active tracker as a sparse tracker: itself, a wrapper's inner tracker or a
    // multi-tracker's reference tracker (a multi-tracker inside a wrapper too); null when that is
    // another kind of tracker or there is none.
    SparseTracker* sparseTracker() const;
    // As sparseTracker, but when that finds none also a sparse secondary or tertiary member of the
    // multi-tracker.
    SparseTracker* sparseTrackerOrMember() const;

    // A wrapper's inner tracker, then a multi-tracker's reference tracker; any other tracker (and
    // null) as it is.
    static Tracker* unwrappedTracker(Tracker* tracker);
    static SparseTracker* sparseTrackerOf(Tracker* tracker);
    static SparseTracker* sparseTrackerOrMemberOf(Tracker* tracker);
};

} // namespace bv
