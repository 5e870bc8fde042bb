#pragma once

// The tracker wrapper's post-tracking filter for the 18- and 24-value states: it fuses the inner
// tracker's camera poses with the gyroscope and accelerometer. It keeps a short newest-first
// history of nominal TrackerPoseState records, buffers raw IMU events and merges them into
// ImuSample records on one time base, and owns a FusionFilterCore with its two unscented Kalman
// filters.
//
// Threads: no thread of its own. IMU intake runs on the threads that deliver the events, the rest
// on the wrapper's tracking thread; one lock serialises every public operation for its whole
// duration (estimatesExtrinsics reads one atomic flag without it).

#include "base/geometry/Pose3.h"
#include "slam/fusion/ImuSample.h"
#include "tracking/inertial/TrackerPoseState.h"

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

class ImuFusionFilter
{
public:
    // One raw IMU reading: time (s) and three values.
    struct Reading {
        double time;
        double value[3];
    };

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
    bool hasCameraToImu() const;
    // The configured transform, composed with the estimated correction while it is estimated.
    void currentCameraToImu(Pose3d& out) const;
    // The transform composed with the correction, and the standard deviations of the correction:
    // translation (m) and rotation (degrees); either may be null.
    void currentCameraToImuWithDeviation(Pose3d& out, double translationSigma[3], double rotationSigmaDeg[3]) const;
    // A changed mode returns the filter to "no pose yet".
    void setCameraToImu(const Pose3d& cameraToImu, bool estimateExtrinsics);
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

    // Copies for inspection, under the lock.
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
