#pragma once

// The first stage of room-layout estimation: a plane detector turns the current tracking state
// into a list of detected planes (the floor, walls, large planar regions of a depth frame) that
// the second stage matches against the planes it already knows.
//
// A detector is driven in two halves. prepare() runs on the thread that delivers frames: it reads
// what it needs from the tracker into a snapshot and returns at once. detect() runs later on the
// plane-detection queue with that snapshot alone, so it never touches the tracker; prepare() and
// detect() never overlap (one request is in flight at a time) and reset() is queued on the same
// queue as detect().

#include "slam/records/FrameId.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

struct DepthImageMetadata;

namespace bv {

class Tracker;

namespace layout {

// What a request asks for or a detector found. Any other value is accepted and produces nothing.
enum class PlaneKind : int32_t {
    DepthRegion = 0, // large planar region of the latest depth frame
    Floor = 1,
    Wall = 2,
};

// One plane as the two stages exchange it (a value type, copied deeply).
struct DetectedPlane {
    PlaneKind kind = PlaneKind::DepthRegion;
    // Assigned by the second stage; -1 until then.
    int64_t id = -1;
    // a, b, c, d of a·x + b·y + c·z + d = 0 in world coordinates (metres); detectors write a unit
    // normal unless they say otherwise.
    std::array<double, 4> plane{{0.0, 0.0, 0.0, 0.0}};
    float score = std::numeric_limits<float>::quiet_NaN(); // NaN: not scored
    std::vector<slam::FeatureRef> supportIds; // map features that support the plane
    std::vector<slam::FeatureRef> sourceIds;  // map primitives (line segments) it was built from
    double timestamp = std::numeric_limits<double>::quiet_NaN(); // seconds; NaN: none
    // Walls and depth regions: four corners as two pairs across the plane (P1, P2, P3, P4 with
    // P1-P2 and P3-P4 opposite sides, a triangle strip); empty for the floor.
    std::vector<std::array<float, 3>> boundary;

    DetectedPlane() = default;
    explicit DetectedPlane(PlaneKind kind) : kind(kind) {}
};


class PlaneDetector
{
public:
    // What detect() needs of one request; each detector derives its own, holding a copy of its
    // settings and shares of the objects it builds lazily, so that a snapshot keeps them alive
    // through a reset of the detector.
    class Snapshot
    {
    public:
        virtual ~Snapshot() = default;
    };

    virtual ~PlaneDetector() = default;

    // Drops the shared objects built on first need, so that the next request builds them afresh;
    // the settings stay.
    virtual void reset() = 0;
    // The snapshot of one request for the kinds (in the caller's order), or null when there is
    // nothing to do for this frame.
    virtual std::shared_ptr<Snapshot> prepare(const std::vector<PlaneKind>& kinds,
                                              Tracker& tracker) = 0;
    // The planes of the kinds, each kind's list in the order of the kinds (a kind given twice
    // gives its planes twice). snapshot is what this detector's prepare() returned; any other
    // snapshot gives no plane.
    virtual std::vector<DetectedPlane> detect(const std::vector<PlaneKind>& kinds,
                                              const std::shared_ptr<const Snapshot>& snapshot) = 0;
};

// The configured detector: 0 the map detector (floor and walls from the sparse map), 1 the depth
// detector (regions of the latest depth frame), 2 the semantic floor detector (the floor from a
// remote segmentation, default settings); any other value none.
std::unique_ptr<PlaneDetector> createPlaneDetector(int32_t configuredKind);

// Whether kinds holds kind.
bool containsKind(const std::vector<PlaneKind>& kinds, PlaneKind kind);

// The time of a depth frame (seconds) as the planes take it: its mid-exposure time, or its
// timestamp when the frame has no exposure timing.
double depthFrameTime(const DepthImageMetadata& metadata);

// The planes of each kind in turn, concatenated in the order of the kinds.
std::vector<DetectedPlane> planesByKind(const std::vector<PlaneKind>& kinds,
                                        const std::function<std::vector<DetectedPlane>(PlaneKind)>& planesOf);

} // namespace layout
} // namespace bv
