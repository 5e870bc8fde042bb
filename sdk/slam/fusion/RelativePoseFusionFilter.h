#pragma once

// The tracker wrapper's second post-tracking filter: it fuses the motion between two tracked
// frames with the IMU. A 25-value unscented Kalman filter integrates the buffered IMU samples
// over the interval between the frames, predicts the camera's relative rotation and translation,
// corrects them with the relative pose the tracker measured (estimating on the way the velocity,
// both biases, the lever arm and the gravity magnitude; gravity lies along the world's +y axis),
// and chains the fused increment onto a reference pose that the caller passes with every step.
// It is the wrapper's InertialSmoother.
//
// Threads: no thread of its own; IMU intake from the event threads, steps and queries from the
// tracking thread. One lock serialises every public operation for its whole duration.

#include "base/geometry/Pose3.h"
#include "slam/fusion/FusionStatus.h"
#include "slam/fusion/ImuSample.h"
#include "slam/fusion/RelativeFusionModels.h"
#include "tracking/inertial/InertialSmoother.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>
#include <vector>

namespace bv {

class RelativePoseFusionFilter : public InertialSmoother
{
public:
    // Event buffers: past kMaxEvents readings only the newest kKeptEvents stay.
    static constexpr size_t kMaxEvents = 50;
    static constexpr size_t kKeptEvents = 10;
    static constexpr int32_t kMaxSamples = 2000;
    static constexpr int32_t kKeepSamples = 600;
    // Accelerometer events carry units of g.
    static constexpr double kStandardGravity = 9.81;
    // Extra process noise variances of the sensor noise (rad²/s², m²/s⁴), and the random walks per
    // second of the gyroscope bias, accelerometer bias and gravity magnitude.
    static constexpr double kExtraGyroVariance = 0.0016;
    static constexpr double kExtraAccelVariance = 0.09;
    static constexpr double kGyroBiasWalk = 3.3333333333333335e-05;
    static constexpr double kAccelBiasWalk = 0.00016666666666666666;
    static constexpr double kGravityWalk = 0.00016350000000000002;
    // Sensor noise variances of an interval the samples do not cover (5 rad/s, 100 m/s²).
    static constexpr double kUncoveredGyroVariance = 25.0;
    static constexpr double kUncoveredAccelVariance = 10000.0;

    // Step results: 0 done; the refusals leave the filter as it was.
    static constexpr int kStepDone = 0;
    static constexpr int kStepBadInput = -1;     // a NaN or infinite pose, time, noise or attitude
    static constexpr int kStepEmptyInterval = -2; // the target time not later than the start
    static constexpr int kStepCoreFailed = -3;    // the covariance could not be factorised
    // Query results.
    static constexpr int kQueryPropagated = 0;
    static constexpr int kQueryOutputPose = 1;
    static constexpr int kQueryNoTime = -1;
    static constexpr int kQueryEarlierThanState = -2;
    static constexpr int kQueryNotCovered = -3;

    // cameraToImu: its rotation R_ci maps every reading (R_ci·v) into the camera's axes. Sigmas of
    // the gyroscope (rad/s) and accelerometer (m/s²) noise per axis.
    RelativePoseFusionFilter(const Pose3d& cameraToImu, const double gyroNoiseSigma[3],
                             const double accelNoiseSigma[3]);
    explicit RelativePoseFusionFilter(const InertialSmootherSettings& settings);
    ~RelativePoseFusionFilter() override;
    RelativePoseFusionFilter(const RelativePoseFusionFilter&) = delete;
    RelativePoseFusionFilter& operator=(const RelativePoseFusionFilter&) = delete;

    // IMU intake: readings not later than the newest buffered one are dropped.
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event);
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event); // units of g
    void addGyroscopeReading(double time, const double rate[3]);
    void addAccelerometerReading(double time, const double accelerationInG[3]);

    // One step from the nominal time (the first step after construction or reset: startTime, with
    // the body attitude initialAttitude, x, y, z, w) to time: predicts with the IMU and, unless
    // predictOnly, corrects with the camera motion previous⁻¹·current (covariances of its rotation,
    // Euler angles, and of its translation). outputPose becomes reference · fused increment and is
    // written to output. Returns one of the step results.
    int predictAndUpdate(const Pose3d& current, const Pose3d& previous, double startTime,
                         const double initialAttitude[4], double time, const Eigen::Matrix3d& rotationNoise,
                         const Eigen::Matrix3d& translationNoise, bool predictOnly, const Pose3f& reference,
                         Pose3f& output);

    // The camera pose at t: outputPose carried forward with the IMU (kQueryPropagated) or
    // outputPose itself at the nominal time (kQueryOutputPose); refusals leave pose NaN.
    int poseAtTime(Pose3d& pose, double t, FusionStatus* status);
    // Keeps the biases and the gravity magnitude; zeroes velocity, block 12-14 and the lever arm;
    // the covariance starts again and the filter has no time.
    void resetFilter();
    double latestTime() const;
    void copyNominalState(RelativePoseState& out) const;
    // The latest fused camera pose (NaN before the first step).
    Pose3d latestOutputPose() const;

    // Copies for inspection, under the lock.
    RelativeState coreState() const;
    RelativeCovariance coreCovariance() const;
    std::vector<ImuReading> gyroscopeReadings() const;
    std::vector<ImuReading> accelerometerReadings() const;

    // The wrapper's interface: step.measurement and step.keyframeMotion are the current and the
    // previous pose, previousTime the start time; the inertial pose is the reference and receives
    // the output. A refused step leaves the inertial pose as it was.
    void addAccelerometer(const KV::AccelerometerEvent& event) override { handleAccelerometerEvent(event); }
    void addGyroscope(const KV::GyroscopeEvent& event) override { handleGyroscopeEvent(event); }
    void update(const SmootherUpdate& step, Pose3d& inertialPose) override;
    double time() const override { return latestTime(); }
    int predict(Pose3d& pose, double time, PoseQueryStatus& status) override;
    void reset() override { resetFilter(); }

private:
    void appendReading(std::vector<ImuReading>& buffer, double time, const double value[3]);
    // Whether the samples carry an interval from the nominal time to t.
    bool samplesCover(double t) const;

    RelativePoseState m_nominal = RelativePoseState::initial();
    std::unique_ptr<RelativeFusionCore> m_core; // large working sets: on the heap
    Pose3d m_outputPose;
    Pose3d m_cameraToImu;
    double m_gyroNoiseVariance[3];
    double m_accelNoiseVariance[3];
    std::vector<ImuSample> m_samples;
    std::vector<ImuReading> m_gyroEvents;
    std::vector<ImuReading> m_accelEvents;
    int32_t m_maxSamples = kMaxSamples;
    int32_t m_keepSamples = kKeepSamples;
    mutable std::mutex m_lock;
};

} // namespace bv
