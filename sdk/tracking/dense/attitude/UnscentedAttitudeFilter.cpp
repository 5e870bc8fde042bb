/*
 * Estimates a device's attitude and gyroscope bias by integrating angular rates and correcting the
 * tilt against gravity. Gyroscope samples only feed a running mean and a count; the attitude moves
 * when an accelerometer sample arrives. The first accepted one aligns the attitude with gravity,
 * later ones run predict and then update, and a rejected one can at most advance the attitude
 * through the held gyroscope samples. The Kalman state holds roll and pitch errors plus three
 * biases, while the full quaternion lives beside it and absorbs the tilt error after each step.
 * Yaw has no measurement and follows the integrated rates alone.
 */
#include "tracking/dense/attitude/UnscentedAttitudeFilter.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "tracking/history/RecordSearch.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// Initial uncertainty: 25 degrees (squared, in rad²) for roll and pitch, (0.02 rad/s)² per bias
// component.
constexpr double kInitialTiltVariance = 0.19038588736669287;
constexpr double kInitialBiasVariance = 0.0004;
// Added to the gyroscope variance in the process noise ((rad/s)²).
constexpr double kProcessRateVariance = 0.000225;
// The bias may drift by this much per minute (rad/s, one standard deviation).
constexpr double kBiasDriftPerMinute = 0.004;
constexpr double kSecondsPerMinute = 60.0;
// Acceptance test.
constexpr double kStandardGravity = 9.81;      // m/s² per g
// Steps between this limit and kMaxGyroStep still pass the acceptance test, but the gyroscope then
// does not count as a bias measurement.
constexpr double kStationaryGyroStep = 0.05;   // rad/s
constexpr double kMaxGyroStep = 0.12;          // rad/s
constexpr double kMaxAccelStep = 0.18;         // m/s²
// The accelerometer count rises only after a sample has been tested, so the fifth sample after a
// reset is the first that can be accepted.
constexpr int32_t kMinSamplesOfEachKind = 4;
constexpr size_t kMinGyroSamples = 2;
// Rejected samples still advance the attitude when this many gyroscope samples are held and the
// oldest of the last ones is not older than the attitude.
constexpr size_t kAdvanceGyroSamples = 5;
// Per-axis rate measurement while still: noise 5·d² below 6 degrees per second, ignored above.
constexpr double kStillRateFactor = 5.0;
constexpr double kStillAxisRateLimit = 0.10471975511965978;
constexpr double kIgnoredVariance = 1e10;
// Below this length of n × g at initialisation the measured direction is taken as parallel or
// opposite to the reference.
constexpr double kParallelAxisLength = 1e-12;

// Magnitude and rate limits of the acceptance test by IMU device id.
struct DeviceLimits {
    double magnitude; // m/s²
    double rate;      // rad/s
};

// Ids without a case of their own get the tightest magnitude limit: 0.25 m/s² is about 0.025 g on
// the raw samples.
DeviceLimits limitsFor(int32_t deviceId)
{
    switch (deviceId) {
    case 1:
        return {0.6, 0.152};
    case 2:
        return {0.8, 0.152};
    case 5:
        return {0.6, 0.3};
    default:
        return {0.25, 0.152};
    }
}

double norm3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double distance3(const double a[3], const double b[3])
{
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return norm3(d);
}

// Fixes the component order x, y, z, w that the quaternion arrays here share; the identity written
// by reset relies on it.
void toArray(const BVVector4<double>& q, double out[4])
{
    out[0] = q.x;
    out[1] = q.y;
    out[2] = q.z;
    out[3] = q.w;
}

// quatFromEuler(roll, pitch, 0) ⊗ q.
void tiltTimes(double roll, double pitch, const double q[4], double out[4])
{
    // The tilt goes into a local first, and out may be the same array as q: injectError passes the
    // attitude as both, so the product has to tolerate an output that is also its second operand.
    double tilt[4];
    toArray(quaternionFromEulerAngles({roll, pitch, 0.0}), tilt);
    quaternionProduct3d(tilt, q, out);
}

