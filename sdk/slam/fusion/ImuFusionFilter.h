#pragma once

// The tracker wrapper's post-tracking filter for the 18- and 24-value states: it fuses the inner
// tracker's camera poses with the gyroscope and accelerometer. It keeps a short newest-first
// history of nominal TrackerPoseState records, buffers raw IMU events and merges them into
// ImuSample records on one time base, and owns a FusionFilterCore with its two unscented Kalman
// filters. Vision poses and velocity observations update it (FusionUpdates.cpp); the camera pose
// and motion are answered at any time by integrating the samples forward from a record
// (FusionQueries.cpp). It is the wrapper's VisualInertialFilter (FusionFilterInterface.cpp).
//
// Threads: no thread of its own. IMU intake runs on the threads that deliver the events, the rest
// on the wrapper's tracking thread; one lock serialises every public operation for its whole
// duration (estimatesExtrinsics reads one atomic flag without it).

#include "base/geometry/Pose3.h"
#include "slam/fusion/FusionStatus.h"
#include "slam/fusion/ImuSample.h"
#include "tracking/inertial/TrackerPoseState.h"
#include "tracking/inertial/VisualInertialFilter.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace KV {
class AccelerometerEvent;
class GyroscopeEvent;
} // namespace KV

namespace bv {

struct FusionFilterCore;

// The construction arguments (standard deviations per axis; rad, rad/s, metres, m/s, m/s²).
struct ImuFusionFilterSettings {
    Pose3d cameraToImu;              // T_world_imu = T_world_camera · cameraToImu
    bool estimateExtrinsics = false; // 24-value state
    double attitude[4] = {0, 0, 0, 1};
    double attitudeSigma[3] = {0, 0, 0};
    double gyroBias[3] = {0, 0, 0};
    double gyroBiasSigma[3] = {0, 0, 0};
    double gyroNoiseSigma[3] = {0, 0, 0};
    double translation[3] = {0, 0, 0};
    double translationSigma[3] = {0, 0, 0};
    double velocity[3] = {0, 0, 0};
    double velocitySigma[3] = {0, 0, 0};
    double accelBias[3] = {0, 0, 0};
    double accelBiasSigma[3] = {0, 0, 0};
    double accelNoiseSigma[3] = {0, 0, 0};
    double gravity[3] = {0, 9.81, 0};
    double gravitySigma[3] = {0, 0, 0};
    double time = NAN; // NaN: no pose yet
};

// A tracked camera pose handed to the filter, with the variances of its attitude (rad²) and
// translation (m²); with a previous pose at a valid earlier time the velocity between the two is
// measured as well, with velocityVariance ((m/s)²).
struct VisionPoseMeasurement {
    Pose3d pose; // camera in world
    double time = NAN;
    double rotationVariance[3] = {NAN, NAN, NAN};
    double translationVariance[3] = {NAN, NAN, NAN};
    bool hasPrevious = false;
    Pose3d previousPose;
    double previousTime = NAN;
    double velocityVariance[3] = {NAN, NAN, NAN};
};

// The camera-side answer of a pose query: the camera pose in the world, its velocity and
// acceleration (world frame), its angular rate and angular acceleration (camera frame). Vectors a
// path does not compute stay NaN.
struct FusionQueryState {
    Pose3f pose;
    double velocity[3] = {NAN, NAN, NAN};
    double acceleration[3] = {NAN, NAN, NAN};
    double angularRate[3] = {NAN, NAN, NAN};
    double angularAcceleration[3] = {NAN, NAN, NAN};
    FusionStatus status;
};

class ImuFusionFilter : public VisualInertialFilter
{
public:
    // One raw IMU reading: time (s) and three values.
    using Reading = ImuReading;

