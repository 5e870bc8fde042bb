#pragma once

// The World's set of distinct camera viewpoints: a bounded list of (pose, score) entries that
// the tracking stages offer camera poses to. A pose close to a stored one (rotation angle below
// the set's angleLimit, radians, and camera-centre distance below its distanceLimit, metres)
// replaces the closest such entry when its score is at least that entry's; a pose near none is
// appended. Once the list reaches its capacity the entry farthest from the offered pose goes.
// On the World's queue; no lock.

#include "slam/world/WorldRecords.h"

#include <cstdint>

namespace bv {
namespace slam {

// The rotation angle (radians) between the two poses' rotations and the distance (metres)
// between their translations.
struct ViewpointDistance {
    double angle = 0.0;
    double distance = 0.0;
};
ViewpointDistance viewpointDistance(const Pose3d& a, const Pose3d& b);

// Offers a camera pose with its score. A pose with a NaN is refused (nothing changes).
void offerViewpoint(ViewpointSet& set, const Pose3d& pose, int32_t score);

} // namespace slam
} // namespace bv
