/*
 * Passes frame sets from a producing thread to a target on a dispatch queue, keeping the newest
 * ones in two slots meanwhile. A flag marks that a job is queued, so a burst of sets shares one
 * job; the job empties one slot and queues another if a partial set is left over. Jobs co-own the
 * state with the relay, so it can outlive the relay. One mutex covers slots, flag and queue,
 * another orders deliveries against destruction.
 */
#include "recording/SynchronizedFrameSetRelay.h"

#include <mutex>

struct SynchronizedFrameSetRelay::State {
    std::atomic<KV::FramePairingCallbacks*> target{nullptr};
    // Held by a delivery for its whole run; the destructor takes it to mark the relay gone.
    std::mutex aliveMutex;
    bool destroyed = false; // under aliveMutex

    std::mutex pendingMutex; // guards the rest
    cxx_dispatch_queue_t queue;
    KV::SynchronizedFrameSet pendingSet;        // complete
    KV::SynchronizedFrameSet pendingFlaggedSet; // partial
    bool deliveryScheduled = false;
};

SynchronizedFrameSetRelay::SynchronizedFrameSetRelay() : m_state(std::make_shared<State>()) {}

SynchronizedFrameSetRelay::~SynchronizedFrameSetRelay()
{
    // Cleared before the wait, so that a job or forward which has not yet loaded the pointer finds
    // null; taking aliveMutex then waits out a delivery already past that point.
    m_state->target = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_state->aliveMutex);
        m_state->destroyed = true;
    }
    // Queued jobs keep the state alive and find it destroyed; the sets go with the last of them.
    std::lock_guard<std::mutex> lock(m_state->pendingMutex);
    m_state->pendingSet.clear();
    m_state->pendingFlaggedSet.clear();
    m_state->queue.reset();
}

void SynchronizedFrameSetRelay::setTarget(KV::FramePairingCallbacks* target) { m_state->target = target; }

void SynchronizedFrameSetRelay::setQueue(cxx_dispatch_queue_t queue)
{
    std::lock_guard<std::mutex> lock(m_state->pendingMutex);
    m_state->queue = std::move(queue);
}

void SynchronizedFrameSetRelay::onPairedFrames(const KV::SynchronizedFrameSet& set)
{
    State& s = *m_state;
    if (!s.target.load())
        return;
    KV::SynchronizedFrameSet replacedComplete, replacedPartial;
    bool schedule;
    {
        std::lock_guard<std::mutex> lock(s.pendingMutex);
        schedule = !s.deliveryScheduled;
        s.deliveryScheduled = true;
        if (s.pendingFlaggedSet.hasAnyFrame())
            replacedPartial.swap(s.pendingFlaggedSet);
        if (!set.partial) {
            if (s.pendingSet.hasAnyFrame())
                replacedComplete.swap(s.pendingSet);
            s.pendingSet = set;
        } else {
            s.pendingFlaggedSet = set;
        }
    }
    // Done after the unlock because scheduleDelivery locks pendingMutex itself, and std::mutex is
    // not recursive.
    if (schedule)
        scheduleDelivery(m_state);
    if (replacedComplete.hasAnyFrame())
        onDroppedPartialFrames(replacedComplete);
    if (replacedPartial.hasAnyFrame())
        onDroppedPartialFrames(replacedPartial);
}

void SynchronizedFrameSetRelay::onDroppedPartialFrames(const KV::SynchronizedFrameSet& set)
{
    if (KV::FramePairingCallbacks* target = m_state->target.load())
        target->onDroppedPartialFrames(set);
}

void SynchronizedFrameSetRelay::onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>& colorFrame)
{
    if (KV::FramePairingCallbacks* target = m_state->target.load())
        target->onEarlyColorFrame(colorFrame);
}

void SynchronizedFrameSetRelay::discardPendingSet()
{
    // Declared before the lock, so it is destroyed after the unlock and the frames are let go
    // outside the mutex. A job already queued then takes the partial set or delivers nothing.
    KV::SynchronizedFrameSet discarded;
    std::lock_guard<std::mutex> lock(m_state->pendingMutex);
    discarded.swap(m_state->pendingSet);
}

void SynchronizedFrameSetRelay::scheduleDelivery(const std::shared_ptr<State>& state)
{
    cxx_dispatch_queue_t queue;
    {
        std::lock_guard<std::mutex> lock(state->pendingMutex);
        queue = state->queue;
    }
    if (cxx_dispatch_async(queue, kDispatchPriorityOrdinary, [state] { deliver(state); }))
        return;
    // No queue yet: the set waits, and the next set schedules again.
    std::lock_guard<std::mutex> lock(state->pendingMutex);
    state->deliveryScheduled = false;
}

void SynchronizedFrameSetRelay::deliver(const std::shared_ptr<State>& state)
{
    std::lock_guard<std::mutex> alive(state->aliveMutex);
    KV::FramePairingCallbacks* target = state->target.load();
    if (state->destroyed || !target)
        return;
    KV::SynchronizedFrameSet taken;
    {
        std::lock_guard<std::mutex> lock(state->pendingMutex);
        taken.swap(state->pendingSet);
        if (!taken.hasAnyFrame())
            taken.swap(state->pendingFlaggedSet);
        // Cleared before the callback, so that a set arriving while the target runs queues a job
        // of its own; aliveMutex keeps that job from overlapping this one.
        state->deliveryScheduled = false;
    }
    if (taken.hasAnyFrame())
        target->onPairedFrames(taken);
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(state->pendingMutex);
        // True when both slots were full: this job took the complete set and cleared the flag, so
        // nothing else would fetch the partial one. If the flag is set again, a newer set's job
        // does that.
        if (state->pendingFlaggedSet.hasAnyFrame() && !state->deliveryScheduled) {
            state->deliveryScheduled = true;
            again = true;
        }
    }
    if (again)
        scheduleDelivery(state);
}
