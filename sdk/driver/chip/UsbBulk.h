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

// Installs the hooks of the current driver context (null functions remove them).
void inu_usb_set_bulk_hooks(const KCUsbBulkHooks& hooks);
// Bulk transfers through the installed hooks: 0, or an error (1 without hooks).
int inu_usb_read_bulk(int interface, void* data, std::uint32_t length, std::uint32_t* got);
int inu_usb_write_bulk(int interface, const void* data, std::uint32_t length);