// Euler angles (roll, pitch, yaw) of a ⊗ b⁻¹.
BVVector3<double> eulerOfDifference(const double a[4], const double b[4])
{
    double inverse[4], d[4];
    quaternionInverse3d(b, inverse);
    quaternionProduct3d(a, inverse, d);
    return eulerAnglesFromQuaternion(BVVector4<double>{d[0], d[1], d[2], d[3]});
}

bool finite3(const double v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool finite4(const double q[4]) { return finite3(q) && std::isfinite(q[3]); }

// A sample with a non-finite value is left out of the running means: one would spoil them for good.
void lowPass(double mean[3], const double value[3], double smoothing)
{
    if (!finite3(value))
        return;
    // NaN marks an empty mean, which the first value then seeds outright. With smoothing 0.9, a
    // mean of 1.0 and a value of 2.0 give 1.1.
    for (int i = 0; i < 3; ++i)
        mean[i] = std::isnan(mean[i]) ? value[i] : smoothing * mean[i] + (1.0 - smoothing) * value[i];
}

OrientationRecord recordOf(const AttitudeEstimate& e)
{
    OrientationRecord o;
    o.time = e.time;
    o.reserved = e.reserved;
    std::copy(e.orientation, e.orientation + 4, o.q);
    return o;
}

// Leaves the bias and the reserved field of the estimate as they are; only time and orientation
// come back from an integration.
void takeRecord(const OrientationRecord& o, AttitudeEstimate& e)
{
    e.time = o.time;
    std::copy(o.q, o.q + 4, e.orientation);
}

} // namespace

// The hook passes standard deviations, which the constructor squares.
void UnscentedAttitudeFilter::install()
{
    AttitudeFilter::setCreationHook([](double smoothing, const double gyroSigma[3],
                                       const double accelSigma[3], const double gravity[3]) {
        return std::unique_ptr<AttitudeFilter>(
            new UnscentedAttitudeFilter(smoothing, gyroSigma, accelSigma, gravity));
    });
}

UnscentedAttitudeFilter::UnscentedAttitudeFilter(double smoothing, const double gyroSigma[3],
                                                 const double accelSigma[3],
                                                 const double gravityReference[3])
    : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    s.smoothing = smoothing;
    for (int i = 0; i < 3; ++i) {
        s.gravityReference[i] = gravityReference[i];
        s.gyroNoiseVariance[i] = gyroSigma[i] * gyroSigma[i];
        s.accelNoiseVariance[i] = accelSigma[i] * accelSigma[i];
    }
    reset();
}

// Smoothing, noise variances and the gravity reference survive a reset; attitude, bias, running
// means, counts and the filter's covariance start over.
int UnscentedAttitudeFilter::reset()
{
    State& s = *m_state;
    // A NaN time means "no attitude yet": processGyroscope then reports false, predict does
    // nothing, and the first accepted accelerometer sample takes the initialisation branch.
    s.time = NAN;
    const double identity[4] = {0.0, 0.0, 0.0, 1.0};
    std::copy(identity, identity + 4, s.orientation);
    std::fill(s.gyroBias, s.gyroBias + 3, 0.0);
    std::fill(s.gyroMean, s.gyroMean + 3, NAN);
    std::fill(s.accelMean, s.accelMean + 3, NAN);
    s.gyroCount = 0;
    s.accelCount = 0;
    s.ukf.state.setZero();
    s.ukf.covariance.setZero();
    // The state order is roll error, pitch error, then bias x, y, z; injectError, predict and
    // update index it the same way.
    s.ukf.covariance.diagonal() << kInitialTiltVariance, kInitialTiltVariance, kInitialBiasVariance,
        kInitialBiasVariance, kInitialBiasVariance;
    return 0;
}

