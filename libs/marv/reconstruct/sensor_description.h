#pragma once

// The description of a connected sensor, as the reconstructors handle it.

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/thread/ptr.h>

#include <string>
#include <utility>

namespace marv {

// One sensor: its grabber type key ("openni2", "kin4win", "uplink", "kelvoracore", ...), its
// serial text and its shared calibration. Sensors are told apart by their serial.
struct SensorDescription
{
    SensorDescription() = default;
    // Copies the texts and takes over the calibration pointer (`calibration` is left empty).
    SensorDescription(const std::string& grabberType, const std::string& serial,
                      ntk::Ptr<ntk::RGBDCalibration>&& calibration)
        : grabberType(grabberType), serial(serial), calibration(std::move(calibration))
    {
    }

    std::string grabberType;
    std::string serial;
    ntk::Ptr<ntk::RGBDCalibration> calibration;
};

} // namespace marv
