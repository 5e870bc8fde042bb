#pragma once

// marv::SensorDescription: one sensor of a scan, as listed by the scan's sensor poses and by a
// recorded sequence.

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/thread/ptr.h>

#include <string>
#include <utility>
#include <vector>

namespace marv {

struct SensorDescription
{
    std::string grabberType; // grabber type key, e.g. "openni2", "kin4win", "uplink"
    std::string serial;      // serial (or model) text of the sensor
    ntk::Ptr<ntk::RGBDCalibration> calibration; // shared; may be null

    SensorDescription() = default;
    SensorDescription(std::string grabberType_, std::string serial_,
                      ntk::Ptr<ntk::RGBDCalibration> calibration_)
        : grabberType(std::move(grabberType_)), serial(std::move(serial_)), calibration(std::move(calibration_))
    {
    }
};

using SensorList = std::vector<SensorDescription>;

} // namespace marv
