#pragma once

// The IMU attitude filter that every pose history runs over its gyroscope and accelerometer
// streams: it propagates the device orientation with the gyroscope, corrects it toward gravity with
// the accelerometer and estimates the gyroscope bias.
//
// The history makes its filter through AttitudeFilter::create, behind a replaceable creation hook:
// the library installs its full filter with setCreationHook when it starts. Without a hook, create
// makes the built-in GravityPullAttitudeFilter below. Filters have no lock of their own: the owning
// history calls them under its lock.

#include "tracking/history/PoseHistoryRecords.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace bv {

// What AttitudeFilter::attitude returns.
struct AttitudeEstimate {
    double time = NAN;     // the filter time; NaN until the first accepted accelerometer sample
    double reserved = 0.0; // carried into the history's orientation records
    double orientation[4] = {0.0, 0.0, 0.0, 1.0}; // device to world, x, y, z, w
    double gyroBias[3] = {0.0, 0.0, 0.0};         // rad/s
};

class AttitudeFilter
{
public:
    // The whole content of a filter, handed out by getState and taken back by setState. Each kind
    // of filter has its own; a state is only ever read, never changed, once handed out.
    class State
    {
    public:
        virtual ~State() = default;
    };

    // smoothing: weight of the previous value in the low-passed rate and acceleration; sigmas:
    // noise standard deviations (rad/s, g); gravity: world gravity direction (g).
    using CreationHook = std::function<std::unique_ptr<AttitudeFilter>(
        double smoothing, const double gyroSigma[3], const double accelSigma[3],
        const double gravity[3])>;

    // A new filter from the installed hook, or the built-in filter. Already reset.
    static std::unique_ptr<AttitudeFilter> create(double smoothing, const double gyroSigma[3],
                                                  const double accelSigma[3],
                                                  const double gravity[3]);
    // Installs the hook used by create from now on; an empty hook restores the built-in filter.
    // Histories made earlier keep their filters.
    static void setCreationHook(CreationHook hook);

    virtual ~AttitudeFilter() = default;

    // Identity orientation, zero bias, filter time NaN, low-passed values NaN, initial
    // uncertainty, counters zero. Returns 0.
    virtual int reset() = 0;
    // Replaces the gyroscope and accelerometer noise variances.
    virtual void setNoise(const double gyroVariance[3], const double accelVariance[3]) = 0;
    // True when the filter time is valid and not later than sampleTime. With a record (the history
    // passes the one before the new sample) its rate is folded into the low-passed rate and
    // counted.
    virtual bool processGyroscope(double sampleTime, const GyroRecord* sample) = 0;
    // Propagates through the gyroscope records to the sample time and applies the accelerometer
    // measurement: 1 when applied (notUpdated false); otherwise a reason mask above 1, with
    // notUpdated false when the filter could still advance through the held gyroscope records and
    // true when it could not.
    virtual int processAccelerometer(const AccelRecord& sample, const AccelRecord* previous,
                                     const std::vector<GyroRecord>& gyroSamples,
                                     bool& notUpdated) = 0;
    virtual AttitudeEstimate attitude() const = 0;
    // A deep copy of the whole state.
    virtual std::shared_ptr<const State> getState() const = 0;
    // Replaces the state by a deep copy of the given one; a state of another kind of filter
    // changes nothing.
    virtual void setState(const State& state) = 0;
};

// Reason bits of an accelerometer sample the built-in filter does not apply.
enum AttitudeFilterReason : int {
    kAttitudeNoPreviousAccel = 2,
    kAttitudeBadMagnitude = 4,
    kAttitudeTooFewGyro = 16,
};

// The least attitude filter: gyroscope propagation pulled toward gravity by each accelerometer
// sample, with a steady-state Kalman gain from the noise variances, and a gyroscope bias learnt
// while the device is still (faster over the first applied updates). Yaw is never corrected.
class GravityPullAttitudeFilter : public AttitudeFilter
{
public:
    GravityPullAttitudeFilter(double smoothing, const double gyroSigma[3], const double accelSigma[3],
                              const double gravity[3]);

    int reset() override;
    void setNoise(const double gyroVariance[3], const double accelVariance[3]) override;
    bool processGyroscope(double sampleTime, const GyroRecord* sample) override;
    int processAccelerometer(const AccelRecord& sample, const AccelRecord* previous,
                             const std::vector<GyroRecord>& gyroSamples, bool& notUpdated) override;
    AttitudeEstimate attitude() const override;
    std::shared_ptr<const AttitudeFilter::State> getState() const override;
    void setState(const AttitudeFilter::State& state) override;

    // The share of the tilt error removed by one applied update (for tests and diagnostics).
    double correctionGain(double dt) const;

private:
    struct Values : public AttitudeFilter::State {
        double smoothing = 0.7;
        double gyroVariance[3];
        double accelVariance[3];
        double gravity[3];
        OrientationRecord orientation; // time and orientation
        double bias[3];
        double meanRate[3];
        double meanAccel[3];
        int gyroCount = 0;
        int accelCount = 0;
        int appliedCount = 0;
    };

    void propagateTo(const std::vector<GyroRecord>& gyroscope, double end);

    Values m_values;
};

} // namespace bv
