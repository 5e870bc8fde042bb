#pragma once

// The engine's room layout: collects the planes that the plane detector reports while the engine
// tracks and keeps them as one consistent layout (at most one floor, walls whose highest corners
// sit on the floor's height, other planes), published as a snapshot for the room-layout queries.
//
// Threads: plane reports arrive on the plane detector's queue and are only queued there;
// processPendingEvents folds them in on the engine's frame thread; copyPlanes may run on any
// thread. processPendingEvents and reset must not run at the same time (the engine core
// serialises them under its frame lock). The queue lock and the snapshot lock are never held
// together, and the reporting thread waits for nothing but a short append.

#include "inference/layout/PlaneDetectionListener.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace PE {

// One plane of the layout as the recorder keeps and publishes it.
struct RoomLayoutPlane {
    // 0 depth region, 1 floor, 2 wall, -1 any other kind the detector reported.
    int32_t kind = -1;
    int64_t id = -1;
    // a, b, c, d of a·x + b·y + c·z + d = 0 (world coordinates, metres).
    std::array<double, 4> equation{{0.0, 0.0, 0.0, 0.0}};
    // The plane's outline (world coordinates, metres); walls are seated on the floor through it.
    std::vector<std::array<float, 3>> corners;
};

// The layout kind of a detector kind: 0, 1 and 2 stay, anything else becomes -1.
int32_t roomLayoutKind(bv::layout::PlaneKind kind);

class RoomLayoutRecorder : public bv::layout::PlaneDetectionListener
{
public:
    RoomLayoutRecorder();
    ~RoomLayoutRecorder() override;
    RoomLayoutRecorder(const RoomLayoutRecorder&) = delete;
    RoomLayoutRecorder& operator=(const RoomLayoutRecorder&) = delete;

    // Any thread: queue a copy of the plane (deep, its point lists included).
    void planeAdded(const bv::layout::DetectedPlane& plane) override;
    void planeUpdated(const bv::layout::DetectedPlane& plane) override;
    void planeRemoved(const bv::layout::DetectedPlane& plane) override;

    // Frame thread: folds the queued events into the layout in arrival order, keeps one floor
    // (the one of greatest d; on a tie or NaN the later in the map's order), seats the walls on
    // it, and republishes the snapshot when any event was folded in. A removal of an id the
    // layout does not hold is dropped; every other event for an unknown id inserts the plane.
    void processPendingEvents();

    // Any thread: replaces the contents of planes by the published snapshot.
    void copyPlanes(std::vector<RoomLayoutPlane>& planes) const;

    // Frame thread: forgets the queued events, the snapshot and the layout; the recorder stays
    // registered wherever it was.
    void reset();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace PE
