#pragma once

// The sparse tracker's buffer of IMU input: gyroscope, accelerometer and device-motion events
// arrive on their producers' threads at their own rates; the World's queue takes time-aligned
// pairs of gyroscope and accelerometer samples out of it when it builds a frame's input. Each
// gyroscope sample is paired with the accelerometer sample of the same time or with the linear
// interpolation of the two accelerometer samples around it (when they are less than 0.1 s
// apart); a gyroscope sample without such a pair is consumed unpaired.
//
// Raw gyroscope and accelerometer events take precedence: after the first one, device-motion
// events are ignored for good. Every operation holds the buffer's lock for its whole run and calls
// nothing outside.

#include "frames/session/DeviceMotionEvent.h"
#include "frames/session/ImuEventValues.h"

#include <mutex>
#include <vector>

namespace bv {
namespace slam {

class ImuInputBuffer
{
public:
    // Largest gap between the two accelerometer samples an interpolated pair is made from, s.
    static constexpr double kMaxInterpolationGap = 0.1;

    ImuInputBuffer() = default;
    ImuInputBuffer(const ImuInputBuffer&) = delete;
    ImuInputBuffer& operator=(const ImuInputBuffer&) = delete;

    // Stores the sample unless it is not later than the last device-motion event used.
    void addGyroscope(const ImuEventValues& sample);
    // The same, and also drops a sample not later than the last stored accelerometer sample.
    void addAccelerometer(const ImuEventValues& sample);
    // Before any raw event: a device-motion event with a rotation rate or gravity becomes one
    // gyroscope sample (the rotation rate) and one accelerometer sample (user acceleration plus
    // gravity) at its time.
    void addDeviceMotion(const DeviceMotionEvent& event);
    // Aligns the stored samples, then appends the aligned gyroscope samples to gyroscope and
    // their accelerometer partners to accelerometer; with clear the aligned pairs are handed out
    // once, without it they are handed out again on the next call.
    void take(std::vector<ImuEventValues>& gyroscope, std::vector<ImuEventValues>& accelerometer,
              bool clear);

    // Samples waiting for alignment (for inspection).
    size_t pendingGyroscopeCount() const;
    size_t pendingAccelerometerCount() const;

private:
    void alignLocked();

    mutable std::mutex m_lock;
    std::vector<ImuEventValues> m_gyroSamples;
    std::vector<ImuEventValues> m_accelSamples;
    std::vector<ImuEventValues> m_alignedGyro;
    std::vector<ImuEventValues> m_alignedAccel; // entry i belongs to m_alignedGyro[i]
    bool m_rawImuSeen = false;
    double m_lastMotionTime = NAN;
};

} // namespace slam
} // namespace bv
