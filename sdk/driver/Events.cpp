#include "driver/Events.h"

#include <stdexcept>

namespace KelvoraCore::Events {

struct SyncPoint::Impl
{
    std::mutex mutex;
    std::condition_variable cv;
};

struct RecurringEvent::Impl
{
    SyncPoint syncPoint;
    int counter = 0; // guarded by the sync point's mutex
};

struct OneshotEvent::Impl
{
    SyncPoint syncPoint;
    int fired = 0; // guarded by the sync point's mutex
};

struct EventListener::Impl
{
    SyncPoint syncPoint;
    std::shared_ptr<RecurringEvent::Impl> event;
    int lastSeen = 0; // guarded by the sync point's mutex
    bool lastResult = false;
};

SyncPoint::SyncPoint() : m_impl(std::make_shared<Impl>()) {}

std::mutex& SyncPoint::mutex() const
{
    return m_impl->mutex;
}

void SyncPoint::checkLock(const Lock& lock) const
{
    if (lock.mutex() != &m_impl->mutex || !lock.owns_lock())
        throw std::runtime_error("Bad mutex locking in SyncPoint API call");
}

void SyncPoint::notifyAll(const Lock& lock) const
{
    checkLock(lock);
    m_impl->cv.notify_all();
}

void SyncPoint::wait(Lock& lock, const std::function<bool()>& predicate) const
{
    checkLock(lock);
    m_impl->cv.wait(lock, predicate);
}

bool SyncPoint::waitFor(Lock& lock, long milliseconds, const std::function<bool()>& predicate) const
{
    checkLock(lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return m_impl->cv.wait_until(lock, deadline, predicate);
}

RecurringEvent::RecurringEvent(const SyncPoint& syncPoint) : m_impl(std::make_shared<Impl>())
{
    m_impl->syncPoint = syncPoint;
}

void RecurringEvent::signal(const SyncPoint::Lock& lock) const
{
    m_impl->syncPoint.checkLock(lock);
    ++m_impl->counter;
    m_impl->syncPoint.notifyAll(lock);
}

const SyncPoint& RecurringEvent::syncPoint() const
{
    return m_impl->syncPoint;
}

OneshotEvent::OneshotEvent(const SyncPoint& syncPoint) : m_impl(std::make_shared<Impl>())
{
    m_impl->syncPoint = syncPoint;
}

void OneshotEvent::signal(const SyncPoint::Lock& lock) const
{
    m_impl->syncPoint.checkLock(lock);
    m_impl->fired = 1;
    m_impl->syncPoint.notifyAll(lock);
}

bool OneshotEvent::fired(const SyncPoint::Lock& lock) const
{
    m_impl->syncPoint.checkLock(lock);
    return m_impl->fired != 0;
}

EventListener::EventListener(const RecurringEvent& event) : m_impl(std::make_shared<Impl>())
{
    m_impl->syncPoint = event.m_impl->syncPoint;
    m_impl->event = event.m_impl;
    std::lock_guard<std::mutex> lock(m_impl->syncPoint.mutex());
    m_impl->lastSeen = m_impl->event->counter;
}

bool EventListener::waitForEvent(long milliseconds) const
{
    Impl& impl = *m_impl;
    SyncPoint::Lock lock(impl.syncPoint.mutex());
    auto firedTest = [&impl] { return impl.event->counter != impl.lastSeen; };
    if (milliseconds < 0)
        impl.syncPoint.wait(lock, firedTest);
    else
        impl.syncPoint.waitFor(lock, milliseconds, firedTest);
    impl.syncPoint.checkLock(lock);
    impl.lastResult = firedTest();
    impl.lastSeen = impl.event->counter;
    return impl.lastResult;
}

} // namespace KelvoraCore::Events
