#include "driver/chip/UsbBulk.h"

#include "driver/Context.h"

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

} // namespace

void inu_usb_set_bulk_hooks(const KCUsbBulkHooks& h)
{
    hooks() = h;
}

int inu_usb_read_bulk(int interface, void* data, std::uint32_t length, std::uint32_t* got)
{
    const KCUsbBulkHooks h = hooks();
    std::uint32_t ignored = 0;
    if (!h.read)
        return 1;
    return h.read(h.context, interface, data, length, got ? got : &ignored);
}

int inu_usb_write_bulk(int interface, const void* data, std::uint32_t length)
{
    const KCUsbBulkHooks h = hooks();
    if (!h.write)
        return 1;
    return h.write(h.context, interface, data, length);
}
