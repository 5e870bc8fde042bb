#pragma once

// Visiting every frame the World holds exactly once, and the Eigen views of a rigid pose that the
// World's re-anchoring operations share.

#include "base/geometry/Pose3.h"

#include <Eigen/Core>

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

Eigen::Matrix3d rotationOf(const Pose3d& pose);
Eigen::Vector3d translationOf(const Pose3d& pose);
Pose3d poseFrom(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation);

} // namespace slam
} // namespace bv
