#pragma once

// One capture session per attached sensor, for programs that drive several sensors at once. The
// manager watches the USB bus on a thread of its own; for each sensor that arrives it creates a
// session bound to that sensor, sets the manager's delegate on it and tells the delegate with the
// "Detected" event (on the manager's thread). The application configures and starts each session
// itself. When a sensor leaves, its session is stopped and destroyed on the manager's thread: an
// application must not keep a session pointer across the removal of its sensor.

#include <KV/CaptureSession.h>
#include <KV/Export.h>

#include <cstddef>
#include <string>

namespace KV {

class KV_EXPORT DeviceManager {
public:
    struct That;

    DeviceManager();
    // Releases the thread when still running and destroys the sessions left.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Starts watching the bus with this delegate; false (with an error line) for a null delegate
    // or a second call.
    bool initialize(CaptureSessionDelegate* delegate);
    size_t getNumberOfDevices() const;
    // The session at index; throws std::out_of_range at or beyond the count.
    CaptureSession* getDevicePtr(size_t index) const;
    // Lookup by serial is not offered: always null.
    CaptureSession* getDevicePtr(const std::string& serial) const;
    // Stops and joins the watching thread. A released manager does not watch again.
    void release();

private:
    That* m_that;
};

} // namespace KV
