#include "tracking/history/AttitudeFilter.h"

#include "base/geometry/Rotations.h"
#include "base/geometry/QuaternionMath3d.h"
#include "tracking/history/RecordSearch.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace bv {

namespace {

constexpr double kFilterStandardGravity = 9.81;
// An accelerometer sample whose magnitude differs from gravity by more than this (m/s²) measures
// motion, not the direction of gravity.
constexpr double kFilterMagnitudeLimit = 0.6;
// Still device: the last gyroscope step and the low-passed rate below these (rad/s).
constexpr double kFilterStillStep = 0.05;
constexpr double kFilterStillRate = 0.1;
// Share of the distance to the low-passed rate by which one update moves the bias while the bias
// is being learnt (zero-rate pseudo-measurement) and afterwards.
constexpr double kFilterBiasLearnGain = 0.1;
constexpr double kFilterBiasTrackGain = 0.02;
// Bounds of the update interval in the gain computation (seconds).
constexpr double kFilterMinInterval = 0.001;
constexpr double kFilterMaxInterval = 0.1;
// Gyroscope records an accelerometer update needs, and those the filter needs to advance without
// one.
constexpr size_t kFilterMinGyro = 2;
constexpr size_t kFilterAdvanceGyro = 5;
// Applied updates over which the bias is learnt with the faster gain (a still device is then also
// taken to turn at its bias alone).
constexpr int kFilterBiasLearnUpdates = 125;

std::mutex& creationHookMutex()
{
    static std::mutex mutex;
    return mutex;
}

AttitudeFilter::CreationHook& creationHook()
{
    static AttitudeFilter::CreationHook hook;
    return hook;
}

double filterNorm(const double v[3])
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void filterCross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

void lowPass(double mean[3], const double value[3], double smoothing)
{
    for (int i = 0; i < 3; ++i)
        mean[i] = std::isnan(mean[i]) ? value[i] : smoothing * mean[i] + (1.0 - smoothing) * value[i];
}

} // namespace

std::unique_ptr<AttitudeFilter> AttitudeFilter::create(double smoothing,
                                                             const double gyroSigma[3],
                                                             const double accelSigma[3],
                                                             const double gravity[3])
{
    CreationHook hook;
    {
        std::lock_guard<std::mutex> lock(creationHookMutex());
        hook = creationHook();
    }
    if (hook) {
        if (std::unique_ptr<AttitudeFilter> filter = hook(smoothing, gyroSigma, accelSigma, gravity))
            return filter;
    }
    return std::make_unique<GravityPullAttitudeFilter>(smoothing, gyroSigma, accelSigma, gravity);
}

void AttitudeFilter::setCreationHook(CreationHook hook)
{
    std::lock_guard<std::mutex> lock(creationHookMutex());
    creationHook() = std::move(hook);
}

GravityPullAttitudeFilter::GravityPullAttitudeFilter(double smoothing, const double gyroSigma[3],
                                                     const double accelSigma[3],
                                                     const double gravity[3])
{
    m_values.smoothing = smoothing;
    for (int i = 0; i < 3; ++i) {
        m_values.gyroVariance[i] = gyroSigma[i] * gyroSigma[i];
        m_values.accelVariance[i] = accelSigma[i] * accelSigma[i];
        m_values.gravity[i] = gravity[i];
    }
    reset();
}

int GravityPullAttitudeFilter::reset()
{
    Values& v = m_values;
    v.orientation = OrientationRecord();
    v.orientation.reserved = 0.0;
    const double identity[4] = {0.0, 0.0, 0.0, 1.0};
    std::copy(identity, identity + 4, v.orientation.q);
    std::fill(v.bias, v.bias + 3, 0.0);
    std::fill(v.meanRate, v.meanRate + 3, NAN);
    std::fill(v.meanAccel, v.meanAccel + 3, NAN);
    v.gyroCount = 0;
    v.accelCount = 0;
    v.appliedCount = 0;
    return 0;
}

bool GravityPullAttitudeFilter::processGyroscope(double sampleTime, const GyroRecord* sample)
{
    Values& v = m_values;
    const bool usable = !std::isnan(v.orientation.time) && v.orientation.time <= sampleTime;
    if (sample) {
        lowPass(v.meanRate, sample->rate, v.smoothing);
        ++v.gyroCount;
    }
    return usable;
}

double GravityPullAttitudeFilter::correctionGain(double dt) const
{
    // Steady-state gain of a scalar Kalman filter whose tilt error walks with the gyroscope noise
    // (variance per update q) and is measured with the accelerometer noise r.
    const Values& v = m_values;
    dt = std::min(std::max(dt, kFilterMinInterval), kFilterMaxInterval);
    const double q = (v.gyroVariance[0] + v.gyroVariance[1] + v.gyroVariance[2]) / 3.0 * dt;
    const double r = (v.accelVariance[0] + v.accelVariance[1] + v.accelVariance[2]) / 3.0;
    if (!(r > 0.0))
        return 1.0;
    const double p = 0.5 * (-q + std::sqrt(q * q + 4.0 * q * r));
    return (p + q) / (p + q + r);
}

void GravityPullAttitudeFilter::propagateTo(const std::vector<GyroRecord>& gyroscope, double end)
{
    Values& v = m_values;
    integrateGyroRecords(gyroscope, v.orientation, end, v.bias);
    if (end > v.orientation.time && !gyroscope.empty()) {
        double rate[3];
        subtractVector3d(gyroscope.back().rate, v.bias, rate);
        rotateOrientationByRate(v.orientation, rate, end - v.orientation.time);
    }
    quaternionNormalize3d(v.orientation.q);
}

