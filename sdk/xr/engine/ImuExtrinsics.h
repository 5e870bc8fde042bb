#pragma once

// The private API's multi-camera IMU extrinsics and lighthouse delta pose, which need no engine
// core: a device-type name and a camera-to-IMU transform become a record of the process's device
// calibration registry, and a public 4x4 matrix becomes the pose the engine's snapshots carry.

#include "frames/calibration/DeviceCalibrationRegistry.h"

#include <KV/Extrinsics.h>
#include <KV/Matrix4.h>

namespace PE {

// The registry record of the named device type (deviceTypeIdOfName; a name it does not know
// gives slot 255, which the registry ignores): kind 4, the inverse of the extrinsics' rigid
// transform (translation and quaternion as given) as its first pose, an unset second pose and
// `refined` as its flag.
DeviceCalibrationRecord multiCameraImuExtrinsicsRecord(const char* deviceTypeName,
                                                       const KV::Extrinsics& extrinsics,
                                                       bool refined);

// Publishes that record, unless the device's slot already holds a valid entry (IMU extrinsics
// without NaN), which the registry keeps. True when the record was published.
bool setMultiCameraImuExtrinsics(const char* deviceTypeName, const KV::Extrinsics& extrinsics,
                                 bool refined);

// The lighthouse delta pose of a matrix: its rigid 3x4 part in float, widened to double.
Pose3d lighthouseDeltaPoseOf(const KV::Matrix4& matrix);

} // namespace PE
