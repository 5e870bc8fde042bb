#pragma once

// The list of the maker's sensors attached to the host, kept by a libusb-1.0 back end: an event
// thread receives hot-plug notifications (or polls the device list every 500 ms where the
// platform has no hot-plug support), opens each sensor's bulk interfaces and wraps it in a
// Device. The change event fires on every arrival and removal.

#include "driver/Events.h"
#include "driver/device/Device.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace KelvoraCore {

class LibusbBackend
{
public:
    // Starts the event thread; `forcePolling` polls even where hot-plug is supported. Throws
    // std::runtime_error("libusb_init() failed") and the other back-end errors.
    LibusbBackend(const Events::SyncPoint& syncPoint, bool forcePolling = false);
    // Stops, wakes and joins the event thread.
    ~LibusbBackend();
    LibusbBackend(const LibusbBackend&) = delete;
    LibusbBackend& operator=(const LibusbBackend&) = delete;

    std::vector<Device> deviceList() const;
    Events::RecurringEvent changeEvent() const;
    bool polling() const;
    // False once the event thread has ended (stopped or failed).
    bool running() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

class Hotplug
{
public:
    // Type 0 is the libusb back end; the others are not supported on this platform.
    Hotplug(int backendType, const Events::SyncPoint& syncPoint);
    // Handles of the listed devices, in arrival order.
    std::vector<Device> deviceList() const;
    Events::RecurringEvent changeEvent() const;
    void plugFileDescriptor(int descriptor);

private:
    std::shared_ptr<LibusbBackend> m_backend;
};

} // namespace KelvoraCore
