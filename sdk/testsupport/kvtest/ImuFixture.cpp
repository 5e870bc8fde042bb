/*
 * Samples a closed-form trajectory into gyroscope, accelerometer and device-motion events when
 * constructed, and evaluates the same formulas later as ground truth. Angle and position are the
 * base functions; body rate and acceleration are their hand-written derivatives, and the specific
 * force combines acceleration with orientation. A change to one formula must therefore be carried
 * into its derivative, or the streams stop matching the poses.
 */
#include "kvtest/ImuFixture.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "frames/session/CaptureSessionSample.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace kvtest {

namespace {

// Metres per second squared in one g; accelerations are divided by it before they become sensor
// readings.
constexpr double kFixtureGravity = 9.81;
constexpr double kFixtureTwoPi = 6.283185307179586;

// R(q)ᵀ·v.
void rotateInverse(const double q[4], const double v[3], double out[3])
{
    double inverse[4];
    bv::rotateByQuaternion3d(bv::quaternionInverse3d(q, inverse), v, out);
}

} // namespace

ImuFixture::ImuFixture(const ImuFixtureSettings& settings)
    : m_settings(settings)
{
    // One generator serves the streams in turn, so a different gyroscope rate or duration also
    // changes the accelerometer's noise. A noise setting of zero still draws numbers and leaves
    // the later ones as they were.
    std::mt19937 random(settings.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double end = settings.startTime + settings.duration;
    auto addStream = [&](Kind kind, double rate) {
        // Written as a negation so that a NaN rate skips the stream, as zero and negative rates
        // do.
        if (!(rate > 0.0))
            return;
        // Both ends are sampled: 2 s at 200 Hz gives 401 events. The small addend rescues products
        // that round just below a whole number, such as 0.29 × 100 = 28.999999999999996, which
        // would lose the last sample.
        const long count = static_cast<long>(std::floor(settings.duration * rate + 1e-9));
        for (long i = 0; i <= count; ++i) {
            const double t = settings.startTime + static_cast<double>(i) / rate;
            if (t > end + 1e-12)
                break;
            Event event{kind, t, ImuEventValues(), bv::DeviceMotionEvent()};
            double v[3];
            if (kind == Gyroscope) {
                bodyRateAt(t, v);
                for (int k = 0; k < 3; ++k)
                    v[k] += settings.gyroBias[k] + settings.gyroNoise * normal(random);
            } else {
                specificForceAt(t, v);
                for (int k = 0; k < 3; ++k)
                    v[k] += settings.accelNoise * normal(random);
            }
            // Device motion is filled from the ground truth alone, so neither the gyroscope bias
            // nor any noise reaches it.
            if (kind == DeviceMotion) {
                double q[4], w[3], g[3], a[3];
                orientationAt(t, q);
                bodyRateAt(t, w);
                const double down[3] = {0.0, 0.0, -1.0};
                rotateInverse(q, down, g);
                accelerationAt(t, a);
                // Negated and scaled to g so that gravity plus userAcceleration equals
                // specificForceAt. For an upward 9.81 m/s² at identity orientation, both are -1 on
                // z and the sum is -2.
                for (double& c : a)
                    c = -c / kFixtureGravity;
                bv::DeviceMotionRecord& m = event.motion.motion;
                event.motion.timestamp = t;
                std::copy(q, q + 4, m.attitudeQuaternion);
                const BVVector3<double> euler = eulerAnglesFromQuaternion(BVVector4<double>{q[0], q[1], q[2], q[3]});
                m.attitudeAngles[0] = euler.x;
                m.attitudeAngles[1] = euler.y;
                m.attitudeAngles[2] = euler.z;
                const BVMatrix3<double> r = rotationMatrixFromQuaternion3d({q[0], q[1], q[2], q[3]});
                for (int row = 0; row < 3; ++row)
                    for (int col = 0; col < 3; ++col)
                        m.rotationMatrix[3 * row + col] = r(row, col);
                std::copy(w, w + 3, m.rotationRate);
                std::copy(g, g + 3, m.gravity);
                rotateInverse(q, a, m.userAcceleration);
                m.rotationRateAccuracy = 0;
                m.gravityAccuracy = 0;
                m.userAccelerationAccuracy = 0;
            } else {
                event.values = imuValues(t, v[0], v[1], v[2], settings.deviceCode);
            }
            m_events.push_back(event);
        }
    };
    addStream(Gyroscope, settings.gyroRate);
    addStream(Accelerometer, settings.accelRate);
    addStream(DeviceMotion, settings.motionRate);
    // The streams were appended one after another, and a stable sort keeps that order at equal
    // times. Ties are exact: gyroscope sample 2 at 200 Hz and accelerometer sample 1 at 100 Hz
    // both compute 0.01 s after the start.
    std::stable_sort(m_events.begin(), m_events.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });
}

