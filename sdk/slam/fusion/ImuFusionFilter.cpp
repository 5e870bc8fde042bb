/*
 * Sets up the filter, takes in IMU readings, and answers or resets its current estimate. Each
 * accepted reading goes into its own event buffer and at once triggers a merge into the sample
 * buffer that the updates integrate. The estimate is held twice, as the newest record and as the
 * state and covariance of the active filter, so methods that change one usually have to change the
 * other. A NaN time in the newest record means that no pose is known yet, and the next vision pose
 * then anchors it.
 */
#include "slam/fusion/ImuFusionFilter.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "slam/fusion/FusionFilterCore.h"
#include "slam/fusion/TrimToNewest.h"
#include "slam/geometry/PoseConversions.h"

#include <KV/CaptureSessionSample.h>

#include <algorithm>
#include <cmath>

namespace bv {
namespace {

constexpr int kN = kFusionStateSizeWithExtrinsics;
using Covariance24 = Eigen::Matrix<double, kN, kN>;
using State24 = Eigen::Matrix<double, kN, 1>;

constexpr double kDegreesPerRadian = 57.29577951308232;

// Puts σ² per axis on the diagonal block that starts at first.
void setSigmaBlock(Covariance24& p, int first, const double sigma[3])
{
    // Squaring turns a negative sigma into a valid variance, while a NaN passes through into the
    // covariance. Entries off the diagonal are left as they are.
    for (int i = 0; i < 3; ++i)
        p(first + i, first + i) = sigma[i] * sigma[i];
}

void setSigmaBlock(Covariance24& p, int first, double sigma)
{
    const double s[3] = {sigma, sigma, sigma};
    setSigmaBlock(p, first, s);
}

// The extrinsics blocks every covariance of the filter starts with.
void setExtrinsicsPrior(Covariance24& p)
{
    // Starts at 18 and 21, behind the 18 values that both filters share, so filter18 never sees
    // these blocks.
    setSigmaBlock(p, 18, ImuFusionFilter::kImuTranslationSigma);
    setSigmaBlock(p, 21, ImuFusionFilter::kImuRotationSigma);
}

// filter24 takes x and P, filter18 their leading 18 values.
void loadFilters(FusionFilterCore& core, const State24& x, const Covariance24& p)
{
    // Both filters are loaded whatever the mode, so each starts from the same values. This works
    // because the two extrinsics blocks come last in the state.
    core.filter24.state = x;
    core.filter24.covariance = p;
    core.filter18.state = x.head<kFusionStateSize>();
    core.filter18.covariance = p.topLeftCorner<kFusionStateSize, kFusionStateSize>();
}

void rotateInPlace(const Eigen::Matrix3d& r, double v[3])
{
    // The product is complete before the first write, since v is both input and output.
    const Eigen::Vector3d out = r * Eigen::Vector3d(v[0], v[1], v[2]);
    for (int i = 0; i < 3; ++i)
        v[i] = out(i);
}

} // namespace

// Fills the first record and both filters from the same arguments. The array pointers are read
// unconditionally: four values for the attitude, three for each of the others.
ImuFusionFilter::ImuFusionFilter(const Pose3d& cameraToImu, bool estimateExtrinsics, const double attitude[4],
                                 const double attitudeSigma[3], const double gyroBias[3],
                                 const double gyroBiasSigma[3], const double gyroNoiseSigma[3],
                                 const double translation[3], const double translationSigma[3],
                                 const double velocity[3], const double velocitySigma[3], const double accelBias[3],
                                 const double accelBiasSigma[3], const double accelNoiseSigma[3],
                                 const double gravity[3], const double gravitySigma[3], double time)
    : m_core(std::make_unique<FusionFilterCore>())
    , m_cameraToImu(cameraToImu)
{
    // One place more than the limit, because a reading is appended before the buffer is trimmed.
    m_samples.reserve(static_cast<size_t>(m_maxSamples) + 1);
    m_gyroEvents.reserve(kMaxEvents + 1);
    m_accelEvents.reserve(kMaxEvents + 1);
    for (int i = 0; i < 3; ++i) {
        m_gyroNoiseVariance[i] = gyroNoiseSigma[i] * gyroNoiseSigma[i];
        m_accelNoiseVariance[i] = accelNoiseSigma[i] * accelNoiseSigma[i];
    }

    TrackerPoseState first;
    std::copy(attitude, attitude + 4, first.attitude);
    for (int i = 0; i < 3; ++i) {
        first.gyroBias[i] = gyroBias[i];
        first.translation[i] = translation[i];
        first.linearVelocity[i] = velocity[i];
        first.gravity[i] = gravity[i];
        first.accelBias[i] = accelBias[i];
        first.imuTranslation[i] = 0.0;
        first.imuRotation[i] = 0.0;
    }
    first.time = time;
    // From here on the history is never empty, which all the calls to front() in this class rely
    // on.
    m_states.push_front(first);

    // The attitude and translation parts, 0-2 and 6-8, stay zero: their values are kept in the
    // record, and the vision update measures differences from it.
    State24 x = State24::Zero();
    for (int i = 0; i < 3; ++i) {
        x(3 + i) = gyroBias[i];
        x(9 + i) = velocity[i];
        x(12 + i) = gravity[i];
        x(15 + i) = accelBias[i];
    }
    Covariance24 p = Covariance24::Zero();
    setSigmaBlock(p, 0, attitudeSigma);
    setSigmaBlock(p, 3, gyroBiasSigma);
    setSigmaBlock(p, 6, translationSigma);
    setSigmaBlock(p, 9, velocitySigma);
    setSigmaBlock(p, 12, gravitySigma);
    setSigmaBlock(p, 15, accelBiasSigma);
    setExtrinsicsPrior(p);
    m_core->estimateExtrinsics = estimateExtrinsics;
    loadFilters(*m_core, x, p);
}

ImuFusionFilter::ImuFusionFilter(const ImuFusionFilterSettings& s)
    : ImuFusionFilter(s.cameraToImu, s.estimateExtrinsics, s.attitude, s.attitudeSigma, s.gyroBias,
                      s.gyroBiasSigma, s.gyroNoiseSigma, s.translation, s.translationSigma, s.velocity,
                      s.velocitySigma, s.accelBias, s.accelBiasSigma, s.accelNoiseSigma, s.gravity,
                      s.gravitySigma, s.time)
{
}

// Defined here rather than in the header, which only declares FusionFilterCore: destroying the
// unique_ptr needs the complete type.
ImuFusionFilter::~ImuFusionFilter() = default;

void ImuFusionFilter::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    const KV::RotationRate r = event.rotationRate();
    const double rate[3] = {r.x, r.y, r.z};
    addGyroscopeReading(event.timestamp(), rate);
}

