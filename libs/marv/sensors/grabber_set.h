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

struct GrabberOptions;

// A set is either built from grabbers that are already connected (their descriptions are taken at
// once), or filled by createGrabbers and connected by connectGrabbers, which appends one
// description per connected grabber. Membership changes only while neither the grabbers nor the
// scanner run; after that every operation may be called from any thread.
class GrabberSet
{
public:
    GrabberSet();
    explicit GrabberSet(std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers);
    // Stops the grabbers when the set started them.
    virtual ~GrabberSet();

    // Adds the grabber factory's grabbers for `options` (read from the parameter set with
    // GrabberOptions::fromParameters and completed by the caller); grabbers already in the set
    // stay.
    void createGrabbers(const GrabberOptions& options);
    // Connects every grabber in order and appends its description; false at the first refusal or
    // exception (the later grabbers are left unconnected, the earlier descriptions stay). An empty
    // set connects.
    bool connectGrabbers();
    // Starts every grabber's thread; stop() halts and disconnects them again.
    void start();
    void stop();
    bool isStarted() const { return m_started; }
    int numGrabbers() const { return int(m_grabbers.size()); }
    // A copy of description `index` (0 .. numSensors() - 1).
    SensorDescription sensorAt(int index) const { return m_sensors->at(size_t(index)); }

    GrabberSet(const GrabberSet&) = delete;
    GrabberSet& operator=(const GrabberSet&) = delete;

    // One description per grabber, in grabber order: type key, camera serial, calibration (as the
    // grabber has them when the set is built). Shared; callers must not change it.
    ntk::Ptr<SensorList> sensors() const { return m_sensors; }
    int numSensors() const { return int(m_sensors->size()); }
    // The grabber at `index`; null outside 0 .. numGrabbers() - 1.
    ntk::RGBDGrabber* grabberAt(int index) const;
    // The grabbers that connectGrabbers connected (those with a description), in set order.
    std::vector<ntk::Ptr<ntk::RGBDGrabber>> connectedGrabbers() const;

    // On every grabber's broadcaster.
    void addEventListener(ntk::EventListener* listener);
    void removeEventListener(ntk::EventListener* listener);

    // Queues an empty event on every grabber's own listener, so that a grabber waiting in
    // lock-step mode delivers its next frame.
    void wakeGrabbers();
    // True when a grabber of the set delivers frames in lock-step (only when asked).
    bool isLockStep() const;
    // True while a lock-step grabber of the set has a frame request it has not taken up yet, is
    // serving one (between taking it and signalling its frame), or has signalled a frame that its
    // listener has not read yet.
    bool hasPendingRequests() const;
    // Forgets answers signalled to an earlier listener: a new listener does not wait for them.
    void markAnswersRead();

    // Near mode (short depth range) of every grabber; grabbers without one ignore it.
    void setNearMode(bool nearMode);

private:
    std::vector<ntk::Ptr<ntk::RGBDGrabber>> m_grabbers;
    ntk::Ptr<SensorList> m_sensors;
    bool m_started = false;
    // The sender identity of the wake-up events.
    ntk::EventBroadcaster m_wakeToken;
};

} // namespace marv
