#pragma once

// A stand-in for libusb-1.0 in tests: a shared library named and versioned like Debian's
// (libusb-1.0.so.0) that exports the libusb calls the driver makes, backed by simulated USB
// devices instead of the kernel. A test program links it (target `kv_usb_standin`, placed first on
// its link line), and the build tree's run path then loads it in place of the real one, for the
// driver and the shipped library alike, without any change to them.
//
// A simulated device is a description (identifiers, strings, interfaces and their endpoints)
// plus a backend that answers bulk transfers. Plugging queues a hot-plug arrival for every
// registered libusb context (and the device shows in device lists); unplugging queues the
// removal, calls the backend's `unplugged` so transfers blocked inside it end, and from then on
// every transfer, open and claim on the device fails with LIBUSB_ERROR_NO_DEVICE. The hot-plug
// capability can be withheld (the driver then polls), and open and claim can be made to fail with
// a chosen libusb error (LIBUSB_ERROR_ACCESS for a sensor we may not open).
//
// String descriptors: index 1 manufacturer, 2 product, 3 serial number, 4 on the interfaces'
// names in order; language 0x0409.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define KVUSB_API __attribute__((visibility("default")))

namespace kvusb {

struct EndpointModel
{
    std::uint8_t address = 0; // bit 7 set: IN
    std::uint16_t maxPacketSize = 512;
};

struct InterfaceModel
{
    std::uint8_t number = 0;
    std::uint8_t alternateSetting = 0; // other than 0: setting 0 without endpoints comes first
    std::string name; // the interface string
    std::vector<EndpointModel> endpoints;
};

struct DeviceModel
{
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t release = 0; // bcdDevice
    std::string manufacturer;
    std::string productName;
    std::string serial;
    std::vector<InterfaceModel> interfaces;
};

class DeviceBackend
{
public:
    virtual ~DeviceBackend() = default;
    // One bulk transfer as libusb_bulk_transfer: a libusb result; *transferred the bytes moved.
    // It may block up to `timeoutMs` (0: no limit) and should return early once unplugged.
    virtual int bulkTransfer(std::uint8_t endpoint, unsigned char* data, int length, int* transferred,
                             unsigned timeoutMs) = 0;
    // Called once when the device is unplugged, before the removal is reported.
    virtual void unplugged() {}
    // Called after the host claimed an interface.
    virtual void claimed(int /*interfaceNumber*/) {}
};

using DeviceId = int;

// True in the stand-in; a test that needs it asserts this first (the real libusb has no such
// symbol, so a program linked against the stand-in cannot run against the real one by accident).
KVUSB_API bool isStandIn();
KVUSB_API DeviceId plug(const DeviceModel& model, std::shared_ptr<DeviceBackend> backend);
KVUSB_API void unplug(DeviceId id);
// Unplugs every device (between tests).
KVUSB_API void unplugAll();
KVUSB_API std::size_t pluggedCount();
// Whether libusb reports hot-plug support (default true); applies to later registrations.
KVUSB_API void setHotplugSupported(bool supported);
// libusb_open of the device fails with `error` (0 clears).
KVUSB_API void setOpenError(DeviceId id, int error);
// libusb_claim_interface of one interface fails with `error` (0 clears).
KVUSB_API void setClaimError(DeviceId id, int interfaceNumber, int error);
// Number of libusb contexts alive (a driver that forgot libusb_exit leaves one).
KVUSB_API int contextCount();

} // namespace kvusb
