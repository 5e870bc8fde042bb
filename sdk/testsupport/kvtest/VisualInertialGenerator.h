#pragma once

// A visual-inertial scene for the tests of the sparse SLAM's inertial code: an IMU moving along an
// analytic figure eight while it swings about all three axes, its index-aligned gyroscope and
// accelerometer samples (400 Hz by default) with chosen biases and Gaussian noise, the colour
// camera's poses at 30 Hz through a chosen IMU-from-camera extrinsic, in a map of a chosen scale,
// world points and line segments with their projections, a chosen gravity direction and a chosen
// camera-IMU time offset. Everything is a closed form of the time, so the truth is exact.
//
// Conventions (those of the SLAM's inertial code): the accelerometer reads in g the direction of
// gravity at rest: reading = Rᵀ·(g − a)/9.81 − accelBias/9.81, so that −9.81·reading − accelBias
// is the specific force Rᵀ·(a − g); the gyroscope reads the body rate plus its bias, rad/s.
// R is the IMU's orientation (IMU to world), a its acceleration and g the gravity vector
// (9.81·gravityDirection), world frame. Pre-integration between times i and j then measures
// ΔR = Rᵢᵀ·Rⱼ, Δv = Rᵢᵀ·(vⱼ − vᵢ − g·Δt) and Δp = Rᵢᵀ·(pⱼ − pᵢ − vᵢ·Δt − ½·g·Δt²).

#include "base/geometry/Pose3.h"
#include "frames/session/ImuEventValues.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kvtest {

struct VisualInertialSettings {
    double startTime = 100.0; // seconds, true time of the first sample and frame
    double duration = 10.0;
    double imuRate = 400.0;   // gyroscope and accelerometer samples per second
    double cameraRate = 30.0; // frames per second
    // The figure eight, metres: x = width·sin(φ), z = depth·sin(φ)·cos(φ), y = height·sin(2φ)
    // about the centre, φ = 2π·(t − start)/period.
    double eightWidth = 1.0;
    double eightDepth = 1.5;
    double eightHeight = 0.1;
    double eightPeriod = 8.0;
    double centre[3] = {0.0, 0.0, 0.0};
    // Swings of the orientation R = Rz(a)·Ry(b)·Rx(c): amplitudes (radians) and periods (seconds)
    // of a, b and c.
    double swingAmplitude[3] = {0.4, 0.25, 0.2};
    double swingPeriod[3] = {6.0, 3.5, 4.5};
    double gravityDirection[3] = {0.0, 1.0, 0.0}; // unit vector, world frame
    // Maps camera coordinates into IMU coordinates; the camera looks along its +z.
    Pose3d imuFromCamera = Pose3d::identity();
    double gyroBias[3] = {0.0, 0.0, 0.0};  // rad/s
    double accelBias[3] = {0.0, 0.0, 0.0}; // m/s²
    double gyroNoise = 0.0;                // standard deviation per sample, rad/s
    double accelNoise = 0.0;               // standard deviation per sample, m/s²
    uint32_t seed = 1;
    // Map units per metre: camera positions, points and segments are scaled by it.
    double mapScale = 1.0;
    // The IMU clock runs this much ahead: a sample taken at true time t is stamped t + timeOffset.
    double timeOffset = 0.0;
    // World points (and segments, each between two further points) in a box in front of the
    // start, metres.
    int pointCount = 100;
    int segmentCount = 10;
    double sceneMin[3] = {-4.0, -3.0, 4.0};
    double sceneMax[3] = {4.0, 3.0, 7.0};
};

// A pinhole camera for the projections, pixels.
struct PinholeCamera {
    double fx = 500.0, fy = 500.0, cx = 320.0, cy = 240.0;
    int width = 640, height = 480;
};

class VisualInertialGenerator
{
public:
    explicit VisualInertialGenerator(const VisualInertialSettings& settings);

    const VisualInertialSettings& settings() const { return m_settings; }

    // Index-aligned samples: element k of both lists at the same instant, stamped on the IMU
    // clock (true time + timeOffset), biases and noise included.
    const std::vector<ImuEventValues>& gyroscope() const { return m_gyroscope; }
    const std::vector<ImuEventValues>& accelerometer() const { return m_accelerometer; }

    // Truth at true time t: the IMU's orientation (IMU to world), position (metres, world),
    // velocity, acceleration, body rate and the gravity vector.
    Eigen::Matrix3d imuRotationAt(double t) const;
    Eigen::Vector3d imuPositionAt(double t) const;
    Eigen::Vector3d imuVelocityAt(double t) const;
    Eigen::Vector3d imuAccelerationAt(double t) const;
    Eigen::Vector3d bodyRateAt(double t) const;
    Eigen::Vector3d gravity() const;
    // The pre-integrated increments between true times ti and tj (see above).
    void truthIncrement(double ti, double tj, Eigen::Matrix3d& deltaRotation,
                        Eigen::Vector3d& deltaVelocity, Eigen::Vector3d& deltaPosition) const;

    // Camera frames at the camera rate: true times and world-from-camera poses in map units.
    const std::vector<double>& frameTimes() const { return m_frameTimes; }
    Pose3d cameraPoseAt(double t) const;
    const std::vector<Pose3d>& cameraPoses() const { return m_cameraPoses; }

    // World points and segment endpoints, map units.
    const std::vector<Eigen::Vector3d>& points() const { return m_points; }
    const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& segments() const
    {
        return m_segments;
    }
    // The pixel position of a world point (map units) in frame `frame`; false when it lies
    // behind the camera or outside the image.
    bool project(size_t frame, const Eigen::Vector3d& point, const PinholeCamera& camera,
                 Eigen::Vector2d& pixel) const;

private:
    Eigen::Vector3d swingAt(double t, int derivative) const;

    VisualInertialSettings m_settings;
    std::vector<ImuEventValues> m_gyroscope;
    std::vector<ImuEventValues> m_accelerometer;
    std::vector<double> m_frameTimes;
    std::vector<Pose3d> m_cameraPoses;
    std::vector<Eigen::Vector3d> m_points;
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> m_segments;
};

} // namespace kvtest
