#pragma once

// The records a pose history keeps: gyroscope, accelerometer and pose records, orientation
// records of the attitude filter and its smoothed forms, and the double-precision pose sample that
// trackers hand in. Plain fixed-size values, kept by value in contiguous buffers.
//
// Times are seconds (sensor clock), rates rad/s, accelerations in units of g in the convention in
// which a device at rest reads the direction of gravity. Quaternions are x, y, z, w.

#include "base/geometry/Pose3.h"
#include "tracking/records/ReferencedPose.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace bv {

struct GyroRecord {
    double time = NAN;
    double rate[3] = {NAN, NAN, NAN}; // as delivered, bias not removed
    int32_t deviceCode = -1;
};

struct AccelRecord {
    double time = NAN;
    double raw[3] = {NAN, NAN, NAN};
    double deviceLinear[3] = {NAN, NAN, NAN}; // raw minus gravity in the device frame
    double worldLinear[3] = {NAN, NAN, NAN};  // the same in the tracker's world frame
    double orientation[4] = {NAN, NAN, NAN, NAN}; // device in the tracker's world frame
    double orientationTime = NAN;
    int32_t deviceCode = -1;
};

// status: 2 or more a tracked pose (usable for velocity), 1 a pose whose orientation may be
// extrapolated but whose translation is held, 0 a pose past which nothing is extrapolated.
struct PoseRecord {
    double time = NAN;
    Pose3d pose; // the IMU in the world: camera pose × extrinsics
    int32_t status = 0;
};

struct OrientationRecord {
    double time = NAN;
    double reserved = NAN; // carried along, never interpreted
    double q[4] = {NAN, NAN, NAN, NAN};
};

// A camera pose with its frame of reference, in doubles (see ReferencedPose): the form in which
// a pose history takes a tracker's pose.
struct PoseSample {
    Pose3d pose;
    int32_t frameId = -1;
    Pose3d frameTransform1;
    Pose3d frameTransform2;
};

// The double-precision camera pose record is the pose sample.
using CameraPoseRecordD = PoseSample;

// Widens a camera pose record: the twelve values of each of the three poses go from f32 to f64
// in place (exactly; NaN stays NaN) and the frame of reference is copied.
CameraPoseRecordD toDouble(const ReferencedPose& record);

// Advances o from its time t to end: the rotation vector (rate − bias + extraRate)·(end − t)
// turned into a quaternion and applied in the body frame (q := q ⊗ δ). The rate is the one of
// `after` (of `before` when there is no `after`), or with both the two rates interpolated
// linearly at the midpoint (t + end)/2. Nothing happens when neither record is given.
void integrateGyroInterval(const GyroRecord* before, const GyroRecord* after, OrientationRecord& o,
                           double end, const double bias[3], const double extraRate[3]);
// Advances o through the time-ordered records later than its time, each interval with
// integrateGyroInterval (the record before it and the record), up to end or the newest record,
// whichever comes first; bias is subtracted from every rate.
void integrateGyroRecords(const std::vector<GyroRecord>& gyro, OrientationRecord& o, double end,
                          const double bias[3]);
// q := q ⊗ quaternion of (rate·duration); t := t + duration.
void rotateOrientationByRate(OrientationRecord& o, const double rate[3], double duration);

} // namespace bv
