#pragma once

// Recognising the maker's sensors from their USB descriptors and mapping their bulk interfaces to
// the device's channels.

#include <cstdint>

struct libusb_device_descriptor;
struct libusb_config_descriptor;

// One interface of a sensor as a slot of the device description.
struct KCUsbInterfaceSlot
{
    std::uint8_t present = 0; // both an IN and an OUT endpoint were found
    std::int32_t interfaceNumber = -1;
    std::int32_t alternateSetting = 0;
    std::int32_t inEndpoint = -1;
    std::uint64_t inMaxPacketSize = 0;
    std::int32_t outEndpoint = -1;
    std::uint64_t outMaxPacketSize = 0;
};

struct KCUsbDeviceDescription
{
    std::uint8_t isSensor = 0;
    std::uint8_t booted = 0;
    KCUsbInterfaceSlot slots[5];
};

// Vendors and products of the sensors; bit 15 of the release number marks an unbooted sensor.
inline constexpr std::uint16_t kSensorVendor = 0x277A;
inline constexpr std::uint16_t kSensorProductUnbooted = 1;
inline constexpr std::uint16_t kSensorProductBooted = 2;
inline constexpr std::uint16_t kLegacySensorVendor = 0x2959;
inline constexpr std::uint16_t kLegacySensorProduct = 0x3001;
inline constexpr std::uint16_t kUnbootedReleaseBit = 0x8000;

// Classifies a device; `config` may be null (no interfaces).
KCUsbDeviceDescription processDeviceDescriptor(const libusb_device_descriptor& device,
                                               const libusb_config_descriptor* config);
