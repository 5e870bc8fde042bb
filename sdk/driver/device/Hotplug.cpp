#include "driver/device/Hotplug.h"

#include "driver/DriverLog.h"
#include "driver/device/DeviceDescriptor.h"
#include "driver/device/LibusbBulkStream.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace KelvoraCore {

namespace {

// One step of libusb event handling, and the pause between two device-list polls.
constexpr int kEventWaitSec = 1;
constexpr int kPollPeriodMs = 500;
constexpr int kLoopPauseMs = 10;

// The libusb context and the hot-plug bookkeeping; shared by the back end, its thread and the
// device handles it opened.
struct LibusbContext
{
    libusb_context* context = nullptr;
    libusb_hotplug_callback_handle registration = 0;
    bool registered = false;
    bool noHotplug = false;
    std::mutex mutex;
    std::deque<std::pair<int, libusb_device*>> pending; // kind 0 arrival, 1 removal; referenced
    std::set<libusb_device*> polled;                    // referenced

    ~LibusbContext()
    {
        if (registered)
            libusb_hotplug_deregister_callback(context, registration);
        for (auto& event : pending)
            libusb_unref_device(event.second);
        for (auto* device : polled)
            libusb_unref_device(device);
        if (context)
            libusb_exit(context);
    }
};

int hotplugCallback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user)
{
    auto* holder = static_cast<LibusbContext*>(user);
    int kind = -1;
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        kind = 0;
    else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        kind = 1;
    if (kind < 0)
        return 0; // not an event this back end asked for
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->pending.emplace_back(kind, libusb_ref_device(device));
    return 0;
}

} // namespace

struct LibusbBackend::Impl
{
    Events::SyncPoint syncPoint;
    Events::RecurringEvent changeEvent;
    std::shared_ptr<LibusbContext> usb;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{true};
    std::map<libusb_device*, Device> devices;
    std::vector<Device> list;
    std::mutex wakeMutex;
    std::condition_variable wake;
    std::thread thread;

    explicit Impl(const Events::SyncPoint& s) : syncPoint(s), changeEvent(s) {}

    void sleepFor(int milliseconds)
    {
        std::unique_lock<std::mutex> lock(wakeMutex);
        wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return stop.load(); });
    }

    int openStream(const KCUsbInterfaceSlot& slot, const std::shared_ptr<libusb_device_handle>& handle,
                   bool buffered, std::shared_ptr<BulkStream>* out)
    {
        if (!slot.present)
            return 1;
        auto stream = std::make_shared<LibusbBulkStream>(handle, slot.interfaceNumber, slot.inEndpoint,
                                                         slot.outEndpoint,
                                                         static_cast<int>(slot.inMaxPacketSize),
                                                         buffered, buffered);
        const int rc = stream->claimInterface(slot.alternateSetting);
        if (rc == 0)
            *out = stream;
        return rc;
    }

    void arrival(libusb_device* device)
    {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
            return;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS)
            return;
        const KCUsbDeviceDescription description = processDeviceDescriptor(descriptor, config);
        libusb_free_config_descriptor(config);
        if (!description.isSensor)
            return;

        DeviceDescription d;
        d.syncPoint = syncPoint;
        d.booted = description.booted;
        libusb_device_handle* raw = nullptr;
        const int opened = libusb_open(device, &raw);
        if (opened != LIBUSB_SUCCESS)
            LOGG_PRINT(LOG_WARN_E, 0, "libusb_open() failed: %s\n", libusb_error_name(opened));
        if (opened == LIBUSB_ERROR_ACCESS || opened == LIBUSB_ERROR_NOT_FOUND)
            d.status = DeviceStatus_NotAvailable;
        else if (opened != LIBUSB_SUCCESS)
            d.status = DeviceStatus_Error;
        else
        {
            auto holder = usb;
            std::shared_ptr<libusb_device_handle> handle(raw, [holder](libusb_device_handle* h) {
                libusb_close(h);
            });
            int results[5];
            for (int i = 0; i < 5; ++i)
                results[i] = openStream(description.slots[i], handle, i == 0 && !description.booted,
                                        &d.streams[static_cast<std::size_t>(i)]);
            bool unavailable = false;
            for (int r : results)
                unavailable |= r == 2;
            const bool unbootedLayout = results[0] == 0 && results[1] == 1 && results[2] == 1 &&
                                        results[3] == 1 && results[4] == 1;
            const bool bootedLayout = results[0] == 0 && results[1] == 0 && results[2] == 0 &&
                                      results[3] == 0 && results[4] == 0;
            d.status = unavailable ? DeviceStatus_NotAvailable
                       : (unbootedLayout || bootedLayout) ? DeviceStatus_Usable
                                                          : DeviceStatus_Error;
        }
        Device built(d);
        Events::SyncPoint::Lock lock(syncPoint.mutex());
        devices.emplace(libusb_ref_device(device), built);
        list.push_back(built);
        changeEvent.signal(lock);
    }

    void removal(libusb_device* device)
    {
        Events::SyncPoint::Lock lock(syncPoint.mutex());
        const auto it = devices.find(device);
        if (it == devices.end())
            return;
        Device removed = it->second;
        for (auto entry = list.begin(); entry != list.end();)
            entry = entry->context() == removed.context() ? list.erase(entry) : entry + 1;
        libusb_unref_device(it->first);
        devices.erase(it);
        lock.unlock();
        removed.close();
        lock.lock();
        changeEvent.signal(lock);
    }

    void poll()
    {
        libusb_device** listed = nullptr;
        const ssize_t count = libusb_get_device_list(usb->context, &listed);
        if (count < 0)
            throw std::runtime_error("libusb_get_device_list() failed!");
        std::set<libusb_device*> now(listed, listed + count);
        {
            std::lock_guard<std::mutex> lock(usb->mutex);
            for (auto* device : now)
                if (!usb->polled.count(device))
                    usb->pending.emplace_back(0, libusb_ref_device(device));
            for (auto* device : usb->polled)
                if (!now.count(device))
                    usb->pending.emplace_back(1, libusb_ref_device(device));
            for (auto* device : usb->polled)
                libusb_unref_device(device);
            usb->polled.clear();
            for (auto* device : now)
                usb->polled.insert(libusb_ref_device(device));
        }
        libusb_free_device_list(listed, 1);
        sleepFor(kPollPeriodMs);
    }

    void step()
    {
        std::deque<std::pair<int, libusb_device*>> events;
        {
            std::lock_guard<std::mutex> lock(usb->mutex);
            events.swap(usb->pending);
        }
        for (auto& [kind, device] : events)
        {
            bool known = false;
            {
                Events::SyncPoint::Lock lock(syncPoint.mutex());
                known = devices.count(device) > 0;
            }
            if (kind == 0 && !known)
                arrival(device);
            else if (kind == 1 && known)
                removal(device);
            libusb_unref_device(device);
        }
        if (usb->noHotplug)
        {
            poll();
        }
        else
        {
            timeval timeout{kEventWaitSec, 0};
            const int rc = libusb_handle_events_timeout_completed(usb->context, &timeout, nullptr);
            if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_TIMEOUT && rc != LIBUSB_ERROR_INTERRUPTED)
                throw std::runtime_error(std::string("libusb_handle_events_timeout_completed() failed! ") +
                                     libusb_error_name(rc));
        }
        sleepFor(kLoopPauseMs);
    }

    void run()
    {
        try
        {
            while (!stop)
                step();
        }
        catch (const std::exception& e)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "USB event thread ended: %s\n", e.what());
        }
        running = false;
    }
};

