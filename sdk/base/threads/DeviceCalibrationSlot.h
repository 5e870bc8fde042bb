#pragma once

// The slot in which the registry of device calibrations keeps one device's calibration record.
// Capture threads read and write it at frame rate under a spin flag (see SpinSlot).

#include "base/geometry/Pose3.h"
#include "base/threads/SpinSlot.h"

#include <cstdint>
#include <type_traits>

// One device's calibration, copied as one unit.
struct DeviceCalibrationRecord
{
    std::int64_t deviceKey = -1; // -1: no device, the slot is empty
    Pose3f firstPose;            // the calibration's two rigid poses; unset (NaN) until known
    Pose3f secondPose;
    bool valid = false;
};

static_assert(std::is_trivially_copyable<DeviceCalibrationRecord>::value,
              "a calibration record is copied under a spin flag");

using DeviceCalibrationSlot = bv::SpinSlot<DeviceCalibrationRecord>;
