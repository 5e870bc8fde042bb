#include "driver/chip/UsbBoot.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/OsLayer.h"
#include "driver/chip/UsbBulk.h"
#include "driver/chip/UsbMonitor.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr std::size_t kPathBytes = 256;
// Loader readiness polls, 1 ms apart.
constexpr int kSplMaxPolls = 200;
constexpr std::uint32_t kSplPollUs = 1000;

struct BootState
{
    std::uint32_t jumpAddress = 0, zImageAddress = 0, dtbAddress = 0, appAddress = 0;
    KCBootCallback callback = nullptr;
    std::int32_t bootIdOverride = -1;
    std::string bootDirectory;
};

const char kBootStateKey = 0;

BootState& state()
{
    auto construct = [](void*) -> void* { return new BootState(); };
    auto destroy = [](void* value) { delete static_cast<BootState*>(value); };
    return *static_cast<BootState*>(
        KCContext_getOrCreateSlot(KCContext_current(), &kBootStateKey, construct, nullptr, destroy));
}

int report(std::uint32_t status)
{
    const KCBootCallback callback = state().callback;
    return callback ? callback(status) : 0;
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int readRegister(std::uint32_t address, std::uint32_t* value)
{
    return inu_usb_monitor_read(address, value, 4, nullptr);
}

int writeRegister(std::uint32_t address, std::uint32_t value)
{
    return inu_usb_monitor_write(address, &value, 4);
}

// Loads a file and writes it at `address`, preceded by its length word when asked.
int loadAndWrite(const std::string& path, std::uint32_t address, bool withLength)
{
    std::uint32_t size = 0;
    auto data = load_file(path, &size);
    if (!data)
        return kBootFileMissing;
    if (withLength)
    {
        if (const int rc = writeRegister(address, size); rc != 0)
            return rc;
        address += 4;
    }
    return inu_usb_monitor_write(address, data.get(), size);
}

} // namespace

std::unique_ptr<std::uint8_t[]> load_file(const std::string& path, std::uint32_t* size)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "ERROR: Failed to open file %s\n", path.c_str());
        return nullptr;
    }
    std::fseek(file, 0, SEEK_END);
    const long length = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    LOGG_PRINT(LOG_INFO_E, 0, "%s size is: %d\n", path.c_str(), int(length));
    if (length <= 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "ERROR: read file %s error or eof\n", path.c_str());
        std::fclose(file);
        return nullptr;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(length)]);
    if (!buffer)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "ERROR: failed to malloc buffer\n");
        std::fclose(file);
        return nullptr;
    }
    const std::size_t read = std::fread(buffer.get(), 1, static_cast<std::size_t>(length), file);
    std::fclose(file);
    if (read != static_cast<std::size_t>(length))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "ERROR: read file %s error or eof\n", path.c_str());
        return nullptr;
    }
    *size = static_cast<std::uint32_t>(length);
    return buffer;
}

int inu_usb_boot_init(const char* bootDirectory, KCBootCallback callback, std::int32_t bootIdOverride)
{
    BootState& s = state();
    s.callback = callback;
    s.bootIdOverride = bootIdOverride;
    s.bootDirectory.clear();
    if (bootDirectory)
    {
        if (std::strlen(bootDirectory) + 1 > kPathBytes)
        {
            LOGG_PRINT(LOG_INFO_E, 0, "Boot dir path too long\n");
            return 1;
        }
        s.bootDirectory = bootDirectory;
    }
    // With a device layer's transport this reports the device's arrival right here.
    std::int32_t bootId = bootIdOverride;
    if (const int rc = inu_usb_init(&bootId); rc != 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_init failed: err=%d\n", rc);
        return rc;
    }
    return 0;
}

int waitForSpl()
{
    BootState& s = state();
    std::uint32_t splState = 0;
    bool ok = false;
    int tries = 0;
    for (; tries < kSplMaxPolls; ++tries)
    {
        if (readRegister(kSplStateRegister, &splState) != 0)
            break;
        if (splState == kSplReady)
        {
            ok = true;
            break;
        }
        OS_LYRG_usleep(kSplPollUs);
    }
    std::uint32_t table[4] = {};
    std::uint32_t tableAddress = 0;
    if (ok)
        ok = readRegister(kSplBootTableRegister, &tableAddress) == 0 &&
             inu_usb_monitor_read(tableAddress, table, sizeof(table), nullptr) == 0;
    if (!ok)
    {
        s.jumpAddress = 0;
        s.zImageAddress = 0;
        LOGG_PRINT(LOG_ERROR_E, 0, "Failed read or target timeout on SPL complete(%d tries X %d msec)\n",
                   tries, 1);
        return kBootSplNotReady;
    }
    s.jumpAddress = table[0];
    s.zImageAddress = table[1];
    s.dtbAddress = table[2];
    s.appAddress = table[3];
    LOGG_PRINT(LOG_DEBUG_E, 0,
               "SPL complete( >= %d ms ): state=%x zImage=0x%08x dtb=0x%08x jump=0x%08x app=0x%08x\n",
               tries, splState, s.zImageAddress, s.dtbAddress, s.jumpAddress, s.appAddress);
    if (const int rc = writeRegister(kSplStateRegister, s.appAddress); rc != 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't write to chip...\n");
        return rc;
    }
    return 0;
}

