#pragma once

// The IMU attitude filter that every pose history runs over its gyroscope and accelerometer
// streams: it propagates the device orientation with the gyroscope, corrects it toward gravity with
// the accelerometer and estimates the gyroscope bias.
//
// The history makes its filter through ImuAttitudeFilter::create, behind a replaceable creation
// hook: a richer filter installs itself with setCreationHook. Without a hook, create makes the
// built-in GravityPullAttitudeFilter below. Filters have no lock of their own: the owning history
// calls them under its lock.

#include "tracking/history/PoseHistoryRecords.h"

#include <functional>
#include <memory>
#include <vector>

namespace bv {

class ImuAttitudeFilter
{
public:
    // What orientation returns.
    struct Output {
        double time = NAN;     // the filter time; NaN until the first applied update
        double reserved = 0.0; // carried into the history's orientation records
        double orientation[4] = {0.0, 0.0, 0.0, 1.0}; // device to world, x, y, z, w
        double gyroBias[3] = {0.0, 0.0, 0.0};         // rad/s
    };

    // smoothing: weight of the previous value in the low-passed rate and acceleration; sigmas:
    // noise standard deviations (rad/s, g); gravity: world gravity direction (g).
    using CreationHook = std::function<std::unique_ptr<ImuAttitudeFilter>(
        double smoothing, const double gyroSigma[3], const double accelSigma[3],
        const double gravity[3])>;

    // A new filter from the installed hook, or the built-in filter. Already reset.
    static std::unique_ptr<ImuAttitudeFilter> create(double smoothing, const double gyroSigma[3],
                                                     const double accelSigma[3],
                                                     const double gravity[3]);
    // Installs the hook used by create from now on; an empty hook restores the built-in filter.
    // Histories made earlier keep their filters.
    static void setCreationHook(CreationHook hook);

    virtual ~ImuAttitudeFilter() = default;

    // Identity orientation, zero bias, filter time NaN, low-passed values NaN, initial
    // uncertainty, counters zero.
    virtual void reset() = 0;
    // 1 when the filter time is valid and not later than the sample's time, else 0. With a
    // previous record its rate is folded into the low-passed rate and counted.
    virtual int addGyroscope(const GyroRecord& sample, const GyroRecord* previous) = 0;
    // Propagates through the gyroscope records to the sample time and applies the accelerometer
    // measurement: 1 when applied (notApplied false); otherwise a reason code above 1, with
    // notApplied false when the filter could still advance through the held gyroscope records and
    // true when it could not. zeroRatePseudoMeasurement: while the bias is not yet trusted, a still
    // device also measures zero true rate.
    virtual int addAccelerometer(const AccelRecord& sample, const AccelRecord* previous,
                                 const std::vector<GyroRecord>& gyroscope,
                                 bool zeroRatePseudoMeasurement, bool& notApplied) = 0;
    virtual Output orientation() const = 0;
    // Replaces the gyroscope and accelerometer noise variances.
    virtual void setNoise(const double gyroVariance[3], const double accelVariance[3]) = 0;
    // A copy of the whole filter.
    virtual std::unique_ptr<ImuAttitudeFilter> clone() const = 0;

    std::shared_ptr<ImuAttitudeFilter> snapshot() const { return clone(); }
};

// Reason codes (bits) of an accelerometer sample the built-in filter does not apply.
enum AttitudeFilterReason : int {
    kAttitudeNoPreviousAccel = 2,
    kAttitudeBadMagnitude = 4,
    kAttitudeTooFewGyro = 16,
};

// The least attitude filter: gyroscope propagation pulled toward gravity by each accelerometer
// sample, with a steady-state Kalman gain from the noise variances, and a gyroscope bias learnt
// while the device is still. Yaw is never corrected.
class GravityPullAttitudeFilter : public ImuAttitudeFilter
{
public:
    GravityPullAttitudeFilter(double smoothing, const double gyroSigma[3], const double accelSigma[3],
                              const double gravity[3]);

    void reset() override;
    int addGyroscope(const GyroRecord& sample, const GyroRecord* previous) override;
    int addAccelerometer(const AccelRecord& sample, const AccelRecord* previous,
                         const std::vector<GyroRecord>& gyroscope, bool zeroRatePseudoMeasurement,
                         bool& notApplied) override;
    Output orientation() const override;
    void setNoise(const double gyroVariance[3], const double accelVariance[3]) override;
    std::unique_ptr<ImuAttitudeFilter> clone() const override;

    // The share of the tilt error removed by one applied update (for tests and diagnostics).
    double correctionGain(double dt) const;

private:
    void propagateTo(const std::vector<GyroRecord>& gyroscope, double end);

    double m_smoothing;
    double m_gyroVariance[3];
    double m_accelVariance[3];
    double m_gravity[3];
    OrientationRecord m_state; // time and orientation
    double m_bias[3];
    double m_meanRate[3];
    double m_meanAccel[3];
    int m_gyroCount = 0;
    int m_accelCount = 0;
};

} // namespace bv
