#pragma once

// The receiving end of events: the listener interface and its events-per-second meter.

#include <ntk/thread/event_data.h>
#include <ntk/thread/frame_rate_counter.h>

namespace ntk {

class EventBroadcaster;

// Receives the payloads that broadcasters send. newEvent may be called from any thread (the
// sender's); the listener's own rate meter (tick(), rate()) counts what its consumer processed.
class EventListener : public FrameRateCounter
{
public:
    virtual ~EventListener();

    // `sender` identifies the broadcaster; `data` is a shared, immutable payload (may be null).
    virtual void newEvent(EventBroadcaster* sender, const Ptr<EventData>& data) = 0;
};

} // namespace ntk