// Takes variances, unlike the constructor, which takes standard deviations and squares them.
void UnscentedAttitudeFilter::setNoise(const double gyroVariance[3], const double accelVariance[3])
{
    std::copy(gyroVariance, gyroVariance + 3, m_state->gyroNoiseVariance);
    std::copy(accelVariance, accelVariance + 3, m_state->accelNoiseVariance);
}

// Does not move the attitude. The result says whether an attitude exists and the time is not older
// than it; a null sample asks just that, without touching mean or count.
bool UnscentedAttitudeFilter::processGyroscope(double sampleTime, const GyroRecord* sample)
{
    State& s = *m_state;
    const bool usable = !std::isnan(s.time) && sampleTime >= s.time;
    if (sample) {
        lowPass(s.gyroMean, sample->rate, s.smoothing);
        ++s.gyroCount;
    }
    return usable;
}

AttitudeEstimate UnscentedAttitudeFilter::attitude() const
{
    const State& s = *m_state;
    AttitudeEstimate e;
    e.time = s.time;
    std::copy(s.orientation, s.orientation + 4, e.orientation);
    std::copy(s.gyroBias, s.gyroBias + 3, e.gyroBias);
    return e;
}

// Hands out a deep copy, so later samples do not change a state the caller holds.
std::shared_ptr<const AttitudeFilter::State> UnscentedAttitudeFilter::getState() const
{
    return std::make_shared<State>(*m_state);
}

// A state of another filter type is ignored and the current one stays; a matching one is copied,
// so the caller's object remains independent.
void UnscentedAttitudeFilter::setState(const AttitudeFilter::State& state)
{
    if (const auto* own = dynamic_cast<const State*>(&state))
        m_state = std::make_unique<State>(*own);
}

void UnscentedAttitudeFilter::integrateGyroInterval(const GyroRecord* previous,
                                                    const GyroRecord& sample,
                                                    AttitudeEstimate& estimate, double endTime,
                                                    const double bias[3], const double extraRate[3])
{
    OrientationRecord o = recordOf(estimate);
    bv::integrateGyroInterval(previous, &sample, o, endTime, bias, extraRate);
    takeRecord(o, estimate);
}

// Steps from sample to sample and holds the last rate for whatever remains. With samples at 0.00,
// 0.01 and 0.02 s, an estimate at 0.005 s, startIndex 1 and endTime 0.025 s, it steps to 0.01 and
// 0.02 and covers the last 0.005 s at the final rate. An empty list leaves the estimate untouched,
// its time included.
void UnscentedAttitudeFilter::integrateGyroSamples(const std::vector<GyroRecord>& samples,
                                                   size_t startIndex, const double extraRate[3],
                                                   double endTime, AttitudeEstimate& estimate)
{
    if (samples.empty())
        return;
    for (size_t j = startIndex; j < samples.size() && endTime > estimate.time; ++j)
        integrateGyroInterval(j > 0 ? &samples[j - 1] : nullptr, samples[j], estimate,
                              std::min(endTime, samples[j].time), estimate.gyroBias, extraRate);
    if (endTime > estimate.time) {
        const GyroRecord& last = samples.back();
        // The bias is subtracted because the sensor reads true rate plus bias; extraRate is how
        // predict injects rate noise.
        const double rate[3] = {last.rate[0] - estimate.gyroBias[0] + extraRate[0],
                                last.rate[1] - estimate.gyroBias[1] + extraRate[1],
                                last.rate[2] - estimate.gyroBias[2] + extraRate[2]};
        integrateConstantRate(estimate, rate, endTime - estimate.time);
        estimate.time = endTime; // exactly, not the sum
    }
}

void UnscentedAttitudeFilter::integrateConstantRate(AttitudeEstimate& estimate, const double rate[3],
                                                    double dt)
{
    OrientationRecord o = recordOf(estimate);
    rotateOrientationByRate(o, rate, dt);
    takeRecord(o, estimate);
}

