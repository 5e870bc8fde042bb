/*
 * Keeps one capture session per connected sensor. A background thread reads the hotplug list,
 * compares it with the previous pass and hands differences to applyChange, which adds sessions,
 * reports them to the delegate and then removes those whose device has gone. initialize starts
 * that thread and release joins it; the destructor does so before it destroys the remaining
 * sessions. The public getters share the lists with the thread through one mutex, and the
 * delegate's detected event runs on the hotplug thread.
 */
#include <KV/DeviceManager.h>

#include "base/Log.h"
#include "capture/CaptureSessionThat.h"
#include "driver/device/Hotplug.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <system_error>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace KV {

namespace {

// Longest wait between two passes over the device list.
constexpr int kHotplugPeriodMs = 33;

// Identity is the context, not the place in the list, so a list that is merely reordered does not
// count as a change.
bool sameDevice(const KelvoraCore::Device& a, const KelvoraCore::Device& b) { return a.context() == b.context(); }

} // namespace

// State shared by the hotplug thread and the public methods. The thread works on it through a
// plain pointer, so it must be joined before this is deleted.
struct DeviceManager::That {
    // Guards the two parallel lists: session i belongs to device i.
    mutable std::mutex mutex;
    std::vector<KelvoraCore::Device> devices;
    std::vector<std::unique_ptr<CaptureSession>> sessions;
    std::thread thread;
    std::atomic<bool> running{true};
    std::atomic<bool> initialised{false};
    std::atomic<CaptureSessionDelegate*> delegate{nullptr};
    DeviceManager* owner = nullptr;

    void run(std::promise<void>* begun);
    void applyChange(const std::vector<KelvoraCore::Device>& listed);
};

void DeviceManager::That::run(std::promise<void>* begun)
{
    BV_LOG_INFO("[DeviceManager] Sensor hotplug thread initialized. Listening for devices.");
    KelvoraCore::Events::SyncPoint sync;
    std::unique_ptr<KelvoraCore::Hotplug> hotplug;
    try {
        // A failure here leaves hotplug null: the loop below is skipped and the thread ends, yet
        // begun is still fulfilled so that initialize does not wait forever.
        hotplug = std::make_unique<KelvoraCore::Hotplug>(0, sync);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("[DeviceManager] Sensor hotplug listener could not start: %s", e.what());
    }
    // The promise lives on the stack of initialize, which may return from here on, so begun must
    // not be used below.
    begun->set_value();
    if (hotplug) {
        KelvoraCore::Events::EventListener listener(hotplug->changeEvent());
        std::vector<KelvoraCore::Device> previous;
        bool first = true;
        while (running) {
            try {
                const std::vector<KelvoraCore::Device> listed = hotplug->deviceList();
                // With equal sizes, a swap is found by looking for a listed device that is new.
                // For example, previous {A, B} and listed {A, C} both hold two, but C has no
                // match, so the list changed.
                bool changed = first ? !listed.empty() : listed.size() != previous.size();
                for (size_t i = 0; !changed && i < listed.size(); ++i)
                    changed = std::none_of(previous.begin(), previous.end(),
                                           [&](const KelvoraCore::Device& d) { return sameDevice(d, listed[i]); });
                if (changed)
                    applyChange(listed);
                // Reached only when applyChange did not throw. After an exception the old list
                // stays, so the next pass sees the difference again.
                previous = listed;
                first = false;
                listener.waitForEvent(kHotplugPeriodMs);
            } catch (const std::exception& e) {
                BV_LOG_ERROR("[DeviceManager] Sensor hotplug thread: %s", e.what());
                // The wait at the end of the pass was skipped by the exception; without this sleep
                // a lasting error would spin the thread and flood the log.
                std::this_thread::sleep_for(std::chrono::milliseconds(kHotplugPeriodMs));
            }
        }
    }
    BV_LOG_INFO("[DeviceManager] Sensor hotplug thread closing.");
}

