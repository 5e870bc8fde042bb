#pragma once

// Starting values of an inertial window problem: the gravity vector the window starts from and
// the completion of a record of three IMU estimate vectors.

#include "slam/world/World.h"

#include <vector>

namespace bv {
namespace slam {

// Standard gravity, m/s².
constexpr double kStandardGravity = 9.81;

// The gravity of the first flagged frame whose IMU record holds a complete gravity vector (found
// true). Otherwise the unit gravity direction of the map's current keyframe (the World's last
// keyframe), rotated into the world by its orthonormalised pose rotation and scaled to standard
// gravity, with found false. When that is NaN (no such keyframe or no direction), the gravity the
// accelerometer samples of the live frame's IMU interval chain give (estimateGravity with the
// inertial state's IMU-from-colour pose), found false; NaN when they give none either. A flagged
// frame the World does not know throws std::out_of_range.
Vector3 estimateInitialGravity(const std::vector<FrameId>& flaggedFrames, const World& world,
                               bool& found);

// Three IMU estimate vectors (gyroscope bias, accelerometer bias, gravity).
struct ImuEstimateVectors {
    Vector3 first = kNaNVector3;
    Vector3 second = kNaNVector3;
    Vector3 third = kNaNVector3;
};

// Completes the unset vectors of `target` (first component NaN): the first from a and the second
// from b, each the zero vector when its source has a NaN component; the third from c, and then
// `flag` takes flagValue.
void fillMissingImuEstimate(const Vector3& c, bool flagValue, const Vector3& a, const Vector3& b,
                            ImuEstimateVectors& target, bool& flag);

} // namespace slam
} // namespace bv
