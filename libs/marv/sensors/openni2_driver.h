#pragma once

// ntk::Openni2Driver: one initialisation of OpenNI2 for a detection run. It keeps the list of
// connected devices current from OpenNI2's device callbacks (which run on OpenNI2's threads) and
// hands it to the grabber factory; destroying it shuts OpenNI2 down.

#include <marv/sensors/openni2_api.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ntk {

class Openni2Driver
{
public:
    using Device = Openni2Api::DeviceInfo;

    // True when the OpenNI2 runtime can be initialised (it is shut down again at once).
    static bool probe(Openni2Api& api = Openni2Api::system());

    explicit Openni2Driver(Openni2Api& api = Openni2Api::system());
    ~Openni2Driver();
    Openni2Driver(const Openni2Driver&) = delete;
    Openni2Driver& operator=(const Openni2Driver&) = delete;

    bool isInitialized() const;
    // The connected devices in key order (uri, vendor, name, vendor id, product id).
    std::vector<Device> devices() const;
    std::string lastError() const { return m_api.lastError(); }
    Openni2Api& api() const { return m_api; }

private:
    static std::string keyOf(const Device& device);
    void onConnected(const Device& device);
    void onDisconnected(const Device& device);

    Openni2Api& m_api;
    mutable std::mutex m_mutex;
    bool m_initialized = false;
    std::map<std::string, Device> m_devices;
};

} // namespace ntk
