#pragma once

// Frame scoring for the back end's choice of frames that look along a reference direction: a
// frame whose viewing direction lies within 60° of the reference becomes a candidate weighted by
// its count in the owner's table and by how far the cosine exceeds 0.5.

#include "slam/records/ViewDirectionSelection.h"

#include "base/geometry/Pose3.h"

#include <memory>
#include <vector>

namespace bv {
namespace slam {

class Frame;

// The viewing direction of a pose: its rotation, made orthonormal, applied to (0, 0, 1).
void poseViewingDirection(const Pose3d& pose, double view[3]);

// Scores one frame: v = the frame's rotation (made orthonormal) applied to (0, 0, 1) and
// x = g·v − 0.5 with g the selection's direction; a frame with x not above 0 is passed over,
// another appended with weight n·x² (n its count). A frame that passes but has no count raises
// std::out_of_range and appends nothing.
void scoreFrameByViewDirection(const ViewDirectionSelection& selection,
                               const std::shared_ptr<Frame>& frame,
                               std::vector<ViewDirectionCandidate>& candidates);

} // namespace slam
} // namespace bv
