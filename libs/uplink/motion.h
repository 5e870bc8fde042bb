#pragma once

// Motion records and the events and poses that carry them. Units and frames are the device's;
// this program copies them unchanged.

#include "uplink/message.h"

namespace uplink {

class RotationRate : public Serializable
{
public:
    bool archive(Serializer& s) override;
    double x = 0, y = 0, z = 0;
};

class Acceleration : public Serializable
{
public:
    bool archive(Serializer& s) override;
    double x = 0, y = 0, z = 0;
};

// Orientation as a quaternion and as a rotation matrix.
class Attitude : public Serializable
{
public:
    bool archive(Serializer& s) override;
    double x = 0, y = 0, z = 0, w = 0;
    double m11 = 0, m12 = 0, m13 = 0, m21 = 0, m22 = 0, m23 = 0, m31 = 0, m32 = 0, m33 = 0;
};

class MagneticField : public Serializable
{
public:
    bool archive(Serializer& s) override;
    double x = 0, y = 0, z = 0;
    MagneticFieldAccuracy accuracy;
};

class DeviceMotion : public Serializable
{
public:
    bool archive(Serializer& s) override;
    Attitude attitude;
    RotationRate rotationRate;
    Acceleration gravity;
    Acceleration userAcceleration;
    MagneticField magneticField;
};

template <typename T> struct UnaryEventKind;
template <> struct UnaryEventKind<RotationRate> { static constexpr MessageKind_Enum value = MessageKind_GyroscopeEvent; };
template <> struct UnaryEventKind<Acceleration> { static constexpr MessageKind_Enum value = MessageKind_AccelerometerEvent; };
template <> struct UnaryEventKind<DeviceMotion> { static constexpr MessageKind_Enum value = MessageKind_DeviceMotionEvent; };

// A timestamped motion record (gyroscope, accelerometer or fused device motion).
template <typename T>
class UnaryEvent : public MessageOf<UnaryEvent<T>, UnaryEventKind<T>::value>
{
public:
    bool archive(Serializer& s) override
    {
        return archiveMember(s, timestamp, "cannot archive imu event timestamp")
            && archiveMember(s, value, "cannot archive imu event value");
    }
    double timestamp = 0;
    T value;
};

using GyroscopeEvent = UnaryEvent<RotationRate>;
using AccelerometerEvent = UnaryEvent<Acceleration>;
using DeviceMotionEvent = UnaryEvent<DeviceMotion>;

// A camera pose with its covariance.
class CameraPose : public MessageOf<CameraPose, MessageKind_CameraPose>
{
public:
    bool archive(Serializer& s) override;
    float rx = 0, ry = 0, rz = 0;
    float tx = 0, ty = 0, tz = 0;
    UplinkFixedSizeMatrix6x6f covarianceRt;
    int32_t statusCode = 1;
    double timestamp = -1.0;
};

} // namespace uplink