// Time, running means and counts are not part of the copy, so a restore undoes a filter step
// without turning the clock back.
UnscentedAttitudeFilter::Saved UnscentedAttitudeFilter::save() const
{
    const State& s = *m_state;
    Saved saved;
    std::copy(s.orientation, s.orientation + 4, saved.orientation);
    std::copy(s.gyroBias, s.gyroBias + 3, saved.gyroBias);
    saved.state = s.ukf.state;
    saved.covariance = s.ukf.covariance;
    return saved;
}

void UnscentedAttitudeFilter::restore(const Saved& saved)
{
    State& s = *m_state;
    std::copy(saved.orientation, saved.orientation + 4, s.orientation);
    std::copy(saved.gyroBias, saved.gyroBias + 3, s.gyroBias);
    s.ukf.state = saved.state;
    s.ukf.covariance = saved.covariance;
}

// Run after each filter step: one NaN or infinity in attitude, bias, state or covariance makes the
// caller restore the saved values.
bool UnscentedAttitudeFilter::isFinite() const
{
    const State& s = *m_state;
    return finite4(s.orientation) && finite3(s.gyroBias) && s.ukf.state.allFinite() &&
           s.ukf.covariance.allFinite();
}

// Moves the tilt error into the quaternion and zeroes it, so the next step spreads its points
// around the corrected attitude. Without the zeroing the same correction would be applied again.
// The bias entries are absolute values, not errors: they stay in the state and are mirrored in
// gyroBias.
void UnscentedAttitudeFilter::injectError(Ukf::StateVector& x)
{
    State& s = *m_state;
    tiltTimes(x(0), x(1), s.orientation, s.orientation);
    quaternionNormalize3d(s.orientation);
    for (int i = 0; i < 3; ++i)
        s.gyroBias[i] = x(2 + i);
    x(0) = 0.0;
    x(1) = 0.0;
}

void UnscentedAttitudeFilter::predict(const std::vector<GyroRecord>& gyroSamples, double t)
{
    State& s = *m_state;
    // Never backwards: a sample older than the attitude does not move it.
    if (!(t >= s.time))
        return;
    const size_t start = history::firstRecordAfter(gyroSamples, s.time);

    Ukf::NoiseMatrix q = Ukf::NoiseMatrix::Zero();
    // The drift grows with the interval: over 0.01 s it is 0.004 × 0.01 / 60 ≈ 6.7e-7 rad/s,
    // squared below for the variance.
    const double drift = kBiasDriftPerMinute * (t - s.time) / kSecondsPerMinute;
    for (int i = 0; i < 3; ++i) {
        q(i, i) = s.gyroNoiseVariance[i] + kProcessRateVariance;
        q(3 + i, 3 + i) = drift * drift;
    }

    // The nominal attitude's yaw change, which the error state does not carry.
    const double zero[3] = {0.0, 0.0, 0.0};
    // Has to run before the filter step, because injectError rewrites the attitude that this yaw
    // change is measured from.
    AttitudeEstimate nominal = attitude();
    integrateGyroSamples(gyroSamples, start, zero, t, nominal);
    const double dyaw = eulerOfDifference(nominal.orientation, s.orientation).z;

    // A copy, so that each evaluation of process starts from the attitude before the step, even
    // though injectError changes the member.
    double orientation0[4];
    std::copy(s.orientation, s.orientation + 4, orientation0);
    const double startTime = s.time;
    const Saved saved = save();
    // Carries one state with its noise through the interval: the tilt error is applied to the
    // starting attitude, the noisy bias and rate are integrated, and roll and pitch are read back
    // relative to that same start. The resulting tilt therefore contains the real roll and pitch
    // motion of the interval as well as the error.
    const auto process = [&gyroSamples, &orientation0, start, startTime,
                          t](const Ukf::StateVector& x, const Ukf::NoiseVector& w) {
        AttitudeEstimate e;
        e.time = startTime;
        tiltTimes(x(0), x(1), orientation0, e.orientation);
        for (int i = 0; i < 3; ++i)
            e.gyroBias[i] = x(2 + i) + w(3 + i);
        const double extraRate[3] = {w(0), w(1), w(2)};
        integrateGyroSamples(gyroSamples, start, extraRate, t, e);
        const BVVector3<double> tilt = eulerOfDifference(e.orientation, orientation0);
        Ukf::StateVector out;
        out << tilt.x, tilt.y, e.gyroBias[0], e.gyroBias[1], e.gyroBias[2];
        return out;
    };
    s.ukf.predict(process, Ukf::StateMatrix::Zero(), q,
                  [this](Ukf::StateVector& x, Ukf::StateMatrix&) { injectError(x); });

    double yaw[4];
    // The filter step has by now put roll and pitch into the attitude; without this product the
    // heading would not follow the device's turns.
    toArray(quaternionFromEulerAngles({0.0, 0.0, dyaw}), yaw);
    quaternionProduct3d(yaw, s.orientation, s.orientation);
    // A non-finite gyroscope sample in the interval: the interval is skipped.
    if (!isFinite())
        restore(saved);
    // The clock moves on even after a restore, so the next call starts behind the bad samples
    // instead of integrating them again.
    s.time = t;
}

