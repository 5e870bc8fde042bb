/*
 * Derives milliseconds from OpenCV's tick counter and builds the sleep and the step timer on them,
 * while the frame-rate meter works on the raw ticks.
 */
#include "time.h"

#include "debug.h"

#include <QMutex>
#include <QWaitCondition>

#include <opencv2/core/utility.hpp>

namespace ntk {

uint64_t currentTimeMsecs()
{
    const double ticks = double(cv::getTickCount());
    return uint64_t(ticks * 1000.0 / cv::getTickFrequency());
}

void sleepMsecs(int msecs)
{
    QMutex mutex;
    QWaitCondition never;
    // QWaitCondition::wait needs the mutex locked by the caller. Both objects are local, so nobody
    // can signal the condition and the timeout is what ends the wait.
    QMutexLocker locker(&mutex);
    // A negative duration counts as zero; converted to unsigned as it is, it would give a huge
    // number.
    const uint64_t deadline = currentTimeMsecs() + uint64_t(msecs > 0 ? msecs : 0);
    // A wait condition may wake spuriously: wait again until the whole time has passed.
    for (uint64_t now = currentTimeMsecs(); now < deadline; now = currentTimeMsecs())
        never.wait(&mutex, (unsigned long)(deadline - now));
}

StepTimer::StepTimer(const std::string& name, int level)
    : m_name(name), m_startTime(currentTimeMsecs()), m_level(level)
{
}

uint64_t StepTimer::markStep(const std::string& step)
{
    const uint64_t elapsed = currentTimeMsecs() - m_startTime;
    if (debugLevel >= m_level)
        m_report << "[" << step << " = " << elapsed << "ms]";
    return elapsed;
}

void FrameRateEstimator::tick()
{
    tickAt(double(cv::getTickCount()), cv::getTickFrequency());
}

void FrameRateEstimator::tickAt(double now, double ticksPerSecond)
{
    lastTime = now;
    if (frameCount == 0) {
        startTime = now;
        frameCount = 1;
        return;
    }
    // Here frameCount equals the intervals since the first frame. With frames 40 ms apart, the
    // third call has frameCount 2 and gives 2 / 0.08 s = 25.
    if (frameCount < 10) {
        rate = float(frameCount / ((now - startTime) / ticksPerSecond));
    } else if (frameCount % 10 == 0) {
        // Reached first at the eleventh call, ten intervals after the first frame; moving
        // startTime makes the next block span ten intervals again.
        rate = float(10.0 / ((now - startTime) / ticksPerSecond));
        startTime = now;
    }
    ++frameCount;
}

} // namespace ntk
