/*
 * Builds the one record on first use with neutral calibration values, and passes the sensor
 * identifier in and out under a mutex. That mutex covers the identifier alone; the public
 * calibration fields are read and written without it.
 */
#include "calibration/live/LiveSensorRecord.h"

#include <limits>

namespace bv {

LiveSensorRecord& LiveSensorRecord::instance()
{
    static LiveSensorRecord record;
    return record;
}

LiveSensorRecord::LiveSensorRecord() { reset(); }

void LiveSensorRecord::reset()
{
    cameraIntrinsics.assign(kCameraCount, {});
    for (auto& modes : cameraIntrinsics)
        for (int key : kStreamModeKeys)
            modes[key] = KV::Intrinsics();
    for (int i = 0; i < 12; ++i)
        cameraMatrix[i] = 0.0f;
    // Row-major with four columns, so elements 0, 5 and 10 are the diagonal of the rotation part.
    cameraMatrix[0] = cameraMatrix[5] = cameraMatrix[10] = 1.0f;
    for (double& v : calibrationValues)
        v = std::numeric_limits<double>::quiet_NaN();
    calibrationFlags = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sensorId.clear();
}

void LiveSensorRecord::setSensorId(const std::string& sensorId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sensorId = sensorId;
}

std::string LiveSensorRecord::sensorId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sensorId;
}

void setCurrentSensorIdentifier(const std::string& sensorId)
{
    LiveSensorRecord::instance().setSensorId(sensorId);
}

} // namespace bv
