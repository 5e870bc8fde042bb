/*
 * Holds the values behind IMU events and capture samples and turns device kinds, sample types and
 * session events into public ids and names. Each event owns one heap record, which its setters
 * fill and its getters read, so a copied event can be changed without touching its source. A
 * sample likewise owns a private record next to its public events and frames, and copying or
 * assigning a sample duplicates that record. Readings that nobody has supplied stay NaN, so a
 * reader has to test for NaN rather than for zero.
 */
#include "frames/session/CaptureSessionSample.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace bv {

// Searches a short table for the whole name, so "Kestrel" matches after lowering while "kestrel2"
// does not. The names "headset" and "hmd" give the same id.
KV::IMUDeviceId imuDeviceIdFromName(const std::string& name)
{
    static const struct {
        const char* name;
        KV::IMUDeviceId id;
    } kNames[] = {
        {"kestrel", KV::IMUDeviceIdKestrel}, {"heron", KV::IMUDeviceIdHeron},
        {"osprey", KV::IMUDeviceIdOsprey},   {"phone", KV::IMUDeviceIdPhone},
        {"tablet", KV::IMUDeviceIdTablet},   {"headset", KV::IMUDeviceIdHeadset},
        {"hmd", KV::IMUDeviceIdHeadset},     {"controller", KV::IMUDeviceIdController},
    };
    std::string lower = name;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& entry : kNames)
        if (lower == entry.name)
            return entry.id;
    return KV::IMUDeviceIdUnknown;
}

} // namespace bv