double ImuFixture::angleAt(double t) const
{
    const double s = t - m_settings.startTime;
    return m_settings.spinRate * s +
           m_settings.wobbleAmplitude * std::sin(kFixtureTwoPi * m_settings.wobbleFrequency * s);
}

// Derivative of angleAt. With no spin, an amplitude of 0.1 rad and 1 Hz, the rate at the start is
// about 0.628 rad/s.
double ImuFixture::angleRateAt(double t) const
{
    const double s = t - m_settings.startTime;
    const double f = kFixtureTwoPi * m_settings.wobbleFrequency;
    return m_settings.spinRate + m_settings.wobbleAmplitude * f * std::cos(f * s);
}

void ImuFixture::orientationAt(double t, double q[4]) const
{
    const double angle = angleAt(t);
    const double* axis = m_settings.axis;
    const double s = std::sin(angle / 2.0);
    const double turn[4] = {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle / 2.0)};
    // The turn multiplies on the right, so it is about the device's own axis, which lets
    // bodyRateAt scale that fixed axis. The axis must have unit length, or the turn is no unit
    // quaternion.
    bv::quaternionProduct3d(m_settings.initialOrientation, turn, q);
}

void ImuFixture::positionAt(double t, double p[3]) const
{
    const double s = t - m_settings.startTime;
    const double phase = std::sin(kFixtureTwoPi * m_settings.swayFrequency * s);
    for (int i = 0; i < 3; ++i)
        p[i] = m_settings.initialPosition[i] + m_settings.velocity[i] * s + m_settings.sway[i] * phase;
}

void ImuFixture::bodyRateAt(double t, double w[3]) const
{
    const double rate = angleRateAt(t);
    for (int i = 0; i < 3; ++i)
        w[i] = m_settings.axis[i] * rate;
}

// Second derivative of positionAt: the constant velocity drops out and only the sway remains. A
// sway of 0.01 m at 1 Hz peaks at about 0.39 m/s².
void ImuFixture::accelerationAt(double t, double a[3]) const
{
    const double s = t - m_settings.startTime;
    const double f = kFixtureTwoPi * m_settings.swayFrequency;
    for (int i = 0; i < 3; ++i)
        a[i] = -m_settings.sway[i] * f * f * std::sin(f * s);
}

void ImuFixture::specificForceAt(double t, double f[3]) const
{
    double q[4], a[3];
    orientationAt(t, q);
    accelerationAt(t, a);
    // Gravity minus acceleration in g, still in world axes. At rest this is (0, 0, -1), and in
    // free fall, with a[2] = -9.81, it is zero.
    const double world[3] = {-a[0] / kFixtureGravity, -a[1] / kFixtureGravity,
                             -1.0 - a[2] / kFixtureGravity};
    rotateInverse(q, world, f);
}

Pose3d ImuFixture::devicePoseAt(double t) const
{
    double q[4], p[3];
    orientationAt(t, q);
    positionAt(t, p);
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d({q[0], q[1], q[2], q[3]}),
                                              {p[0], p[1], p[2]});
}

Pose3d ImuFixture::cameraPoseAt(double t, const Pose3d& cameraToImu) const
{
    return devicePoseAt(t) * cameraToImu.inversed();
}

KV::GyroscopeEvent ImuFixture::gyroscopeEvent(const ImuEventValues& values)
{
    return KV::makeGyroscopeEvent(values);
}

KV::AccelerometerEvent ImuFixture::accelerometerEvent(const ImuEventValues& values)
{
    return KV::makeAccelerometerEvent(values);
}

ImuEventValues ImuFixture::imuValues(double time, double x, double y, double z, int32_t deviceCode)
{
    ImuEventValues values;
    values.x = x;
    values.y = y;
    values.z = z;
    values.setTimestamp(time, NAN);
    values.deviceCode = deviceCode;
    return values;
}

} // namespace kvtest
