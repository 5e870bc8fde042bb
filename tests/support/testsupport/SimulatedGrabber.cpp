/*
 * Plays a list of frames from a worker thread as a sensor would, and mixes in colour answers to
 * requests made through the public methods. Each pass of run() waits for the base's event, then
 * delivers either a pending colour answer or the next listed frame, and signals it. m_frameLock
 * covers the images and m_requestMutex the requests; the two are not held together. Playback
 * settings that are not atomic must be set before the thread starts.
 */
#include "SimulatedGrabber.h"

#include <ntk/utils/time.h>

#include <chrono>
#include <thread>

namespace testsupport {

SimulatedGrabber::SimulatedGrabber(std::vector<ntk::RGBDImage> frames, double deviceFps,
                                   std::string grabberType)
    : m_frames(std::move(frames)), m_deviceFps(deviceFps), m_grabberType(std::move(grabberType))
{
}

SimulatedGrabber::~SimulatedGrabber()
{
    // run() uses members of this class, so the thread has to end before they are destroyed; the
    // base destructor would come too late.
    stopAndWait();
}

bool SimulatedGrabber::connectToDevice()
{
    m_connected = true;
    if (!m_frames.empty())
        setCameraSerial(m_frames.front().info().serial);
    return true;
}

bool SimulatedGrabber::disconnectFromDevice()
{
    m_connected = false;
    return true;
}

void SimulatedGrabber::setAnswersColorRequests(bool answers, int answerDelay)
{
    // The delay is stored before the switch, so a grabber thread that sees answers turned on also
    // sees the matching delay.
    m_answerDelay.store(answerDelay);
    m_answersRequests.store(answers);
}

std::vector<int> SimulatedGrabber::colorRequests() const
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    return m_requests;
}

void SimulatedGrabber::requestHighResolutionImage(int frameTimestamp)
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    m_requests.push_back(frameTimestamp);
    if (m_requestsFail.load()) {
        m_captureFailed.store(true);
        m_pendingRequest = -1;
        return;
    }
    m_captureFailed.store(false);
    // There is one slot only: a second request before the answer replaces the first, though
    // m_requests keeps both.
    m_pendingRequest = frameTimestamp;
}

void SimulatedGrabber::takeHighResolutionImage(bool& taken, ntk::RGBDImage& image)
{
    // Called before locking, so a slow hook does not keep run() from the frame lock.
    if (m_beforeRead)
        m_beforeRead(m_delivered.load());
    ntk::WriteLocker lock(m_frameLock);
    taken = m_highResolutionImageAvailable;
    if (!taken)
        return;
    m_highResolutionImage.copyTo(image);
    m_highResolutionImageAvailable = false;
}

bool SimulatedGrabber::answerPendingRequest()
{
    int requested = -1;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // Swapping in -1 takes the request and clears the slot in one step, so each is answered at
        // most once.
        std::swap(requested, m_pendingRequest);
    }
    if (requested < 0)
        return false;
    ntk::WriteLocker lock(m_frameLock);
    m_currentImage.copyTo(m_highResolutionImage);
    ntk::RGBDImageInfo& info = m_highResolutionImage.infoRef();
    info.timestamp = requested + m_answerDelay.load();
    info.depthImageFromSensor = false;
    info.colorImageFromSensor = true;
    m_highResolutionImage.rawDepth16bitsRef() = cv::Mat();
    m_highResolutionImage.rawDepthRef() = cv::Mat();
    m_highResolutionImageAvailable = true;
    return true;
}

void SimulatedGrabber::run()
{
    using Clock = std::chrono::steady_clock;
    setThreadShouldExit(false);
    {
        ntk::WriteLocker lock(m_frameLock);
        m_currentImage.setCalibration(m_calibration);
    }
    const auto period = std::chrono::duration<double>(m_deviceFps > 0 ? 1.0 / m_deviceFps : 0.0);
    auto nextDelivery = Clock::now();
    while (!threadShouldExit()) {
        waitForNewEvent();
        if (threadShouldExit())
            break;
        // An answer neither advances m_nextIndex nor waits for the delivery time.
        if (m_answersRequests.load() && answerPendingRequest()) {
            ++m_delivered;
            signalNewFrame();
            continue;
        }
        const int index = m_nextIndex.load();
        if (!m_loop && size_t(index) >= m_frames.size()) {
            // Played once: idle until stopped.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (m_beforeDelivery)
            m_beforeDelivery(index);
        // The device delivers its next frame at its own rate.
        std::this_thread::sleep_until(nextDelivery);
        // A late frame moves the schedule instead of causing a burst: with a 100 ms period, a
        // frame due at 0 but sent at 250 makes the next one due at max(100, 250) = 250.
        nextDelivery = std::max(nextDelivery + std::chrono::duration_cast<Clock::duration>(period), Clock::now());
        {
            ntk::WriteLocker lock(m_frameLock);
            if (!m_frames.empty()) {
                m_frames[size_t(index) % m_frames.size()].copyTo(m_currentImage);
                if (m_calibration)
                    m_currentImage.setCalibration(m_calibration);
            }
            if (!m_keepFrameIndices)
                m_currentImage.infoRef().timestamp = relativeTimestamp(double(ntk::currentTimeMsecs()));
        }
        int expected = index; // a restart() meanwhile wins
        m_nextIndex.compare_exchange_strong(expected, index + 1);
        ++m_delivered;
        signalNewFrame();
    }
}

} // namespace testsupport
