#pragma once

// The motion state of a new live frame, set before any tracking stage runs: its pose (the World's
// initial pose when it comes without one), linear and angular velocity and, when known, its IMU
// biases. Then, by the camera set-up, the frame takes part in the map-initialisation probe or is
// prepared as a keyframe candidate. The same setter recovers a lost frame from the IMU, integrated
// from the first frame of the session's interval chain. Runs on the World's queue.

#include "slam/records/FrameParts.h"
#include "slam/world/WorldTask.h"

namespace bv {
namespace slam {

// A recovered frame needs more keypoints than this for the whole state (velocity, biases, and
// the keyframe work); with fewer only its pose is restored.
constexpr size_t kMinKeypointsForRecoveredState = 50;

// The state of a new frame: its own pose unless any value of it is NaN (then the World's
// initialPose, first made the identity when unset), its own velocity or zero, its angular
// velocity in world axes or zero, no biases; then applyLiveFrameState. prepared tells whether
// the frame was prepared as a keyframe candidate. Throws std::logic_error without a live frame.
void initialiseLiveFrameState(const SparseConfig& config, World* world, bool& prepared);

// Sets the live frame's pose (with its cameras), its angular velocity (given in world axes), its
// linear velocity (through the inertial state's imuFromColor) and, when valid, its biases. Then by
// the camera set-up: set-up 1 with autoSetupOverride 2 or more runs the map-initialisation probe
// (prepared is its outcome; a start keeps the reference and live poses in mapMaintenanceStatus
// unless the last one kept is no more than 0.001 s older); set-ups 0 to 3 otherwise open a new
// state period when statePeriodSeconds have passed, with predictPoseFromHistory give the stereo
// cameras (records, or the frame itself) whose ids and intrinsics are set their poses from the
// pose history (predictFramePoseFromHistory) and, for a frame with more keypoints than
// minKeypointsForCandidate, hand it to the keyframe candidate preparation (prepared true); other
// set-ups stop after the state. Throws std::logic_error without a live frame.
void applyLiveFrameState(const SparseConfig& config, World* world, const Pose3d& pose,
                         const Vector3& linearVelocity, const Vector3& angularVelocityInWorld,
                         const ImuBiases& biases, bool& prepared);

// The live frame's state integrated by the IMU from the first frame of its session's chain (found
// in the map, with its biases) to the live timestamp. Only a complete integration that reaches
// the live timestamp exactly is taken: with up to kMinKeypointsForRecoveredState keypoints the
// pose alone, otherwise the whole state (applyLiveFrameState, zero angular velocity). Nothing
// without a live frame, a chain, its first frame or samples.
void recoverLostFrameFromImu(const SparseConfig& config, World* world);

} // namespace slam
} // namespace bv
