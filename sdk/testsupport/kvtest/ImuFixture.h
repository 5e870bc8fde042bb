#pragma once

// A ground-truth device trajectory and the IMU streams a device moving along it would deliver:
// gyroscope (200 Hz by default, rad/s, device axes), accelerometer (100 Hz, g, device axes, a
// device at rest reads the direction of gravity) and device motion (100 Hz), with an optional
// gyroscope bias and Gaussian noise. For tests of the trackers' motion model, pose history and
// everything built on them.
//
// The trajectory: orientation R(t) = R0 · Rot(axis, θ(t)) (device to world) with
// θ(t) = spinRate·(t − t0) + wobbleAmplitude·sin(2π·wobbleFrequency·(t − t0)), so the body rate is
// θ'(t)·axis; position p(t) = p0 + velocity·(t − t0) + sway·sin(2π·swayFrequency·(t − t0)) per axis,
// metres. World gravity points along (0, 0, −1).

#include "base/geometry/Pose3.h"
#include "frames/session/DeviceMotionEvent.h"
#include "frames/session/ImuEventValues.h"

#include <KV/CaptureSessionSample.h>

#include <cstdint>
#include <vector>

namespace kvtest {

struct ImuFixtureSettings {
    double startTime = 100.0; // seconds, t0
    double duration = 2.0;
    double gyroRate = 200.0; // samples per second
    double accelRate = 100.0;
    double motionRate = 100.0;
    double initialOrientation[4] = {0.0, 0.0, 0.0, 1.0}; // R0, x, y, z, w
    double axis[3] = {0.0, 0.0, 1.0};                    // unit body axis of the turn
    double spinRate = 0.0;                               // rad/s
    double wobbleAmplitude = 0.0;                        // rad
    double wobbleFrequency = 0.0;                        // Hz
    double initialPosition[3] = {0.0, 0.0, 0.0};
    double velocity[3] = {0.0, 0.0, 0.0};                // m/s
    double sway[3] = {0.0, 0.0, 0.0};                    // m
    double swayFrequency = 0.0;                          // Hz
    double gyroBias[3] = {0.0, 0.0, 0.0};                // rad/s, added to every rate
    double gyroNoise = 0.0;                              // standard deviation, rad/s
    double accelNoise = 0.0;                             // standard deviation, g
    int32_t deviceCode = 0;                              // IMU device code of the samples
    uint32_t seed = 1;
};

class ImuFixture
{
public:
    enum Kind { Gyroscope, Accelerometer, DeviceMotion };

    // One delivered sample; values for the gyroscope and accelerometer, motion for device motion.
    struct Event {
        Kind kind;
        double time;
        ImuEventValues values;
        bv::DeviceMotionEvent motion;
    };

    explicit ImuFixture(const ImuFixtureSettings& settings);

    const ImuFixtureSettings& settings() const { return m_settings; }
    // Every sample in time order (gyroscope before accelerometer before device motion at equal
    // times).
    const std::vector<Event>& events() const { return m_events; }

    // Ground truth at time t.
    void orientationAt(double t, double q[4]) const; // device to world, x, y, z, w
    void positionAt(double t, double p[3]) const;
    void bodyRateAt(double t, double w[3]) const;     // rad/s, device axes, no bias or noise
    void accelerationAt(double t, double a[3]) const; // m/s², world
    // What the accelerometer reads without noise, g in device axes.
    void specificForceAt(double t, double f[3]) const;
    // The device (IMU) pose in the world.
    Pose3d devicePoseAt(double t) const;
    // The camera pose when IMU pose = camera pose × cameraToImu.
    Pose3d cameraPoseAt(double t, const Pose3d& cameraToImu) const;

    static KV::GyroscopeEvent gyroscopeEvent(const ImuEventValues& values);
    static KV::AccelerometerEvent accelerometerEvent(const ImuEventValues& values);
    // A sample made by hand.
    static ImuEventValues imuValues(double time, double x, double y, double z, int32_t deviceCode = 0);

private:
    double angleAt(double t) const;
    double angleRateAt(double t) const;

    ImuFixtureSettings m_settings;
    std::vector<Event> m_events;
};

} // namespace kvtest
