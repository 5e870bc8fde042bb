#pragma once

// The rotation that turns vectors of the device's IMU axes into the depth camera's axes, as the
// motion model turns device-motion samples: the inverse of the device calibration registry's
// slot-0 extrinsics rotation when that slot holds a usable record, else the inverse of the fixed
// device axes Rz(pi/2)·Ry(pi) (Tracker::kImuToCameraAxes).

#include "base/geometry/BVVector.h"

namespace bv {

BVMatrix3<float> imuToCameraRotation();

} // namespace bv
