#pragma once

// Applying the visual-inertial initialisation's metric scale and gravity to the World, and the
// rigid re-orientation of the World onto gravity. The map starts with an arbitrary scale and
// orientation; once the scale s and the world gravity g are known, every frame is rescaled about
// the live frame's position (x ↦ s·x + o, o = t_live − s·t_live, so the live frame stays where it
// is) and, on request, turned so that gravity points along +y, the World's down axis.
//
// Every frame the World holds (map keyframes, the live and previous frame slots, the window slots
// and the retained frames) is moved exactly once, whichever of these places hold it. All of it
// runs on the World's queue and takes no lock apart from the published pose's own mutex.

#include "slam/records/FrameParts.h"

#include "base/geometry/Pose3.h"

#include <Eigen/Core>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

// The rotation that turns the direction of g onto +y about the horizontal axis g × (0, 1, 0).
// g along +y needs no turn (identity); g along −y a half turn about +x. The angle's cosine is
// clamped so that rounding never makes it NaN. False, rotation untouched, when g is not a finite
// non-zero vector.
bool rotationOntoUpAxis(const Vector3& g, Eigen::Matrix3d& rotation);

// Rescales one frame: position t ← R·(s·t + o), rotation ← R·R_f (through setPose), velocity ←
// R·(s·v) (through setLinearVelocity with sensorPose, the IMU-from-colour extrinsic), every point
// feature's point and its two map-unit values, and every line feature's endpoints, times s.
void applyFrameSimilarity(Frame& frame, double s, const Eigen::Vector3d& offset,
                          const Eigen::Matrix3d& rotation, const Pose3d& sensorPose);

// Moves one frame rigidly: rotation ← R·R_f, position ← R·t + o, velocity ← R·v; when
// rotateGravity is set (a keyframe keeping its own biases) its gravity is turned by R too.
void applyFrameRigidTransform(Frame& frame, const Eigen::Matrix3d& rotation,
                              const Eigen::Vector3d& offset, const Pose3d& sensorPose,
                              bool rotateGravity);

// Rescales the World by s about the live frame and, with alignGravity, turns it so that gravity g
// points along +y (g is turned in place). Scales the pose samples of every IMU chain and moves the
// published pose and velocity. Stores s and o as the inertial state's appliedScale and
// appliedOffset. Without a live frame nothing changes; with a gravity that cannot be aligned (NaN
// or zero) nothing is turned.
void applyScaleAndGravity(World& world, double s, Vector3& g, bool alignGravity);

// Commits the initialisation's result to the live session: the state (live gyroscope bias, the
// inertial state's accelBias and gravity) is, when apply is set and the state is within the
// plausibility limits, first applied to the World (the inertial state's scale and the state's
// gravity, aligned with config.imuInitAlignGravity), then stored as the live session's state
// with an all-NaN uncertainty when plausible. Returns whether it was stored; a state outside the
// limits changes nothing. Throws std::out_of_range when the live session has no state entry.
bool applyImuInitResult(const SparseConfig& config, World& world, bool apply);

} // namespace slam
} // namespace bv
