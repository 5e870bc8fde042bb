#pragma once

// The payload that events carry between threads, and the (sender, payload) pair that a listener
// queues.

#include <ntk/thread/ptr.h>

namespace ntk {

class EventBroadcaster;

// Base of every event payload (RGB-D images, meshes, frame vectors, ...). A payload is shared by
// every listener it was broadcast to and must not change after it was broadcast.
class EventData
{
public:
    virtual ~EventData();

    // A deep copy. Payload types that are ever cloned override it; the base aborts the process,
    // as calling it is a programming error.
    virtual Ptr<EventData> clone() const;
};

// One queued event: the sender (an identity only, never dereferenced by the queue; null in an
// empty entry) and its payload (may be null).
struct Event
{
    EventBroadcaster* sender = nullptr;
    Ptr<EventData> data;

    bool isNull() const { return sender == nullptr; }
};

} // namespace ntk
