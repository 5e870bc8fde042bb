#pragma once

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

namespace bv {

// True when |a − b| ≤ tolerance (the difference formed in float, its magnitude in double), or when
// both are NaN.
bool floatNearlyEqual(float a, float b, float tolerance);

// Limits of the row-aligned pair test.
constexpr float kPairIntrinsicsTolerance = 1e-7f;
constexpr double kPairMaxOffAxisOffset = 1e-6;  // metres, in y and z together
constexpr double kPairMaxRotationDegrees = 1e-4;

// Whether two cameras of a rig form a row-aligned pair: the same intrinsics (size equal, the nine
// parameters each within 1e-7 or both NaN), no rotation between them (quaternion angle
// atan2(|xyz|, w)·360/π below 1e-4 degrees, so q = (0, 0, 0, −1) counts as a full turn) and no
// offset off the x axis (|(t_y, t_z)| below 1e-6). The same camera without motion passes, and so
// does a rectified stereo pair with a horizontal baseline. `quaternion` is (x, y, z, w).
bool isRectifiedCameraPair(const Eigen::Vector4d& quaternion, const Eigen::Vector3d& translation,
                           const KV::Intrinsics& a, const KV::Intrinsics& b);

// The image position in camera B of camera A's centre (the epipole), with B's lens distortion:
// the radial k1, k2 model when k3, p1 and p2 are all zero, else the full model. Poses map camera
// to world coordinates. A centre behind B projects mirrored; one in B's focal plane gives
// infinities or NaN.
Eigen::Vector2d projectCameraCentre(const Pose3d& a, const Pose3d& b,
                                    const KV::Intrinsics& intrinsicsB);

} // namespace bv
