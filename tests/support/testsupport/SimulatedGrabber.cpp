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
    size_t index = 0;
    while (!threadShouldExit()) {
        waitForNewEvent();
        if (threadShouldExit())
            break;
        // The device delivers its next frame at its own rate.
        std::this_thread::sleep_until(nextDelivery);
        nextDelivery = std::max(nextDelivery + std::chrono::duration_cast<Clock::duration>(period), Clock::now());
        {
            ntk::WriteLocker lock(m_frameLock);
            if (!m_frames.empty()) {
                m_frames[index % m_frames.size()].copyTo(m_currentImage);
                if (m_calibration)
                    m_currentImage.setCalibration(m_calibration);
            }
            m_currentImage.infoRef().timestamp = relativeTimestamp(double(ntk::currentTimeMsecs()));
        }
        ++index;
        signalNewFrame();
    }
}

} // namespace testsupport
