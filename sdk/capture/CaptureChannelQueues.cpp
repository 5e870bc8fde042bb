#include "capture/CaptureChannelQueues.h"

#include <stdexcept>

namespace KV {

CaptureChannelQueues::CaptureChannelQueues(std::vector<Channel> channels)
{
    for (Channel& channel : channels) {
        auto entry = std::make_unique<Entry>();
        entry->name = std::move(channel.name);
        entry->enabled = channel.enabled;
        entry->dispatcher = std::move(channel.dispatcher);
        entry->consumer = std::move(channel.consumer);
        entry->producerHook = std::move(channel.producerHook);
        if (channel.enabled)
            ++m_enabledCount;
        m_entries.push_back(std::move(entry));
    }
    for (const auto& entry : m_entries)
        if (entry->dispatcher)
            entry->dispatcher->setCallbacks(
                {[this](Dispatcher& d) { return hasWork(d); }, [this](Dispatcher& d) { doWork(d); }});
}

CaptureChannelQueues::~CaptureChannelQueues()
{
    for (const auto& entry : m_entries)
        if (entry->dispatcher)
            entry->dispatcher->setCallbacks({});
}

CaptureChannelQueues::Entry& CaptureChannelQueues::entry(int32_t channel) const
{
    if (channel < 0 || size_t(channel) >= m_entries.size())
        throw std::out_of_range("invalid vector<T> subscript");
    return *m_entries[size_t(channel)];
}

void CaptureChannelQueues::post(int32_t channel, CaptureMessage message)
{
    Entry& e = entry(channel);
    // The staged message is the caller's own, so posting threads never share it.
    if (e.producerHook)
        e.producerHook(channel, message);
    if (!e.dispatcher)
        return;
    {
        std::lock_guard<std::mutex> lock(e.dispatcher->mutex());
        e.pending.swap(message); // the replaced message leaves with `message`
    }
    e.dispatcher->wake();
}

void CaptureChannelQueues::postSynchronizedSet(int32_t channel, SynchronizedFrameSet set)
{
    post(channel, CaptureMessage::synchronizedSet(std::move(set)));
}

void CaptureChannelQueues::setEnabled(int32_t channel, bool enabled)
{
    Entry& e = entry(channel);
    if (e.enabled.exchange(enabled) == enabled)
        return;
    if (enabled) {
        ++m_enabledCount;
        if (e.dispatcher)
            e.dispatcher->wake();
    } else {
        int32_t count = m_enabledCount.load();
        while (count > 0 && !m_enabledCount.compare_exchange_weak(count, count - 1)) {
        }
    }
}

bool CaptureChannelQueues::isEnabled(int32_t channel) const
{
    return entry(channel).enabled;
}

const std::string& CaptureChannelQueues::name(int32_t channel) const
{
    return entry(channel).name;
}

void CaptureChannelQueues::clearPending()
{
    for (const auto& e : m_entries) {
        if (!e->dispatcher)
            continue;
        CaptureMessage dropped;
        std::lock_guard<std::mutex> lock(e->dispatcher->mutex());
        e->pending.swap(dropped);
    }
}

bool CaptureChannelQueues::hasWork(Dispatcher& dispatcher)
{
    for (const auto& e : m_entries)
        if (e->dispatcher.get() == &dispatcher && e->enabled && !e->pending.empty())
            return true;
    return false;
}

void CaptureChannelQueues::doWork(Dispatcher& dispatcher)
{
    for (size_t i = 0; i < m_entries.size(); ++i) {
        Entry& e = *m_entries[i];
        if (e.dispatcher.get() != &dispatcher || !e.enabled)
            continue;
        CaptureMessage delivery;
        {
            std::lock_guard<std::mutex> lock(dispatcher.mutex());
            if (e.pending.empty())
                continue;
            e.pending.swap(delivery);
        }
        if (e.consumer)
            e.consumer(int32_t(i), delivery);
    }
}

const std::string& realtimeBVRChannelName(int32_t id)
{
    // Built once, at first use, and never destroyed (static destructors may still log channels).
    static const auto* names = new std::vector<std::string>{
        "DeviceMotion", "Gyro",     "Accel",      "Depth",      "Infrared",       "Visible", "iOSColor",
        "MultiColor",   "CameraPose", "EndOfFile", "PairedFrames", "FrameSyncDrops", "EarlyIOS"};
    static const std::string none;
    if (id < 0 || size_t(id) >= names->size())
        return none;
    return (*names)[size_t(id)];
}

} // namespace KV
