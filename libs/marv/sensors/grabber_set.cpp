/*
 * Drives a group of sensor grabbers as one unit, passing commands and listeners on in the order
 * the grabbers joined. Its state is a list of grabbers and a parallel list of descriptions; a
 * description is added once its grabber is connected, so the second list shows how far connecting
 * got. The usual path is createGrabbers, connectGrabbers, start, stop, while a set built from
 * connected grabbers skips the first two.
 */
#include "grabber_set.h"

#include "grabber_factory.h"

#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <exception>

namespace marv {

GrabberSet::GrabberSet() : m_sensors(ntk::makePtr<SensorList>()) {}

GrabberSet::GrabberSet(std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers)
    : m_grabbers(std::move(grabbers)), m_sensors(ntk::makePtr<SensorList>())
{
    // Reads the member, because the parameter has just been moved from.
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        m_sensors->emplace_back(grabber->grabberType(), grabber->cameraSerial(), grabber->calibration());
}

GrabberSet::~GrabberSet()
{
    if (m_started)
        stop();
}

void GrabberSet::createGrabbers(const GrabberOptions& options)
{
    // Adds no descriptions: connectGrabbers does that, so until then the set counts more grabbers
    // than sensors.
    for (ntk::Ptr<ntk::RGBDGrabber>& grabber : GrabberFactory::instance().createGrabbers(options))
        if (std::find(m_grabbers.begin(), m_grabbers.end(), grabber) == m_grabbers.end())
            m_grabbers.push_back(std::move(grabber));
}

bool GrabberSet::connectGrabbers()
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers) {
        bool connected = false;
        try {
            connected = grabber->connectToDevice();
        } catch (const std::exception& e) {
            ntk_log_error("Sensor connection failed: %s", e.what());
        }
        if (!connected)
            return false;
        // Must follow the connection: the Kelvora grabber, for one, sets its serial and
        // calibration inside connectToDevice.
        m_sensors->emplace_back(grabber->grabberType(), grabber->cameraSerial(), grabber->calibration());
    }
    return true;
}

void GrabberSet::start()
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        grabber->start();
    m_started = true;
}

void GrabberSet::stop()
{
    m_started = false;
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers) {
        // The thread has to end before its device is disconnected, as it may still be waiting for
        // or delivering a frame.
        grabber->stopAndWait();
        grabber->disconnectFromDevice();
    }
}

ntk::RGBDGrabber* GrabberSet::grabberAt(int index) const
{
    if (index < 0 || size_t(index) >= m_grabbers.size())
        return nullptr;
    return m_grabbers[size_t(index)].get();
}

std::vector<ntk::Ptr<ntk::RGBDGrabber>> GrabberSet::connectedGrabbers() const
{
    // Connecting stops at the first failure, so the connected grabbers are the front of the list.
    // If the second of three refuses, there is one description and only the first grabber is
    // returned.
    const size_t connected = std::min(m_grabbers.size(), m_sensors->size());
    return std::vector<ntk::Ptr<ntk::RGBDGrabber>>(m_grabbers.begin(), m_grabbers.begin() + long(connected));
}

void GrabberSet::addEventListener(ntk::EventListener* listener)
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        grabber->addEventListener(listener);
}

void GrabberSet::removeEventListener(ntk::EventListener* listener)
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        grabber->removeEventListener(listener);
}

void GrabberSet::wakeGrabbers()
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        grabber->newEvent(&m_wakeToken, ntk::Ptr<ntk::EventData>());
}

bool GrabberSet::isLockStep() const
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        if (grabber && grabber->isSynchronous())
            return true;
    return false;
}

bool GrabberSet::hasPendingRequests() const
{
    // A request may advance between two of these calls. Testing the stages in the direction it
    // moves lets a later test still find it; the reverse order could miss it.
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        // In the order a request moves: queued, served, answered but not read yet.
        if (grabber && grabber->isSynchronous() &&
            (grabber->queueSize() > 0 || grabber->isServingRequest() || grabber->hasUnreadAnswer()))
            return true;
    return false;
}

void GrabberSet::markAnswersRead()
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        if (grabber)
            grabber->markAnswerRead();
}

void GrabberSet::setNearMode(bool nearMode)
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        grabber->setNearMode(nearMode);
}

} // namespace marv
