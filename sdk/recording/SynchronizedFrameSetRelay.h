#pragma once

// Hands the frame sets a frame pairing makes to their consumer on a dispatch queue of the
// consumer's choosing, so that pairing never waits for the consumer. At most one set of each of
// two classes waits (a complete set, and a partial one that misses a wanted stream); a newer set
// replaces the waiting one, which is reported as dropped. A complete set also replaces a waiting
// partial one, and a waiting complete set is delivered before a partial one.
//
// Producers call it from the pairing thread; deliveries run on the queue. No lock of the relay
// is held while the target is called. Destroying the relay waits for a delivery in progress;
// deliveries queued after that find the relay gone and deliver nothing. The target must not
// destroy the relay from within a delivery.

#include "base/dispatch/DispatchQueue.h"
#include "frames/session/SynchronizedFrameSet.h"

#include <atomic>
#include <memory>

class SynchronizedFrameSetRelay : public KV::FramePairingCallbacks
{
public:
    SynchronizedFrameSetRelay();
    ~SynchronizedFrameSetRelay() override;
    SynchronizedFrameSetRelay(const SynchronizedFrameSetRelay&) = delete;
    SynchronizedFrameSetRelay& operator=(const SynchronizedFrameSetRelay&) = delete;

    // Where sets go (not owned; may be null: sets are then ignored).
    void setTarget(KV::FramePairingCallbacks* target);
    // Where deliveries run.
    void setQueue(cxx_dispatch_queue_t queue);

    // Keeps the set for delivery (see above).
    void onPairedFrames(const KV::SynchronizedFrameSet& set) override;
    // Forwarded to the target at once, on the caller's thread.
    void onDroppedPartialFrames(const KV::SynchronizedFrameSet& set) override;
    void onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>& colorFrame) override;

    // Discards the waiting complete set (a waiting partial set stays); used while shutting down.
    void discardPendingSet();

private:
    struct State;
    // Queues one delivery job.
    static void scheduleDelivery(const std::shared_ptr<State>& state);
    static void deliver(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
};

// The name capture sources use for the relay.
using SyncSetForwarder = SynchronizedFrameSetRelay;
