#pragma once

// marv::GrabberSet: the grabbers that run together for one scanning session, and the description
// of their sensors as a scan lists them.

#include <marv/scan/sensor_description.h>

#include <ntk/thread/event_broadcaster.h>
#include <ntk/thread/ptr.h>

#include <vector>

namespace ntk {
class EventListener;
class RGBDGrabber;
} // namespace ntk

namespace marv {

// The set shares its grabbers with whoever created them; it neither starts nor stops them. Its
// grabber list is fixed at construction, so every operation may be called from any thread.
class GrabberSet
{
public:
    GrabberSet();
    explicit GrabberSet(std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers);
    virtual ~GrabberSet();

    GrabberSet(const GrabberSet&) = delete;
    GrabberSet& operator=(const GrabberSet&) = delete;

    // One description per grabber, in grabber order: type key, camera serial, calibration (as the
    // grabber has them when the set is built). Shared; callers must not change it.
    ntk::Ptr<SensorList> sensors() const { return m_sensors; }
    int numSensors() const { return int(m_grabbers.size()); }
    // The grabber at `index`; null outside 0 .. numSensors() - 1.
    ntk::RGBDGrabber* grabberAt(int index) const;

    // On every grabber's broadcaster.
    void addEventListener(ntk::EventListener* listener);
    void removeEventListener(ntk::EventListener* listener);

    // Queues an empty event on every grabber's own listener, so that a grabber waiting in
    // lock-step mode delivers its next frame.
    void wakeGrabbers();

    // Near mode (short depth range) of every grabber; grabbers without one ignore it.
    void setNearMode(bool nearMode);

private:
    std::vector<ntk::Ptr<ntk::RGBDGrabber>> m_grabbers;
    ntk::Ptr<SensorList> m_sensors;
    // The sender identity of the wake-up events.
    ntk::EventBroadcaster m_wakeToken;
};

} // namespace marv