    // Event buffers: past kMaxEvents readings only the newest kKeptEvents stay.
    static constexpr size_t kMaxEvents = 100;
    static constexpr size_t kKeptEvents = 24;
    // Sample buffer bounds.
    static constexpr int32_t kMaxSamples = 10000;
    static constexpr int32_t kKeepSamples = 3000;
    // Accelerometer events carry units of g.
    static constexpr double kStandardGravity = 9.81;
    // Extra noise sigmas added in quadrature to the sensor noise: 2.29 degrees per second, m/s².
    static constexpr double kDefaultExtraGyroNoise = 0.039968039870670144;
    static constexpr double kDefaultExtraAccelNoise = 0.3;
    // Seconds of nominal records kept.
    static constexpr double kDefaultHistoryWindow = 1.0;
    // Prior sigmas of the estimated extrinsics: IMU translation (m) and rotation (1.5 degrees).
    static constexpr double kImuTranslationSigma = 0.05;
    static constexpr double kImuRotationSigma = 0.026179938779914945;
    // Reset sigmas of the accelerometer bias.
    static constexpr double kResetAccelBiasSigma = 0.15;
    // Variance of the gravity components after a gravity prior.
    static constexpr double kGravityPriorVariance = 0.2;
    // History kept beyond historyWindow (s).
    static constexpr double kHistoryMargin = 0.1;
    // Gravity magnitude measured with every vision pose, and its variance.
    static constexpr double kMeasuredGravity = 9.81;
    static constexpr double kGravityMagnitudeVariance = 0.01;
    // Random walks per second of the gyroscope bias, gravity and accelerometer bias.
    static constexpr double kGyroBiasWalk = 3.3333333333333335e-05;
    static constexpr double kGravityWalk = 0.00016350000000000002;
    static constexpr double kAccelBiasWalk = 0.00016666666666666666;
    // Sensor noise variances of an interval the samples do not cover (5 rad/s, 100 m/s²).
    static constexpr double kUncoveredGyroVariance = 25.0;
    static constexpr double kUncoveredAccelVariance = 10000.0;
    // Velocity observation without a velocity: the predicted velocity damped by this factor,
    // with sigma 0.3 m/s, and the gyroscope bias held near zero with 100 degrees per second.
    static constexpr double kVelocityDamping = 0.95;
    static constexpr double kDampedVelocityVariance = 0.09;
    static constexpr double kLooseGyroBiasVariance = 1.7453292519943295 * 1.7453292519943295;
    // Beyond the last sample the position keeps accelerating this long (s).
    static constexpr double kMaxAccelerationHold = 0.1;
    // A blended query mixes in the older record's answer over this time after its last query (s).
    static constexpr double kBlendDuration = 0.0222;
    // Gyroscope readings of the angular-rate line fit; with fewer the rate is interpolated.
    static constexpr int kRateFitReadings = 15;

    // The seventeen construction arguments in their order. Nothing is checked: NaN or negative
    // sigmas go into the covariance squared.
    ImuFusionFilter(const Pose3d& cameraToImu, bool estimateExtrinsics, const double attitude[4],
                    const double attitudeSigma[3], const double gyroBias[3], const double gyroBiasSigma[3],
                    const double gyroNoiseSigma[3], const double translation[3], const double translationSigma[3],
                    const double velocity[3], const double velocitySigma[3], const double accelBias[3],
                    const double accelBiasSigma[3], const double accelNoiseSigma[3], const double gravity[3],
                    const double gravitySigma[3], double time);
    explicit ImuFusionFilter(const ImuFusionFilterSettings& s);
    ~ImuFusionFilter();
    ImuFusionFilter(const ImuFusionFilter&) = delete;
    ImuFusionFilter& operator=(const ImuFusionFilter&) = delete;

