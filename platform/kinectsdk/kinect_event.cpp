#include <kinectsdk/kinect_event.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kinectsdk {

namespace {
// One lock and one condition for all events: waiting for any of several events is then a plain
// condition wait. Events are few and rarely signalled (a few per frame).
std::mutex& eventMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::condition_variable& eventCondition()
{
    static std::condition_variable condition;
    return condition;
}
} // namespace

Event::Event(bool manualReset) : m_manualReset(manualReset) {}
Event::~Event() = default;

void Event::set()
{
    {
        std::lock_guard<std::mutex> lock(eventMutex());
        m_signalled = true;
    }
    eventCondition().notify_all();
}

void Event::reset()
{
    std::lock_guard<std::mutex> lock(eventMutex());
    m_signalled = false;
}

bool Event::wait(int timeoutMsecs)
{
    Event* self = this;
    return waitForAnyEvent(&self, 1, timeoutMsecs) == 0;
}

int waitForAnyEvent(Event* const* events, int count, int timeoutMsecs)
{
    std::unique_lock<std::mutex> lock(eventMutex());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMsecs);
    for (;;) {
        for (int i = 0; i < count; ++i) {
            if (events[i]->m_signalled) {
                if (!events[i]->m_manualReset)
                    events[i]->m_signalled = false;
                return i;
            }
        }
        if (timeoutMsecs < 0)
            eventCondition().wait(lock);
        else if (eventCondition().wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a set() may have raced with the time-out.
            for (int i = 0; i < count; ++i) {
                if (events[i]->m_signalled) {
                    if (!events[i]->m_manualReset)
                        events[i]->m_signalled = false;
                    return i;
                }
            }
            return -1;
        }
    }
}

} // namespace kinectsdk
