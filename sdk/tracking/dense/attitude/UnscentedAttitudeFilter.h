#pragma once

// The library's attitude filter: an error-state unscented Kalman filter over the gyroscope and
// accelerometer streams of a pose history. The nominal attitude (a unit quaternion, device to
// world) and the gyroscope bias are propagated by integrating gyroscope samples; the filter state
// holds the roll and pitch errors of that attitude and the three bias components. Yaw follows the
// gyroscope alone and is never corrected. The measurements are the accelerometer direction and,
// while the device is still, the mean gyroscope rate.
//
// Accelerometer samples pass an acceptance test first; a rejected one gives a reason mask (the
// kReject bits below) and changes only the running means and counts (and may move the attitude
// through the gyroscope samples held before it). Non-finite samples are rejected and left out of
// the means; a step that would leave a non-finite attitude (a non-finite gyroscope sample in its
// interval) is skipped. The first accepted sample turns the attitude so
// that the measured gravity points along the reference direction.
//
// Conventions: quaternions (x, y, z, w), Hamilton product; Euler angles roll about x, pitch about
// y, yaw about z composed as yaw · pitch · roll; accelerations in g, rates in rad/s, times in
// seconds. No lock: the owning pose history calls every operation under its own.
//
// The library installs this filter as the pose histories' filter when it starts (install()).

#include "base/estimation/UnscentedKalmanFilter.h"
#include "tracking/history/AttitudeFilter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

class UnscentedAttitudeFilter : public AttitudeFilter
{
public:
    // Error state (roll error, pitch error, bias x, y, z); process noise (extra rate x, y, z,
    // bias change x, y, z).
    static constexpr int kStateSize = 5;
    static constexpr int kNoiseSize = 6;
    static constexpr int kMeasurementSize = 6;
    using Ukf = UnscentedKalmanFilter<kStateSize, kNoiseSize>;

    // Result of processAccelerometer when the filter was updated.
    static constexpr int kUpdated = 1;
    // Reasons of a rejected accelerometer sample (ORed).
    static constexpr int kRejectSampleMagnitude = 2; // also alone: no previous sample
    static constexpr int kRejectMeanMagnitude = 4;
    static constexpr int kRejectFewAccel = 8;
    static constexpr int kRejectSampleRate = 16; // also alone: fewer than two gyroscope samples
    static constexpr int kRejectMeanRate = 32;
    static constexpr int kRejectFewGyro = 64;
    static constexpr int kRejectAccelStep = 128;
    static constexpr int kRejectGyroStep = 256;

    // Everything the filter holds; getState hands out copies and setState takes one back.
    struct State : public AttitudeFilter::State {
        double smoothing = 0.7; // weight of the previous value in the running means
        double gravityReference[3] = {0.0, 0.0, -1.0}; // world direction of gravity
        double gyroNoiseVariance[3] = {0.0, 0.0, 0.0};  // (rad/s)²
        double accelNoiseVariance[3] = {0.0, 0.0, 0.0}; // floor of the direction noise
        double time = NAN;                              // of the attitude
        double orientation[4] = {0.0, 0.0, 0.0, 1.0};   // device to world
        double gyroBias[3] = {0.0, 0.0, 0.0};
        double gyroMean[3] = {NAN, NAN, NAN};  // running mean of the rates
        double accelMean[3] = {NAN, NAN, NAN}; // running mean of the accelerations
        int32_t gyroCount = 0;
        int32_t accelCount = 0;
        Ukf ukf;
    };

    // Installs this filter behind AttitudeFilter::create; run once when the library starts.
    static void install();

    // smoothing: weight of the previous value in the running means; sigmas: noise standard
    // deviations (rad/s, direction); gravityReference: world direction of gravity.
    UnscentedAttitudeFilter(double smoothing, const double gyroSigma[3], const double accelSigma[3],
                            const double gravityReference[3]);

    int reset() override;
    void setNoise(const double gyroVariance[3], const double accelVariance[3]) override;
    bool processGyroscope(double sampleTime, const GyroRecord* sample) override;
    int processAccelerometer(const AccelRecord& sample, const AccelRecord* previous,
                             const std::vector<GyroRecord>& gyroSamples, bool& notUpdated) override;
    AttitudeEstimate attitude() const override;
    std::shared_ptr<const AttitudeFilter::State> getState() const override;
    void setState(const AttitudeFilter::State& state) override;

    // Read access for diagnostics and tests.
    const State& state() const { return *m_state; }

    // Orientation integration on an estimate in place (the pose history's own integration):
    // the interval [estimate.time, endTime] at the sample's rate, or at the rate of the two
    // samples interpolated at the interval's midpoint, minus bias plus extraRate.
    static void integrateGyroInterval(const GyroRecord* previous, const GyroRecord& sample,
                                      AttitudeEstimate& estimate, double endTime,
                                      const double bias[3], const double extraRate[3]);
    // Through samples from startIndex on, each up to min(endTime, its time), with the estimate's
    // own bias; a remainder past the last sample is integrated at the last sample's rate. An
    // empty sample vector leaves the estimate as it is.
    static void integrateGyroSamples(const std::vector<GyroRecord>& samples, size_t startIndex,
                                     const double extraRate[3], double endTime,
                                     AttitudeEstimate& estimate);
    // orientation := orientation ⊗ quat(rate · dt); time += dt.
    static void integrateConstantRate(AttitudeEstimate& estimate, const double rate[3], double dt);

private:
    // The acceptance test's mask (0 accepted) and what the update needs of it.
    struct Acceptance {
        int mask = 0;
        bool stationary = false;
        double accelStep = NAN; // g
    };

    // What a step that produced non-finite values is undone to.
    struct Saved {
        double orientation[4];
        double gyroBias[3];
        Ukf::StateVector state;
        Ukf::StateMatrix covariance;
    };

    Saved save() const;
    void restore(const Saved& saved);
    bool isFinite() const;
    Acceptance acceptanceTest(const AccelRecord& sample, const AccelRecord* previous,
                              const std::vector<GyroRecord>& gyroSamples) const;
    // Moves the attitude to time t through the gyroscope samples; nothing for an earlier t.
    void predict(const std::vector<GyroRecord>& gyroSamples, double t);
    void initialiseFromGravity();
    void update(const std::vector<GyroRecord>& gyroSamples, const Acceptance& acceptance);
    // Folds the roll and pitch errors into the attitude and takes the bias from the state.
    void injectError(Ukf::StateVector& x);

    std::unique_ptr<State> m_state;
};

} // namespace bv
