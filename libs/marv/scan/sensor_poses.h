#pragma once

// marv::SensorPoses: the current pose of every sensor of a scan, by position in a shared sensor
// list, and the frame index of the last update.

#include <marv/scan/sensor_description.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/thread/ptr.h>

#include <string>
#include <vector>

namespace marv {

class SensorPoses
{
public:
    SensorPoses();
    virtual ~SensorPoses();

    // Shares `sensors` (not modified here), gives every sensor the default pose and sets the
    // frame index to -1.
    void setSensors(const ntk::Ptr<SensorList>& sensors);
    // Every pose becomes the default pose; frame index -1.
    void resetPoses();

    // Position of the first sensor whose serial equals `serial` byte for byte; -1 when none.
    int indexOfSensor(const std::string& serial) const;
    // Stores the pose of that sensor and the frame index; false (nothing changed) when the serial
    // is not in the list.
    bool setPose(const std::string& serial, const ntk::Pose3D& pose, int frameIndex);
    // The pose of that sensor; the default pose when the serial is not in the list.
    ntk::Pose3D pose(const std::string& serial) const;

public:
    ntk::Ptr<SensorList> sensors;   // null until setSensors
    std::vector<ntk::Pose3D> poses; // same order as the sensor list
    int frameIndex = -1;            // of the last setPose; -1 after a reset
};

} // namespace marv
