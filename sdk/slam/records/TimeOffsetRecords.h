#pragma once

// The camera-to-IMU time offset of a session as the World keeps it: the offset in use with its
// convergence flag, and the full report of the last time-offset estimation. Both live in the
// World's session entry (SessionState) and are saved with it.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameParts.h"

namespace bv {
namespace slam {

// The offset that shifts IMU sample times onto the camera clock. While converged is set the
// samples are shifted by offset before use.
struct TimeOffsetState {
    double offset = kNaN; // seconds
    bool converged = false;
};

// The result of one time-offset estimation. Fields that the estimation did not compute stay NaN.
struct ImuCalibrationReport {
    double offset = kNaN; // seconds, the best offset of the fine pass
    Pose3f imuFromColor;  // corrected IMU extrinsic; NaN unless the rotation fit ran
    Vector3 gyroBias = kNaNVector3;         // rad/s
    Vector3 rateScales = kNaNVector3;       // per axis
    Vector3 maxCameraRateDeg = kNaNVector3; // largest camera rate per axis, degrees per second
    Vector3 maxGyroRateDeg = kNaNVector3;   // largest rotated gyroscope rate per axis
};

} // namespace slam
} // namespace bv
