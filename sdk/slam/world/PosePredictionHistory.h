#pragma once

// The sparse tracker's answer to pose queries between camera frames (a display asking where the
// camera will be a few milliseconds from now). After each processed frame the tracker records a
// snapshot of the live state (published pose and IMU velocity, biases, inertial calibration, two
// poses of its own) and the history keeps the IMU samples recent enough to integrate from any
// snapshot it holds; a query picks a snapshot, pre-integrates the samples from its time to the
// newest one (or to the query time) and turns the last stretch at the last gyroscope rate.
//
// Threads: record runs on the World's queue (it reads the World there); predictAt and clear run on
// any thread. Each holds the history's lock for its whole run (record reads the live session's
// IMU chain under it, on the World's queue where the chain lives).

#include "slam/world/FrameSummary.h"

#include "slam/records/FrameParts.h"
#include "slam/records/ImuData.h"
#include "slam/records/InertialState.h"

#include "base/geometry/BVVector.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace bv {
namespace slam {

class World;

// What the last-step propagation needs of the inertial calibration: the rotation taking IMU
// readings into body axes (the transpose of imuFromColor's rotation) and the position of the body
// origin seen from the IMU, body axes (the lever arm of the body's velocity).
struct ImuFrameTerms {
    BVMatrix3<double> bodyFromImu = {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}};
    Vector3 leverArm = kNaNVector3;
};

// One recorded live state; the list owns a value copy.
struct PredictionSnapshot {
    double time = kNaN; // the live frame's mid-exposure time, seconds
    Pose3d pose;        // the published pose (world from body)
    Vector3 sensorVelocity = kNaNVector3; // the published IMU velocity, world
    int32_t featureKinds = 0;
    ImuBiases biases;
    int32_t poseCameraState = 0;
    Pose3f callerPoseA;
    Pose3f callerPoseB;
    InertialState inertial;
    ImuFrameTerms imuFrame;
    double timeOffset = kNaN; // the session's camera-IMU time offset, seconds
    bool timeOffsetValid = false;
};

// A query: the time asked for and, unless NaN, how far back from it the snapshot must lie.
struct PosePredictionQuery {
    double time = kNaN;
    double lookBack = kNaN;
};

// The answer of a query, fields in the tracker's order. predictAt writes every field.
struct PosePredictionRecord {
    float pose[12] = {kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf,
                      kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf}; // world from body, rotation (column-major) then translation
    int32_t poseCameraState = 0;
    Pose3f callerPoseA;
    Pose3f callerPoseB;
    Vector3 linearVelocity = kNaNVector3; // of the body origin, world, m/s
    Vector3 angularRate = kNaNVector3;    // body axes, rad/s
    double time = kNaN;
    int32_t poseValid = 0;
    int32_t velocityValid = 0;
    double poseTime = kNaN;
    double velocityTime = kNaN;
    double horizon = kNaN; // query time − snapshot time, seconds
};

// A state carried to a time: the body pose, the IMU velocity (world).
struct PredictedState {
    double time = kNaN;
    Pose3d pose;
    Vector3 velocity = kNaNVector3;
};

class PosePredictionHistory
{
public:
    // Snapshots are kept this much longer than the latest look-back, seconds.
    static constexpr double kSnapshotRetention = 0.1;
    // The sample buffer reaches back the largest snapshot gap plus this, seconds ...
    static constexpr double kSampleMarginSlack = 0.03;
    // ... but not more than this (beyond the latest look-back), seconds.
    static constexpr double kMaxSampleMargin = 0.1;
    // A last-step rotation of at most this angle (radians) is no rotation.
    static constexpr double kMinPropagationAngle = 1e-8;

    // An empty history: no snapshot, no sample, look-back 0.
    static std::unique_ptr<PosePredictionHistory> create();
    PosePredictionHistory() = default;
    PosePredictionHistory(const PosePredictionHistory&) = delete;
    PosePredictionHistory& operator=(const PosePredictionHistory&) = delete;

    // Removes every snapshot and sample (the look-back stays).
    void clear();

    // Records the World's live state (on the World's queue): the live frame's time, the published
    // frame summary, the live biases, poseCameraState, the two caller poses, a copy of the
    // inertial state and the live session's time offset. A state with a NaN in the summary's pose
    // or velocity or in the first gyroscope, accelerometer or gravity value is not stored (nor is
    // one without a live frame or a summary), and the sample buffer is then left as it is.
    // Otherwise the snapshot goes first, snapshots older than the look-back plus 0.1 s go, and the
    // sample buffer is refilled with the samples of the live session's chain and the World's
    // pending samples newer than (live time − margin − look-back), margin = min(largest gap
    // between snapshots + 0.03, 0.1) s. Throws std::out_of_range when the World has no entry for
    // its session.
    void record(World& world, const Pose3f& callerPoseA, const Pose3f& callerPoseB);

    // The prediction at query.time, from the newest snapshot or, with a look-back, the newest one
    // at least that long before the query time (the oldest one when none is; the look-back is
    // kept for the recording). extra: the caller's newer IMU samples (index-aligned pairs on its
    // own clock, shifted by the snapshot's time offset when that is valid), appended to the buffer
    // after its last sample. The buffered samples are pre-integrated from the snapshot to
    // e = min(last sample, query time) and applied to its pose and velocity; beyond e the state
    // turns at the last rate (propagateToTime). False, out untouched, without a snapshot, without
    // samples, when the first sample is newer than the snapshot, when the snapshot is newer than e
    // or when the pre-integration fails.
    bool predictAt(const PosePredictionQuery& query, PosePredictionRecord& out,
                   const IMUData* extra = nullptr);

    // Carries state to target: the body rate ω = bodyFromImu·(lastGyro − gyroscope bias) (a NaN
    // bias counts as zero) turns the rotation by exp(ω·dt) on the right (not at all for an angle
    // of at most 1e-8), and the position moves by (v + (R·ω) × (R·leverArm))·dt; the velocity
    // stays.
    static void propagateToTime(PredictedState& state, double target, const ImuBiases& biases,
                                const ImuFrameTerms& imuFrame, const ImuEventValues& lastGyro);

    // Inspection: the snapshot times (newest first), the buffered samples and the look-back.
    std::vector<double> snapshotTimes() const;
    IMUData bufferedSamples() const;
    double lookBack() const;

private:
    mutable std::mutex m_lock;
    std::list<PredictionSnapshot> m_snapshots; // newest first
    IMUData m_samples;                         // index-aligned, in time order
    double m_lookBack = 0.0;
};

} // namespace slam
} // namespace bv
