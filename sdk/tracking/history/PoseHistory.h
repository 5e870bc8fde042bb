#pragma once

// The per-tracker store of recent inertial and visual data. Three streams flow in: gyroscope
// samples, accelerometer samples and the tracker's own pose estimates. The history keeps a bounded
// window of each, runs an IMU attitude filter over the inertial streams, derives from them three
// orientation histories (the filter's, a smoothed one and one gated on fast rotation), a gyroscope
// bias and gravity-free world-frame accelerations, and exchanges its whole content as a snapshot.
//
// Threads: pose intake and queries come from the tracker's threads, gyroscope and synchronous
// accelerometer intake from sensor threads, asynchronous accelerometer intake runs on the
// history's own serial queue. One lock guards the state and the filter. Operations that must see
// every accelerometer sample posted before them (clear, resetDerivedData, getState, setState,
// destruction) first wait for the queue, and only then take the lock: a queued block takes the
// same lock.

#include "tracking/history/AttitudeFilter.h"
#include "tracking/history/PoseHistoryRecords.h"
#include "base/geometry/BVVector.h"
#include "frames/session/DeviceMotionEvent.h"
#include "tracking/records/ReferencedPose.h"

#include <cstdint>
#include <memory>
#include <vector>

class cxx_dispatch_queue;

namespace KV {
class AccelerometerEvent;
class GyroscopeEvent;
} // namespace KV

namespace bv {

class CriticalSection;

// Which orientation history a query reads.
enum OrientationHistoryIndex : int32_t {
    kFilterOrientations = 0,
    kSmoothedOrientations = 1,
    kGatedOrientations = 2,
};

// How good a query's answer is. Qualities: 0 no answer, 1 approximate (extrapolated or held),
// 2 good. Ages: the query time minus the time of the newest record of that buffer (NaN when the
// buffer is empty or the query does not report it).
struct PoseQueryStatus {
    double time = NAN;
    int32_t gravityQuality = 0;
    int32_t translationQuality = 0;
    int32_t rotationQuality = 0;
    double gyroAge = NAN;
    double accelAge = NAN;
    double poseAge = NAN;
    bool filterReady = false;
    bool biasReady = false;
};

// A point moving through the world (metres, m/s) during translation prediction.
struct MotionState {
    double time = NAN;
    double position[3] = {NAN, NAN, NAN};
    double velocity[3] = {NAN, NAN, NAN};
    int32_t status = 0; // of the pose it started from
};

// Rotation modes past the newest gyroscope record: any value but 2 and 3 stops there; 2 turns on
// at the newest rate minus the bias; 3 adds half the rate's trend over the remaining span.
// Translation modes past the newest pose: 1 holds it; 2 moves at the last two poses' velocity
// (none after a gap of 0.1 s or more, at most 1 m/s, for at most 0.066 s); 5 integrates the
// accelerometer when its data qualify, otherwise takes the best-fitting of zero velocity, the
// least-squares velocity and the last two poses' velocity. The count n (0, 3 or 5 in the trackers)
// sets how many poses back the prediction looks.

struct PoseHistoryStatistics {
    bool filterReady = false;
    bool biasReady = false;
    double gyroBias[3] = {0.0, 0.0, 0.0};
    int32_t gyroRecords = 0;
    int32_t accelRecords = 0;
    int32_t poseRecords = 0;
    int32_t acceptedAccelCount = 0;
    // Samples per second since the first sample after the last clear; NaN with an empty buffer.
    double gyroRate = NAN;
    double accelRate = NAN;
    double appliedGyroRate = NAN;
    double appliedAccelRate = NAN;
    GyroRecord newestGyro;
    AccelRecord newestAccel;
    PoseRecord newestPose;
    OrientationRecord newestFilterOrientation;
    OrientationRecord newestSmoothedOrientation;
    OrientationRecord newestGatedOrientation;
};

class PoseHistory
{
public:
    // Everything the history holds; also what getState hands out and setState takes.
    struct State : public StateSnapshot {
        int32_t capacity = 1000; // a buffer longer than this is trimmed
        int32_t keepCount = 500; // to its newest keepCount records
        std::vector<GyroRecord> gyro;   // time-ordered
        std::vector<AccelRecord> accel; // arrival order
        std::vector<PoseRecord> poses;  // arrival order
        std::vector<OrientationRecord> filterOrientations;
        std::vector<OrientationRecord> smoothedOrientations;
        std::vector<OrientationRecord> gatedOrientations;
        Pose3d extrinsics;            // camera to IMU: IMU pose = camera pose × extrinsics
        double extrinsicsQuaternion[4]; // its rotation, re-orthonormalised
        std::shared_ptr<const AttitudeFilter::State> filterSnapshot; // only in getState's copies
        int32_t acceptedAccelCount = 0;
        double lastAcceptedAccelTime = NAN;
        int32_t gyroCount = 0;
        int32_t accelCount = 0;
        int32_t gyroRejectedCount = 0;
        int32_t accelRejectedCount = 0;
        double firstGyroTime = NAN;
        double firstAccelTime = NAN;
        bool filterReady = false;
        bool biasReady = false;
        double gyroBias[3] = {0.0, 0.0, 0.0};
        double gyroNoiseVariance[3] = {2.5e-5, 2.5e-5, 2.5e-5};
        double accelNoiseVariance[3] = {9e-6, 9e-6, 9e-6};
        double gravity[3] = {0.0, 0.0, -1.0};
        int32_t latestFrameId = -2;
        Pose3d latestFrameTransform1;
        Pose3d latestFrameTransform2;

