/*
 * Sensor events collect in two pending lists, and take() pairs them by time just before it hands
 * them out. Raw samples and device-motion events feed the same lists, so the pairing need not know
 * the source. Consumed samples leave the pending lists for two aligned lists that grow together,
 * entry by entry. One lock covers the lists, the raw-seen flag and the last motion time.
 */
#include "slam/world/ImuInputBuffer.h"

#include "slam/records/ImuData.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

double timeOf(const ImuEventValues& sample) { return IMUData::timeOf(sample); }

// Later than the last device-motion event used (any time while none was used).
bool afterLastMotion(const ImuEventValues& sample, double lastMotionTime)
{
    // The NaN test has to come first: a comparison with NaN is false, so without it no raw sample
    // would be stored before a motion event.
    return std::isnan(lastMotionTime) || timeOf(sample) > lastMotionTime;
}

ImuEventValues motionSample(double time, double x, double y, double z)
{
    ImuEventValues sample;
    sample.x = x;
    sample.y = y;
    sample.z = z;
    sample.setTimestamp(time, NAN);
    return sample;
}

} // namespace

void ImuInputBuffer::addGyroscope(const ImuEventValues& sample)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_rawImuSeen = true;
    if (afterLastMotion(sample, m_lastMotionTime))
        m_gyroSamples.push_back(sample);
}

void ImuInputBuffer::addAccelerometer(const ImuEventValues& sample)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_rawImuSeen = true;
    if (!afterLastMotion(sample, m_lastMotionTime))
        return;
    // The interpolation needs strictly rising accelerometer times.
    if (!m_accelSamples.empty() && !(timeOf(sample) > timeOf(m_accelSamples.back())))
        return;
    m_accelSamples.push_back(sample);
}

void ImuInputBuffer::addDeviceMotion(const DeviceMotionEvent& event)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_rawImuSeen)
        return;
    const DeviceMotionRecord& m = event.motion;
    const bool allZero = m.rotationRate[0] == 0.0 && m.rotationRate[1] == 0.0 &&
                         m.rotationRate[2] == 0.0 && m.gravity[0] == 0.0 &&
                         m.gravity[1] == 0.0 && m.gravity[2] == 0.0;
    // Returning here leaves m_lastMotionTime as it was, so an all-zero event does not make later
    // raw samples look old.
    if (allZero)
        return;
    m_accelSamples.push_back(motionSample(event.timestamp, m.userAcceleration[0] + m.gravity[0],
                                          m.userAcceleration[1] + m.gravity[1],
                                          m.userAcceleration[2] + m.gravity[2]));
    m_gyroSamples.push_back(motionSample(event.timestamp, m.rotationRate[0], m.rotationRate[1],
                                         m.rotationRate[2]));
    // Raw samples at or before this time are refused, so the switch to raw input does not cover
    // the same stretch twice.
    m_lastMotionTime = event.timestamp;
}

// The caller holds m_lock. Both cursors only move forward, so gyroscope times are expected to
// rise. With accelerometer samples at 0.00 and 0.02 and a gyroscope sample at 0.005, accel stops
// at 1 and the partner is interpolated between entries 0 and 1.
void ImuInputBuffer::alignLocked()
{
    size_t accel = 0;   // cursor: accelerometer samples before it were passed over
    size_t visited = 0; // gyroscope samples handled
    for (const ImuEventValues& gyro : m_gyroSamples) {
        const double t = timeOf(gyro);
        while (accel < m_accelSamples.size() && timeOf(m_accelSamples[accel]) < t)
            ++accel;
        // This gyroscope sample and those behind it stay pending for a later call.
        if (accel == m_accelSamples.size())
            break; // no accelerometer sample at or after this one yet
        ++visited;
        const ImuEventValues& later = m_accelSamples[accel];
        if (timeOf(later) == t) {
            m_alignedGyro.push_back(gyro);
            m_alignedAccel.push_back(later);
            continue;
        }
        // With accel at 0 there is no earlier sample to interpolate from. Neighbours at 1.00 and
        // 1.12 are 0.12 s apart, so a gyroscope sample at 1.05 is dropped.
        if (accel == 0 || timeOf(later) - timeOf(m_accelSamples[accel - 1]) >= kMaxInterpolationGap)
            continue; // consumed without a partner
        m_alignedGyro.push_back(gyro);
        m_alignedAccel.push_back(interpolateImuSample(m_accelSamples[accel - 1], later, t));
    }
    m_gyroSamples.erase(m_gyroSamples.begin(), m_gyroSamples.begin() + visited);
    // The last sample passed over stays for the next interpolation.
    if (accel >= 2)
        m_accelSamples.erase(m_accelSamples.begin(), m_accelSamples.begin() + (accel - 1));
}

void ImuInputBuffer::take(std::vector<ImuEventValues>& gyroscope,
                          std::vector<ImuEventValues>& accelerometer, bool clear)
{
    std::lock_guard<std::mutex> lock(m_lock);
    alignLocked();
    gyroscope.insert(gyroscope.end(), m_alignedGyro.begin(), m_alignedGyro.end());
    accelerometer.insert(accelerometer.end(), m_alignedAccel.begin(), m_alignedAccel.end());
    if (clear) {
        m_alignedGyro.clear();
        m_alignedAccel.clear();
    }
}

size_t ImuInputBuffer::pendingGyroscopeCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_gyroSamples.size();
}

size_t ImuInputBuffer::pendingAccelerometerCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_accelSamples.size();
}

} // namespace slam
} // namespace bv