void ImuFusionFilter::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    const KV::Acceleration a = event.acceleration();
    const double g[3] = {a.x, a.y, a.z};
    addAccelerometerReading(event.timestamp(), g);
}

void ImuFusionFilter::addGyroscopeReading(double time, const double rate[3])
{
    std::lock_guard<std::mutex> hold(m_lock);
    appendReading(m_gyroEvents, time, rate);
}

void ImuFusionFilter::addAccelerometerReading(double time, const double accelerationInG[3])
{
    // Scaled before buffering, so a device at rest that reports 1 g is stored as 9.81 m/s² and
    // everything downstream works in m/s².
    const double a[3] = {accelerationInG[0] * kStandardGravity, accelerationInG[1] * kStandardGravity,
                         accelerationInG[2] * kStandardGravity};
    std::lock_guard<std::mutex> hold(m_lock);
    appendReading(m_accelEvents, time, a);
}

void ImuFusionFilter::appendReading(std::vector<Reading>& buffer, double time, const double value[3])
{
    // Strictly increasing times; a NaN time is never later.
    if (!buffer.empty() && !(buffer.back().time < time))
        return;
    // With an empty buffer there is no earlier time to compare against. A NaN stored first would
    // make every later comparison false and block the buffer for good.
    if (buffer.empty() && std::isnan(time))
        return;
    buffer.push_back(Reading{time, {value[0], value[1], value[2]}});
    // The 101st reading cuts the buffer to the newest 24, so trimming happens in batches and not
    // on every event.
    trimToNewest(buffer, kMaxEvents, kKeptEvents);
    // Runs on each accepted reading of either sensor, inside the lock the caller already holds.
    mergeImuSamples();
}

void ImuFusionFilter::mergeImuSamples()
{
    mergeImuReadings(m_gyroEvents, m_accelEvents, m_samples, static_cast<size_t>(m_maxSamples),
                     static_cast<size_t>(m_keepSamples));
}

bool ImuFusionFilter::gyroscopeAt(double t, double out[3]) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return gyroscopeAtLocked(t, out);
}

