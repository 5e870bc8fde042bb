/*
 * Builds a synthetic inertial and camera recording once, in the constructor, and afterwards
 * answers questions about its truth from closed forms of time. The motion functions read nothing
 * but the settings, so samples, camera poses and truthIncrement() all describe the same movement.
 * The constructor may call them because m_settings is initialised before its body runs. One seeded
 * engine feeds the sensor noise first and the scene afterwards, so a changed sample count moves
 * the points and segments.
 */
#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>

#include <cmath>
#include <random>

namespace kvtest {

namespace {

// Both the length of gravity() and the divisor that turns m/s² into g, so a still IMU without bias
// or noise reads a vector of length 1.
constexpr double kGeneratorGravity = 9.81;
constexpr double kGeneratorTwoPi = 6.283185307179586;

Pose3d poseOf(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
    Pose3d pose = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = rotation(r, c);
    for (int r = 0; r < 3; ++r)
        pose.m[9 + r] = translation[r];
    return pose;
}

Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = pose.r(row, c);
    return r;
}

Eigen::Vector3d translationOf(const Pose3d& pose)
{
    return Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

ImuEventValues stamped(double time, const Eigen::Vector3d& v)
{
    ImuEventValues values;
    values.x = v.x();
    values.y = v.y();
    values.z = v.z();
    values.setTimestamp(time, 0.0);
    return values;
}

} // namespace

VisualInertialGenerator::VisualInertialGenerator(const VisualInertialSettings& settings)
    : m_settings(settings)
{
    std::mt19937 random(settings.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const Eigen::Vector3d gyroBias(settings.gyroBias);
    const Eigen::Vector3d accelBias(settings.accelBias);
    // The 1e-9 keeps a product that rounding leaves just below a whole number from losing its last
    // sample. Both ends are included: 10 s at 400 Hz gives 4001 samples.
    const long samples = long(std::floor(settings.duration * settings.imuRate + 1e-9));
    for (long k = 0; k <= samples; ++k) {
        const double t = settings.startTime + double(k) / settings.imuRate;
        // The noise is drawn even when its deviation is zero, so changing the noise level leaves
        // the scene as it was.
        const Eigen::Vector3d gyroNoise(normal(random), normal(random), normal(random));
        const Eigen::Vector3d accelNoise(normal(random), normal(random), normal(random));
        const Eigen::Vector3d rate = bodyRateAt(t) + gyroBias + settings.gyroNoise * gyroNoise;
        // Noise takes the sign of the bias, so −9.81·reading is Rᵀ·(a − g) + bias + noise.
        const Eigen::Vector3d force =
            imuRotationAt(t).transpose() * (gravity() - imuAccelerationAt(t)) - accelBias -
            settings.accelNoise * accelNoise;
        m_gyroscope.push_back(stamped(t + settings.timeOffset, rate));
        m_accelerometer.push_back(stamped(t + settings.timeOffset, force / kGeneratorGravity));
    }

    const long frames = long(std::floor(settings.duration * settings.cameraRate + 1e-9));
    for (long k = 0; k <= frames; ++k) {
        const double t = settings.startTime + double(k) / settings.cameraRate;
        m_frameTimes.push_back(t);
        m_cameraPoses.push_back(cameraPoseAt(t));
    }

    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto scenePoint = [&]() {
        Eigen::Vector3d p;
        for (int i = 0; i < 3; ++i)
            p[i] = settings.sceneMin[i] + unit(random) * (settings.sceneMax[i] - settings.sceneMin[i]);
        // The explicit Vector3d makes the lambda return a value; a bare product would be an Eigen
        // expression still referring to the local p.
        return Eigen::Vector3d(p * settings.mapScale);
    };
    for (int i = 0; i < settings.pointCount; ++i)
        m_points.push_back(scenePoint());
    for (int i = 0; i < settings.segmentCount; ++i) {
        // The first endpoint is drawn in its own statement because the order in which two
        // arguments of one call are evaluated is not fixed.
        const Eigen::Vector3d a = scenePoint();
        m_segments.emplace_back(a, scenePoint());
    }
}

// Angles a, b, c for derivative 0, their rates in rad/s for any other value. The phase is zero at
// startTime, so the orientation starts as the identity while the rates start at their peak, a · w.
Eigen::Vector3d VisualInertialGenerator::swingAt(double t, int derivative) const
{
    Eigen::Vector3d out;
    for (int i = 0; i < 3; ++i) {
        const double w = kGeneratorTwoPi / m_settings.swingPeriod[i];
        const double phase = w * (t - m_settings.startTime);
        const double a = m_settings.swingAmplitude[i];
        out[i] = derivative == 0 ? a * std::sin(phase) : a * w * std::cos(phase);
    }
    return out;
}

Eigen::Matrix3d VisualInertialGenerator::imuRotationAt(double t) const
{
    const Eigen::Vector3d angles = swingAt(t, 0);
    return (Eigen::AngleAxisd(angles[0], Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(angles[1], Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(angles[2], Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// The angle about z is not needed, since turning about z leaves ez where it is; only its rate
// enters. At startTime both matrices are the identity and the rates land in reverse order: the
// default swings give about (0.279, 0.449, 0.419) rad/s.
Eigen::Vector3d VisualInertialGenerator::bodyRateAt(double t) const
{
    // With R = Rz(a)·Ry(b)·Rx(c): Rᵀ·Ṙ = [(Ry·Rx)ᵀ·ez·a' + Rxᵀ·ey·b' + ex·c']×.
    const Eigen::Vector3d angles = swingAt(t, 0);
    const Eigen::Vector3d rates = swingAt(t, 1);
    const Eigen::Matrix3d ry = Eigen::AngleAxisd(angles[1], Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d rx = Eigen::AngleAxisd(angles[2], Eigen::Vector3d::UnitX()).toRotationMatrix();
    return (ry * rx).transpose() * Eigen::Vector3d::UnitZ() * rates[0] +
           rx.transpose() * Eigen::Vector3d::UnitY() * rates[1] + Eigen::Vector3d::UnitX() * rates[2];
}

// The z term is depth·sin(φ)·cos(φ) written as half the sine of 2φ. imuVelocityAt() and
// imuAccelerationAt() are derivatives of this expression worked out by hand, so a change to the
// path has to be carried into both, or the accelerometer samples and truthIncrement() no longer
// fit the positions.
Eigen::Vector3d VisualInertialGenerator::imuPositionAt(double t) const
{
    const double phi = kGeneratorTwoPi * (t - m_settings.startTime) / m_settings.eightPeriod;
    return Eigen::Vector3d(m_settings.centre) +
           Eigen::Vector3d(m_settings.eightWidth * std::sin(phi),
                           m_settings.eightHeight * std::sin(2.0 * phi),
                           0.5 * m_settings.eightDepth * std::sin(2.0 * phi));
}

Eigen::Vector3d VisualInertialGenerator::imuVelocityAt(double t) const
{
    const double w = kGeneratorTwoPi / m_settings.eightPeriod;
    const double phi = w * (t - m_settings.startTime);
    return Eigen::Vector3d(m_settings.eightWidth * w * std::cos(phi),
                           2.0 * m_settings.eightHeight * w * std::cos(2.0 * phi),
                           m_settings.eightDepth * w * std::cos(2.0 * phi));
}

Eigen::Vector3d VisualInertialGenerator::imuAccelerationAt(double t) const
{
    const double w = kGeneratorTwoPi / m_settings.eightPeriod;
    const double phi = w * (t - m_settings.startTime);
    return Eigen::Vector3d(-m_settings.eightWidth * w * w * std::sin(phi),
                           -4.0 * m_settings.eightHeight * w * w * std::sin(2.0 * phi),
                           -2.0 * m_settings.eightDepth * w * w * std::sin(2.0 * phi));
}

Eigen::Vector3d VisualInertialGenerator::gravity() const
{
    return kGeneratorGravity * Eigen::Vector3d(m_settings.gravityDirection).normalized();
}

// Evaluates the end states directly instead of summing samples, so no integration error grows with
// the interval. Everything is expressed in the IMU's axes at ti; equal times give the identity and
// two zero vectors.
void VisualInertialGenerator::truthIncrement(double ti, double tj, Eigen::Matrix3d& deltaRotation,
                                             Eigen::Vector3d& deltaVelocity,
                                             Eigen::Vector3d& deltaPosition) const
{
    const Eigen::Matrix3d ri = imuRotationAt(ti);
    const Eigen::Vector3d vi = imuVelocityAt(ti);
    const Eigen::Vector3d g = gravity();
    const double dt = tj - ti;
    deltaRotation = ri.transpose() * imuRotationAt(tj);
    deltaVelocity = ri.transpose() * (imuVelocityAt(tj) - vi - g * dt);
    deltaPosition =
        ri.transpose() * (imuPositionAt(tj) - imuPositionAt(ti) - vi * dt - 0.5 * g * dt * dt);
}

Pose3d VisualInertialGenerator::cameraPoseAt(double t) const
{
    // World-from-camera = world-from-IMU · IMU-from-camera, then the map's scale.
    const Eigen::Matrix3d extrinsicRotation = rotationOf(m_settings.imuFromCamera);
    const Eigen::Vector3d extrinsicTranslation = translationOf(m_settings.imuFromCamera);
    const Eigen::Matrix3d r = imuRotationAt(t);
    // The scale applies to the whole translation, the camera's offset from the IMU included, and
    // leaves the rotation orthonormal.
    return poseOf(r * extrinsicRotation,
                  m_settings.mapScale * (r * extrinsicTranslation + imuPositionAt(t)));
}

// Uses the stored pose, so a frame index past the end throws from at(). With the default camera
// and an identity pose, the point (1, 0, 5) lands at 500 · 1 / 5 + 320 = 420, 240.
bool VisualInertialGenerator::project(size_t frame, const Eigen::Vector3d& point,
                                      const PinholeCamera& camera, Eigen::Vector2d& pixel) const
{
    const Pose3d& pose = m_cameraPoses.at(frame);
    const Eigen::Vector3d local = rotationOf(pose).transpose() * (point - translationOf(pose));
    // Written as a negation so that a NaN depth is refused too, along with a zero one that would
    // divide by zero; pixel is then left untouched.
    if (!(local.z() > 0.0))
        return false;
    pixel = Eigen::Vector2d(camera.fx * local.x() / local.z() + camera.cx,
                            camera.fy * local.y() / local.z() + camera.cy);
    // The far edges are exclusive: x = 640 is outside an image 640 wide. pixel has been written by
    // now even when the result is false.
    return pixel.x() >= 0.0 && pixel.y() >= 0.0 && pixel.x() < camera.width &&
           pixel.y() < camera.height;
}

} // namespace kvtest
