#pragma once

// Boot of an unbooted sensor over USB: from a boot directory on the host the second-stage loader
// (when the chip has none of its own), the application image, the device tree and the kernel
// image are written into chip memory through the boot-ROM monitor, then the kernel is started.
// The transport's hot-plug notifications reach the driver through the hot-plug handler, which
// reports boot statuses to the driver's boot callback.

#include <cstdint>
#include <memory>
#include <string>

// Boot statuses passed to the boot callback.
enum KCBootStatus : std::uint32_t
{
    KCBootStatus_Other = 0,
    KCBootStatus_BootedDevicePresent = 1,
    KCBootStatus_BootedOverUsb = 2,
    KCBootStatus_NotBootable = 3, // recovery mode, or no boot directory
    KCBootStatus_Removed = 4,
    KCBootStatus_Failed = 5,
    KCBootStatus_TransportEvent4 = 6,
};

// Results of the boot functions besides 0 and the monitor's 7.
inline constexpr int kBootSplNotReady = 10;
inline constexpr int kBootFileMissing = 11;

// Chip registers of the boot.
inline constexpr std::uint32_t kChipVersionRegister = 0x080200B4;
inline constexpr std::uint32_t kBootModeRegister = 0x08020114;
inline constexpr std::uint32_t kSplStateRegister = 0x08020118;
inline constexpr std::uint32_t kSplBootTableRegister = 0x08020110;
inline constexpr std::uint32_t kSplLoadAddress = 0x01000000;
inline constexpr std::uint32_t kBootModeBootfix = 0x87654321;
inline constexpr std::uint32_t kBootModeRecovery = 0x43218765;
inline constexpr std::uint32_t kSplStart = 0x100;
inline constexpr std::uint32_t kSplReady = 0x101;

using KCBootCallback = int (*)(std::uint32_t status);

// Stores the callback, the boot-id override (-1: read it from the device) and the boot directory
// (null: none), then initialises the USB transport (a device layer's transport reports the
// device's arrival from inside this call). 0, 1 when the directory path is too long, or the
// transport's error.
int inu_usb_boot_init(const char* bootDirectory, KCBootCallback callback, std::int32_t bootIdOverride);
// Transport events: 1 and 3 removal, 2 a device found (booted or not), 4 passed on.
int inu_usb_boot_hotplug_handler(int event, bool booted, std::int32_t* bootId);
// Boots the device: 0, 10 (loader not ready, no boot files), 11 (a file missing, unknown chip),
// or a monitor failure.
int inu_usb_boot_target(std::int32_t* bootId);
int waitForSpl();
// The whole file, or null; *size receives its size.
std::unique_ptr<std::uint8_t[]> load_file(const std::string& path, std::uint32_t* size);