LibusbBackend::LibusbBackend(const Events::SyncPoint& syncPoint, bool forcePolling)
    : m_impl(std::make_shared<Impl>(syncPoint))
{
    auto usb = std::make_shared<LibusbContext>();
    if (libusb_init(&usb->context) != LIBUSB_SUCCESS)
    {
        usb->context = nullptr;
        throw std::runtime_error("libusb_init() failed");
    }
    if (forcePolling || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
    {
        usb->noHotplug = true;
    }
    else
    {
        const int rc = libusb_hotplug_register_callback(
            usb->context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, hotplugCallback, usb.get(), &usb->registration);
        if (rc == LIBUSB_ERROR_NOT_SUPPORTED)
            usb->noHotplug = true;
        else if (rc != LIBUSB_SUCCESS)
            throw std::runtime_error("libusb_hotplug_register_callback() failed!");
        else
            usb->registered = true;
    }
    m_impl->usb = usb;
    m_impl->thread = std::thread([impl = m_impl] { impl->run(); });
}

LibusbBackend::~LibusbBackend()
{
    m_impl->stop = true;
    {
        std::lock_guard<std::mutex> lock(m_impl->wakeMutex);
    }
    m_impl->wake.notify_all();
    if (m_impl->usb->context)
        libusb_interrupt_event_handler(m_impl->usb->context);
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    // Devices still listed are closed with the back end.
    std::vector<Device> remaining;
    {
        Events::SyncPoint::Lock lock(m_impl->syncPoint.mutex());
        remaining.swap(m_impl->list);
        for (auto& entry : m_impl->devices)
            libusb_unref_device(entry.first);
        m_impl->devices.clear();
    }
    for (auto& device : remaining)
        device.close();
}

std::vector<Device> LibusbBackend::deviceList() const
{
    Events::SyncPoint::Lock lock(m_impl->syncPoint.mutex());
    return m_impl->list;
}

Events::RecurringEvent LibusbBackend::changeEvent() const
{
    return m_impl->changeEvent;
}

bool LibusbBackend::polling() const
{
    return m_impl->usb->noHotplug;
}

bool LibusbBackend::running() const
{
    return m_impl->running;
}

Hotplug::Hotplug(int backendType, const Events::SyncPoint& syncPoint)
{
    switch (backendType)
    {
    case 0: m_backend = std::make_shared<LibusbBackend>(syncPoint); break;
    case 1: throw std::runtime_error("Usbdevfs hotplug backend is not supported on this platform.");
    case 2: throw std::runtime_error("LibusbOrUsbdevfs hotplug backend is not supported on this platform.");
    case 3: throw std::runtime_error("ExternalAccessory backend is not supported on this platform.");
    default: throw std::runtime_error("Hotplug backend type not handled!");
    }
}

std::vector<Device> Hotplug::deviceList() const
{
    return m_backend->deviceList();
}

Events::RecurringEvent Hotplug::changeEvent() const
{
    return m_backend->changeEvent();
}

void Hotplug::plugFileDescriptor(int)
{
    throw std::runtime_error("Libusb hotplug backend does not support plugFileDescriptor()");
}

} // namespace KelvoraCore