    // IMU intake: readings not later than the newest buffered one are dropped.
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event);
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event); // units of g
    // The same with plain values: rad/s, and g.
    void addGyroscopeReading(double time, const double rate[3]);
    void addAccelerometerReading(double time, const double accelerationInG[3]);

    // The gyroscope rate at t, interpolated; false when the buffered readings do not cover t.
    bool gyroscopeAt(double t, double out[3]) const;

    void latestState(TrackerPoseState& out) const;
    double latestStateTime() const;
    bool estimatesExtrinsics() const;
    bool hasCameraToImu() const override;
    // The configured transform, composed with the estimated correction while it is estimated.
    void currentCameraToImu(Pose3d& out) const;
    // The transform composed with the correction, and the standard deviations of the correction:
    // translation (m) and rotation (degrees); either may be null.
    void currentCameraToImuWithDeviation(Pose3d& out, double translationSigma[3], double rotationSigmaDeg[3]) const;
    // A changed mode returns the filter to "no pose yet".
    void setCameraToImu(const Pose3d& cameraToImu, bool estimateExtrinsics) override;
    // The third value is accepted and has no effect.
    void setExtraNoise(double gyroNoise, double accelNoise, double unused);
    // Re-initialises the covariance with the given sigmas, zeroes the velocity and returns to "no
    // pose yet"; attitude, biases and gravity of the newest record stay.
    void reset(const double attitudeSigma[3], const double gyroBiasSigma[3], const double translationSigma[3],
               const double velocitySigma[3], const double gravitySigma[3]);
    // Takes a gravity vector before the first vision update only.
    void setGravityPrior(const double gravity[3]);
    // Moves every record and the filter's world vectors by x ↦ R·x + T.
    void applyWorldCorrection(const Pose3d& correction);

    // Vision update: 0 applied (or the first pose taken), −1 refused (not later than the newest
    // record, no pose values, or the filter core could not step; the filter is then unchanged).
    int32_t addVisionPose(const VisionPoseMeasurement& m);
    // Velocity (m/s) and gyroscope-bias (rad/s) observation with one variance each for all axes.
    // With any velocity component NaN the predicted velocity damped by 0.95 is measured and the
    // gyroscope bias held loosely near zero. 0 applied, −1 refused (no pose yet, earlier than the
    // newest record, or the core could not step; the filter is then unchanged).
    int32_t addVelocityMeasurement(double t, const double velocity[3], double velocityVariance,
                                   const double gyroBias[3], double gyroBiasVariance);
    // Writes the gyroscope and accelerometer biases into the newest record and the active filter;
    // ignored when one of the six values is not finite.
    void setImuBiases(const double gyroBias[3], const double accelBias[3]);

    // The camera pose and motion at t. The record answering is the newest one or, with a horizon
    // h (not NaN), the newest one at least h older than t (or the oldest); h also becomes the
    // history window. With blend, the first 22.2 ms of queries after an update mix in the older
    // record's answer. Returns 0 propagated with the IMU, 1 the record's own pose, 2 extrapolated
    // at constant velocity, −1 no pose yet, −2 t earlier than the record; on refusal the pose is
    // the identity and the vectors NaN. Any output may be null.
    int32_t stateAtTime(Pose3d* pose, double angularRate[3], double angularAcceleration[3],
                        double velocity[3], double acceleration[3], double t, FusionStatus* status,
                        bool blend, double horizon);
    // stateAtTime for the query {time, blend flag, horizon}; out.pose in single precision.
    int32_t predictedPoseAtTime(const StateQuery& query, FusionQueryState& out);

    // The wrapper's interface.
    void setTuning(double a, double b, double c) override { setExtraNoise(a, b, c); }
    void state(TrackerPoseState& out) const override { latestState(out); }
    void addAccelerometer(const KV::AccelerometerEvent& event) override { handleAccelerometerEvent(event); }
    void addGyroscope(const KV::GyroscopeEvent& event) override { handleGyroscopeEvent(event); }
    bool estimatesCameraToImuOnline() const override { return estimatesExtrinsics(); }
    double currentTime() const override { return latestStateTime(); }
    void cameraToImuEstimate(Pose3d& out) const override { currentCameraToImu(out); }
    void cameraToImuEstimateWithSigmas(Pose3d& out, double translationSigma[3],
                                       double rotationSigmaDeg[3]) const override
    {
        currentCameraToImuWithDeviation(out, translationSigma, rotationSigmaDeg);
    }
    void addPoseMeasurement(const PoseMeasurement& measurement) override;
    void addEmptyMeasurement(double time) override;
    int predictState(Pose3d& pose, double time) override;
    int stateForQuery(const StateQuery& query, ReferencedPose& out) override;
    // With v_c, a_c, ω_c and α_c of the prediction (predictedPoseAtTime).
    int stateAndMotionForQuery(const StateQuery& query, ReferencedPose& out,
                               QueryMotion& motion) override;
    void initialiseFrom(const double vector[3]) override { setGravityPrior(vector); }
    // biases: gyroscope bias in 0-2, accelerometer bias in 3-5; the rest is not used here.
    void setBiases(const double biases[12]) override { setImuBiases(biases, biases + 3); }
    // The fifth deviation is the gravity's.
    void resetUncertainty(const double attitudeSigma[3], const double gyroBiasSigma[3],
                          const double translationSigma[3], const double velocitySigma[3],
                          const double gravitySigma[3]) override
    {
        reset(attitudeSigma, gyroBiasSigma, translationSigma, velocitySigma, gravitySigma);
    }

    // Copies for inspection, under the lock.
    std::vector<TrackerPoseState> statesSnapshot() const; // newest first
    double historyWindow() const;
    std::vector<ImuSample> samplesSnapshot() const;
    std::vector<Reading> gyroscopeReadings() const;
    std::vector<Reading> accelerometerReadings() const;
    size_t stateCount() const;
    // The core, without the lock: only for a caller that knows no other thread uses the filter.
    const FusionFilterCore& coreUnlocked() const { return *m_core; }
    FusionFilterCore& coreUnlocked() { return *m_core; }

