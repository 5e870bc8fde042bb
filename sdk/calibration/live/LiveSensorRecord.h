#pragma once

// The process-wide record of the live sensor: per camera, the intrinsics of each stream mode, a
// 3 × 4 camera matrix, further calibration values and the identifier of the opened sensor. It is
// created, and reset, on first use; the live source replaces the identifier when it opens a
// device.

#include <KV/Intrinsics.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bv {

class LiveSensorRecord
{
public:
    // Cameras and the stream-mode keys a new record holds.
    static constexpr int kCameraCount = 2;
    static constexpr int kStreamModeKeys[3] = {2, 3, 4};

    // The record, created and reset on the first call (thread-safe).
    static LiveSensorRecord& instance();

    void setSensorId(const std::string& sensorId);
    std::string sensorId() const;

    // Per camera, stream-mode key → intrinsics (invalid until known).
    std::vector<std::map<int, KV::Intrinsics>> cameraIntrinsics;
    // Row-major [R | t]; [I | 0] after a reset.
    float cameraMatrix[12];
    // Further calibration values: NaN after a reset.
    double calibrationValues[4];
    int32_t calibrationFlags = 0;

    LiveSensorRecord(const LiveSensorRecord&) = delete;
    LiveSensorRecord& operator=(const LiveSensorRecord&) = delete;

private:
    LiveSensorRecord();
    void reset();

    mutable std::mutex m_mutex;
    std::string m_sensorId;
};

// The identifier of the sensor in use, for the per-device choices of frame creation.
void setCurrentSensorIdentifier(const std::string& sensorId);

} // namespace bv
