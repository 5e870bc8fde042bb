#pragma once

// kinectsdk::Event: the signalled/unsignalled events through which the runtime reports new frames
// and a stopping thread is woken. A manual-reset event stays signalled until reset; an automatic
// one is reset by the wait that sees it.

namespace kinectsdk {

class Event
{
public:
    explicit Event(bool manualReset);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // True when signalled within `timeoutMsecs` (negative: no limit).
    bool wait(int timeoutMsecs);

private:
    friend int waitForAnyEvent(Event* const* events, int count, int timeoutMsecs);
    bool m_manualReset;
    bool m_signalled = false;
};

// Index of the first signalled event (resetting it when automatic), or -1 after `timeoutMsecs`.
int waitForAnyEvent(Event* const* events, int count, int timeoutMsecs);

} // namespace kinectsdk
