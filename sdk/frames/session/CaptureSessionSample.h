#pragma once

// What a capture session hands to its delegates: one sample of one of its streams, and what the
// session knows of its sensor.

#include "frames/session/ImuEventValues.h"

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/InfraredFrame.h>
#include <KV/MultiCameraColorFrame.h>

#include <string>

namespace KV {

struct CaptureSessionSensorInfo {
    // "unknown" when the session has no capture source or the source names none.
    std::string sensorName = "unknown";
};

// A gyroscope and accelerometer pair delivered as one sample of another type.
struct CaptureSessionSamplePrivate {
    // 0 when the pair below is set.
    int32_t kind = -1;
    ImuEventValues accelerometerEvent;
    ImuEventValues gyroscopeEvent;
};

struct CaptureSessionSample {
    enum class Type : int32_t {
        AccelerometerEvent = 0,
        GyroscopeEvent = 1,
        InfraredFrame = 2,
        DepthFrame = 3,
        VisibleFrame = 4,
        ExternalColorFrame = 5,
        SynchronizedFrames = 6,
        MultiCameraColorFrame = 7,
        Other = 8,
    };

    Type type = Type::Other;
    ImuEventValues accelerometerEvent;
    ImuEventValues gyroscopeEvent;
    KV::DepthFrame depthFrame;
    KV::InfraredFrame infraredFrame;
    KV::ColorFrame visibleFrame;
    KV::ColorFrame colorFrame;
    KV::MultiCameraColorFrame multiCameraColorFrame;
    CaptureSessionSamplePrivate privatePart;
};

} // namespace KV
