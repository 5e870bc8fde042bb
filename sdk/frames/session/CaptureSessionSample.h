#pragma once

// The library's side of samples and IMU events: the IMU events' shared record, the sample's
// private record and the conversions between the events and the plain IMU values recordings
// carry.

#include "frames/session/ImuEventValues.h"

#include <KV/CaptureSessionSample.h>

#include <memory>
#include <string>

// The IMU device kind for a device-type name, compared in lower case; IMUDeviceIdUnknown (255)
// for names outside the table.
namespace bv {
KV::IMUDeviceId imuDeviceIdFromName(const std::string& name);
}

namespace KV {

// The record behind both IMU events, and what a driver's IMU message carries: the values, the
// host time the sample arrived, and the data it was made from (kept alive with it).
struct ImuEventRecord {
    std::shared_ptr<const void> sourceData;
    ImuEventValues values;
    double arrivalTimestamp = NAN;
};

// The device-motion data of a sample (and room for the engine's own values: four matrices and two
// times, all NaN until someone fills them). Copies copy every member; frames and events stay
// shared with the source.
struct CaptureSessionSamplePrivate {
    // -1 as made; 0 when the event pair is set; 1 when the frame is an image.
    int64_t sampleType = -1;
    // The event pair (first and second event of the record).
    AccelerometerEvent accelerometerEvent;
    GyroscopeEvent gyroscopeEvent;
    MultiCameraColorFrame frame;
    Matrix4 matrixA;
    Matrix4 matrixB;
    double timeA;
    double timeB;
    Matrix4 matrixC;
    Matrix4 matrixD;

    CaptureSessionSamplePrivate();
};

inline CaptureSessionSamplePrivate& samplePrivate(const CaptureSessionSample& sample)
{
    return *sample.privateRecord();
}

// Events from plain values (the event's own record holds a copy) and back.
AccelerometerEvent makeAccelerometerEvent(const ImuEventValues& values,
                                          double arrivalTimestamp = NAN);
GyroscopeEvent makeGyroscopeEvent(const ImuEventValues& values, double arrivalTimestamp = NAN);
AccelerometerEvent makeAccelerometerEvent(const ImuEventRecord& record);
GyroscopeEvent makeGyroscopeEvent(const ImuEventRecord& record);
const ImuEventValues& imuEventValues(const AccelerometerEvent& event);
const ImuEventValues& imuEventValues(const GyroscopeEvent& event);

// The name of a session event ("Unknown" outside the named values).
const char* captureSessionEventName(int32_t event);

} // namespace KV
