#include "driver/device/ChipUsbTransport.h"

#include "driver/DriverLog.h"
#include "driver/chip/UsbBoot.h"
#include "driver/chip/UsbBulk.h"

#include <utility>

namespace KelvoraCore {

namespace {

// Interfaces of a complete device.
constexpr std::size_t kBootedInterfaces = 5;
constexpr std::size_t kUnbootedInterfaces = 1;

} // namespace

ChipUsbTransport::ChipUsbTransport(std::string attachSerial, Prepare prepare)
    : m_attachSerial(std::move(attachSerial)), m_prepare(std::move(prepare))
{
}

int ChipUsbTransport::interfaceNumber(const std::string& name)
{
    static const std::pair<const char*, int> kNames[] = {
        {"io.kelvora.control", 0}, {"io.kelvora.infrared", 1}, {"io.kelvora.depth", 2},
        {"io.kelvora.visible", 3}, {"io.kelvora.system", 4},   {"INU_control", 4}};
    for (const auto& [text, number] : kNames)
        if (name == text)
            return number;
    return -1;
}

std::size_t ChipUsbTransport::interfaceCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_interfaces.size();
}

void ChipUsbTransport::onHotPlug(const UsbInterfaceInfo& info, bool arrival)
{
    const int number = interfaceNumber(info.name);
    if (number < 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Unknown interface: %s\n", info.name.c_str());
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_attachSerial.empty() && info.serial != m_attachSerial)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Skip (%s)interface: %s\n", info.guid.c_str(), info.serial.c_str());
        return;
    }
    if (!arrival)
    {
        m_interfaces.erase(number);
        m_attaching.clear();
        lock.unlock();
        std::int32_t bootId = -1;
        inu_usb_boot_hotplug_handler(1, false, &bootId);
        inu_usb_close(number);
        return;
    }
    if (m_attaching.empty())
        m_attaching = info.serial;
    else if (m_attaching != info.serial)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Skip (%s)interface: %s\n", info.guid.c_str(), info.serial.c_str());
        return;
    }
    if (m_interfaces.count(number))
    {
        LOGG_PRINT(LOG_WARN_E, 0, "WARNING: OnHotPlug insert called AND usbDevice already exists\n");
        return;
    }
    LOGG_PRINT(LOG_INFO_E, 0, "Found (%s)interface: %s (%d)\n", info.guid.c_str(), info.name.c_str(), number);
    Entry& entry = m_interfaces[number];
    entry.booted = info.booted;
    entry.prepared = !m_prepare || m_prepare(number, info.booted);
    const bool complete =
        m_interfaces.size() == (info.booted ? kBootedInterfaces : kUnbootedInterfaces);
    lock.unlock();
    if (complete)
    {
        LOGG_PRINT(LOG_INFO_E, 0, "Found all interfaces for %s device\n", info.booted ? "booted" : "unbooted");
        inu_usb_boot_hotplug_handler(2, info.booted, nullptr);
    }
}

} // namespace KelvoraCore
