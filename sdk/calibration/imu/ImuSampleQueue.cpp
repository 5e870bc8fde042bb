/*
 * Stores three lists of IMU samples in arrival order and merges them by time on replay. The push
 * methods and replayWindow share one mutex. Replay removes nothing: progress lives in the caller's
 * cursors, so several readers can go through the same queue independently, and the lists grow for
 * as long as samples are pushed.
 */
#include "calibration/imu/ImuSampleQueue.h"

namespace {

// Exact comparison: negative zero counts as zero, while a vector left at NaN does not.
bool allZero(const double (&v)[3]) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

// Replay order of the lists on equal times.
enum ImuList { MotionList = 0, GyroList = 1, AccelList = 2, ListCount = 3 };

} // namespace

void ImuSampleQueue::pushGyro(const ImuEventValues& sample)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gyro.push_back(sample);
}

void ImuSampleQueue::pushAccel(const ImuEventValues& sample)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accel.push_back(sample);
}

void ImuSampleQueue::pushMotion(const DeviceMotionSample& sample)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The negated comparison also holds for a NaN timestamp. The first sample is stored whatever
    // it contains, and an old sample with real motion is kept.
    if (!m_motion.empty() && !(sample.timestamp > m_motion.back().timestamp) &&
        allZero(sample.rotationRate) && allZero(sample.userAcceleration))
        return;
    m_motion.push_back(sample);
}

void ImuSampleQueue::replayWindow(double start, double end, const MotionCallback& onMotion,
                                  const ImuCallback& onGyro, const ImuCallback& onAccel,
                                  ImuReplayCursors& cursors) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pointers into the caller's struct, so each advance is visible there at once. Both arrays
    // must follow the order of ImuList.
    size_t* const cursor[ListCount] = {&cursors.motion, &cursors.gyro, &cursors.accel};
    const size_t size[ListCount] = {m_motion.size(), m_gyro.size(), m_accel.size()};
    auto timeAt = [&](int list, size_t i) {
        switch (list) {
        case MotionList:
            return m_motion[i].timestamp;
        case GyroList:
            return m_gyro[i].correctedTimestamp;
        default:
            return m_accel[i].correctedTimestamp;
        }
    };
    // The time of the list's next sample when it lies in the window (NaN otherwise).
    auto liveTime = [&](int list) {
        const size_t i = *cursor[list];
        if (i >= size[list])
            return double(NAN);
        const double t = timeAt(list, i);
        // Both ends are inclusive. A sample exactly at the end is handed out now, and its advanced
        // cursor keeps a following window that starts there from repeating it. A NaN time fails
        // the test and counts as outside.
        return (start <= t && t <= end) ? t : double(NAN);
    };
    for (;;) {
        int pick = -1;
        double earliest = NAN;
        // Strictly earlier wins, so on equal times the list earlier in replay order is kept.
        for (int list = 0; list < ListCount; ++list) {
            const double t = liveTime(list);
            if (!std::isnan(t) && (pick < 0 || t < earliest)) {
                pick = list;
                earliest = t;
            }
        }
        if (pick < 0)
            return;
        // The cursor moves before the callback runs, so a sample whose callback throws still
        // counts as handed out.
        const size_t i = (*cursor[pick])++;
        switch (pick) {
        case MotionList:
            if (onMotion)
                onMotion(m_motion[i]);
            break;
        case GyroList:
            if (onGyro)
                onGyro(m_gyro[i]);
            break;
        default:
            if (onAccel)
                onAccel(m_accel[i]);
            break;
        }
    }
}

size_t ImuSampleQueue::motionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_motion.size();
}

