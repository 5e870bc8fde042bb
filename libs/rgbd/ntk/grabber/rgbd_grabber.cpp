#include "rgbd_grabber.h"

#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <QDeadlineTimer>

namespace ntk {

namespace {
constexpr unsigned long kStopPollMsecs = 100;
constexpr unsigned long kKillWaitMsecs = 1000;
constexpr double kRateWindowMsecs = 1000.0;
} // namespace

RGBDGrabber::RGBDGrabber()
{
    // Free-running until put in synchronous mode.
    setEnabled(false);
}

RGBDGrabber::~RGBDGrabber()
{
    stopAndWait();
}

void RGBDGrabber::copyImageTo(RGBDImage& image)
{
    QReadLocker lock(&m_frameLock);
    m_currentImage.copyTo(image);
}

void RGBDGrabber::copyImagesTo(std::vector<RGBDImage>& images)
{
    images.resize(1);
    QReadLocker lock(&m_frameLock);
    m_currentImage.copyTo(images[0]);
}

void RGBDGrabber::setCalibration(const Ptr<RGBDCalibration>& calibration)
{
    m_calibration = calibration;
    QWriteLocker lock(&m_frameLock);
    m_currentImage.setCalibration(calibration);
}

void RGBDGrabber::setThreadShouldExit(bool exit)
{
    QMutexLocker lock(&m_exitMutex);
    m_threadShouldExit = exit;
}

bool RGBDGrabber::threadShouldExit() const
{
    QMutexLocker lock(&m_exitMutex);
    return m_threadShouldExit;
}

int RGBDGrabber::relativeTimestamp(double nowMsecs)
{
    if (m_baseTimestamp == 0) {
        m_baseTimestamp = uint64_t(nowMsecs);
        return 0;
    }
    return int(nowMsecs - double(m_baseTimestamp));
}

void RGBDGrabber::signalNewFrame()
{
    ++m_framesSinceUpdate;
    const double now = double(currentTimeMsecs());
    const double elapsed = now - m_lastRateUpdate;

    const float target = m_targetFrameRate.load();
    if (target > 0) {
        const double due = m_framesSinceUpdate * 1000.0 / target;
        if (elapsed < due)
            sleepMsecs(int(due - elapsed));
    }

    if (elapsed > kRateWindowMsecs) {
        m_lastRateUpdate = now;
        m_frameRate = m_framesSinceUpdate * 1000.0 / elapsed;
        m_framesSinceUpdate = 0;
    }
    notifyNewFrame();
}

void RGBDGrabber::wakeListeners()
{
    {
        QMutexLocker lock(&m_newFrameMutex);
        m_newFrameCondition.wakeAll();
    }
    broadcastEvent(Ptr<EventData>());
}

void RGBDGrabber::notifyNewFrame()
{
    {
        QMutexLocker lock(&m_newFrameMutex);
        ++m_framesSignalled;
        m_newFrameCondition.wakeAll();
    }
    broadcastEvent(Ptr<EventData>());
}

bool RGBDGrabber::waitForNewFrame(int timeoutMsecs)
{
    QMutexLocker lock(&m_newFrameMutex);
    const uint64_t seen = m_framesSignalled;
    QDeadlineTimer deadline(timeoutMsecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMsecs));
    while (m_framesSignalled == seen)
        if (!m_newFrameCondition.wait(&m_newFrameMutex, deadline))
            return m_framesSignalled != seen;
    return true;
}

uint64_t RGBDGrabber::frameCount() const
{
    QMutexLocker lock(const_cast<QMutex*>(&m_newFrameMutex));
    return m_framesSignalled;
}

bool RGBDGrabber::stopAndWait()
{
    setThreadShouldExit(true);
    // Wakes a synchronous grabber waiting for its next acknowledgement.
    newEvent(nullptr, Ptr<EventData>());
    int waited = 0;
    while (isRunning()) {
        setThreadShouldExit(true);
        wait(kStopPollMsecs);
        waited += int(kStopPollMsecs);
        const int killTimeout = m_killTimeoutMsecs.load();
        if (isRunning() && killTimeout > 0 && killTimeout < waited) {
            ntk_log_error("Had to kill OpenNI2 grabbing thread.");
            terminate();
            return wait(kKillWaitMsecs);
        }
    }
    return false;
}

} // namespace ntk
