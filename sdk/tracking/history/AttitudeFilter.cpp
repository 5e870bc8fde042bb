#include "tracking/history/ImuAttitudeFilter.h"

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

std::mutex& creationHookMutex()
{
    static std::mutex mutex;
    return mutex;
}

ImuAttitudeFilter::CreationHook& creationHook()
{
    static ImuAttitudeFilter::CreationHook hook;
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

std::unique_ptr<ImuAttitudeFilter> ImuAttitudeFilter::create(double smoothing,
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
        if (std::unique_ptr<ImuAttitudeFilter> filter = hook(smoothing, gyroSigma, accelSigma, gravity))
            return filter;
    }
    return std::make_unique<GravityPullAttitudeFilter>(smoothing, gyroSigma, accelSigma, gravity);
}

void ImuAttitudeFilter::setCreationHook(CreationHook hook)
{
    std::lock_guard<std::mutex> lock(creationHookMutex());
    creationHook() = std::move(hook);
}

GravityPullAttitudeFilter::GravityPullAttitudeFilter(double smoothing, const double gyroSigma[3],
                                                     const double accelSigma[3],
                                                     const double gravity[3])
    : m_smoothing(smoothing)
{
    for (int i = 0; i < 3; ++i) {
        m_gyroVariance[i] = gyroSigma[i] * gyroSigma[i];
        m_accelVariance[i] = accelSigma[i] * accelSigma[i];
        m_gravity[i] = gravity[i];
    }
    reset();
}

void GravityPullAttitudeFilter::reset()
{
    m_state = OrientationRecord();
    m_state.reserved = 0.0;
    const double identity[4] = {0.0, 0.0, 0.0, 1.0};
    std::copy(identity, identity + 4, m_state.q);
    std::fill(m_bias, m_bias + 3, 0.0);
    std::fill(m_meanRate, m_meanRate + 3, NAN);
    std::fill(m_meanAccel, m_meanAccel + 3, NAN);
    m_gyroCount = 0;
    m_accelCount = 0;
}

int GravityPullAttitudeFilter::addGyroscope(const GyroRecord& sample, const GyroRecord* previous)
{
    const int usable = (!std::isnan(m_state.time) && m_state.time <= sample.time) ? 1 : 0;
    if (previous) {
        lowPass(m_meanRate, previous->rate, m_smoothing);
        ++m_gyroCount;
    }
    return usable;
}

double GravityPullAttitudeFilter::correctionGain(double dt) const
{
    // Steady-state gain of a scalar Kalman filter whose tilt error walks with the gyroscope noise
    // (variance per update q) and is measured with the accelerometer noise r.
    dt = std::min(std::max(dt, kFilterMinInterval), kFilterMaxInterval);
    const double q = (m_gyroVariance[0] + m_gyroVariance[1] + m_gyroVariance[2]) / 3.0 * dt;
    const double r = (m_accelVariance[0] + m_accelVariance[1] + m_accelVariance[2]) / 3.0;
    if (!(r > 0.0))
        return 1.0;
    const double p = 0.5 * (-q + std::sqrt(q * q + 4.0 * q * r));
    return (p + q) / (p + q + r);
}

void GravityPullAttitudeFilter::propagateTo(const std::vector<GyroRecord>& gyroscope, double end)
{
    integrateGyroRecords(gyroscope, m_state, end, m_bias);
    if (end > m_state.time && !gyroscope.empty()) {
        double rate[3];
        subtractVector3d(gyroscope.back().rate, m_bias, rate);
        rotateOrientationByRate(m_state, rate, end - m_state.time);
    }
    quaternionNormalize3d(m_state.q);
}

