#pragma once

// Turning the whole sparse map so that the live gravity estimate points along +y, the World's
// down axis. The window optimisation calls it after marginalisation; the turn is about the live
// frame's position, so the live frame does not move.

#include "base/geometry/Pose3.h"

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// When the live gravity (World::liveImuBiases) is more than thresholdDegrees away from +y, turns
// the World by T = (R, c − R·c) about the anchor c (the live frame's position, or the reference
// frame's when that is NaN or missing): every frame (pose, velocity, a keyframe's own gravity),
// the gravity of every session that keeps its biases per session, and the published pose and
// velocity. transform receives T. False, nothing changed, when the gravity is unset or within the
// threshold (exactly along +y included) or no anchor is known. Gravity exactly along −y takes a
// half turn about the horizontal axis +x. config is not read. Throws std::out_of_range when the
// live session has no state entry.
bool alignWorldToGravity(const SparseConfig& config, World& world, double thresholdDegrees,
                         Pose3d& transform);

} // namespace slam
} // namespace bv
