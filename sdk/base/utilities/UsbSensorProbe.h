#pragma once

// Finding the maker's sensor on the USB bus and the system rule that lets the library open it.
//
// The sensor is the composite USB device of vendor 0x2959 and product 0x3001; the library talks
// to its interface 1. Linux lists present devices in sysfs: a device folder holds "idVendor" and
// "idProduct" (four hex digits), and each of its interfaces is a folder
// "<device>:<configuration>.<interface>" holding "bInterfaceNumber" (two hex digits). The library
// opens the device through libusb, which needs no kernel driver but a udev rule that grants the
// user access; that rule is what "the driver is installed" means here, and it stays installed
// while the sensor is unplugged.

#include <string>
#include <vector>

namespace bv {

inline constexpr unsigned kSensorUsbVendorId = 0x2959;
inline constexpr unsigned kSensorUsbProductId = 0x3001;
inline constexpr unsigned kSensorUsbInterface = 1;
inline constexpr const char* kSysfsUsbDevicesFolder = "/sys/bus/usb/devices";

// True when a device of vendor/product with interface `interfaceNumber` is listed in
// `usbDevicesFolder` (a sysfs folder of the layout above). Unreadable or malformed entries are
// skipped.
bool usbInterfacePresent(const std::string& usbDevicesFolder, unsigned vendor, unsigned product,
                         unsigned interfaceNumber);

// The folders udev reads its rules from, most specific first.
const std::vector<std::string>& standardUdevRuleFolders();

// True when a "*.rules" file in one of the folders holds a rule line for the vendor.
bool udevRuleForVendorInstalled(const std::vector<std::string>& ruleFolders, unsigned vendor);

// True when the rule line (not a comment) matches the vendor: it holds ATTR{idVendor} or
// ATTRS{idVendor}, "==", and the vendor as four hex digits in quotes (case does not matter).
bool udevRuleLineMatchesVendor(const std::string& line, unsigned vendor);

} // namespace bv