namespace KV {

namespace {

// The public id of a stored device kind.
IMUDeviceId publicDeviceId(int32_t kind)
{
    // Only 0, 2 and 3 have an id of their own, and kind 0 becomes 1. Everything else, including
    // kind 1 and the unknown kind 255, becomes 0.
    switch (kind) {
    case 0: return IMUDeviceId(1);
    case 2: return IMUDeviceId(2);
    case 3: return IMUDeviceId(3);
    default: return IMUDeviceId(0);
    }
}

// Writes the part that both kinds of event share. The arrival time, temperature, saturation
// threshold and source data are not assigned here, so a caller that has an arrival time must store
// it itself.
void setEvent(ImuEventRecord& r, double x, double y, double z, double timestamp,
              const char* deviceName)
{
    r.values.x = x;
    r.values.y = y;
    r.values.z = z;
    r.values.setTimestamp(timestamp, 0.0);
    // A null name is replaced first, because building a std::string from a null pointer is
    // undefined.
    r.values.deviceCode = bv::imuDeviceIdFromName(deviceName ? deviceName : "");
}

} // namespace

// Zero would be a valid reading on an axis, so an unfilled reading is NaN instead.
Acceleration::Acceleration() : x(NAN), y(NAN), z(NAN) {}
RotationRate::RotationRate() : x(NAN), y(NAN), z(NAN) {}

// Accelerometer events.

AccelerometerEvent::AccelerometerEvent() : m_that(new ImuEventRecord) {}
// Takes ownership of the record and deletes it in the destructor, so the caller must not keep or
// free it. Null is replaced by a fresh record, which lets the getters use m_that without a check.
AccelerometerEvent::AccelerometerEvent(That* that) : m_that(that ? that : new ImuEventRecord) {}
// Duplicates the record, so the two events never delete the same pointer. The source data inside
// it is a shared_ptr and stays shared between both.
AccelerometerEvent::AccelerometerEvent(const AccelerometerEvent& other)
    : m_that(new ImuEventRecord(*other.m_that))
{
}
// Overwrites the record already owned instead of replacing it, so references obtained from
// imuEventValues stay valid but then show the new values.
AccelerometerEvent& AccelerometerEvent::operator=(const AccelerometerEvent& other)
{
    *m_that = *other.m_that;
    return *this;
}
AccelerometerEvent::~AccelerometerEvent() { delete m_that; }

// This is the corrected time from the values; the host's arrival time is kept apart and is NaN
// until someone supplies it.
double AccelerometerEvent::timestamp() const { return m_that->values.correctedTimestamp; }
double AccelerometerEvent::arrivalTimestamp() const { return m_that->arrivalTimestamp; }
double AccelerometerEvent::temperature() const { return m_that->values.temperature; }
Acceleration AccelerometerEvent::acceleration() const
{
    Acceleration a;
    a.x = m_that->values.x;
    a.y = m_that->values.y;
    a.z = m_that->values.z;
    return a;
}
IMUDeviceId AccelerometerEvent::deviceId() const { return publicDeviceId(m_that->values.deviceCode); }
void AccelerometerEvent::setSaturationThreshold(double threshold)
{
    m_that->values.saturationThreshold = threshold;
}
void AccelerometerEvent::setAccelEvent(double x, double y, double z, double timestamp,
                                       const char* deviceName, double arrivalTimestamp)
{
    setEvent(*m_that, x, y, z, timestamp, deviceName);
    // Stored separately because setEvent leaves the arrival time alone.
    m_that->arrivalTimestamp = arrivalTimestamp;
}

// Gyroscope events.

GyroscopeEvent::GyroscopeEvent() : m_that(new ImuEventRecord) {}
// Same ownership rule as the accelerometer event: the record now belongs to this object, and null
// gets a fresh one.
GyroscopeEvent::GyroscopeEvent(That* that) : m_that(that ? that : new ImuEventRecord) {}
GyroscopeEvent::GyroscopeEvent(const GyroscopeEvent& other) : m_that(new ImuEventRecord(*other.m_that)) {}
GyroscopeEvent& GyroscopeEvent::operator=(const GyroscopeEvent& other)
{
    *m_that = *other.m_that;
    return *this;
}
GyroscopeEvent::~GyroscopeEvent() { delete m_that; }

double GyroscopeEvent::timestamp() const { return m_that->values.correctedTimestamp; }
double GyroscopeEvent::arrivalTimestamp() const { return m_that->arrivalTimestamp; }
RotationRate GyroscopeEvent::rotationRate() const
{
    RotationRate r;
    r.x = m_that->values.x;
    r.y = m_that->values.y;
    r.z = m_that->values.z;
    return r;
}
IMUDeviceId GyroscopeEvent::deviceId() const { return publicDeviceId(m_that->values.deviceCode); }
void GyroscopeEvent::setSaturationThreshold(double threshold)
{
    m_that->values.saturationThreshold = threshold;
}
// Takes no arrival time, so the record keeps the one it had, which is NaN for a newly made event.
void GyroscopeEvent::setGyroEvent(double x, double y, double z, double timestamp,
                                  const char* deviceName)
{
    setEvent(*m_that, x, y, z, timestamp, deviceName);
}

AccelerometerEvent makeAccelerometerEvent(const ImuEventValues& values, double arrivalTimestamp)
{
    // The source pointer is null because the values are copied into the record and need nothing
    // else kept alive. The new event owns the record.
    return AccelerometerEvent(new ImuEventRecord{nullptr, values, arrivalTimestamp});
}
GyroscopeEvent makeGyroscopeEvent(const ImuEventValues& values, double arrivalTimestamp)
{
    return GyroscopeEvent(new ImuEventRecord{nullptr, values, arrivalTimestamp});
}
AccelerometerEvent makeAccelerometerEvent(const ImuEventRecord& record)
{
    // Copies the whole record including its source pointer, so the data the event was made from
    // lives at least as long as the event.
    return AccelerometerEvent(new ImuEventRecord(record));
}
GyroscopeEvent makeGyroscopeEvent(const ImuEventRecord& record)
{
    return GyroscopeEvent(new ImuEventRecord(record));
}
// The reference points into the event's own record. It dangles once the event is destroyed, so it
// must not be kept from a temporary event.
const ImuEventValues& imuEventValues(const AccelerometerEvent& event) { return event.that()->values; }
const ImuEventValues& imuEventValues(const GyroscopeEvent& event) { return event.that()->values; }

// Sensor information.

CaptureSessionSensorInfo::CaptureSessionSensorInfo() { setSerial("unknown"); }

// Clearing the whole array first removes the tail of a longer earlier serial and guarantees a
// terminating zero, since at most sizeof(serial) - 1 characters are copied. Longer text is cut,
// and null leaves an empty serial.
void CaptureSessionSensorInfo::setSerial(const char* text)
{
    std::memset(serial, 0, sizeof(serial));
    if (text)
        std::strncpy(serial, text, sizeof(serial) - 1);
}

// Samples.

CaptureSessionSamplePrivate::CaptureSessionSamplePrivate()
    : timeA(std::numeric_limits<double>::quiet_NaN()), timeB(std::numeric_limits<double>::quiet_NaN())
{
    // The two times are set in the initializer list; the matrices need this loop to start as NaN
    // in each element.
    for (Matrix4* matrix : {&matrixA, &matrixB, &matrixC, &matrixD})
        std::fill(std::begin(matrix->m), std::end(matrix->m), std::numeric_limits<float>::quiet_NaN());
}

CaptureSessionSample::CaptureSessionSample() : m_private(new CaptureSessionSamplePrivate) {}

// The private record is allocated anew because each sample deletes its own; copying the pointer
// would free it twice.
CaptureSessionSample::CaptureSessionSample(const CaptureSessionSample& other)
    : type(other.type),
      gyroscopeEvent(other.gyroscopeEvent),
      accelerometerEvent(other.accelerometerEvent),
      depthFrame(other.depthFrame),
      infraredFrame(other.infraredFrame),
      visibleFrame(other.visibleFrame),
      externalColorFrame(other.externalColorFrame),
      multiCameraColorFrame(other.multiCameraColorFrame),
      m_private(new CaptureSessionSamplePrivate(*other.m_private))
{
}

// The private record is assigned in place, so a reference from samplePrivate remains valid and
// shows the new content.
CaptureSessionSample& CaptureSessionSample::operator=(const CaptureSessionSample& other)
{
    if (this == &other)
        return *this;
    type = other.type;
    gyroscopeEvent = other.gyroscopeEvent;
    accelerometerEvent = other.accelerometerEvent;
    depthFrame = other.depthFrame;
    infraredFrame = other.infraredFrame;
    visibleFrame = other.visibleFrame;
    externalColorFrame = other.externalColorFrame;
    multiCameraColorFrame = other.multiCameraColorFrame;
    *m_private = *other.m_private;
    return *this;
}

CaptureSessionSample::~CaptureSessionSample() { delete m_private; }

// Types 2 to 7 count as images, including the synchronized set (6), while the two IMU types 0 and
// 1 do not. The private record can also make a sample an image: type 0 with sampleType 1 gives
// true.
bool CaptureSessionSample::isImage() const
{
    const int32_t t = int32_t(type);
    return (t >= 2 && t <= 7) || m_private->sampleType == 1;
}

// Returns string literals, which the caller must not free. A value outside the enumeration gives
// "?", not null.
const char* CaptureSessionSample::toString(Type type)
{
    switch (type) {
    case Type::AccelerometerEvent: return "AccelerometerEvent";
    case Type::GyroscopeEvent: return "GyroscopeEvent";
    case Type::InfraredFrame: return "InfraredFrame";
    case Type::DepthFrame: return "DepthFrame";
    case Type::VisibleFrame: return "VisibleFrame";
    case Type::ExternalColorFrame: return "ExternalColorFrame";
    case Type::SynchronizedFrames: return "SynchronizedFrames";
    case Type::MultiCameraColorFrame: return "MultiCameraColorFrame";
    default: return "?";
    }
}

// Relies on the event converting implicitly to an integer, so both lookups share one table and
// cannot disagree.
const char* CaptureSessionSample::toString(CaptureSessionEventId event)
{
    return captureSessionEventName(event);
}

// There is no case for 14, so it reads "Unknown" just as 0 and 20 do.
const char* captureSessionEventName(int32_t event)
{
    switch (event) {
    case 1: return "Connected";
    case 2: return "Booting";
    case 3: return "Ready";
    case 4: return "Disconnected";
    case 5: return "Error";
    case 6: return "UsbError";
    case 7: return "LowPowerMode";
    case 8: return "RecoveryMode";
    case 9: return "ProdDataCorrupt";
    case 10: return "CalibrationMissingOrInvalid";
    case 11: return "FWVersionMismatch";
    case 12: return "FW Update";
    case 13: return "FW Update Complete";
    case 15: return "FWCorrupt";
    case 16: return "End of File";
    case 17: return "USB Driver Not Installed";
    case 18: return "Streaming";
    case 19: return "Detected";
    default: return "Unknown";
    }
}

} // namespace KV
