#pragma once

// The second stage of room-layout estimation: a plane tracker matches each request's detected
// planes against the planes it already knows, gives every plane a persistent id and answers with
// the planes current after the request and those that disappeared. Like the detector it works in
// two halves: prepare() on the frame thread reads what update() needs into a snapshot, update()
// and reset() run on the plane-detection queue, one request at a time.

#include "inference/layout/PlaneDetector.h"

#include <memory>
#include <vector>

namespace bv {

class Tracker;

namespace layout {

class PlaneTracker
{
public:
    // What update() needs of one frame; each tracker derives its own.
    class Snapshot
    {
    public:
        virtual ~Snapshot() = default;
    };

    virtual ~PlaneTracker() = default;

    // Forgets every plane tracked so far and restarts the ids; the settings stay.
    virtual void reset() = 0;
    // The snapshot of one request, taken after the detector's prepare() gave detectorSnapshot;
    // null when this frame is to be skipped.
    virtual std::shared_ptr<Snapshot> prepare(const std::vector<PlaneKind>& kinds, Tracker& tracker,
                                              const std::shared_ptr<const PlaneDetector::Snapshot>& detectorSnapshot) = 0;
    // The detector's planes of the same request, in its order, against the known planes: fills
    // current and removed (a removed record carries only its kind and id).
    virtual void update(const std::vector<DetectedPlane>& detected, const std::shared_ptr<const Snapshot>& snapshot,
                        std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed) = 0;
};

// The record of a removed plane: its kind and id, every other field at its default.
DetectedPlane removedPlaneRecord(const DetectedPlane& plane);

// The start of a tracker's update: both output lists emptied, and the snapshot as the tracker's
// own type (null for any other snapshot).
template <typename OwnSnapshot>
const OwnSnapshot* beginUpdate(const std::shared_ptr<const PlaneTracker::Snapshot>& snapshot,
                               std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed)
{
    current.clear();
    removed.clear();
    return dynamic_cast<const OwnSnapshot*>(snapshot.get());
}

// Forwards every detected plane unchanged as current (its id as the detector left it) and never
// reports one removed.
class PassThroughPlaneTracker : public PlaneTracker
{
public:
    void reset() override {}
    std::shared_ptr<PlaneTracker::Snapshot> prepare(const std::vector<PlaneKind>& kinds, Tracker& tracker,
                                                    const std::shared_ptr<const PlaneDetector::Snapshot>& detectorSnapshot) override;
    // Replaces current by the detected planes; removed is left as it is.
    void update(const std::vector<DetectedPlane>& detected, const std::shared_ptr<const PlaneTracker::Snapshot>& snapshot,
                std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed) override;
};

// The configured plane tracker: 0 the layout tracker (floor and walls), 1 the region tracker
// (depth regions), 2 the pass-through tracker; any other value none.
std::unique_ptr<PlaneTracker> createPlaneTracker(int32_t configuredKind);

} // namespace layout
} // namespace bv