void DeviceManager::That::applyChange(const std::vector<KelvoraCore::Device>& listed)
{
    auto isListed = [&](const KelvoraCore::Device& device) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const KelvoraCore::Device& d) { return sameDevice(d, device); });
    };
    std::vector<CaptureSession*> detected;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const KelvoraCore::Device& device : listed) {
            // Checked against the stored devices rather than the previous pass, so applying the
            // same list again does not create a second session for a device.
            const bool known = std::any_of(devices.begin(), devices.end(),
                                           [&](const KelvoraCore::Device& d) { return sameDevice(d, device); });
            if (known)
                continue;
            auto session = std::make_unique<CaptureSession>();
            session->setDelegate(delegate.load());
            // Assigned before the session becomes visible through the lists or the event, so
            // receivers find the device already there.
            session->that()->assignedDevice = std::make_shared<const KelvoraCore::Device>(device);
            devices.push_back(device);
            // The plain pointers stay valid for the event below because sessions are removed later
            // on this same thread, or by the destructor after it has joined the thread.
            detected.push_back(session.get());
            sessions.push_back(std::move(session));
        }
    }
    // The event runs without the lock: the delegate may ask the manager for its sessions.
    if (CaptureSessionDelegate* receiver = delegate.load())
        for (CaptureSession* session : detected)
            receiver->captureSessionEventDidOccur(session, CaptureSessionEventDetected);

    // Sessions are moved out under the lock but stopped after it is released, since stopping can
    // take time and callers of the getters would be held up meanwhile.
    std::vector<std::unique_ptr<CaptureSession>> leaving;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The index moves on only past a kept device. With devices {A, B, C} and B gone, erasing
        // at 1 brings C to 1, which is looked at next. Both lists are erased at the same index to
        // stay parallel.
        for (size_t i = 0; i < devices.size();) {
            if (isListed(devices[i])) {
                ++i;
                continue;
            }
            leaving.push_back(std::move(sessions[i]));
            sessions.erase(sessions.begin() + long(i));
            devices.erase(devices.begin() + long(i));
        }
    }
    // Destroying a session stops its source, waiting, and lets go of the sensor.
    for (auto& session : leaving) {
        session->stopStreaming();
        session.reset();
    }
}

DeviceManager::DeviceManager() : m_that(new That) { m_that->owner = this; }

DeviceManager::~DeviceManager()
{
    // Joins the hotplug thread first, so nothing adds or removes sessions while they are taken
    // down.
    release();
    std::vector<std::unique_ptr<CaptureSession>> left;
    {
        std::lock_guard<std::mutex> lock(m_that->mutex);
        left.swap(m_that->sessions);
        m_that->devices.clear();
    }
    left.clear();
    delete m_that;
}

bool DeviceManager::initialize(CaptureSessionDelegate* delegate)
{
    if (!delegate) {
        BV_LOG_ERROR("DeviceManagerDelegate cannot be nullptr. Please provide a valid delegate object.");
        return false;
    }
    // The exchange lets just one of several simultaneous callers through; the others see true and
    // leave.
    if (m_that->initialised.exchange(true) || m_that->thread.joinable()) {
        BV_LOG_ERROR("DeviceManager::initialize cannot be called twice. Doing nothing.");
        return false;
    }
    // Stored before the thread starts, because its first pass may already create sessions with
    // this delegate.
    m_that->delegate = delegate;
    std::promise<void> begun;
    std::future<void> started = begun.get_future();
    m_that->thread = std::thread([this, &begun] { m_that->run(&begun); });
    // Keeps begun alive until the thread has fulfilled it. Success means the thread has begun, not
    // that the hotplug listener could start.
    started.wait();
    return true;
}

size_t DeviceManager::getNumberOfDevices() const
{
    std::lock_guard<std::mutex> lock(m_that->mutex);
    return m_that->sessions.size();
}

// The manager keeps ownership: the pointer ends with the session when its device leaves or the
// manager is destroyed.
CaptureSession* DeviceManager::getDevicePtr(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_that->mutex);
    if (index >= m_that->sessions.size())
        throw std::out_of_range("invalid vector<T> subscript");
    return m_that->sessions[index].get();
}

CaptureSession* DeviceManager::getDevicePtr(const std::string&) const { return nullptr; }

void DeviceManager::release()
{
    m_that->running = false;
    if (m_that->thread.joinable()) {
        // A thread cannot join itself, as when the delegate calls release from the detected event.
        // The running flag is already false, so the loop still ends once that event returns.
        if (m_that->thread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        m_that->thread.join();
    }
    m_that->initialised = false;
}

} // namespace KV
