#pragma once

// IMU samples kept between frames for trackers that consume frames later than they arrive: the
// capture threads append every device-motion, gyroscope and accelerometer sample, and a tracker
// replays them frame interval by frame interval in the order in which they were measured.
// Appends and replays may come from different threads; a replay holds the queue's lock for its
// whole run, so its callbacks must not append to the same queue.

#include "frames/session/ImuEventValues.h"

#include <cmath>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

// A fused device-motion sample: its time (seconds) and the attitude and motion vectors.
struct DeviceMotionSample {
    double timestamp = NAN;
    double attitude[4] = {NAN, NAN, NAN, NAN}; // quaternion x, y, z, w
    double gravity[3] = {NAN, NAN, NAN};       // unit vector
    double rotationRate[3] = {NAN, NAN, NAN};  // rad/s
    double userAcceleration[3] = {NAN, NAN, NAN}; // g, gravity removed
};

// Where a replay stands in each list: the index of the next sample to hand out. Indices stay
// valid when appends grow (and move) the lists between replays.
struct ImuReplayCursors {
    size_t motion = 0;
    size_t gyro = 0;
    size_t accel = 0;
};

class ImuSampleQueue
{
public:
    using MotionCallback = std::function<void(const DeviceMotionSample&)>;
    using ImuCallback = std::function<void(const ImuEventValues&)>;

    // Appends a copy. Gyroscope and accelerometer samples are timed by their corrected
    // timestamp (device time minus clock offset).
    void pushGyro(const ImuEventValues& sample);
    void pushAccel(const ImuEventValues& sample);
    // Appends a copy, except a sample that is not newer than the last one stored and carries
    // neither rotation rate nor user acceleration (both all zero): a placeholder, dropped.
    void pushMotion(const DeviceMotionSample& sample);

    // Hands out, in time order, every sample from the cursors on whose time t lies in
    // [start, end], advancing the cursors past them. On equal times the device-motion sample
    // goes first, then the gyroscope sample, then the accelerometer sample. A list stops at its
    // first sample outside the window (also one before it: the caller positions the cursors).
    // Callbacks may be empty; their samples are then skipped in order all the same.
    void replayWindow(double start, double end, const MotionCallback& onMotion, const ImuCallback& onGyro,
                      const ImuCallback& onAccel, ImuReplayCursors& cursors) const;

    size_t motionCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<DeviceMotionSample> m_motion;
    std::vector<ImuEventValues> m_gyro;
    std::vector<ImuEventValues> m_accel;
};
