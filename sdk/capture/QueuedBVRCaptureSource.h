#pragma once

// The two recording sources that read a recording on a thread of their own and hand its
// messages to the session's frame dispatcher in small batches:
// - rate-limited: recording time is cut into windows of 1/rate seconds; each window's messages
//   (at most 8) are released together, then the reading thread sleeps until one window length
//   of clock time has passed since the previous release. A batch the dispatcher has not taken by
//   the next release is dropped, so a slow consumer loses data but playback keeps its pace.
// - non-dropping: every message is released alone and the reading thread waits until it has
//   been delivered; the file plays as fast as the consumer takes it and nothing is lost.
// Threads: the session's control queue (start, stop), the reading thread, and the frame
// dispatcher (delivery). The ready batch is the only one both sides touch, always under the
// dispatcher's mutex.

#include "capture/BVRCaptureSource.h"

#include <array>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace KV {

struct MessageBatch {
    static constexpr int32_t kCapacity = 8;

    int32_t count = 0;
    std::array<CaptureMessage, kCapacity> messages;

    // At least one message, and each of them valid.
    bool isValid() const;
    bool isFull() const { return count >= kCapacity; }
    // False when full.
    bool append(const CaptureMessage& message);
    void clear();
    void swap(MessageBatch& other) noexcept;
};

class QueuedBVRCaptureSource : public BVRCaptureSource {
public:
    explicit QueuedBVRCaptureSource(CaptureSession::That& session);
    // Stops streaming (waiting) and joins the reading thread.
    ~QueuedBVRCaptureSource() override;

    // Fails (with an error line) without a frame dispatcher or when the recording does not
    // open; otherwise starts the reading thread.
    bool startStreamingNow() override;
    // Joins the reading thread; it ends once the stop flag is set.
    void stopStreamingNow() override;

protected:
    // Checks what only this kind needs before the thread starts (the rate-limited source's
    // rate); false stops the start.
    virtual bool canStart() { return true; }
    // Runs before every pass.
    virtual void beginPass() {}
    // Runs after a pass that was not stopped (before its end event).
    virtual void endPass() {}
    virtual bool onMessage(CaptureMessageType type, const CaptureMessage& message) = 0;

    // Swaps the pending batch into the ready slot and wakes the dispatcher.
    void publishPending();
    void deliverReady();

    MessageBatch m_pending;
    MessageBatch m_ready;      // under the frame dispatcher's mutex
    MessageBatch m_delivering; // the dispatcher thread's

private:
    void readingLoop(bool pairFrames, bool pairingOption);

    std::thread m_thread;
};

class NonDroppingBVRCaptureSource : public QueuedBVRCaptureSource {
public:
    explicit NonDroppingBVRCaptureSource(CaptureSession::That& session);
    ~NonDroppingBVRCaptureSource() override;
    CaptureSourceClass sourceClass() const override { return CaptureSourceClass::NonDroppingPlayback; }

protected:
    bool onMessage(CaptureMessageType type, const CaptureMessage& message) override;
};

class RateLimitedBVRCaptureSource : public QueuedBVRCaptureSource {
public:
    // Told each batch as it is released (reading thread); for measurements and tests.
    using ReleaseObserver = std::function<void(const MessageBatch& batch)>;

    explicit RateLimitedBVRCaptureSource(CaptureSession::That& session);
    ~RateLimitedBVRCaptureSource() override;
    CaptureSourceClass sourceClass() const override { return CaptureSourceClass::RateLimitedPlayback; }

    // Set before streaming starts.
    void setReleaseObserver(ReleaseObserver observer) { m_releaseObserver = std::move(observer); }

protected:
    bool canStart() override;
    void beginPass() override;
    void endPass() override;
    bool onMessage(CaptureMessageType type, const CaptureMessage& message) override;

private:
    // Adds the message to the current window or releases the window (the message is then
    // held for the next one). released tells which happened.
    bool windowStep(const CaptureMessage& message, bool* released);
    void releaseWindow(double windowMilliseconds);

    CaptureMessage m_held;
    double m_firstTimestamp = -1.0; // seconds of recording time; below 0 unset
    double m_windowStart = -1.0;    // milliseconds after the first timestamp
    int64_t m_lastRelease = 0;      // nanoseconds of the library clock
    ReleaseObserver m_releaseObserver;
};

} // namespace KV
