/*
 * Keeps one pose per sensor, matched by position: poses[i] belongs to the i-th entry of the shared
 * sensor list, and lookups go by serial.
 */
#include "sensor_poses.h"

namespace marv {

SensorPoses::SensorPoses() = default;

SensorPoses::~SensorPoses() = default;

void SensorPoses::setSensors(const ntk::Ptr<SensorList>& list)
{
    sensors = list;
    // Resizing keeps the old entries, so without the reset below they would pass to the new
    // sensors.
    poses.resize(list ? list->size() : 0);
    resetPoses();
}

void SensorPoses::resetPoses()
{
    for (ntk::Pose3D& p : poses)
        p = ntk::Pose3D();
    frameIndex = -1;
}

int SensorPoses::indexOfSensor(const std::string& serial) const
{
    if (!sensors)
        return -1;
    // With duplicate serials the first entry wins.
    for (size_t i = 0; i < sensors->size(); ++i)
        if ((*sensors)[i].serial == serial)
            return int(i);
    return -1;
}

bool SensorPoses::setPose(const std::string& serial, const ntk::Pose3D& newPose, int newFrameIndex)
{
    const int index = indexOfSensor(serial);
    // An unknown serial changes nothing, not even the frame index.
    if (index < 0 || size_t(index) >= poses.size())
        return false;
    poses[size_t(index)] = newPose;
    frameIndex = newFrameIndex;
    return true;
}

ntk::Pose3D SensorPoses::pose(const std::string& serial) const
{
    const int index = indexOfSensor(serial);
    if (index < 0 || size_t(index) >= poses.size())
        return ntk::Pose3D();
    return poses[size_t(index)];
}

} // namespace marv
