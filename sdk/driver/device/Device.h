#pragma once

// A sensor found on the USB bus. Each device owns a driver context of its own, so the whole driver
// runs once per device; the context's USB hooks send the chip layers' traffic to the device's
// bulk streams (channels 0 to 4). The first USB initialisation in the context injects the device's
// arrival (which boots it when needed); closing a started device cancels its streams and injects
// its removal.

#include "driver/Context.h"
#include "driver/Events.h"
#include "driver/device/BulkStream.h"

#include <array>
#include <memory>
#include <string>

namespace KelvoraCore {

using BulkStreams = std::array<std::shared_ptr<BulkStream>, 5>;

// Device status: usable, not available (in use or access denied), error.
enum DeviceStatus : std::int32_t
{
    DeviceStatus_Usable = 0,
    DeviceStatus_NotAvailable = 1,
    DeviceStatus_Error = 2,
};

struct DeviceDescription
{
    Events::SyncPoint syncPoint;
    std::int32_t status = DeviceStatus_Error;
    bool booted = false;
    std::string text;
    BulkStreams streams;
};

class Device
{
public:
    explicit Device(const DeviceDescription& description);
    std::int32_t status() const;
    bool booted() const;
    std::shared_ptr<bv::driver::Context> context() const;
    // Signals the closed event and closes the device (idempotent).
    void close();
    // True once closed.
    bool closed() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// Makes the device's context current on the calling thread for the scope's lifetime.
class DeviceContextScope
{
public:
    explicit DeviceContextScope(const Device& device);
    ~DeviceContextScope();
    DeviceContextScope(const DeviceContextScope&) = delete;
    DeviceContextScope& operator=(const DeviceContextScope&) = delete;

private:
    std::shared_ptr<bv::driver::Context> m_previous;
};

} // namespace KelvoraCore

// Reports a device's arrival (booted flag, boot id out) or removal to the chip boot layer of the
// current context.
int KCUsb_injectArrival(bool booted, std::int32_t* bootId);
int KCUsb_injectRemoval();