// Returns a mask of reasons, 0 meaning accepted; several bits can be set together. The first two
// checks return early with a single bit because the step sizes below need two gyroscope samples
// and a previous accelerometer sample.
UnscentedAttitudeFilter::Acceptance
UnscentedAttitudeFilter::acceptanceTest(const AccelRecord& sample, const AccelRecord* previous,
                                        const std::vector<GyroRecord>& gyroSamples) const
{
    const State& s = *m_state;
    Acceptance result;
    if (gyroSamples.size() < kMinGyroSamples) {
        result.mask = kRejectSampleRate;
        return result;
    }
    if (!previous) {
        result.mask = kRejectSampleMagnitude;
        return result;
    }
    const GyroRecord& last = gyroSamples.back();
    const GyroRecord& before = gyroSamples[gyroSamples.size() - 2];
    // Comparing with the running mean as well as the previous sample catches a slow change whose
    // single steps are small.
    const double gyroStep = std::max(distance3(last.rate, before.rate), distance3(s.gyroMean, last.rate));
    result.stationary = gyroStep < kStationaryGyroStep;
    result.accelStep = std::max(distance3(sample.raw, previous->raw), distance3(s.accelMean, sample.raw));
    // Raw samples and the reference are in g and the limits in m/s². With a reference length of 1,
    // a sample of 1.02 g deviates by 0.196 m/s² and passes the default limit of 0.25, while 1.03 g
    // deviates by 0.294 and fails it.
    const double gravity = norm3(s.gravityReference);
    const DeviceLimits limits = limitsFor(sample.deviceCode);

    int mask = 0;
    // The sample's own values are compared so that a non-finite one fails; the means are NaN only
    // before their first sample, when the counts reject the sample anyway.
    if (!(std::fabs(norm3(sample.raw) - gravity) * kStandardGravity <= limits.magnitude))
        mask |= kRejectSampleMagnitude;
    if (std::fabs(norm3(s.accelMean) - gravity) * kStandardGravity > limits.magnitude)
        mask |= kRejectMeanMagnitude;
    if (s.accelCount < kMinSamplesOfEachKind)
        mask |= kRejectFewAccel;
    // The rate is compared as measured, with the estimated bias still in it; 0.152 rad/s is about
    // 8.7 degrees per second.
    if (!(norm3(last.rate) <= limits.rate))
        mask |= kRejectSampleRate;
    if (norm3(s.gyroMean) > limits.rate)
        mask |= kRejectMeanRate;
    if (s.gyroCount < kMinSamplesOfEachKind)
        mask |= kRejectFewGyro;
    if (!(result.accelStep * kStandardGravity <= kMaxAccelStep))
        mask |= kRejectAccelStep;
    if (!(gyroStep <= kMaxGyroStep))
        mask |= kRejectGyroStep;
    result.mask = mask;
    return result;
}

