#include "driver/device/Device.h"

#include "driver/chip/UsbBoot.h"
#include "driver/chip/UsbBulk.h"

#include <mutex>

namespace KelvoraCore {

namespace {

// Start states of a device's streams.
constexpr int kStateNew = 0;
constexpr int kStateStarted = 1;
constexpr int kStateClosed = 2;
constexpr int kChannels = 5;

// Slot 24 of a device's context.
struct DeviceUsbStreams
{
    bool booted = false;
    BulkStreams streams;
    std::mutex mutex;
    int startState = kStateNew;
};

int hookInit(void* context, std::int32_t* bootId)
{
    auto* s = static_cast<DeviceUsbStreams*>(context);
    bool inject = false;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->startState == kStateNew)
        {
            s->startState = kStateStarted;
            inject = true;
        }
    }
    if (inject)
        KCUsb_injectArrival(s->booted, bootId);
    return 0;
}

int transfer(void* context, int channel, void* data, std::uint32_t length, std::uint32_t* transferred,
             bool reading)
{
    auto* s = static_cast<DeviceUsbStreams*>(context);
    if (channel < 0 || channel >= kChannels || !s->streams[static_cast<std::size_t>(channel)])
        return 2;
    auto& stream = *s->streams[static_cast<std::size_t>(channel)];
    const int rc = reading ? stream.read(data, length, transferred)
                           : stream.write(data, length, transferred);
    return rc == 0 ? 0 : rc == 1 ? 1 : 3;
}

int hookRead(void* context, int channel, void* data, std::uint32_t length, std::uint32_t* transferred)
{
    return transfer(context, channel, data, length, transferred, true);
}

int hookWrite(void* context, int channel, const void* data, std::uint32_t length,
              std::uint32_t* transferred)
{
    return transfer(context, channel, const_cast<void*>(data), length, transferred, false);
}

// A new, empty driver context of the device's own.
std::shared_ptr<bv::driver::Context> newDeviceContext()
{
    KCContextHandle* handle = KCContext_create();
    std::shared_ptr<bv::driver::Context> context = handle->context;
    KCContext_releaseHandle(handle);
    return context;
}

} // namespace

struct Device::Impl
{
    DeviceDescription description;
    Events::OneshotEvent closedEvent;
    std::shared_ptr<bv::driver::Context> context;
    DeviceUsbStreams* streams = nullptr; // owned by the context's slot 24

    explicit Impl(const DeviceDescription& d)
        : description(d), closedEvent(d.syncPoint), context(newDeviceContext())
    {
        auto* s = new DeviceUsbStreams();
        s->booted = d.booted;
        s->streams = d.streams;
        streams = s;
        context->setSlot(&KCContext_slotKeys[bv::driver::kSlotUsbStreams], s,
                         [](void* value) { delete static_cast<DeviceUsbStreams*>(value); });
        auto* hooks = new KCDeviceUsbHooks();
        hooks->context = s;
        hooks->init = hookInit;
        hooks->read = hookRead;
        hooks->write = hookWrite;
        context->setSlot(&KCContext_slotKeys[bv::driver::kSlotUsbHooks], hooks,
                         [](void* value) { delete static_cast<KCDeviceUsbHooks*>(value); });
    }

    ~Impl()
    {
        const std::shared_ptr<bv::driver::Context> previous = bv::driver::threadContext();
        close();
        // Closing makes the device's context current, and a thread that had no context of its own
        // keeps it. A device going away must not stay behind as that thread's context: it would
        // hold the device's streams, and with them its USB context, for the thread's lifetime.
        if (!previous && bv::driver::threadContext() == context)
            bv::driver::setThreadContext(nullptr);
    }

    void close()
    {
        bv::driver::ContextScope scope(context);
        std::unique_lock<std::mutex> lock(streams->mutex);
        if (streams->startState != kStateStarted)
        {
            streams->startState = kStateClosed;
            return;
        }
        lock.unlock();
        for (auto& stream : streams->streams)
            if (stream)
                stream->cancel();
        lock.lock();
        if (streams->startState == kStateStarted)
        {
            streams->startState = kStateClosed;
            lock.unlock();
            KCUsb_injectRemoval();
        }
    }
};

Device::Device(const DeviceDescription& description) : m_impl(std::make_shared<Impl>(description)) {}

std::int32_t Device::status() const
{
    return m_impl->description.status;
}

bool Device::booted() const
{
    return m_impl->description.booted;
}

std::shared_ptr<bv::driver::Context> Device::context() const
{
    return m_impl->context;
}

void Device::close()
{
    {
        Events::SyncPoint::Lock lock(m_impl->description.syncPoint.mutex());
        m_impl->closedEvent.signal(lock);
    }
    m_impl->close();
}

bool Device::closed() const
{
    Events::SyncPoint::Lock lock(m_impl->description.syncPoint.mutex());
    return m_impl->closedEvent.fired(lock);
}

DeviceContextScope::DeviceContextScope(const Device& device)
    : m_previous(bv::driver::threadContext())
{
    bv::driver::setThreadContext(device.context());
}

DeviceContextScope::~DeviceContextScope()
{
    if (m_previous)
        bv::driver::setThreadContext(m_previous);
}

} // namespace KelvoraCore

int KCUsb_injectArrival(bool booted, std::int32_t* bootId)
{
    return inu_usb_boot_hotplug_handler(2, booted, bootId);
}

int KCUsb_injectRemoval()
{
    std::int32_t bootId = -1;
    return inu_usb_boot_hotplug_handler(1, false, &bootId);
}
