#include "capture/QueuedBVRCaptureSource.h"

#include "frames/codecs/ImageCodec.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"

#include <chrono>
#include <cmath>

namespace KV {

namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr int kStartPollMilliseconds = 1;

} // namespace

// Batches.

bool MessageBatch::isValid() const
{
    if (count <= 0)
        return false;
    for (int32_t i = 0; i < count; ++i)
        if (!messages[size_t(i)].isValid())
            return false;
    return true;
}

bool MessageBatch::append(const CaptureMessage& message)
{
    if (isFull())
        return false;
    messages[size_t(count++)] = message;
    return true;
}

void MessageBatch::clear()
{
    for (int32_t i = 0; i < count; ++i)
        messages[size_t(i)].destroy();
    count = 0;
}

void MessageBatch::swap(MessageBatch& other) noexcept
{
    for (size_t i = 0; i < messages.size(); ++i)
        messages[i].swap(other.messages[i]);
    std::swap(count, other.count);
}

// Shared part.

QueuedBVRCaptureSource::QueuedBVRCaptureSource(CaptureSession::That& session) : BVRCaptureSource(session)
{
    if (m_frameDispatcher)
        m_frameDispatcher->setCallbacks({[this](Dispatcher&) { return m_ready.isValid(); },
                                         [this](Dispatcher&) { deliverReady(); }});
}

QueuedBVRCaptureSource::~QueuedBVRCaptureSource()
{
    stopStreaming(true);
    if (m_frameDispatcher) {
        m_frameDispatcher->stop();
        m_frameDispatcher->setCallbacks({});
    }
    if (m_thread.joinable())
        m_thread.join();
}

bool QueuedBVRCaptureSource::startStreamingNow()
{
    if (!m_frameDispatcher) {
        BV_LOG_ERROR("Cannot start playback: no frame dispatcher for this dispatch method.");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_frameDispatcher->mutex());
        m_pending.clear();
        m_ready.clear();
        m_delivering.clear();
    }
    const std::string& path = m_playback.path;
    if (!recordingIsReadable(path)) {
        BV_LOG_ERROR("Cannot start playback: the recording %s cannot be read.", path.c_str());
        return false;
    }
    if (!canStart())
        return false;
    if (m_thread.joinable())
        m_thread.join(); // the previous run has ended (a stop came before this start)
    const bool pairFrames = m_playback.frameSync;
    const bool pairingOption = m_playback.pairingOption;
    m_thread = std::thread([this, pairFrames, pairingOption] { readingLoop(pairFrames, pairingOption); });
    return true;
}

void QueuedBVRCaptureSource::stopStreamingNow()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void QueuedBVRCaptureSource::readingLoop(bool pairFrames, bool pairingOption)
{
    const std::string path = m_playback.path;
    auto messages = [this](CaptureMessageType type, const CaptureMessage& message) {
        return onMessage(type, message);
    };
    auto events = [this](CaptureSessionEventId event) {
        // A pass ends with the end of the file, or with the error of a recording cut short.
        if ((event == CaptureSessionEventEndOfFile || event == CaptureSessionEventError) && !stopRequested())
            endPass();
        sendEvent(event);
    };
    // A stop interrupts the image being decoded rather than waiting for it (a large frame takes
    // a few hundred milliseconds).
    ScopedDecodeCancellation cancel(&stopRequestedFlag());
    // The start block marks the source running (and resets its delivery counts) once this thread
    // exists; nothing is handed on before that.
    while (!running() && !stopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMilliseconds));
    do {
        beginPass();
        if (!playRecording(path, pairFrames, pairingOption, messages, events))
            break;
    } while (m_playback.loop && !stopRequested());
}

void QueuedBVRCaptureSource::publishPending()
{
    {
        std::lock_guard<std::mutex> lock(m_frameDispatcher->mutex());
        m_ready.swap(m_pending);
    }
    m_frameDispatcher->wake();
}

void QueuedBVRCaptureSource::deliverReady()
{
    {
        std::lock_guard<std::mutex> lock(m_frameDispatcher->mutex());
        if (!m_ready.isValid())
            return;
        m_delivering.clear();
        m_delivering.swap(m_ready);
    }
    for (int32_t i = 0; i < m_delivering.count; ++i)
        deliverPlaybackMessage(*this, m_hooks.get(), m_delivering.messages[size_t(i)]);
    signalDelivered();
}

// Non-dropping.

NonDroppingBVRCaptureSource::NonDroppingBVRCaptureSource(CaptureSession::That& session)
    : QueuedBVRCaptureSource(session)
{
}

