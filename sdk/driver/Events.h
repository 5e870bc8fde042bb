#pragma once

// Device-change events of the driver's device layer.
//
// All events and listeners of one hot-plug manager share one SyncPoint (a mutex and a condition
// variable); whoever signals or waits holds its mutex. A RecurringEvent counts its firings, a
// OneshotEvent fires once and stays fired, and an EventListener remembers which firing it has
// seen, so a waiter neither misses a firing that came before its wait nor sees one twice: several
// signals between two waits give one true result.
//
// Every class is a handle: copies share one record.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace KelvoraCore::Events {

class SyncPoint
{
public:
    using Lock = std::unique_lock<std::mutex>;

    SyncPoint();

    // The mutex that signallers and waiters lock.
    std::mutex& mutex() const;
    // Throws std::runtime_error("Bad mutex locking in SyncPoint API call") unless `lock` owns this
    // sync point's mutex.
    void checkLock(const Lock& lock) const;
    void notifyAll(const Lock& lock) const;
    // Waits until the predicate holds (tested before the first wait).
    void wait(Lock& lock, const std::function<bool()>& predicate) const;
    // Waits until the predicate holds or `milliseconds` have passed on the monotonic clock;
    // returns the predicate's value at the end.
    bool waitFor(Lock& lock, long milliseconds, const std::function<bool()>& predicate) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

class RecurringEvent
{
public:
    explicit RecurringEvent(const SyncPoint& syncPoint);
    // Adds one firing and wakes all waiters; `lock` must hold the sync point's mutex.
    void signal(const SyncPoint::Lock& lock) const;
    const SyncPoint& syncPoint() const;

    struct Impl;

private:
    friend class EventListener;
    std::shared_ptr<Impl> m_impl;
};

class OneshotEvent
{
public:
    explicit OneshotEvent(const SyncPoint& syncPoint);
    // Marks the event fired (for good) and wakes all waiters.
    void signal(const SyncPoint::Lock& lock) const;
    // True once signalled; `lock` must hold the sync point's mutex.
    bool fired(const SyncPoint::Lock& lock) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

class EventListener
{
public:
    // Starts from the event's firings so far: only later ones are reported.
    explicit EventListener(const RecurringEvent& event);
    // True when the event fired since the listener last consumed it; waits up to `milliseconds`
    // for that (negative: without limit) and consumes what it saw.
    bool waitForEvent(long milliseconds) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace KelvoraCore::Events
