/*
 * Boots the driver for a capture source and follows sensors as they arrive and leave. When the
 * source already holds a device, starting boots it at once; otherwise a thread watches the device
 * list and passes each change on, so that arrivals are booted and the current device is closed
 * when it goes. Driver states come back through one of two static callbacks, picked at boot
 * together with the context each one expects. The list of known devices belongs to the source and
 * is touched here only under its device lock.
 */
#include "capture/live/KelvoraCoreCaptureSource.h"

#include "base/Log.h"
#include "driver/api/KelvoraCore.h"
#include "driver/control/DriverState.h"
#include "driver/device/Hotplug.h"

#include <algorithm>
#include <exception>

namespace KV {

namespace {

// Identity is the device's context, so objects taken from different passes over the device list
// still match when they stand for the same sensor.
bool sameDevice(const KelvoraCore::Device& a, const KelvoraCore::Device& b) { return a.context() == b.context(); }

bool contains(const std::vector<KelvoraCore::Device>& list, const KelvoraCore::Device& device)
{
    return std::any_of(list.begin(), list.end(), [&](const KelvoraCore::Device& d) { return sameDevice(d, device); });
}

// Boots started from the driver state's start reach the state's bound source.
void appStateViaDriverState(int32_t state, void* context)
{
    // The bound source is null before the first start and after a failed boot; a state that
    // arrives then is dropped.
    auto* driverState = static_cast<KelvoraCoreDriverState*>(context);
    if (KelvoraCoreCaptureSource* source = driverState ? driverState->boundSource() : nullptr)
        source->handleDeviceState(state);
}

// Boots started from the hot-plug thread reach the source itself.
void appStateViaSource(int32_t state, void* context)
{
    if (context)
        static_cast<KelvoraCoreCaptureSource*>(context)->handleDeviceState(state);
}

} // namespace

bool KelvoraCoreDriverState::bootDevice(const KelvoraCore::Device& device, bool viaState)
{
    KCBootSource boot;
    // Declared outside the switch because the boot record keeps a bare pointer into this string,
    // which must stay alive until KelvoraCore_Init returns.
    std::string directory;
    switch (m_source.bootMode()) {
    case 0: boot.image = reinterpret_cast<const void*>(uintptr_t(m_source.bootImage())); break;
    case 1:
        directory = m_source.firmwareBootPath();
        if (directory.empty()) {
            BV_LOG_ERROR("Cannot start streaming: Empty Kelvora Core firmware boot path.");
            return false;
        }
        boot.bootDirectory = directory.c_str();
        break;
    default: return false;
    }
    // KelvoraCore_Init takes no device argument, so the device must be selected by this scope
    // before the call.
    KelvoraCore::DeviceContextScope scope(device);
    try {
        // Callback and context must be switched together: each callback casts the void pointer
        // straight back to its own type, so a mixed pair would be read as the wrong class.
        return KelvoraCore_Init(viaState ? appStateViaDriverState : appStateViaSource,
                                viaState ? static_cast<void*>(this) : static_cast<void*>(&m_source),
                                &boot) == KCStatus_Success;
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Kelvora Core could not be initialised: %s", e.what());
        return false;
    }
}

bool KelvoraCoreDriverState::start()
{
    // A repeated start boots nothing. It only checks that the current device still answers, then
    // hands state 2 to the source itself, since no boot happens here to bring a callback. With no
    // device yet, the source is marked for a retry instead.
    if (m_started) {
        const std::optional<KelvoraCore::Device> device = m_source.currentDevice();
        if (!device) {
            m_source.setRetry();
            return false;
        }
        KCDeviceInfo info{};
        bool ok = false;
        {
            KelvoraCore::DeviceContextScope scope(*device);
            ok = KelvoraCore_GetDeviceInfo(&info) == KCStatus_Success;
        }
        if (!ok)
            return false;
        m_bound = &m_source;
        m_source.handleDeviceState(2);
        return true;
    }
    // Set before the boot, because a state reported while the driver initialises would otherwise
    // find no source and be lost.
    m_bound = &m_source;
    const std::optional<KelvoraCore::Device> device = m_source.currentDevice();
    if (!device) {
        // An earlier shutDown leaves this false, and the new thread would then end at its first
        // loop test.
        m_running = true;
        m_thread = std::thread([this] { hotplugLoop(); });
        // Here started means that the thread is listening, not that a sensor has been booted.
        m_started = true;
        return true;
    }
    m_started = bootDevice(*device, true);
    if (!m_started)
        m_bound = nullptr;
    return m_started;
}

void KelvoraCoreDriverState::shutDown()
{
    m_running = false;
    // A thread cannot join itself. Called from the hot-plug thread, this only clears the flag, and
    // the loop ends after the pass under way.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void KelvoraCoreDriverState::hotplugLoop()
{
    BV_LOG_INFO("Sensor hotplug thread initialized. Listening for devices.");
    KelvoraCore::Events::SyncPoint sync;
    std::unique_ptr<KelvoraCore::Hotplug> hotplug;
    try {
        hotplug = std::make_unique<KelvoraCore::Hotplug>(0, sync);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Sensor hotplug listener could not start: %s", e.what());
        BV_LOG_INFO("Sensor hotplug thread closing.");
        return;
    }
    const int descriptor = m_source.plugFileDescriptor();
    if (descriptor != -1) {
        BV_LOG_INFO("Sensor hotplug listener thread initialized with fd = %i", descriptor);
        try {
            hotplug->plugFileDescriptor(descriptor);
        } catch (const std::exception& e) {
            // The back end lists the bus itself; the descriptor is not needed to find the sensor.
            BV_LOG_ERROR("Sensor hotplug listener refused the plug file descriptor %i: %s", descriptor, e.what());
        }
    }
    KelvoraCore::Events::EventListener listener(hotplug->changeEvent());
    std::vector<KelvoraCore::Device> previous;
    bool first = true;
    while (m_running) {
        try {
            const std::vector<KelvoraCore::Device> devices = hotplug->deviceList();
            // Equal sizes do not prove equal sets: going from {A} to {B} keeps the size at 1, so
            // each device is also looked up in the previous list. On the first pass any device at
            // all counts as a change.
            bool changed = first ? !devices.empty() : devices.size() != previous.size();
            for (size_t i = 0; !changed && i < devices.size(); ++i)
                changed = !contains(previous, devices[i]);
            if (changed)
                applyDeviceSetChange(devices);
            previous = devices;
            first = false;
            listener.waitForEvent(kHotplugPeriodMs);
        } catch (const std::exception& e) {
            // Caught inside the loop so that one failed pass does not end the thread; the sleep
            // keeps repeated failures from spinning.
            BV_LOG_ERROR("Sensor hotplug thread: %s", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(kHotplugPeriodMs));
        }
    }
    BV_LOG_INFO("Sensor hotplug thread closing.");
}

void KelvoraCoreDriverState::applyDeviceSetChange(const std::vector<KelvoraCore::Device>& devices)
{
    // The lock covers only the bookkeeping. Booting and closing wait until it is released, since a
    // boot can call back into the source.
    std::vector<KelvoraCore::Device> arrived, left;
    {
        std::lock_guard<std::mutex> lock(m_source.deviceMutex());
        std::vector<KelvoraCore::Device>& known = m_source.knownDevicesLocked();
        for (const KelvoraCore::Device& device : devices)
            if (!contains(known, device)) {
                known.push_back(device);
                arrived.push_back(device);
            }
        for (auto it = known.begin(); it != known.end();) {
            if (!contains(devices, *it)) {
                left.push_back(*it);
                it = known.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const KelvoraCore::Device& device : arrived) {
        if (device.status() == KelvoraCore::DeviceStatus_NotAvailable) {
            // Listed but not openable: the udev rule that gives the user the device is missing.
            m_source.reportDriverNotInstalled();
            continue;
        }
        // Made current before the boot, so that states reported during it already find the device.
        m_source.setCurrentDevice(device);
        bootDevice(device, false);
    }
    for (const KelvoraCore::Device& device : left) {
        {
            // A stop under way finishes its driver calls first; later ones find no device.
            std::lock_guard<std::mutex> lock(m_source.driverStopMutex());
            const std::optional<KelvoraCore::Device> current = m_source.currentDevice();
            // Only the current device needs the driver shut down; for another one, leaving the
            // known list is enough.
            if (!current || !sameDevice(*current, device))
                continue;
            m_source.setCurrentDevice(std::nullopt);
        }
        KelvoraCore::DeviceContextScope scope(device);
        BV_LOG_INFO("Kelvora Core removed.");
        // The loop's element is const, so the close is made on a copy.
        KelvoraCore::Device closing = device;
        closing.close();
        KelvoraCore_Deinit();
    }
}

} // namespace KV