// For callers that already hold the lock: std::mutex is not recursive, so addVisionPose could not
// call gyroscopeAt.
bool ImuFusionFilter::gyroscopeAtLocked(double t, double out[3]) const
{
    return gyroscopeRateAt(m_gyroEvents, t, out);
}

// Before the first pose this still delivers a record, with the starting values and a NaN time, so
// a caller has to test the time.
void ImuFusionFilter::latestState(TrackerPoseState& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    out = m_states.front();
}

double ImuFusionFilter::latestStateTime() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_states.front().time;
}

bool ImuFusionFilter::estimatesExtrinsics() const
{
    // The flag is atomic and the core pointer is set once in the constructor, so no lock is needed
    // for this single read.
    return m_core->estimateExtrinsics.load();
}

bool ImuFusionFilter::hasCameraToImu() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_core->extrinsicsSet;
}

namespace {

// cameraToImu composed with the record's estimated correction.
Pose3d correctedCameraToImu(const Pose3d& cameraToImu, const TrackerPoseState& record)
{
    const BVVector4<double> q = quaternionFromEulerAngles(
        BVVector3<double>{record.imuRotation[0], record.imuRotation[1], record.imuRotation[2]});
    const Pose3d correction = Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(q),
        BVVector3<double>{record.imuTranslation[0], record.imuTranslation[1], record.imuTranslation[2]});
    // The correction is multiplied on the right, so it is expressed in the configured IMU frame:
    // an estimated 0.01 m along x shifts the origin along the IMU's x axis, not the camera's.
    return cameraToImu * correction;
}

} // namespace

void ImuFusionFilter::currentCameraToImu(Pose3d& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    out = m_core->estimateExtrinsics ? correctedCameraToImu(m_cameraToImu, m_states.front()) : m_cameraToImu;
}

void ImuFusionFilter::currentCameraToImuWithDeviation(Pose3d& out, double translationSigma[3],
                                                      double rotationSigmaDeg[3]) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // The correction is composed in both modes here, whereas currentCameraToImu leaves it out when
    // the extrinsics are not estimated. The deviations are likewise read from filter24 in both
    // modes, as filter18 has no such blocks.
    out = correctedCameraToImu(m_cameraToImu, m_states.front());
    const auto& p = m_core->filter24.covariance;
    for (int i = 0; i < 3; ++i) {
        if (translationSigma)
            translationSigma[i] = std::sqrt(p(18 + i, 18 + i));
        // The starting variance of about 0.000685 rad² comes out as 0.02618 rad, that is 1.5
        // degrees.
        if (rotationSigmaDeg)
            rotationSigmaDeg[i] = std::sqrt(p(21 + i, 21 + i)) * kDegreesPerRadian;
    }
}

void ImuFusionFilter::setCameraToImu(const Pose3d& cameraToImu, bool estimateExtrinsics)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // The comparison has to come before the flag is overwritten below. With an unchanged mode the
    // record keeps its time and the filter runs on with the new transform.
    if (estimateExtrinsics != m_core->estimateExtrinsics)
        m_states.front().time = NAN; // the next vision pose re-initialises the record
    m_cameraToImu = cameraToImu;
    m_core->estimateExtrinsics = estimateExtrinsics;
    m_core->extrinsicsSet = true;
}

void ImuFusionFilter::setExtraNoise(double gyroNoise, double accelNoise, double)
{
    // Both values are sigmas; predict squares them when it builds its noise, so they take effect
    // with the next prediction.
    std::lock_guard<std::mutex> hold(m_lock);
    m_extraGyroNoise = gyroNoise;
    m_extraAccelNoise = accelNoise;
}

