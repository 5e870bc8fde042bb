#pragma once

// Visiting every frame the World holds exactly once. The Eigen views of a rigid pose that the
// World's re-anchoring operations share are the geometry kit's (PoseConversions.h).

#include "slam/geometry/PoseConversions.h"

#include <functional>

namespace bv {
namespace slam {

class Frame;
class World;

// isKeyframe: the frame is a keyframe of the World's map.
using WorldFrameVisitor = std::function<void(Frame& frame, bool isKeyframe)>;

// Calls visit once per distinct frame among the map's keyframes, the window slots, the retained
// frames and the live, previous and pending frame slots (empty slots are skipped).
void forEachWorldFrameOnce(World& world, const WorldFrameVisitor& visit);

} // namespace slam
} // namespace bv
