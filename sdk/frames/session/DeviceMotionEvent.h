#pragma once

// One device-motion sample as a phone-class device reports it: its attitude in three forms, the
// rotation rate, gravity and the user's own acceleration, each with an accuracy word. This is the
// in-memory form that trackers take; recordings keep their own fixed 144-byte record.

#include <cstdint>

namespace bv {

// The payload of a device-motion event after its time stamp. Angles are radians, rates rad/s,
// gravity and accelerations in units of g, all in the device's axes.
struct DeviceMotionRecord {
    double attitudeAngles[3];    // roll, pitch, yaw
    double attitudeQuaternion[4]; // x, y, z, w
    double rotationMatrix[9];    // row by row
    double rotationRate[3];
    int32_t rotationRateAccuracy; // -1: invalid
    double gravity[3];
    int32_t gravityAccuracy;      // -1: invalid
    double userAcceleration[3];
    int32_t userAccelerationAccuracy; // -1: invalid
    double magneticField[3];
    int32_t magneticFieldAccuracy; // -2: invalid
};

// Sets every value of the record to its "nothing known" default: the nineteen attitude and rate
// values NaN with rate accuracy -1, gravity and user acceleration NaN with accuracy -1, the
// magnetic field NaN with accuracy -2.
void deviceMotionRecordInit(DeviceMotionRecord& record);

struct DeviceMotionEvent {
    double timestamp; // seconds on the session clock; NaN when unset
    DeviceMotionRecord motion;

    // An unset event: NaN time and the defaults of deviceMotionRecordInit.
    DeviceMotionEvent();
};

} // namespace bv
