#pragma once

// The chip transport's view of arriving USB interfaces: each interface a device reports (by its
// interface string) is mapped to its number 0-4 and prepared; once a device has reported all its
// interfaces (five when booted, one when unbooted) the boot layer is told that it arrived. While
// one device is being attached, interfaces of a device with another serial number are skipped;
// a serial number given at construction restricts the transport to that device.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace KelvoraCore {

struct UsbInterfaceInfo
{
    std::string name;   // the interface string, e.g. "io.kelvora.depth"
    std::string serial; // the device's serial number
    std::string guid;   // the interface's identifier, for log lines
    bool booted = false;
};

class ChipUsbTransport
{
public:
    // Prepares an interface (alternate setting, pipes); false leaves it unprepared.
    using Prepare = std::function<bool(int interfaceNumber, bool booted)>;

    explicit ChipUsbTransport(std::string attachSerial = {}, Prepare prepare = nullptr);

    void onHotPlug(const UsbInterfaceInfo& info, bool arrival);
    std::size_t interfaceCount() const;
    // The interface number of a name; -1 when unknown.
    static int interfaceNumber(const std::string& name);

private:
    struct Entry
    {
        bool booted = false;
        bool prepared = false;
    };
    mutable std::mutex m_mutex;
    std::string m_attachSerial; // the only device to attach, when given
    std::string m_attaching;    // serial of the device being attached
    Prepare m_prepare;
    std::map<int, Entry> m_interfaces;
};

} // namespace KelvoraCore