// Applies the shortest rotation that takes the measured gravity direction onto the reference. With
// n = (1, 0, 0) and g = (0, 0, 1) the axis is (0, −1, 0), the dot product 0 and the turn 90
// degrees. The heading stays arbitrary, since gravity says nothing about it.
void UnscentedAttitudeFilter::initialiseFromGravity()
{
    State& s = *m_state;
    double measured[3];
    rotateByQuaternion3d(s.orientation, s.accelMean, measured);
    const double measuredLength = norm3(measured);
    const double gravityLength = norm3(s.gravityReference);
    double n[3], g[3];
    for (int i = 0; i < 3; ++i) {
        n[i] = measured[i] / measuredLength;
        g[i] = s.gravityReference[i] / gravityLength;
    }
    double axis[3] = {n[1] * g[2] - n[2] * g[1], n[2] * g[0] - n[0] * g[2], n[0] * g[1] - n[1] * g[0]};
    const double dot = n[0] * g[0] + n[1] * g[1] + n[2] * g[2];
    double axisLength = norm3(axis);
    // The negated test also catches NaN, as from a zero-length mean; the dot product is then NaN
    // too and the attitude stays unchanged.
    if (!(axisLength > kParallelAxisLength)) {
        // Along the reference: nothing to turn. Against it (a device started upside down) the
        // axis of the half turn is any one perpendicular to the measured direction: take the one
        // perpendicular to it and to the coordinate axis least aligned with it.
        if (!(dot < 0.0))
            return;
        // The smallest component of a unit vector is at most 1/√3, so the cross product below has
        // a length of at least about 0.82 and can be divided by. For n = (0, 0, −1) the x axis is
        // chosen and the turn is about (0, −1, 0).
        int least = 0;
        for (int i = 1; i < 3; ++i)
            if (std::fabs(n[i]) < std::fabs(n[least]))
                least = i;
        double unit[3] = {0.0, 0.0, 0.0};
        unit[least] = 1.0;
        axis[0] = n[1] * unit[2] - n[2] * unit[1];
        axis[1] = n[2] * unit[0] - n[0] * unit[2];
        axis[2] = n[0] * unit[1] - n[1] * unit[0];
        axisLength = norm3(axis);
    }
    // Rounding can push the dot product just past ±1, where acos would return NaN.
    const double angle = std::acos(std::max(-1.0, std::min(1.0, dot)));
    double turn[4];
    toArray(quaternionFromRotationVector3d({angle * axis[0] / axisLength, angle * axis[1] / axisLength,
                                            angle * axis[2] / axisLength}),
            turn);
    // The turn multiplies from the left because its axis was computed after rotating the
    // measurement by the current attitude.
    quaternionProduct3d(turn, s.orientation, s.orientation);
    quaternionNormalize3d(s.orientation);
}

