#pragma once

// The chip transport's bulk pipes as the boot path sees them: one read and one write per USB
// interface index, installed per driver context by whoever owns the device (the device layer, or
// a test). Both return 0 on success and a non-zero error otherwise.

#include <cstdint>

struct KCUsbBulkHooks
{
    void* context = nullptr;
    // One bulk read of at most `length` bytes; *got receives the bytes read.
    int (*read)(void* context, int interface, void* data, std::uint32_t length,
                std::uint32_t* got) = nullptr;
    // One bulk write of `length` bytes.
    int (*write)(void* context, int interface, const void* data, std::uint32_t length) = nullptr;
};

// The USB hooks a device object installs in slot 23 of its driver context: while they are set,
// every transfer of the chip layers in that context goes to the device's own bulk streams
// (channels 0 to 4 are the interfaces control, infrared, depth, visible and system).
struct KCDeviceUsbHooks
{
    void* context = nullptr;
    int (*init)(void* context, std::int32_t* bootId) = nullptr;
    int (*write)(void* context, int channel, const void* data, std::uint32_t length,
                 std::uint32_t* transferred) = nullptr;
    int (*read)(void* context, int channel, void* data, std::uint32_t length,
                std::uint32_t* transferred) = nullptr;
};

// The chip's own USB transport, process-wide: used by a context that has neither device hooks
// nor bulk hooks (single-device mode). Results of read and write: 0, 4 (interface not registered
// or not open), 7 (transfer failed).
struct KCUsbDefaultTransport
{
    int (*init)(const char* attachSerial) = nullptr; // 0, or 1 when refused or failed
    int (*deinit)() = nullptr;
    int (*close)(int interface) = nullptr;
    int (*read)(int interface, void* data, std::uint32_t length, std::uint32_t* got) = nullptr;
    int (*write)(int interface, const void* data, std::uint32_t length, std::uint32_t* written) = nullptr;
};
// Installs the default transport (null removes it).
void inu_usb_set_default_transport(const KCUsbDefaultTransport* transport);
// Stops the default transport when the current context uses it; else 0.
int inu_usb_deinit();

// The device hooks of the current context, or null.
KCDeviceUsbHooks* inu_usb_device_hooks();
// With device hooks installed: their init (which injects the device's arrival once); with bulk
// hooks 0; else the default transport's init (its monitor reports the device from its thread).
int inu_usb_init(std::int32_t* bootId);

// Transport results besides 0.
inline constexpr int kUsbTransportFailed = 7;
inline constexpr int kUsbNoDevice = 8;

// Closing an interface: the device layer's streams stay open until the device closes; the
// default transport releases the interface.
int inu_usb_close(int interface);

// Installs the hooks of the current driver context (null functions remove them).
void inu_usb_set_bulk_hooks(const KCUsbBulkHooks& hooks);
// Bulk transfers through the device hooks when the context has them (0, 8 for a missing device,
// 7 for other failures), else through the installed bulk hooks (0, or their error; 1 without).
int inu_usb_read_bulk(int interface, void* data, std::uint32_t length, std::uint32_t* got);
int inu_usb_write_bulk(int interface, const void* data, std::uint32_t length);
