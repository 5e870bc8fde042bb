#include "driver/chip/UsbBulk.h"

#include "driver/Context.h"

#include <atomic>

namespace {

// Keyed slot of the bulk hooks.
const char kHooksKey = 0;

KCUsbBulkHooks& hooks()
{
    auto construct = [](void*) -> void* { return new KCUsbBulkHooks(); };
    auto destroy = [](void* value) { delete static_cast<KCUsbBulkHooks*>(value); };
    return *static_cast<KCUsbBulkHooks*>(
        KCContext_getOrCreateSlot(KCContext_current(), &kHooksKey, construct, nullptr, destroy));
}

// A device hook's result as the transport's: missing device 8, other failures 7.
int transportResult(int hookResult)
{
    return hookResult == 0 ? 0 : hookResult == 1 ? kUsbNoDevice : kUsbTransportFailed;
}

bool bulkHooksInstalled()
{
    const KCUsbBulkHooks& h = hooks();
    return h.read || h.write;
}

std::atomic<const KCUsbDefaultTransport*> defaultTransport{nullptr};

// The default transport when the current context has no hooks of its own.
const KCUsbDefaultTransport* contextDefaultTransport()
{
    if (inu_usb_device_hooks() || bulkHooksInstalled())
        return nullptr;
    return defaultTransport.load();
}

} // namespace

void inu_usb_set_default_transport(const KCUsbDefaultTransport* transport)
{
    defaultTransport = transport;
}

int inu_usb_deinit()
{
    const KCUsbDefaultTransport* t = contextDefaultTransport();
    return t && t->deinit ? t->deinit() : 0;
}

int inu_usb_close(int interface)
{
    const KCUsbDefaultTransport* t = contextDefaultTransport();
    return t && t->close ? t->close(interface) : 0;
}

void inu_usb_set_bulk_hooks(const KCUsbBulkHooks& h)
{
    hooks() = h;
}

KCDeviceUsbHooks* inu_usb_device_hooks()
{
    return static_cast<KCDeviceUsbHooks*>(KCContext_getSlot(
        KCContext_current(), &KCContext_slotKeys[bv::driver::kSlotUsbHooks]));
}

int inu_usb_init(std::int32_t* bootId)
{
    KCDeviceUsbHooks* device = inu_usb_device_hooks();
    if (device)
        return device->init ? device->init(device->context, bootId) : 0;
    const KCUsbDefaultTransport* t = contextDefaultTransport();
    return t && t->init ? t->init(nullptr) : 0;
}

int inu_usb_read_bulk(int interface, void* data, std::uint32_t length, std::uint32_t* got)
{
    std::uint32_t ignored = 0;
    if (KCDeviceUsbHooks* device = inu_usb_device_hooks(); device && device->read)
    {
        std::uint32_t* count = got ? got : &ignored;
        *count = 0;
        return transportResult(device->read(device->context, interface & 0xFF, data, length, count));
    }
    if (const KCUsbDefaultTransport* t = contextDefaultTransport(); t && t->read)
        return t->read(interface, data, length, got ? got : &ignored);
    const KCUsbBulkHooks h = hooks();
    if (!h.read)
        return 1;
    return h.read(h.context, interface, data, length, got ? got : &ignored);
}

int inu_usb_write_bulk(int interface, const void* data, std::uint32_t length)
{
    if (KCDeviceUsbHooks* device = inu_usb_device_hooks(); device && device->write)
    {
        std::uint32_t transferred = 0;
        const int rc = transportResult(device->write(device->context, interface & 0xFF, data, length, &transferred));
        return rc != 0 ? rc : (transferred == length ? 0 : kUsbTransportFailed);
    }
    if (const KCUsbDefaultTransport* t = contextDefaultTransport(); t && t->write)
    {
        std::uint32_t written = 0;
        return t->write(interface, data, length, &written);
    }
    const KCUsbBulkHooks h = hooks();
    if (!h.write)
        return 1;
    return h.write(h.context, interface, data, length);
}
