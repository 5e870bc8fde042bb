/*
 * Turns a stream of plane reports into one layout in two stages. Reports only append to a queue
 * under one lock; the frame thread later swaps that queue out, folds the events into a map keyed
 * by plane id, removes surplus floors, aligns the walls and swaps a fresh copy in as the snapshot
 * under a second lock. Readers copy the snapshot alone, so they never see a half-folded layout.
 */
#include "xr/engine/RoomLayoutRecorder.h"

#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace PE {

namespace {

using bv::layout::DetectedPlane;

enum class EventKind : int32_t { Added = 0, Removed = 1, Updated = 2 };

struct PlaneEvent {
    EventKind kind;
    DetectedPlane plane;
};

constexpr int32_t kFloorKind = 1;
constexpr int32_t kWallKind = 2;

RoomLayoutPlane layoutPlaneOf(const DetectedPlane& plane)
{
    RoomLayoutPlane entry;
    entry.kind = roomLayoutKind(plane.kind);
    entry.id = plane.id;
    entry.equation = plane.plane;
    entry.corners = plane.boundary;
    return entry;
}

} // namespace

int32_t roomLayoutKind(bv::layout::PlaneKind kind)
{
    const int32_t value = static_cast<int32_t>(kind);
    return (value >= 0 && value <= kWallKind) ? value : -1;
}

struct RoomLayoutRecorder::Private {
    std::mutex queueLock;
    std::vector<PlaneEvent> pending;
    mutable std::mutex snapshotLock;
    std::vector<RoomLayoutPlane> snapshot;
    // Touched only by processPendingEvents and reset.
    std::vector<PlaneEvent> working;
    std::unordered_map<int64_t, RoomLayoutPlane> planes;

    void enqueue(EventKind kind, const DetectedPlane& plane)
    {
        // The plane's point lists are copied before locking, so the lock covers just a move into
        // the queue.
        PlaneEvent event{kind, plane};
        std::lock_guard<std::mutex> lock(queueLock);
        pending.push_back(std::move(event));
    }

    void fold(const PlaneEvent& event)
    {
        const auto it = planes.find(event.plane.id);
        if (it == planes.end()) {
            // An update can re-insert a plane: a floor dropped by keepOneFloor comes back with its
            // next update and competes again.
            if (event.kind != EventKind::Removed)
                planes.emplace(event.plane.id, layoutPlaneOf(event.plane));
            return;
        }
        switch (event.kind) {
        case EventKind::Updated:
            // The kind stays as first inserted; an update changes only the geometry.
            it->second.equation = event.plane.plane;
            it->second.corners = event.plane.boundary;
            break;
        case EventKind::Removed:
            planes.erase(it);
            break;
        case EventKind::Added:
            break;
        }
    }

    // Returns the surviving floor, or null when the layout has none.
    const RoomLayoutPlane* keepOneFloor()
    {
        // With floors of d 1.0, 1.4 and 1.2 met in that order, 1.4 replaces 1.0, then 1.2 is
        // dropped. Ids are collected first because erasing the current entry inside the loop would
        // invalidate its iterator.
        const RoomLayoutPlane* floor = nullptr;
        std::vector<int64_t> dropped;
        for (const auto& entry : planes) {
            if (entry.second.kind != kFloorKind)
                continue;
            if (!floor) {
                floor = &entry.second;
            } else if (floor->equation[3] > entry.second.equation[3]) {
                dropped.push_back(entry.first);
            } else {
                // The floor's id is also its map key, as fold takes both from the same event.
                dropped.push_back(floor->id);
                floor = &entry.second;
            }
        }
        // Erasing other entries keeps the pointer to the survivor valid.
        for (const int64_t id : dropped)
            planes.erase(id);
        return floor;
    }

    void seatWalls(const RoomLayoutPlane& floor)
    {
        const float height = static_cast<float>(floor.equation[3]);
        for (auto& entry : planes) {
            RoomLayoutPlane& wall = entry.second;
            if (wall.kind != kWallKind || wall.corners.empty())
                continue;
            // Wall corners at y 0.9, 0.9, -1.5 and -1.5 with a floor d of 1.0 become 1.0, 1.0,
            // -1.5 and -1.5.
            float top = std::numeric_limits<float>::lowest();
            for (const auto& corner : wall.corners)
                if (corner[1] > top)
                    top = corner[1];
            // Exact comparison works because top was copied from one of these corners; corners
            // that tie for it move together.
            for (auto& corner : wall.corners)
                if (corner[1] == top)
                    corner[1] = height;
        }
    }
};

RoomLayoutRecorder::RoomLayoutRecorder() : d(std::make_unique<Private>()) {}

RoomLayoutRecorder::~RoomLayoutRecorder() = default;

void RoomLayoutRecorder::planeAdded(const DetectedPlane& plane)
{
    d->enqueue(EventKind::Added, plane);
}

void RoomLayoutRecorder::planeUpdated(const DetectedPlane& plane)
{
    d->enqueue(EventKind::Updated, plane);
}

void RoomLayoutRecorder::planeRemoved(const DetectedPlane& plane)
{
    d->enqueue(EventKind::Removed, plane);
}

void RoomLayoutRecorder::processPendingEvents()
{
    {
        std::lock_guard<std::mutex> lock(d->queueLock);
        // working was left empty by the previous call, so pending gets an empty vector back and
        // reporters wait only for the swap.
        d->working.swap(d->pending);
    }
    // Counted after the move, so that events arriving while the previous frame was folded are
    // published with this one rather than waiting for a frame that brings more.
    const bool folded = !d->working.empty();
    for (const PlaneEvent& event : d->working)
        d->fold(event);
    d->working.clear();

    if (const RoomLayoutPlane* floor = d->keepOneFloor())
        d->seatWalls(*floor);

    if (!folded)
        return;
    std::vector<RoomLayoutPlane> published;
    published.reserve(d->planes.size());
    for (const auto& entry : d->planes)
        published.push_back(entry.second);
    // The copy was built before locking. The old snapshot ends up in published and is freed after
    // the lock is released, because locals are destroyed in reverse order.
    std::lock_guard<std::mutex> lock(d->snapshotLock);
    d->snapshot.swap(published);
}

void RoomLayoutRecorder::copyPlanes(std::vector<RoomLayoutPlane>& planes) const
{
    planes.clear();
    std::lock_guard<std::mutex> lock(d->snapshotLock);
    planes = d->snapshot;
}

void RoomLayoutRecorder::reset()
{
    {
        std::lock_guard<std::mutex> lock(d->queueLock);
        d->pending.clear();
    }
    {
        std::lock_guard<std::mutex> lock(d->snapshotLock);
        d->snapshot.clear();
    }
    // No lock is taken here: these two are shared with processPendingEvents alone, which must not
    // run at the same time.
    d->working.clear();
    d->planes.clear();
}

} // namespace PE