int GravityPullAttitudeFilter::processAccelerometer(const AccelRecord& sample,
                                                    const AccelRecord* previous,
                                                    const std::vector<GyroRecord>& gyroscope,
                                                    bool& notUpdated)
{
    Values& v = m_values;
    int reason = 0;
    if (gyroscope.size() < kFilterMinGyro)
        reason |= kAttitudeTooFewGyro;
    if (!previous)
        reason |= kAttitudeNoPreviousAccel;
    const double magnitude = filterNorm(sample.raw);
    if (!(std::fabs(magnitude - filterNorm(v.gravity)) * kFilterStandardGravity <= kFilterMagnitudeLimit))
        reason |= kAttitudeBadMagnitude;

    if (reason != 0) {
        notUpdated = true;
        const size_t n = gyroscope.size();
        if (n >= kFilterAdvanceGyro && gyroscope[n - kFilterAdvanceGyro].time >= v.orientation.time) {
            const size_t after = history::firstRecordAfter(gyroscope, sample.time);
            if (after > 0) {
                propagateTo(gyroscope, gyroscope[after - 1].time);
                notUpdated = false;
            }
        }
    } else if (std::isnan(v.orientation.time)) {
        // First applied sample: turn the orientation so that the measured direction of gravity
        // points along the world's.
        const double* measured = std::isnan(v.meanAccel[0]) ? sample.raw : v.meanAccel;
        double s[3];
        rotateByQuaternion3d(v.orientation.q, measured, s);
        const double sn = filterNorm(s), gn = filterNorm(v.gravity);
        const double n[3] = {s[0] / sn, s[1] / sn, s[2] / sn};
        const double g[3] = {v.gravity[0] / gn, v.gravity[1] / gn, v.gravity[2] / gn};
        double axis[3];
        filterCross(n, g, axis);
        const double axisNorm = filterNorm(axis);
        if (axisNorm > 1e-12) {
            const double angle = std::acos(std::max(-1.0, std::min(1.0, n[0] * g[0] + n[1] * g[1] + n[2] * g[2])));
            const BVVector4<double> turn = quaternionFromRotationVector3d(
                {angle * axis[0] / axisNorm, angle * axis[1] / axisNorm, angle * axis[2] / axisNorm});
            const double t[4] = {turn.x, turn.y, turn.z, turn.w};
            quaternionProduct3d(t, v.orientation.q, v.orientation.q);
            quaternionNormalize3d(v.orientation.q);
        }
        v.orientation.time = sample.time;
        notUpdated = false;
        reason = 1;
    } else {
        const double dt = sample.time - v.orientation.time;
        propagateTo(gyroscope, sample.time);
        // Pull the estimate toward the measured direction of gravity: with a the measured and p the
        // predicted direction in the device frame, the body-frame turn k·(a × p) moves p toward a.
        double inverse[4], predicted[3], measured[3], error[3];
        quaternionInverse3d(v.orientation.q, inverse);
        rotateByQuaternion3d(inverse, v.gravity, predicted);
        divideVector3dInPlace(predicted, filterNorm(predicted));
        divideVector3d(sample.raw, magnitude, measured);
        filterCross(measured, predicted, error);
        const double k = correctionGain(dt);
        const BVVector4<double> turn = quaternionFromRotationVector3d({k * error[0], k * error[1], k * error[2]});
        const double t[4] = {turn.x, turn.y, turn.z, turn.w};
        quaternionProduct3d(v.orientation.q, t, v.orientation.q);
        quaternionNormalize3d(v.orientation.q);
        // A still device turns at its bias.
        const GyroRecord& last = gyroscope.back();
        const GyroRecord& before = gyroscope[gyroscope.size() - 2];
        double step[3];
        subtractVector3d(last.rate, before.rate, step);
        if (filterNorm(step) < kFilterStillStep && filterNorm(v.meanRate) < kFilterStillRate) {
            const double gain =
                v.appliedCount <= kFilterBiasLearnUpdates ? kFilterBiasLearnGain : kFilterBiasTrackGain;
            for (int i = 0; i < 3; ++i)
                v.bias[i] += gain * (v.meanRate[i] - v.bias[i]);
        }
        notUpdated = false;
        reason = 1;
    }
    if (reason == 1)
        ++v.appliedCount;
    lowPass(v.meanAccel, sample.raw, v.smoothing);
    ++v.accelCount;
    return reason;
}

AttitudeEstimate GravityPullAttitudeFilter::attitude() const
{
    const Values& v = m_values;
    AttitudeEstimate out;
    out.time = v.orientation.time;
    out.reserved = v.orientation.reserved;
    std::copy(v.orientation.q, v.orientation.q + 4, out.orientation);
    std::copy(v.bias, v.bias + 3, out.gyroBias);
    return out;
}

void GravityPullAttitudeFilter::setNoise(const double gyroVariance[3], const double accelVariance[3])
{
    std::copy(gyroVariance, gyroVariance + 3, m_values.gyroVariance);
    std::copy(accelVariance, accelVariance + 3, m_values.accelVariance);
}

std::shared_ptr<const AttitudeFilter::State> GravityPullAttitudeFilter::getState() const
{
    return std::make_shared<Values>(m_values);
}

void GravityPullAttitudeFilter::setState(const AttitudeFilter::State& state)
{
    if (const auto* values = dynamic_cast<const Values*>(&state))
        m_values = *values;
}

} // namespace bv
