#pragma once

// What a capture session knows of its sensor.

#include <string>

namespace KV {

struct CaptureSessionSensorInfo {
    // "unknown" when the session has no capture source or the source names none.
    std::string sensorName = "unknown";
};

} // namespace KV
