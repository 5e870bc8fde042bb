#pragma once

// A rig of synthetic RGB-D sensors looking into a textured room, for tests and benchmarks that
// need many realistic frames: each frame is fully determined by its sensor and index.

#include <testsupport/SyntheticScene.h>
#include <testsupport/SyntheticSensor.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/thread/ptr.h>

#include <string>
#include <vector>

namespace testsupport {

class SyntheticRig
{
public:
    // `sensorCount` sensors with serials "SIM-A", "SIM-B", ..., grabber type "openni2", images of
    // width x height pixels (intrinsics scaled from a 640x480 sensor). With `distinctViews` > 0,
    // frame k shows the view of frame k % distinctViews, rendered once, with k stamped into its
    // first depth pixels (every frame still differs from every other): long recordings then cost
    // little rendering.
    SyntheticRig(int sensorCount, int width, int height, int distinctViews = 0);

    int sensorCount() const { return int(m_sensors.size()); }
    const std::string& serial(int sensor) const { return m_sensors[size_t(sensor)].serial; }
    const ntk::Ptr<ntk::RGBDCalibration>& calibration(int sensor) const { return m_calibrations[size_t(sensor)]; }

    // Frame `index` of a sensor: raw 16-bit depth and colour of a camera circling the room, frame
    // index (timestamp) 33 * index + sensor, and the camera's pose as estimated pose.
    ntk::Ptr<ntk::RGBDImage> frame(int sensor, int index) const;

private:
    ntk::Ptr<ntk::RGBDImage> render(int sensor, int index) const;

    SyntheticScene m_scene;
    int m_distinctViews = 0;
    mutable std::vector<std::vector<ntk::Ptr<ntk::RGBDImage>>> m_views; // per sensor
    std::vector<SyntheticSensor> m_sensors;
    std::vector<ntk::Ptr<ntk::RGBDCalibration>> m_calibrations;
};

} // namespace testsupport
