#include "grabber_set.h"

#include <ntk/grabber/rgbd_grabber.h>

namespace marv {

GrabberSet::GrabberSet() : m_sensors(ntk::makePtr<SensorList>()) {}

GrabberSet::GrabberSet(std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers)
    : m_grabbers(std::move(grabbers)), m_sensors(ntk::makePtr<SensorList>())
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        m_sensors->emplace_back(grabber->grabberType(), grabber->cameraSerial(), grabber->calibration());
}

GrabberSet::~GrabberSet() = default;

ntk::RGBDGrabber* GrabberSet::grabberAt(int index) const
{
    if (index < 0 || size_t(index) >= m_grabbers.size())
        return nullptr;
    return m_grabbers[size_t(index)].get();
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

void GrabberSet::setNearMode(bool nearMode)
{
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_grabbers)
        grabber->setNearMode(nearMode);
}

} // namespace marv