int inu_usb_boot_target(std::int32_t* bootId)
{
    BootState& s = state();
    std::uint32_t chipVersion = 0, bootMode = 0;
    if (const int rc = readRegister(kChipVersionRegister, &chipVersion); rc != 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't read version from the chip, check USB connection...\n");
        return rc;
    }
    if (const int rc = readRegister(kBootModeRegister, &bootMode); rc != 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't read chip register, check USB connection...\n");
        return rc;
    }
    if (s.bootDirectory.empty())
    {
        LOGG_PRINT(LOG_WARN_E, 0, "No boot files were provided and the device is unbooted\n");
        return kBootSplNotReady;
    }
    const bool bootfix = bootMode == kBootModeBootfix;
    if (bootfix)
    {
        if (const int rc = writeRegister(kSplStateRegister, kSplStart); rc != 0)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't write chip register, check USB connection...\n");
            return rc;
        }
        if (const int rc = waitForSpl(); rc != 0)
            return rc;
    }
    else
    {
        inu_bootdetect_init(chipVersion);
    }

    std::int32_t id = s.bootIdOverride;
    if (id < 0)
    {
        id = inu_bootdetect_get_bootid(bootfix);
        LOGG_PRINT(LOG_DEBUG_E, 0, "bootId read from the device: %d\n", int(id));
    }
    else
    {
        LOGG_PRINT(LOG_DEBUG_E, 0, "bootId override to %d\n", int(id));
    }
    if (bootId)
    {
        *bootId = id;
        LOGG_PRINT(LOG_INFO_E, 0, "bootId is set to: %d\n", int(id));
    }

    const std::string dir = s.bootDirectory + "/";
    const std::string zImage = dir + "zImage";
    if (!fileExists(zImage))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't open %s\n", zImage.c_str());
        return kBootFileMissing;
    }
    const char* chipName = chipVersion == kChipVersionNu3000   ? "nu3000"
                           : chipVersion == kChipVersionNu4000 ? "nu4000"
                                                               : nullptr;
    if (!chipName)
        return kBootFileMissing;
    const std::string dtb = dir + chipName + "-boot" + std::to_string(id) + ".dtb";
    if (!fileExists(dtb))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't open %s\n", dtb.c_str());
        return kBootFileMissing;
    }
    const std::string app = dir + chipName + ".lz4";
    if (!fileExists(app))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't open %s\n", app.c_str());
        return kBootFileMissing;
    }
    if (!bootfix)
    {
        const std::string spl = dir + "bootspl" +
                                (chipVersion == kChipVersionNu3000 ? "-nu3000b0" : "-nu4000a0") + ".bin";
        if (!fileExists(spl))
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "inu_usb_boot: can't open %s\n", spl.c_str());
            return kBootFileMissing;
        }
        if (const int rc = loadAndWrite(spl, kSplLoadAddress, false); rc != 0)
            return rc;
        if (const int rc = inu_usb_monitor_jump(kSplLoadAddress); rc != 0)
            return rc;
        if (const int rc = waitForSpl(); rc != 0)
            return rc;
    }
    if (const int rc = loadAndWrite(app, s.appAddress, true); rc != 0)
        return rc;
    if (const int rc = loadAndWrite(dtb, s.dtbAddress, false); rc != 0)
        return rc;
    if (const int rc = loadAndWrite(zImage, s.zImageAddress, false); rc != 0)
        return rc;
    return inu_usb_monitor_jump(s.jumpAddress);
}

int inu_usb_boot_hotplug_handler(int event, bool booted, std::int32_t* bootId)
{
    switch (event)
    {
    case 1:
    case 3: return report(KCBootStatus_Removed);
    case 4: return report(KCBootStatus_TransportEvent4);
    case 2: {
        if (booted)
            return report(KCBootStatus_BootedDevicePresent);
        std::uint32_t bootMode = 0;
        if (readRegister(kBootModeRegister, &bootMode) != 0)
        {
            LOGG_PRINT(LOG_ERROR_E, 0, "Can't read chip register, check USB connection...\n");
            return report(KCBootStatus_Failed);
        }
        if (bootMode == kBootModeRecovery || state().bootDirectory.empty())
            return report(KCBootStatus_NotBootable);
        if (inu_usb_boot_target(bootId) == 0)
        {
            LOGG_PRINT(LOG_INFO_E, 0, "Booted over USB.  Waiting for boot to finish...\n");
            return report(KCBootStatus_BootedOverUsb);
        }
        return report(KCBootStatus_Failed);
    }
    default:
        LOGG_PRINT(LOG_ERROR_E, 0, "Unknown USB status received: %d\n", event);
        return report(KCBootStatus_Other);
    }
}