// Expects an acceptance with mask 0: that guarantees the two gyroscope samples which are indexed
// here without a check.
void UnscentedAttitudeFilter::update(const std::vector<GyroRecord>& gyroSamples,
                                     const Acceptance& acceptance)
{
    State& s = *m_state;
    Ukf::MeasurementVector<kMeasurementSize> z;
    Ukf::MeasurementMatrix<kMeasurementSize> r = Ukf::MeasurementMatrix<kMeasurementSize>::Zero();
    const double accelStepSquared = acceptance.accelStep * acceptance.accelStep;
    for (int i = 0; i < 3; ++i) {
        z(i) = s.accelMean[i];
        // The last step size sets a floor for the noise, so a jittery accelerometer pulls the tilt
        // less: a step of 0.01 g gives a variance of at least 1e-4.
        r(i, i) = std::max(s.accelNoiseVariance[i], accelStepSquared);
    }
    const GyroRecord& last = gyroSamples.back();
    const GyroRecord& before = gyroSamples[gyroSamples.size() - 2];
    for (int i = 0; i < 3; ++i) {
        if (acceptance.stationary) {
            // A still device turns at its bias: the mean rate measures it.
            z(3 + i) = s.gyroMean[i];
            // The larger deviation sets the axis noise: d = 0.01 rad/s gives 5e-4, unless the
            // configured gyroscope variance is higher.
            const double d = std::max(std::fabs(last.rate[i] - before.rate[i]),
                                      std::fabs(s.gyroMean[i] - last.rate[i]));
            const double axisVariance =
                std::fabs(last.rate[i]) < kStillAxisRateLimit ? kStillRateFactor * d * d : kIgnoredVariance;
            r(3 + i, 3 + i) = std::max(axisVariance, s.gyroNoiseVariance[i]);
        } else {
            // The measurement keeps its fixed size; the huge variance leaves these three rows
            // practically no weight, so the bias is not pulled towards 0 while the device moves.
            z(3 + i) = 0.0;
            r(3 + i, 3 + i) = kIgnoredVariance;
        }
    }

    const double* orientation = s.orientation;
    const double* gravity = s.gravityReference;
    // Predicts the reading for a state: gravity turned into the device frame by the inverse
    // attitude, and the bias itself as the rate of a still device. A turn about gravity does not
    // alter the prediction, which is why update cannot correct the heading.
    const auto measure = [orientation, gravity](const Ukf::StateVector& x) {
        double q[4], inverse[4], down[3];
        tiltTimes(x(0), x(1), orientation, q);
        quaternionInverse3d(q, inverse);
        rotateByQuaternion3d(inverse, gravity, down);
        Ukf::MeasurementVector<kMeasurementSize> h;
        h << down[0], down[1], down[2], x(2), x(3), x(4);
        return h;
    };
    const Saved saved = save();
    s.ukf.update<kMeasurementSize>(z, r, measure,
                                   [this](Ukf::StateVector& x, Ukf::StateMatrix&) { injectError(x); });
    // A singular innovation covariance: the measurement is dropped.
    if (!isFinite())
        restore(saved);
}

// Returns kUpdated or the rejection mask. notUpdated is separate: it ends up false for a rejected
// sample whose held gyroscope samples were still passed to predict.
int UnscentedAttitudeFilter::processAccelerometer(const AccelRecord& sample,
                                                  const AccelRecord* previous,
                                                  const std::vector<GyroRecord>& gyroSamples,
                                                  bool& notUpdated)
{
    State& s = *m_state;
    const Acceptance acceptance = acceptanceTest(sample, previous, gyroSamples);
    int result = kUpdated;
    if (acceptance.mask != 0) {
        result = acceptance.mask;
        notUpdated = true;
        // Still advance the attitude through the gyroscope samples held up to this sample.
        const size_t n = gyroSamples.size();
        // Runs only when the attitude lags behind the last five gyroscope samples; a NaN time
        // fails the comparison, so nothing advances before initialisation.
        if (n >= kAdvanceGyroSamples && gyroSamples[n - kAdvanceGyroSamples].time >= s.time) {
            const size_t after = history::firstRecordAfter(gyroSamples, sample.time);
            if (after > 0) {
                // Goes to the latest gyroscope sample not after this one, so no rate has to be
                // held beyond the data.
                predict(gyroSamples, gyroSamples[after - 1].time);
                notUpdated = false;
            }
        }
    } else {
        // The first accepted sample only sets attitude and time; covariance and bias keep their
        // reset values until the next accepted one.
        if (std::isnan(s.time)) {
            initialiseFromGravity();
            s.time = sample.time;
        } else {
            // The attitude must reach the sample's time before gravity is compared with it.
            predict(gyroSamples, sample.time);
            update(gyroSamples, acceptance);
        }
        notUpdated = false;
    }
    // The update above measured the mean of the samples before this one.
    lowPass(s.accelMean, sample.raw, s.smoothing);
    // Rejected samples count too; otherwise the minimum count could never be reached after a
    // reset.
    ++s.accelCount;
    return result;
}

} // namespace bv