NonDroppingBVRCaptureSource::~NonDroppingBVRCaptureSource() = default;

bool NonDroppingBVRCaptureSource::onMessage(CaptureMessageType, const CaptureMessage& message)
{
    if (stopRequested())
        return false;
    // A batch holding an empty message would never count as ready: such a message is skipped.
    if (!message.isValid())
        return true;
    m_pending.append(message);
    publishPending();
    waitForDelivery();
    m_pending.clear();
    return !stopRequested();
}

// Rate-limited.

RateLimitedBVRCaptureSource::RateLimitedBVRCaptureSource(CaptureSession::That& session)
    : QueuedBVRCaptureSource(session)
{
    m_playback.rate = 60.0f;
}

RateLimitedBVRCaptureSource::~RateLimitedBVRCaptureSource()
{
    // The reading thread uses this class's members: it ends before they go.
    stopStreaming(true);
}

bool RateLimitedBVRCaptureSource::canStart()
{
    const float rate = m_playback.rate;
    if (!(rate > 0.0f) || !std::isfinite(rate)) {
        BV_LOG_ERROR("Cannot start playback: the playback rate %g is not a positive number.", double(rate));
        return false;
    }
    return true;
}

void RateLimitedBVRCaptureSource::beginPass()
{
    m_held.destroy();
    m_firstTimestamp = -1.0;
    m_windowStart = 0.0;
    m_lastRelease = bv::steadyClockNanoseconds();
}

bool RateLimitedBVRCaptureSource::onMessage(CaptureMessageType, const CaptureMessage& message)
{
    if (!message.isValid())
        return !stopRequested();
    bool released = false;
    if (m_held.isValid()) {
        const CaptureMessage held = m_held;
        if (!windowStep(held, &released))
            return false;
        // A held message that opened a window behind a gap is dropped here: playback catches
        // up one window per message.
        m_held.destroy();
    }
    return windowStep(message, &released);
}

void RateLimitedBVRCaptureSource::endPass()
{
    // The last window of the pass goes out too: its opening message (held) and what followed.
    if (m_held.isValid()) {
        const CaptureMessage held = m_held;
        m_held.destroy();
        bool released = false;
        windowStep(held, &released);
        if (released) {
            m_pending.append(m_held);
            m_held.destroy();
        }
    }
    if (m_pending.count > 0)
        releaseWindow(kMillisecondsPerSecond / double(m_playback.rate.load()));
}

bool RateLimitedBVRCaptureSource::windowStep(const CaptureMessage& message, bool* released)
{
    const double t = messageTimestamp(message);
    if (std::isnan(t)) {
        // A message without a time belongs to the window under way.
        if (m_pending.append(message)) {
            *released = false;
            return !stopRequested();
        }
        m_held = message;
        releaseWindow(kMillisecondsPerSecond / double(m_playback.rate.load()));
        *released = true;
        return !stopRequested();
    }
    if (m_firstTimestamp < 0) {
        m_windowStart = 0.0;
        m_firstTimestamp = t;
    }
    const double elapsed = (t - m_firstTimestamp) * kMillisecondsPerSecond;
    const double window = kMillisecondsPerSecond / double(m_playback.rate.load());
    const bool inWindow = elapsed < m_windowStart ||
                          (m_windowStart <= elapsed && elapsed < m_windowStart + window);
    if (inWindow && !m_pending.isFull()) {
        m_pending.append(message);
        *released = false;
    } else {
        m_held = message;
        releaseWindow(window);
        *released = true;
    }
    return !stopRequested();
}

void RateLimitedBVRCaptureSource::releaseWindow(double window)
{
    if (m_releaseObserver)
        m_releaseObserver(m_pending);
    publishPending();
    const int64_t deadline = m_lastRelease + int64_t(window) * kNanosecondsPerMillisecond;
    // Sleep half the remaining time in whole milliseconds, then poll the clock for the rest, so
    // the window goes out within about a millisecond of its deadline.
    while (!stopRequested()) {
        const int64_t now = bv::steadyClockNanoseconds();
        if (now >= deadline)
            break;
        const int64_t half = (deadline - now) / kNanosecondsPerMillisecond / 2;
        if (half > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(half));
    }
    // The pending batch now holds the previous ready batch when the dispatcher did not take it:
    // those messages are dropped.
    m_pending.clear();
    m_windowStart += window;
    m_lastRelease = bv::steadyClockNanoseconds();
}

} // namespace KV
