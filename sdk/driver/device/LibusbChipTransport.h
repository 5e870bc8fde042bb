#pragma once

// The chip layer's own USB transport on libusb-1.0, for single-device mode (a driver context
// without a device object): a hot-plug monitor (libusb hot-plug registration, or a poll of the
// device list every 500 ms without hot-plug support) reports each interface of the maker's
// sensors under its interface string to the chip transport's hot-plug handler (ChipUsbTransport),
// which prepares it (claim, alternate setting, bulk endpoints) and announces complete devices to
// the boot layer. Reads and writes go to the registered interface's endpoints. The device query
// lists the attached sensors with their USB strings.

#include <cstdint>

// Results: 0 success; 1 start or stop refused or failed; 4 interface not registered or not
// open; 7 transfer or enumeration failure.
int inu_usb_libusbk_init(const char* attachSerial);
int inu_usb_libusbk_deinit();
int inu_usb_libusbk_close(int interface);
int inu_usb_libusbk_write_bulk(int interface, const void* data, std::uint32_t length, std::uint32_t* written);
int inu_usb_libusbk_read_bulk(int interface, void* data, std::uint32_t length, std::uint32_t* got);

// One attached sensor as the device query reports it.
struct KCUsbAttachedDevice
{
    std::uint8_t booted = 0;
    std::uint8_t busy = 0; // its system interface is held by another program
    char product[256] = {};
    char serial[256] = {};
    char manufacturer[256] = {};
};
// A new array of the attached sensors (null when none) and its count; free it with
// inu_usb_libusbk_free_attached_devices. 0 or 7.
int inu_usb_libusbk_query_attached_devices(KCUsbAttachedDevice** devices, std::uint32_t* count);
void inu_usb_libusbk_free_attached_devices(KCUsbAttachedDevice* devices);

// The text of a string descriptor as the device sent it (`size` bytes): UTF-16 code units to
// 8-bit characters, "?" for those outside 7-bit ASCII, at most length - 1 characters and a
// terminating zero. Empty when it is not a string descriptor or is shorter than it claims.
// The number of characters.
int inu_usb_decode_string_descriptor(const std::uint8_t* raw, int size, char* buffer, std::uint32_t length);

struct libusb_device_handle;
// A string descriptor in the device's first language as 8-bit text ("?" for characters outside
// 7-bit ASCII), at most length - 1 characters; empty when the answer is not a string descriptor
// or shorter than it claims. The number of characters, or a negative libusb error.
int inu_usb_get_string_descriptor(libusb_device_handle* handle, std::uint8_t index, char* buffer,
                                  std::uint32_t length);

// Makes this transport the chip layer's default transport (inu_usb_set_default_transport).
void KCUsbLibusbTransport_install();