// Builds a fresh diagonal covariance, dropping all correlations learned so far, and loads it into
// both filters together with the active filter's state. The history shrinks to one record that
// waits for a new pose.
void ImuFusionFilter::reset(const double attitudeSigma[3], const double gyroBiasSigma[3],
                            const double translationSigma[3], const double velocitySigma[3],
                            const double gravitySigma[3])
{
    std::lock_guard<std::mutex> hold(m_lock);
    Covariance24 p = Covariance24::Zero();
    setSigmaBlock(p, 0, attitudeSigma);
    setSigmaBlock(p, 3, gyroBiasSigma);
    setSigmaBlock(p, 6, translationSigma);
    setSigmaBlock(p, 9, velocitySigma);
    setSigmaBlock(p, 12, gravitySigma);
    setSigmaBlock(p, 15, kResetAccelBiasSigma);
    setExtrinsicsPrior(p);

    // A copy and not a reference, because clearStates below destroys the original before it is
    // pushed again.
    const TrackerPoseState front = m_states.front();
    State24 x;
    if (m_core->estimateExtrinsics) {
        x = m_core->filter24.state;
    } else {
        // The 18-value state carries no extrinsics: take the record's estimate of them.
        x.head<kFusionStateSize>() = m_core->filter18.state;
        for (int i = 0; i < 3; ++i) {
            x(18 + i) = front.imuTranslation[i];
            x(21 + i) = front.imuRotation[i];
        }
    }
    // Only components 9-11 are cleared; the biases and gravity carry over into both filters.
    x.segment<3>(9).setZero();
    loadFilters(*m_core, x, p);

    clearStates();
    pushState(front);
    m_states.front().time = NAN;
    // Together with the single record, a zero count is what lets setGravityPrior be accepted
    // again.
    m_states.front().numVisionUpdates = 0;
}

void ImuFusionFilter::setGravityPrior(const double gravity[3])
{
    std::lock_guard<std::mutex> hold(m_lock);
    // The first vision pose only anchors the record and is not counted, so a prior is still taken
    // after it; the first applied vision update closes this window.
    if (m_states.size() != 1 || m_states.front().numVisionUpdates != 0)
        return;
    std::copy(gravity, gravity + 3, m_states.front().gravity);
    const Eigen::Vector3d g(gravity[0], gravity[1], gravity[2]);
    const Eigen::Matrix3d prior = kGravityPriorVariance * Eigen::Matrix3d::Identity();
    if (m_core->estimateExtrinsics) {
        m_core->filter24.state.segment<3>(12) = g;
        // Replaces only gravity's own block, giving each axis a sigma of about 0.45 m/s².
        m_core->filter24.covariance.block<3, 3>(12, 12) = prior;
    } else {
        m_core->filter18.state.segment<3>(12) = g;
        m_core->filter18.covariance.block<3, 3>(12, 12) = prior;
    }
}

// All records move together, so queries answered from an older one agree with the newest.
// Positions are rotated and shifted: with a quarter turn about z and T = (1, 0, 0), the point (1,
// 0, 0) goes to (0, 1, 0) and then to (1, 1, 0).
void ImuFusionFilter::applyWorldCorrection(const Pose3d& correction)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const BVVector4<double> qr = quaternionFromRotationMatrix3d(correction.rotation());
    const double q[4] = {qr.x, qr.y, qr.z, qr.w};
    const Eigen::Matrix3d r = rotationOf(correction);
    const BVVector3<double> t = correction.translation();
    for (TrackerPoseState& s : m_states) {
        quaternionProduct3d(q, s.attitude, s.attitude);
        rotateInPlace(r, s.translation);
        s.translation[0] += t.x;
        s.translation[1] += t.y;
        s.translation[2] += t.z;
        // Directions are rotated only; adding T would corrupt gravity, velocity and acceleration.
        // Biases and angular rate belong to the IMU frame and stay.
        rotateInPlace(r, s.gravity);
        rotateInPlace(r, s.linearVelocity);
        rotateInPlace(r, s.linearAcceleration);
    }
    // Velocity and gravity are the world vectors in the filter state, so they must turn with the
    // records. The generic parameter lets one body serve both state sizes.
    auto rotateState = [&r](auto& state) {
        state.template segment<3>(9) = r * state.template segment<3>(9);
        state.template segment<3>(12) = r * state.template segment<3>(12);
    };
    if (m_core->estimateExtrinsics)
        rotateState(m_core->filter24.state);
    else
        rotateState(m_core->filter18.state);
}

std::vector<ImuSample> ImuFusionFilter::samplesSnapshot() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // The returned copy is made before the lock is released, so it is consistent even while IMU
    // events keep arriving.
    return m_samples;
}

std::vector<ImuFusionFilter::Reading> ImuFusionFilter::gyroscopeReadings() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_gyroEvents;
}

std::vector<ImuFusionFilter::Reading> ImuFusionFilter::accelerometerReadings() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_accelEvents;
}

size_t ImuFusionFilter::stateCount() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // At least 1, even before any pose has arrived, so the count does not tell whether a pose is
    // known.
    return m_states.size();
}

} // namespace bv
