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
    std::int32_t slot = -1;      // device family 0 to 6; -1: no device, the slot is empty
    std::int32_t kind = -1;      // what the record describes (1, 2 and 4 are IMU extrinsics)
    Pose3f firstPose;            // the calibration's two rigid poses; unset (NaN) until known
    Pose3f secondPose;
    bool refined = false;        // the first pose has been composed with a stereo rectification
};

static_assert(std::is_trivially_copyable<DeviceCalibrationRecord>::value,
              "a calibration record is copied under a spin flag");

using DeviceCalibrationSlot = bv::SpinSlot<DeviceCalibrationRecord>;
