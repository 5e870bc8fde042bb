#pragma once

// What the engine does to an IMU event before its back end sees it: applies the sensor's IMU
// calibration when the event carries one and shifts the event's clock by the configured offset.

#include "frames/session/CaptureSessionSample.h"

namespace PE {

enum class ImuEventKind { Accelerometer, Gyroscope };

// A copy of event: with an IMU calibration attached (KV::ImuScalingRecord), (x, y, z) becomes
// M·(x, y, z) − b with the accelerometer's or gyroscope's 3x3 scale M (row by row) and offsets b,
// and the calibration is dropped from the copy. When configuredOffset (seconds) is a number it
// is added to the event's time offset and the corrected timestamp becomes the timestamp minus the
// new offset (the timestamp itself when that offset is NaN); otherwise the times stay.
KV::ImuEventRecord correctedImuEvent(const KV::ImuEventRecord& event, ImuEventKind kind,
                                     double configuredOffset);

} // namespace PE
