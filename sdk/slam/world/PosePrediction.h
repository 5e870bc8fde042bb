#pragma once

// The initial pose (and, where possible, linear velocity) the World gives the live frame before
// it is matched against the map. The configuration's posePredictionPolicy picks one of five
// predictors, installed once in World::posePredictor; each falls back on the next one in a fixed
// order when its source is missing (4 → 3 → 1 → 0, and 2 → 1) and records in the live slot's
// poseSource which source produced the pose. No predictor reports an error; the previous-frame
// predictor always sets a pose (NaN when there is no previous frame).
//
// Also here: the integration of the World's IMU samples from a known state to a time, with the
// gravity-aware propagation or by pre-integration, rotation-only when the state lacks velocity,
// accelerometer bias or gravity. Everything runs on the World's queue.

#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/ImuPreintegration.h"

#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Values of LiveFrameSlot::poseSource (and of posePredictionPolicy).
enum PoseSource : int32_t {
    kPoseFromPreviousFrame = 0,
    kPoseFromMotionModel = 1,
    kPoseFromExternalPose = 2,
    kPoseFromImu = 3,
    kPoseFromImuBlend = 4,
};

// An IMU integration's start or end state; all NaN when unset.
struct ImuPredictionState {
    double timestamp = kNaN; // seconds
    Pose3d pose;             // world from body
    Vector3 velocity = kNaNVector3; // of the IMU, world coordinates, m/s
};

// An IMU prediction of the previous frame may end this far from the live frame's time, seconds.
constexpr double kImuPredictionTimeTolerance = 0.001;
// The gravity-aware propagation is given the samples from this long before its start, seconds.
constexpr double kGravityModelSampleLead = 0.03;

// A frame of the previous and window slots, and whether a slot holding it was relocalised.
struct RecentFrameEntry {
    std::shared_ptr<Frame> frame;
    bool relocalised = false;
};

// The previous frame and the frames of the window slots, each once, without live, newest first.
std::vector<RecentFrameEntry> recentFrameEntriesOf(const World& world, const Frame* live);

// The previous frame and the frames of the window slots, each once, without live, newest first,
// down to the newest relocalised one: nothing older than a relocalisation is extrapolated. With
// throughRelocalisedRun a run of relocalised frames is kept whole, down to its oldest one.
RecentFrames recentFramesOf(World& world, const Frame* live, bool throughRelocalisedRun = false);

// Installs the predictor of config.posePredictionPolicy (0 previous frame, 1 motion model,
// 2 external pose, 3 IMU from the previous frame, 4 IMU blend of two frames) in
// world.posePredictor. Any other value throws std::invalid_argument naming the option and leaves
// the World's predictor as it was.
void makePosePredictor(const SparseConfig& config, World& world);

// The five predictors, for the live frame of world (nothing happens without one). keepRotation
// keeps the live frame's current rotation and takes only the translation from the source.
// Velocities go through Frame::setLinearVelocity (a frame's body velocity) or
// Frame::setLinearVelocityFromCamera (an integrated IMU velocity), both with
// world->inertialState.imuFromColor.
//
// 0: the previous frame's pose and linear velocity (NaN without a previous frame).
void predictPoseFromPreviousFrame(const SparseConfig& config, World* world, bool keepRotation);
// 1: the constant-velocity prediction of the live frame (predictLiveFrame on the live session's
// chain, the map and the recent frames: the previous frame and the frames of the window slots,
// newest first); policy 0 with the same keepRotation when it fails.
void predictPoseWithMotionModel(const SparseConfig& config, World* world, bool keepRotation);
// 2: world->externalPoseF widened to doubles with the previous frame's velocity; policy 1 when the
// external pose has a NaN.
void predictPoseFromExternalPose(const SparseConfig& config, World* world, bool keepRotation);
// 3: the previous frame's state integrated to the live frame's time (no gravity model, the live
// biases); policy 1 when the integration fails or ends more than 1 ms from that time. The
// translation is then taken from policy 1 (the IMU rotation kept) when the integrated velocity has
// a NaN, or, with predictionStrictMode, the previous frame's 3x3 uncertainty block has one.
void predictPoseFromImu(const SparseConfig& config, World* world, bool keepRotation);
// 4: the blend of the integrations from the previous frame and from the frame of the first window
// slot (the holder), weighted towards the shorter one (blendWeightOfPrevious, blendPoses). Policy 3
// when the previous or the holder frame has no pose or there are fewer than two window slots;
// policy 1 when the integration from the previous frame does not reach the live time exactly;
// policy 3 when the one from the holder does not.
void predictPoseFromImuBlend(const SparseConfig& config, World* world, bool keepRotation);

// The weight of the state integrated from the previous frame (time tP) against the one from the
// holder frame (time tH) at time t: 1 − (t − tP) / ((t − tH) + (t − tP)), at most 1.
double blendWeightOfPrevious(double t, double tP, double tH);
// The rotations of a and b blended spherically with weights w1 (of a) and 1 − w1 as unit
// quaternions q1, q2: with c = q1·q2, the coefficients are w1 and 1 − w1 when |c| ≥ 1 − 2⁻⁵²,
// else sin(A·w)/sin(A) with A = acos(|c|); the first takes the sign of c. Translations are
// blended linearly.
Pose3d blendPoses(const Pose3d& a, const Pose3d& b, double w1);

// Integrates the World's IMU samples from start to targetTime for the session of liveId (its
// first word). The reached time, min(newest sample of world.imuSamples, targetTime), is stored in
// out.timestamp. The state is complete when start's velocity, the accelerometer bias and the
// gravity of biases are set; an incomplete state integrates with zero accelerometer bias, gravity
// and velocity and outputs the rotation only (NaN translation and velocity). A NaN gyroscope bias
// counts as zero. With useGravityModel and a complete state the gravity-aware propagation runs
// over the samples from 0.03 s before the start (chain and pending samples); otherwise the samples
// are pre-integrated (preintegrateImuBetween) and the increments applied with the gravity of
// biases. False when the session has no chain or its chain no first frame, there is no pending
// sample, the reached time is not after the start, the integration fails, or the integrated
// rotation is not a number.
bool integrateImuToTime(const SparseConfig& config, World& world, const ImuBiases& biases,
                        const ImuPredictionState& start, bool useGravityModel,
                        const FrameId& liveId, double targetTime, ImuPredictionState& out);

// Pre-integrates the samples between t0 and t1 into out: from the World's pending samples alone
// when t0 is after their oldest one, else from the session chain's stored samples followed by the
// pending ones. computeCovariance is passed on to preintegrateImu. False without pending samples,
// without a chain for the session (in the second case) or when the pre-integration fails.
bool preintegrateImuBetween(const SparseConfig& config, World& world, const FrameId& liveId,
                            double t0, double t1, bool computeCovariance, const ImuBiases& biases,
                            ImuPreintegration& out);

} // namespace slam
} // namespace bv
