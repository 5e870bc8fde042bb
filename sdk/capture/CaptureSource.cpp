#include "capture/CaptureSource.h"

#include <chrono>
#include <cmath>

namespace KV {

CaptureSessionEventId sessionEventFromDriverState(int32_t state)
{
    switch (state) {
    case 1: return CaptureSessionEventBooting;
    case 2: return CaptureSessionEventConnected;
    case 3: return CaptureSessionEventDisconnected;
    case 4: return CaptureSessionEventError;
    case 5: return CaptureSessionEventLowPowerMode;
    case 6: return CaptureSessionEventRecoveryMode;
    case 7: return CaptureSessionEventProdDataCorrupt;
    case 8: return CaptureSessionEventFWCorrupt;
    default: return CaptureSessionEventNone;
    }
}

CaptureSource::CaptureSource(ControlQueue controlQueue) : m_controlQueue(std::move(controlQueue)) {}

CaptureSource::~CaptureSource()
{
    for (const auto& dispatcher : m_dispatchers)
        dispatcher->stop();
    if (m_backgroundStop.valid())
        m_backgroundStop.wait();
}

void CaptureSource::getVisibleExposureAndGain(float* exposure, float* gain)
{
    if (exposure)
        *exposure = NAN;
    if (gain)
        *gain = NAN;
}

void CaptureSource::getInfraredExposureAndGain(float* exposure, float* gain)
{
    if (exposure)
        *exposure = NAN;
    if (gain)
        *gain = NAN;
}

void CaptureSource::setEventCallback(EventCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_eventCallback = callback ? std::move(callback) : [](CaptureSessionEventId) {};
}

void CaptureSource::sendEvent(CaptureSessionEventId event)
{
    EventCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_eventCallback;
    }
    callback(event);
}

void CaptureSource::deliver(CaptureMessageType type, const CaptureMessage& message)
{
    MessageHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        handler = m_handler;
    }
    if (handler)
        handler(type, message);
}

void CaptureSource::addDispatcher(std::shared_ptr<Dispatcher> dispatcher)
{
    m_dispatchers.push_back(std::move(dispatcher));
}

bool CaptureSource::startStreaming(MessageHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stop in progress refuses the start even though the flags still say streaming.
    if (m_stopRequested)
        return false;
    if (m_running || m_startRequested)
        return true;
    {
        std::lock_guard<std::mutex> callbackLock(m_callbackMutex);
        m_handler = std::move(handler);
    }
    for (const auto& dispatcher : m_dispatchers)
        if (!dispatcher->start())
            return false;
    m_startRequested = true;
    std::shared_ptr<CaptureSource> self = shared_from_this();
    m_controlQueue([self] {
        // A stop that came first withdrew the request: nothing may start behind its back.
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            if (!self->m_startRequested || self->m_stopRequested)
                return;
        }
        if (self->startStreamingNow()) {
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                if (self->m_startRequested && !self->m_stopRequested) {
                    self->m_running = true;
                    self->m_delivered = 0;
                    self->m_acknowledged = 0;
                    return;
                }
            }
            // A stop ran while the source was starting; it must not be left streaming.
            self->stopStreamingNow();
            return;
        }
        // Nothing streams: the dispatchers stop again so that a later start may try again,
        // and the client hears of it.
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            if (!self->m_stopRequested) {
                for (const auto& dispatcher : self->m_dispatchers)
                    dispatcher->stop();
                self->m_startRequested = false;
            }
        }
        self->sendEvent(CaptureSessionEventError);
    });
    return true;
}

void CaptureSource::stopStreaming(bool wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running && !m_startRequested)
        return;
    if (m_stopRequested) {
        if (!wait)
            return;
        if (!m_backgroundStopLaunched) {
            m_stopCondition.wait(lock, [this] { return !m_stopRequested; });
            return;
        }
        std::shared_future<void> pending = m_backgroundStop;
        lock.unlock();
        pending.wait();
        return;
    }
    m_stopRequested = true;
    if (wait) {
        lock.unlock();
        stopNow();
        return;
    }
    m_backgroundStopLaunched = true;
    m_backgroundStop = std::async(std::launch::async, [this] { stopNow(); }).share();
}

void CaptureSource::stopNow()
{
    stopStreamingNow();
    for (const auto& dispatcher : m_dispatchers)
        dispatcher->stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopRequested = false;
    m_backgroundStopLaunched = false;
    m_running = false;
    m_startRequested = false;
    ++m_stopsDone;
    m_stopCondition.notify_all();
    m_deliveryCondition.notify_all();
}

void CaptureSource::signalDelivered()
{
    ++m_delivered;
    m_deliveryCondition.notify_all();
}

void CaptureSource::waitForDelivery()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t stops = m_stopsDone;
    while (!m_stopRequested && m_stopsDone == stops && m_delivered != m_acknowledged + 1)
        m_deliveryCondition.wait_until(lock, std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(2));
    if (!m_stopRequested && m_stopsDone == stops && m_delivered == m_acknowledged + 1)
        ++m_acknowledged;
}

} // namespace KV
