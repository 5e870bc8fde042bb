#pragma once

// What a capture session hands to its delegate: samples (one IMU event, one frame or a set of
// frames captured together), the session's events, the IMU events with their values and what
// the session knows of its sensor. Frames and events are handles: copying a sample copies no
// pixels.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/InfraredFrame.h>
#include <KV/MultiCameraColorFrame.h>

#include <cstdint>

namespace KV {

// Device and playback states a session reports to its delegate.
enum CaptureSessionEventId : int32_t {
    CaptureSessionEventNone = 0,
    CaptureSessionEventConnected = 1,
    CaptureSessionEventBooting = 2,
    CaptureSessionEventReady = 3,
    CaptureSessionEventDisconnected = 4,
    CaptureSessionEventError = 5,
    CaptureSessionEventUsbError = 6,
    CaptureSessionEventLowPowerMode = 7,
    CaptureSessionEventRecoveryMode = 8,
    CaptureSessionEventProdDataCorrupt = 9,
    CaptureSessionEventCalibrationMissingOrInvalid = 10,
    CaptureSessionEventFWVersionMismatch = 11,
    CaptureSessionEventFWUpdate = 12,
    CaptureSessionEventFWUpdateComplete = 13,
    CaptureSessionEventFWCorrupt = 15,
    CaptureSessionEventEndOfFile = 16,
    CaptureSessionEventUsbDriverNotInstalled = 17,
    CaptureSessionEventStreaming = 18,
    CaptureSessionEventDetected = 19,
};

// The kind of device an IMU belongs to.
enum IMUDeviceId : int32_t {
    IMUDeviceIdKestrel = 0,
    IMUDeviceIdHeron = 1,
    IMUDeviceIdOsprey = 2,
    IMUDeviceIdPhone = 3,
    IMUDeviceIdTablet = 4,
    IMUDeviceIdHeadset = 5,
    IMUDeviceIdController = 6,
    IMUDeviceIdUnknown = 255,
};

// Acceleration along three axes; NaN when unset.
struct KV_EXPORT Acceleration {
    double x, y, z;
    Acceleration();
};

// Rotation rate about three axes, radians per second; NaN when unset.
struct KV_EXPORT RotationRate {
    double x, y, z;
    RotationRate();
};

struct ImuEventRecord;

// One accelerometer sample. Times are seconds; a default event answers NaN everywhere.
class KV_EXPORT AccelerometerEvent {
public:
    using That = ImuEventRecord;

    AccelerometerEvent();
    // Adopts the record.
    explicit AccelerometerEvent(That* that);
    AccelerometerEvent(const AccelerometerEvent& other);
    AccelerometerEvent& operator=(const AccelerometerEvent& other);
    ~AccelerometerEvent();

    double timestamp() const;
    double arrivalTimestamp() const;
    double temperature() const;
    Acceleration acceleration() const;
    // The device kind's public id: 0 unknown.
    IMUDeviceId deviceId() const;
    void setSaturationThreshold(double threshold);
    // The device name is the kind of device the IMU belongs to ("kestrel", ...).
    void setAccelEvent(double x, double y, double z, double timestamp, const char* deviceName,
                       double arrivalTimestamp);

    That* that() const { return m_that; }

private:
    That* m_that;
};

// One gyroscope sample, rates in radians per second.
class KV_EXPORT GyroscopeEvent {
public:
    using That = ImuEventRecord;

    GyroscopeEvent();
    explicit GyroscopeEvent(That* that);
    GyroscopeEvent(const GyroscopeEvent& other);
    GyroscopeEvent& operator=(const GyroscopeEvent& other);
    ~GyroscopeEvent();

    double timestamp() const;
    double arrivalTimestamp() const;
    RotationRate rotationRate() const;
    IMUDeviceId deviceId() const;
    void setSaturationThreshold(double threshold);
    void setGyroEvent(double x, double y, double z, double timestamp, const char* deviceName);

    That* that() const { return m_that; }

private:
    That* m_that;
};

// What a session knows of its sensor: versions (valid flags first), the latest battery value and
// the serial text ("unknown" until known).
struct KV_EXPORT CaptureSessionSensorInfo {
    static constexpr int kSerialLength = 256;

    bool driverVersionValid = false;
    uint32_t driverVersion[3] = {0, 0, 0}; // major, minor, patch
    bool firmwareVersionValid = false;
    uint32_t firmwareVersion[3] = {0, 0, 0};
    uint32_t batteryValue = 0;
    char serial[kSerialLength];

    CaptureSessionSensorInfo();
    // Stores the serial, cut to 255 characters.
    void setSerial(const char* text);
};

struct CaptureSessionSamplePrivate;

// One delivery of a session: the member named by `type` is filled (a synchronized set fills the
// frames it holds, the further colour frame in `externalColorFrame`).
class KV_EXPORT CaptureSessionSample {
public:
    enum class Type : int32_t {
        Unset = -1,
        AccelerometerEvent = 0,
        GyroscopeEvent = 1,
        InfraredFrame = 2,
        DepthFrame = 3,
        VisibleFrame = 4,
        ExternalColorFrame = 5,
        SynchronizedFrames = 6,
        MultiCameraColorFrame = 7,
    };

    Type type = Type::Unset;
    KV::GyroscopeEvent gyroscopeEvent;
    KV::AccelerometerEvent accelerometerEvent;
    KV::DepthFrame depthFrame;
    KV::InfraredFrame infraredFrame;
    KV::ColorFrame visibleFrame;
    KV::ColorFrame externalColorFrame;
    KV::MultiCameraColorFrame multiCameraColorFrame;

    CaptureSessionSample();
    CaptureSessionSample(const CaptureSessionSample& other);
    CaptureSessionSample& operator=(const CaptureSessionSample& other);
    ~CaptureSessionSample();

    // Types 2 to 7, or an image of the device-motion path.
    bool isImage() const;

    // "AccelerometerEvent" ... "MultiCameraColorFrame"; "?" for anything else.
    static const char* toString(Type type);
    // "Connected" ... "Detected"; "Unknown" for 14 and values outside 1 to 19.
    static const char* toString(CaptureSessionEventId event);

    // The library's own per-sample record (device-motion data); each sample owns one.
    CaptureSessionSamplePrivate* privateRecord() const { return m_private; }

private:
    CaptureSessionSamplePrivate* m_private;
};

} // namespace KV
