/*
 * Brings OpenNI2 up once and mirrors its connected devices in a map until destruction. The
 * constructor seeds the map from the runtime's list and then registers callbacks, which add and
 * remove entries on the runtime's threads. m_mutex guards the map and m_initialized, and devices()
 * returns copies, so callers never hold the lock. After a failed initialisation the map starts
 * empty, no callbacks are registered and the destructor skips the shutdown.
 */
#include <marv/sensors/openni2_driver.h>

#include <ntk/utils/debug.h>

namespace ntk {

bool Openni2Driver::probe(Openni2Api& api)
{
    // The runtime reports an unusable installation through its status, so no fault guard is
    // needed beyond catching what a replacement implementation might throw.
    try {
        // Only a successful initialize() is paired with a shutdown().
        if (api.initialize())
            api.shutdown();
        return true;
    } catch (...) {
        return false;
    }
}

Openni2Driver::Openni2Driver(Openni2Api& api) : m_api(api)
{
    // Held to the end of the constructor, so a callback arriving right after registration waits
    // until the list is complete.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_api.initialize()) {
        ntk_log_error("OpenNI2: Initialize failed: %s", m_api.lastError().c_str());
        return;
    }
    for (const Device& device : m_api.devices()) {
        ntk_log_info("OpenNI2: Device \"%s\" present.", device.uri.c_str());
        ntk_log_info("OpenNI2: Device info: [%s] [%d] [%d].", device.name.c_str(), int(device.usbVendorId),
                     int(device.usbProductId));
        m_devices.emplace(keyOf(device), device);
    }
    Openni2Api::DeviceCallbacks callbacks;
    callbacks.connected = [this](const Device& device) { onConnected(device); };
    callbacks.disconnected = [this](const Device& device) { onDisconnected(device); };
    callbacks.stateChanged = [](const Device& device, int state) {
        ntk_log_info("OpenNI2: Device \"%s\" state changed to %d.", device.uri.c_str(), state);
    };
    m_api.registerDeviceCallbacks(std::move(callbacks));
    m_initialized = true;
}

Openni2Driver::~Openni2Driver()
{
    bool wasInitialized;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasInitialized = m_initialized;
        m_initialized = false;
        m_devices.clear();
    }
    // Outside the mutex: unregistering waits for a callback that may be waiting for it.
    m_api.unregisterDeviceCallbacks();
    if (wasInitialized)
        m_api.shutdown();
}

bool Openni2Driver::isInitialized() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialized;
}

std::vector<Openni2Driver::Device> Openni2Driver::devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Device> result;
    for (const auto& entry : m_devices)
        result.push_back(entry.second);
    return result;
}

// All five fields form the key, so a disconnect removes an entry only if each matches. For example
// "a", "b", "c", 10 and 20 give "abc1020".
std::string Openni2Driver::keyOf(const Device& device)
{
    return device.uri + device.vendor + device.name + std::to_string(device.usbVendorId)
           + std::to_string(device.usbProductId);
}

void Openni2Driver::onConnected(const Device& device)
{
    ntk_log_info("OpenNI2: Device \"%s\" connected.", device.uri.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace() keeps an existing entry, so a device already listed at start-up is not added
    // twice.
    m_devices.emplace(keyOf(device), device);
}

void Openni2Driver::onDisconnected(const Device& device)
{
    ntk_log_info("OpenNI2: Device \"%s\" disconnected.", device.uri.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_devices.erase(keyOf(device)) == 0)
        ntk_log_warning("OpenNI2: Device \"%s\" was already disconnected.", device.uri.c_str());
}

} // namespace ntk