private:
    // The tests' view of the record history.
    friend struct ImuFusionFilterInspector;

    void appendReading(std::vector<Reading>& buffer, double time, const double value[3]);
    void mergeImuSamples();
    bool gyroscopeAtLocked(double t, double out[3]) const;
    void pushState(const TrackerPoseState& state) { m_states.push_front(state); }
    void clearStates() { m_states.clear(); }

    // The steps below run inside the caller's hold of the lock.
    // Moves the active filter and the record s (its time excepted) to t1; false when the core
    // could not factorise its covariance (nothing changed then).
    bool predict(double t1, TrackerPoseState& s);
    // Noise-free propagation of record s to t: IMU pose, attitude quaternion, rate and angular
    // acceleration (IMU frame), velocity and acceleration (world). 0, or −1 when the samples cannot
    // carry s forward.
    int propagateState(const TrackerPoseState& s, double t, Pose3d& imuPose, double quaternion[4],
                       double rate[3], double angularAcceleration[3], double velocity[3],
                       double acceleration[3]);
    // Gyroscope rate at te from a line fitted around tc (bias-corrected), and its slope; all NaN
    // when tc lies outside the readings.
    void angularRateFit(double out[6], double tc, double te, const double gyroBias[3]) const;
    // Velocity and acceleration of the camera from those of the IMU (lever arm −t_ci).
    // rate and angularAcceleration in the camera frame; v, a and out in the world.
    void cameraVelocity(const BVMatrix3<double>& rWorldCamera, const double rate[3], const double v[3],
                        double out[3]) const;
    void cameraAcceleration(const BVMatrix3<double>& rWorldCamera, const double rate[3],
                            const double angularAcceleration[3], const double a[3], double out[3]) const;

    std::deque<TrackerPoseState> m_states; // newest first, never empty
    double m_historyWindow = kDefaultHistoryWindow;
    std::unique_ptr<FusionFilterCore> m_core;
    Pose3d m_cameraToImu;
    double m_gyroNoiseVariance[3];
    double m_accelNoiseVariance[3];
    double m_extraGyroNoise = kDefaultExtraGyroNoise;
    double m_extraAccelNoise = kDefaultExtraAccelNoise;
    std::vector<ImuSample> m_samples;
    std::vector<Reading> m_gyroEvents;
    std::vector<Reading> m_accelEvents;
    int32_t m_maxSamples = kMaxSamples;
    int32_t m_keepSamples = kKeepSamples;
    mutable std::mutex m_lock;
};

} // namespace bv
