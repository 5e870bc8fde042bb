#pragma once

// A loop closure's finding: two keyframes of the map that show the same place, the similarity
// between their coordinates and the keypoint matches that support it. Detection fills the
// World's pending list; the pose graph consumes it.

#include "slam/geometry/Sim3.h"
#include "slam/records/FrameId.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace bv {
namespace slam {

// One keypoint match between the two frames: index in the first list, index in the second and a
// third word (a descriptor distance, say) carried along unchanged.
struct KeypointMatch {
    uint64_t first = 0;
    uint64_t second = 0;
    uint64_t extra = 0;
};

struct LoopConstraint {
    static constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

    double timeA = kUnset; // mid-exposure time of frame A (the older keyframe), seconds
    double timeB = kUnset; // of frame B
    // Maps a point from frame B's coordinates into frame A's.
    Sim3<double> relative = {{kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset}};
    FrameId frameA;
    FrameId frameB;
    std::vector<KeypointMatch> matches;
    int32_t inlierCount = 0;
    // Handed in from outside as a relative pose alone (the sparse tracker's external poses): the
    // pose graph takes it, there are no matches to fuse.
    bool handedIn = false;
};

} // namespace slam
} // namespace bv
