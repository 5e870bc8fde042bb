#include "rgbd_grabber.h"

#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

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
    // Direct: runs on the finishing thread itself, after run() returned. (Connections by name
    // keep the connection's slot object inside Qt.)
    connect(this, SIGNAL(finished()), this, SLOT(noteFinished()), Qt::DirectConnection);
}

RGBDGrabber::~RGBDGrabber()
{
    stopAndWait();
}

void RGBDGrabber::noteFinished()
{
    std::lock_guard<std::mutex> lock(m_finishMutex);
}

void RGBDGrabber::copyImageTo(RGBDImage& image)
{
    ReadLocker lock(m_frameLock);
    m_currentImage.copyTo(image);
}

void RGBDGrabber::copyImagesTo(std::vector<RGBDImage>& images)
{
    images.resize(1);
    ReadLocker lock(m_frameLock);
    m_currentImage.copyTo(images[0]);
}

void RGBDGrabber::setCalibration(const Ptr<RGBDCalibration>& calibration)
{
    m_calibration = calibration;
    WriteLocker lock(m_frameLock);
    m_currentImage.setCalibration(calibration);
}

void RGBDGrabber::setThreadShouldExit(bool exit)
{
    std::lock_guard<std::mutex> lock(m_exitMutex);
    m_threadShouldExit = exit;
}

bool RGBDGrabber::threadShouldExit() const
{
    std::lock_guard<std::mutex> lock(m_exitMutex);
    return m_threadShouldExit;
}

int RGBDGrabber::relativeTimestamp(double nowMsecs)
{
    if (!std::isfinite(nowMsecs))
        return -1;
    double base;
    {
        std::lock_guard<std::mutex> lock(m_baseMutex);
        if (!m_hasBaseTimestamp) {
            m_baseTimestamp = nowMsecs;
            m_hasBaseTimestamp = true;
            return 0;
        }
        base = m_baseTimestamp;
    }
    const double relative = std::trunc(nowMsecs - base);
    return int(std::clamp(relative, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

void RGBDGrabber::resetTimestampBase()
{
    std::lock_guard<std::mutex> lock(m_baseMutex);
    m_hasBaseTimestamp = false;
    m_baseTimestamp = 0;
}

double RGBDGrabber::absoluteTimestamp(int relativeMsecs) const
{
    std::lock_guard<std::mutex> lock(m_baseMutex);
    return m_baseTimestamp + relativeMsecs;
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
        std::lock_guard<std::mutex> lock(m_newFrameMutex);
    }
    m_newFrameCondition.notify_all();
    broadcastEvent(Ptr<EventData>());
}

void RGBDGrabber::notifyNewFrame()
{
    {
        std::lock_guard<std::mutex> lock(m_newFrameMutex);
        ++m_framesSignalled;
    }
    m_newFrameCondition.notify_all();
    // Unread before the request stops being served, so that a frame on its way is never seen as
    // neither.
    if (isSynchronous())
        m_unreadAnswer = true;
    broadcastEvent(Ptr<EventData>());
    // The listeners hold the answer now.
    m_servingRequest = false;
}

Event RGBDGrabber::waitForNewEvent(int timeoutMsecs)
{
    // Back to wait: a request taken before and not answered was spent without a frame.
    m_servingRequest = false;
    Event event = SyncEventListener::waitForNewEvent(timeoutMsecs);
    if (!event.isNull())
        m_servingRequest = true;
    return event;
}

bool RGBDGrabber::waitForNewFrame(int timeoutMsecs)
{
    std::unique_lock<std::mutex> lock(m_newFrameMutex);
    const uint64_t seen = m_framesSignalled;
    const auto signalled = [&] { return m_framesSignalled != seen; };
    if (timeoutMsecs < 0) {
        m_newFrameCondition.wait(lock, signalled);
        return true;
    }
    return m_newFrameCondition.wait_for(lock, std::chrono::milliseconds(timeoutMsecs), signalled);
}

uint64_t RGBDGrabber::frameCount() const
{
    std::lock_guard<std::mutex> lock(m_newFrameMutex);
    return m_framesSignalled;
}

bool RGBDGrabber::stopAndWait()
{
    setThreadShouldExit(true);
    // Wakes a synchronous grabber waiting for its next acknowledgement.
    newEvent(nullptr, Ptr<EventData>());
    int waited = 0;
    while (isRunning()) {
        // A loop that was only starting may have cleared the request and taken the wake-up as
        // a frame request: ask and wake again (queued wake-ups of this sender do not pile up).
        setThreadShouldExit(true);
        newEvent(nullptr, Ptr<EventData>());
        wait(kStopPollMsecs);
        waited += int(kStopPollMsecs);
        const int killTimeout = m_killTimeoutMsecs.load();
        if (isRunning() && killTimeout > 0 && killTimeout < waited) {
            ntk_log_error("Had to kill OpenNI2 grabbing thread.");
            terminate();
            const bool ended = wait(kKillWaitMsecs);
            // The finishing step runs on termination too, unless the thread was killed inside it.
            std::unique_lock<std::mutex> finished(m_finishMutex, std::try_to_lock);
            return ended;
        }
    }
    // The thread's finishing step took this mutex after its run() returned.
    std::lock_guard<std::mutex> finished(m_finishMutex);
    return false;
}

} // namespace ntk
