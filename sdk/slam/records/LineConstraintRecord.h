#pragma once

// What the live frame's last refined pose solve with line tracking held of its line matches: the
// matches, the inverse of the pose the solve started from, and per match whether the line was
// constrained enough to enter the solve (lineConstraintMode).

#include "slam/records/FeatureMatch.h"

#include "base/geometry/Pose3.h"

#include <vector>

namespace bv {
namespace slam {

struct LineConstraintRecord {
    std::vector<FeatureMatch> lineMatches;
    Pose3d cameraFromWorld; // the inverse of the solve's starting pose
    std::vector<bool> usable; // one per line match
};

} // namespace slam
} // namespace bv
