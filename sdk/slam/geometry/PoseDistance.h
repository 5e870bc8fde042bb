#pragma once

#include "base/geometry/Pose3.h"

// How far apart two camera poses look at the scene: the angle between their optical axes (the
// third rotation columns) and the distance between their positions. The dot product of the axes
// is clamped to [-1, 1], so two equal axes give exactly 0, never NaN by rounding; a NaN in either
// pose gives NaN.

namespace bv {

// The angle in radians between the optical axes of a and b.
double viewingAxisAngle(const Pose3d& a, const Pose3d& b);

// angleDegrees: the angle between the optical axes of a and b in degrees; distance: the Euclidean
// distance between their translations. Returns the distance.
double angleAndDistanceTo(const Pose3d& a, const Pose3d& b, double& angleDegrees,
                          double& distance);

} // namespace bv