        State();
        // Every buffer and value copied; the filter snapshot shared.
        std::unique_ptr<State> clone() const;
    };

    // Applied accelerometer updates after which the filter and then its bias are trusted.
    static constexpr int32_t kFilterReadyUpdates = 25;
    static constexpr int32_t kBiasReadyUpdates = 125;

    PoseHistory();
    ~PoseHistory();
    PoseHistory(const PoseHistory&) = delete;
    PoseHistory& operator=(const PoseHistory&) = delete;

    // Waits for queued accelerometer samples, then empties every buffer and counter and resets the
    // filter; capacities, extrinsics, noise and gravity stay.
    void clear();
    // Returns 0. A sample older than the newest held one is dropped uncounted.
    int addGyroscope(const KV::GyroscopeEvent& event);
    // synchronous: processed on the caller's thread, returning 0 or -1 for a dropped out-of-order
    // sample of device code 2; otherwise posted to the history's queue, returning 0.
    int addAccelerometer(const KV::AccelerometerEvent& event, bool synchronous);
    // The pose of a tracked camera at time with its status (see PoseRecord). Returns 0.
    int addSample(const PoseSample& sample, double time, int32_t status);
    // The same for a single-precision pose: every value widened to double.
    int addSampleF(const ReferencedPose& pose, double time, int32_t status);
    // When the pose chain breaks: drops the poses and the world-frame data derived from them.
    void resetDerivedData();
    // Camera to IMU.
    void setExtrinsics(const Pose3f& extrinsics);
    std::unique_ptr<StateSnapshot> getState();
    // Takes over a State's content (its buffers are left empty); another kind changes nothing.
    void setState(StateSnapshot& snapshot);
    PoseHistoryStatistics statistics() const;

    // The orientation (device to world) at time from one orientation history: code 0 inside it
    // (interpolated), 1 past its newest record (propagated with the gyroscope in rotation mode
    // `mode`), -1 when it is empty, -2 before its first record, for a NaN time or an unknown
    // history; q is NaN for negative codes.
    int orientationAt(double time, int32_t history, int32_t mode, double q[4]) const;

    // The camera pose at time with the latest frame id and frame transforms; with no pose record
    // at all the sample has frame id -1 and the status time NaN.
    PoseSample fullSampleAt(double time, int32_t rotationMode, int32_t translationMode, int32_t n,
                            PoseQueryStatus* status) const;
    // The camera pose at time in single precision.
    Pose3f sampleAt(double time, int32_t rotationMode, int32_t translationMode, int32_t n,
                    PoseQueryStatus* status) const;
    // The camera's rotation from start to end (quaternion x, y, z, w); the identity with rotation
    // quality 0 without gyroscope data covering start.
    void rotationBetween(double start, double end, int32_t rotationMode, float q[4],
                         PoseQueryStatus* status) const;
    // The gravity direction in the device frame at time (g) and the orientation used.
    void gravityAt(double time, int32_t history, int32_t rotationMode, float gravity[3],
                   double q[4], PoseQueryStatus* status) const;
    // The device-motion sample the history implies at time (defaults with a NaN time when it has
    // no orientation there). Before the oldest gyroscope or accelerometer record the oldest rate
    // and acceleration stand in.
    DeviceMotionEvent deviceMotionAt(double time, int32_t history) const;
    // The camera rotation at each time relative to the first (one integration over all times);
    // false without gyroscope data from before the first time up to 0.1 s before it. Times that
    // are NaN or earlier than the one before them are never reached and stay the identity.
    bool rowRotations(const std::vector<double>& times, std::vector<BVVector4<float>>& out) const;

private:
    int processAccelerometer(double time, const double raw[3], int32_t deviceCode);
    void drain();
    // The following expect the lock to be held.
    int orientationAtLocked(double time, int32_t history, int32_t mode, double q[4]) const;
    void propagateOrientationLocked(OrientationRecord& record, double time, int32_t mode) const;
    void reanchorAccelerometerOrientationsLocked();
    void updateSmoothedOrientationsLocked(const GyroRecord& gyro);
    void clearLocked();
    int imuPoseAtLocked(double time, int32_t rotationMode, int32_t translationMode, int32_t n,
                        Pose3d& pose) const;
    Pose3d interpolatePoseRecordsLocked(double time) const;
    bool predictTranslationLocked(MotionState& state, double time, int32_t mode, int32_t n) const;
    int integrateAccelerationLocked(MotionState& state, double time, int32_t mode) const;
    void integrateAccelerationStepLocked(const AccelRecord* before, const AccelRecord* after,
                                         MotionState& state, double end) const;
    int cameraPoseAtLocked(double time, int32_t rotationMode, int32_t translationMode, int32_t n,
                           Pose3d& pose, PoseQueryStatus& status) const;
    void fillAgesLocked(PoseQueryStatus& status, double time) const;
    // E_q ⊗ q ⊗ E_q⁻¹ in floats: a rotation of the IMU expressed in the camera frame.
    void imuRotationToCamera(const double q[4], float out[4]) const;

    std::unique_ptr<CriticalSection> m_lock;
    State m_state;
    std::unique_ptr<AttitudeFilter> m_filter;
    std::shared_ptr<cxx_dispatch_queue> m_queue;
};

} // namespace bv
