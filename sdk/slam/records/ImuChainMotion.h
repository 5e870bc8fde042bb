#pragma once

// The motion questions the sparse SLAM asks of one tracking segment's IMU interval chain together
// with the World's frames: the constant-velocity prediction of the live frame, the direction of
// gravity from the accelerometer, the gyroscope's angular velocity at a time, and the final poses
// of the tracked frames at given times (keyframe pose times each intermediate frame's relative
// pose, so keyframe corrections reach every frame). They read the chain, the World's keyframe map
// and the frames handed in and write only their outputs; they run on the World's queue like every
// other chain operation. A keyframe of the chain that the map no longer holds is skipped.

#include "base/geometry/BVVector.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/Map.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

// The frames tracked since the last keyframe, newest first (the World's recent-frame list).
using RecentFrames = std::vector<std::shared_ptr<Frame>>;

// Tolerance within which a requested time matches a frame's time in posesAt, seconds (strict).
constexpr double kPoseTimeTolerance = 0.0025;
// Longest gap from which a constant-velocity prediction is made, seconds.
constexpr double kMaxPredictionGap = 1.0;
// Magnitude given to the estimated gravity vector, m/s².
constexpr double kGravityMagnitude = 9.81;
// A summed accelerometer direction shorter than this has no direction.
constexpr double kMinGravitySum = 1e-5;

// A frame's time: the mid-exposure time of its image, seconds.
double frameTimestamp(const Frame& frame);

// The accelerometer reading at time t, linearly interpolated between the last sample at or before
// t and the first one after it. The bisection for the first sample later than t starts at hint
// (callers visiting increasing times pass the same hint on), which is then left at that sample.
// NaN when there is no later sample, when it is the first sample, or when t precedes the sample
// before it (a hint past t) or is not a number.
Vector3 accelerationAt(const IMUData& samples, double t, size_t& hint);
// The same on the gyroscope samples (rad/s), and on any time-ordered sample list.
Vector3 interpolateGyroscope(const IMUData& samples, double t, size_t& hint);
Vector3 interpolateSampleList(const std::vector<ImuEventValues>& list, double t, size_t& hint);

// The constant-velocity prediction of live's pose. The older state F and the newer state G are the
// two newest recent frames; with one recent frame, that frame and the chain's newest keyframe (with
// keyframeWithItsInterval, when that frame is the newest keyframe itself, the newest interval's
// last intermediate frame, or its start keyframe when it has none); without recent frames, the
// newest interval's end keyframe and its last intermediate frame (its start keyframe when it has
// none). With dT = tG − tF and dt = t(live) − tG: the angular velocity is the rotation vector of
// R_F⁻¹·R_G over dT (axes of F), the linear velocity (p_G − p_F) / dT (world axes); the prediction
// turns G on by the angular velocity times dt (in G's axes) and moves it by the linear velocity
// times dt. It is written into live.inputMotion with live's time. False, writing nothing, when a
// state is missing, dT is not in (0, 1] s, dt is over 1 s or not a number, or a velocity or the
// pose would not be finite.
bool predictLiveFrame(const ImuIntervalChain& chain, const Map& map, const RecentFrames& recent,
                      Frame& live, bool keyframeWithItsInterval = false);

// The direction of gravity in world axes, scaled to 9.81: the sum, over every interval's start
// keyframe K and intermediate frame q, of R·Sᵀ·a with a the accelerometer reading at that frame's
// time (skipped when NaN), R the frame's world rotation (R_K, or R_K·R_q) and S the rotation of
// sensorPose (the pose that opens the World's inertial state: a reading a in IMU axes is Sᵀ·a in
// frame axes). The chain's newest keyframe adds no term. False with three NaNs when the sum is
// not longer than 1e-5 (no frame time lies inside the samples).
bool estimateGravity(const ImuIntervalChain& chain, const Map& map, const Pose3d& sensorPose,
                     Vector3& gravity);

// The gyroscope angular velocity at time t in the axes of rotation (Mᵀ·(reading − bias), M made
// orthonormal first; a bias whose first value is NaN counts as zero). The reading is interpolated
// between the last sample at or before t and the next one of gyroscope (the World's pending
// samples, may be null); when t precedes them, or there are none, between the last sample of the
// chain's newest interval and the first pending sample. With one neighbour only, its reading is
// taken. False with three NaNs when there is no neighbour at all.
bool angularVelocityAt(const ImuIntervalChain& chain, double t,
                       const std::vector<ImuEventValues>* gyroscope,
                       const BVMatrix3<double>& rotation, const Vector3& bias, Vector3& out);

// Appends to out one pose per requested time (increasing) that matches, within 2.5 ms, a keyframe
// of the chain, an intermediate frame of an interval (its start keyframe's pose times its relative
// pose) or, after the chain's last interval, a recent frame. The pose of a frame whose leading
// camera kind is 1 is its selected camera's pose unless framePoses is set. Times that match
// nothing are left out; a time after the chain stops the call when no recent frame lies at or
// after it (or recent is null).
void posesAt(const ImuIntervalChain& chain, const Map& map, const std::vector<double>& timestamps,
             const RecentFrames* recent, bool framePoses, std::vector<TimedPose>& out);

} // namespace slam
} // namespace bv