int GravityPullAttitudeFilter::addAccelerometer(const AccelRecord& sample, const AccelRecord* previous,
                                                const std::vector<GyroRecord>& gyroscope,
                                                bool zeroRatePseudoMeasurement, bool& notApplied)
{
    int reason = 0;
    if (gyroscope.size() < kFilterMinGyro)
        reason |= kAttitudeTooFewGyro;
    if (!previous)
        reason |= kAttitudeNoPreviousAccel;
    const double magnitude = filterNorm(sample.raw);
    if (!(std::fabs(magnitude - filterNorm(m_gravity)) * kFilterStandardGravity <= kFilterMagnitudeLimit))
        reason |= kAttitudeBadMagnitude;

    if (reason != 0) {
        notApplied = true;
        const size_t n = gyroscope.size();
        if (n >= kFilterAdvanceGyro && gyroscope[n - kFilterAdvanceGyro].time >= m_state.time) {
            const size_t after = history::firstRecordAfter(gyroscope, sample.time);
            if (after > 0) {
                propagateTo(gyroscope, gyroscope[after - 1].time);
                notApplied = false;
            }
        }
    } else if (std::isnan(m_state.time)) {
        // First applied sample: turn the orientation so that the measured direction of gravity
        // points along the world's.
        const double* measured = std::isnan(m_meanAccel[0]) ? sample.raw : m_meanAccel;
        double s[3];
        rotateByQuaternion3d(m_state.q, measured, s);
        const double sn = filterNorm(s), gn = filterNorm(m_gravity);
        const double n[3] = {s[0] / sn, s[1] / sn, s[2] / sn};
        const double g[3] = {m_gravity[0] / gn, m_gravity[1] / gn, m_gravity[2] / gn};
        double axis[3];
        filterCross(n, g, axis);
        const double axisNorm = filterNorm(axis);
        if (axisNorm > 1e-12) {
            const double angle = std::acos(std::max(-1.0, std::min(1.0, n[0] * g[0] + n[1] * g[1] + n[2] * g[2])));
            const BVVector4<double> turn = quaternionFromRotationVector3d(
                {angle * axis[0] / axisNorm, angle * axis[1] / axisNorm, angle * axis[2] / axisNorm});
            const double t[4] = {turn.x, turn.y, turn.z, turn.w};
            quaternionProduct3d(t, m_state.q, m_state.q);
            quaternionNormalize3d(m_state.q);
        }
        m_state.time = sample.time;
        notApplied = false;
        reason = 1;
    } else {
        const double dt = sample.time - m_state.time;
        propagateTo(gyroscope, sample.time);
        // Pull the estimate toward the measured direction of gravity: with a the measured and v the
        // predicted direction in the device frame, the body-frame turn k·(a × v) moves v toward a.
        double inverse[4], predicted[3], measured[3], error[3];
        quaternionInverse3d(m_state.q, inverse);
        rotateByQuaternion3d(inverse, m_gravity, predicted);
        divideVector3d(predicted, filterNorm(predicted), predicted);
        divideVector3d(sample.raw, magnitude, measured);
        filterCross(measured, predicted, error);
        const double k = correctionGain(dt);
        const BVVector4<double> turn = quaternionFromRotationVector3d({k * error[0], k * error[1], k * error[2]});
        const double t[4] = {turn.x, turn.y, turn.z, turn.w};
        quaternionProduct3d(m_state.q, t, m_state.q);
        quaternionNormalize3d(m_state.q);
        // A still device turns at its bias.
        const GyroRecord& last = gyroscope.back();
        const GyroRecord& before = gyroscope[gyroscope.size() - 2];
        double step[3];
        subtractVector3d(last.rate, before.rate, step);
        if (filterNorm(step) < kFilterStillStep && filterNorm(m_meanRate) < kFilterStillRate) {
            const double gain = zeroRatePseudoMeasurement ? kFilterBiasLearnGain : kFilterBiasTrackGain;
            for (int i = 0; i < 3; ++i)
                m_bias[i] += gain * (m_meanRate[i] - m_bias[i]);
        }
        notApplied = false;
        reason = 1;
    }
    lowPass(m_meanAccel, sample.raw, m_smoothing);
    ++m_accelCount;
    return reason;
}

ImuAttitudeFilter::Output GravityPullAttitudeFilter::orientation() const
{
    Output out;
    out.time = m_state.time;
    out.reserved = m_state.reserved;
    std::copy(m_state.q, m_state.q + 4, out.orientation);
    std::copy(m_bias, m_bias + 3, out.gyroBias);
    return out;
}

void GravityPullAttitudeFilter::setNoise(const double gyroVariance[3], const double accelVariance[3])
{
    std::copy(gyroVariance, gyroVariance + 3, m_gyroVariance);
    std::copy(accelVariance, accelVariance + 3, m_accelVariance);
}

std::unique_ptr<ImuAttitudeFilter> GravityPullAttitudeFilter::clone() const
{
    return std::make_unique<GravityPullAttitudeFilter>(*this);
}

} // namespace bv
