/*
 * Builds, inspects and empties the tagged values that carry capture data to the session. Sample
 * messages hide their payload's type behind a shared pointer to const void, so the kind number is
 * the sole record of what may be cast back. The makers pair a kind with its payload type, and the
 * accessors repeat that pairing, so the two must change together. A CaptureMessage instead keeps a
 * variant plus its own index, because several indices share one payload type. Code that switches
 * on the index relies on both staying in step.
 */
#include "frames/session/CaptureMessage.h"

#include "frames/color/MultiCameraColorFrame.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"

#include <cmath>

namespace KV {

namespace {

// Leaves secondTime at its NaN default; no maker here fills it.
CaptureSampleMessage makeSample(int64_t kind, double timestamp, std::shared_ptr<const void> payload)
{
    CaptureSampleMessage m;
    m.kind = kind;
    m.timestamp = timestamp;
    m.payload = std::move(payload);
    return m;
}

// The cast is unchecked: T must be the type the makers store for each listed kind. The raw pointer
// owns nothing, so it stays usable only while a message or another owner keeps the payload alive.
// A matching kind without payload also gives null.
template <typename T>
const T* payloadIf(const CaptureSampleMessage& m, std::initializer_list<int64_t> kinds)
{
    for (int64_t kind : kinds)
        if (m.kind == kind)
            return static_cast<const T*>(m.payload.get());
    return nullptr;
}

// Like payloadIf, but shares ownership, so the result may outlive the message. Casting const away
// is legitimate because the frame makers receive pointers to non-const objects; a write through
// the result is seen by every copy of the message.
template <typename T>
std::shared_ptr<T> sharedPayloadIf(const CaptureSampleMessage& m, std::initializer_list<int64_t> kinds)
{
    for (int64_t kind : kinds)
        if (m.kind == kind)
            return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(m.payload));
    return nullptr;
}

} // namespace

CaptureSampleMessage CaptureSampleMessage::synchronizedFrames(SynchronizedFrameSet set, double timestamp)
{
    // The set moves into one heap object, so copying the message later copies a pointer and not
    // the set.
    return makeSample(CaptureMessageSynchronizedFrames, timestamp,
                      std::make_shared<const SynchronizedFrameSet>(std::move(set)));
}

CaptureSampleMessage CaptureSampleMessage::deviceMotion(const DeviceMotionEvents& events, double timestamp)
{
    return makeSample(CaptureMessageDeviceMotion, timestamp,
                      std::make_shared<const DeviceMotionEvents>(events));
}

CaptureSampleMessage CaptureSampleMessage::gyroscope(const ImuEventRecord& record)
{
    // The message time comes from the record itself, so it cannot disagree with the payload.
    return makeSample(CaptureMessageDeviceGyro, record.values.correctedTimestamp,
                      std::make_shared<const ImuEventRecord>(record));
}

CaptureSampleMessage CaptureSampleMessage::accelerometer(const ImuEventRecord& record)
{
    return makeSample(CaptureMessageDeviceAccel, record.values.correctedTimestamp,
                      std::make_shared<const ImuEventRecord>(record));
}

CaptureSampleMessage CaptureSampleMessage::colorFrame(int64_t kind, std::shared_ptr<ColorFrameData> frame,
                                                      double timestamp)
{
    // The kind is chosen by the caller here, so it is checked before being paired with the frame.
    // Kind 8 with a colour frame, for example, would make depthFramePayload cast it to
    // DepthFrameData. A refused kind drops the frame and gives kind -2 with the time kept.
    if (kind != CaptureMessageIOSColorFrame && kind != CaptureMessageSensorVisibleFrame)
        return marker(CaptureMessageInvalid, timestamp);
    return makeSample(kind, timestamp, std::move(frame));
}

CaptureSampleMessage CaptureSampleMessage::depthFrame(std::shared_ptr<DepthFrameData> frame, double timestamp)
{
    return makeSample(CaptureMessageSensorDepthFrame, timestamp, std::move(frame));
}

CaptureSampleMessage CaptureSampleMessage::infraredFrame(std::shared_ptr<InfraredFrameData> frame,
                                                         double timestamp)
{
    return makeSample(CaptureMessageSensorInfraredFrame, timestamp, std::move(frame));
}

CaptureSampleMessage CaptureSampleMessage::multiCameraColorFrame(std::shared_ptr<bv::MultiCameraColorFrame> frame,
                                                                 double timestamp)
{
    return makeSample(CaptureMessageMultiCameraColorFrame, timestamp, std::move(frame));
}

CaptureSampleMessage CaptureSampleMessage::marker(int64_t kind, double timestamp)
{
    // The kind is not checked. A marker of kind 3 is still harmless to read: imuRecord finds the
    // kind and returns the null payload.
    return makeSample(kind, timestamp, nullptr);
}

const SynchronizedFrameSet* CaptureSampleMessage::synchronizedSet() const
{
    return payloadIf<SynchronizedFrameSet>(*this, {CaptureMessageSynchronizedFrames});
}

const ImuEventRecord* CaptureSampleMessage::imuRecord() const
{
    // Both sensors share one record type, so the caller has to look at the kind to tell them
    // apart.
    return payloadIf<ImuEventRecord>(*this, {CaptureMessageDeviceGyro, CaptureMessageDeviceAccel});
}

std::shared_ptr<ColorFrameData> CaptureSampleMessage::colorFramePayload() const
{
    return sharedPayloadIf<ColorFrameData>(*this, {CaptureMessageIOSColorFrame,
                                                   CaptureMessageSensorVisibleFrame});
}

std::shared_ptr<bv::MultiCameraColorFrame> CaptureSampleMessage::multiCameraFramePayload() const
{
    return sharedPayloadIf<bv::MultiCameraColorFrame>(*this, {CaptureMessageMultiCameraColorFrame});
}

std::shared_ptr<DepthFrameData> CaptureSampleMessage::depthFramePayload() const
{
    return sharedPayloadIf<DepthFrameData>(*this, {CaptureMessageSensorDepthFrame});
}

std::shared_ptr<InfraredFrameData> CaptureSampleMessage::infraredFramePayload() const
{
    return sharedPayloadIf<InfraredFrameData>(*this, {CaptureMessageSensorInfraredFrame});
}

SensorFrameSet SensorFrameSet::ofDepth(std::shared_ptr<DepthFrameData> frame)
{
    SensorFrameSet set;
    set.kind = Depth;
    // The size is read before the pointer is moved away below; afterwards frame would be null. A
    // null frame keeps the size -1 × -1 and the set reports itself invalid.
    if (frame) {
        set.width = frame->millimeterImage.width;
        set.height = frame->millimeterImage.height;
    }
    set.depth = std::move(frame);
    return set;
}

SensorFrameSet SensorFrameSet::ofInfrared(std::shared_ptr<InfraredFrameData> frame)
{
    SensorFrameSet set;
    set.kind = Infrared;
    if (frame) {
        set.width = frame->image.width;
        set.height = frame->image.height;
    }
    set.infrared = std::move(frame);
    return set;
}

SensorFrameSet SensorFrameSet::ofVisible(int32_t kind, std::shared_ptr<ColorFrameData> frame)
{
    SensorFrameSet set;
    set.kind = kind;
    // A frame without planes keeps the size -1 × -1 yet still counts as valid, since isValid looks
    // only at the pointer.
    if (frame && frame->planes) {
        set.width = frame->planes->luma.width;
        set.height = frame->planes->luma.height;
    }
    set.visible = std::move(frame);
    return set;
}

// Checks only the slot that belongs to the kind. A colour frame stored with kind 3 is invalid
// because depth is null, and the default kind 0 or a kind of 9 is always invalid.
bool SensorFrameSet::isValid() const
{
    if (kind == Depth)
        return depth != nullptr;
    if (kind == Infrared)
        return infrared != nullptr;
    if (kind >= VisibleFirst && kind <= VisibleLast)
        return visible != nullptr;
    return false;
}

// The index picks the payload type, and this table has to agree with the accessors that isValid
// and reset use. Index 0 takes the default branch, which already yields an empty message.
CaptureMessage CaptureMessage::emptyOfKind(int32_t index)
{
    switch (index) {
    case Sample: return CaptureMessage(index, CaptureSampleMessage());
    case SensorFrames: return CaptureMessage(index, SensorFrameSet());
    case DriverGyroscope:
    case DriverAccelerometer: return CaptureMessage(index, DriverImuMessage());
    case SynchronizedSet: return CaptureMessage(index, SynchronizedFrameSet());
    case Color: return CaptureMessage(index, ColorFrame());
    case MultiCameraColor: return CaptureMessage(index, MultiCameraColorFrame());
    case MultiCameraColorWithMatrix: return CaptureMessage(index, MultiCameraColorFrameWithMatrix());
    case MatrixPair: return CaptureMessage(index, MatrixPairWithDoubles());
    case Accelerometer:
    case Gyroscope: return CaptureMessage(index, ImuEventValues());
    case DeviceMotion: return CaptureMessage(index, DeviceMotionEvents());
    // Shares std::monostate with the empty message; only the index, 11 against 0, separates them.
    case NoPayload: return CaptureMessage(index, std::monostate());
    default: return CaptureMessage();
    }
}

CaptureMessage CaptureMessage::sample(CaptureSampleMessage sample)
{
    return CaptureMessage(Sample, std::move(sample));
}

CaptureMessage CaptureMessage::sensorFrames(SensorFrameSet frames)
{
    return CaptureMessage(SensorFrames, std::move(frames));
}

CaptureMessage CaptureMessage::driverGyroscope(const ImuEventRecord& record)
{
    return CaptureMessage(DriverGyroscope, DriverImuMessage{record});
}

CaptureMessage CaptureMessage::driverAccelerometer(const ImuEventRecord& record)
{
    return CaptureMessage(DriverAccelerometer, DriverImuMessage{record});
}

CaptureMessage CaptureMessage::synchronizedSet(SynchronizedFrameSet set)
{
    return CaptureMessage(SynchronizedSet, std::move(set));
}

CaptureMessage CaptureMessage::colorFrame(ColorFrame frame)
{
    return CaptureMessage(Color, std::move(frame));
}

CaptureMessage CaptureMessage::multiCameraColorFrame(MultiCameraColorFrame frame)
{
    return CaptureMessage(MultiCameraColor, std::move(frame));
}

CaptureMessage CaptureMessage::multiCameraColorFrameWithMatrix(MultiCameraColorFrameWithMatrix payload)
{
    return CaptureMessage(MultiCameraColorWithMatrix, std::move(payload));
}

CaptureMessage CaptureMessage::accelerometer(const ImuEventValues& event)
{
    return CaptureMessage(Accelerometer, event);
}

CaptureMessage CaptureMessage::gyroscope(const ImuEventValues& event)
{
    return CaptureMessage(Gyroscope, event);
}

CaptureMessage CaptureMessage::deviceMotion(const ImuEventValues& accelerometer,
                                            const ImuEventValues& gyroscope)
{
    return CaptureMessage(DeviceMotion, DeviceMotionEvents{accelerometer, gyroscope});
}

// The accessors are dereferenced without a null check, which holds because the index always names
// the alternative stored in the variant. A new index needs a case here, or its messages count as
// invalid.
bool CaptureMessage::isValid() const
{
    switch (m_index) {
    case Sample: return asSample()->payload != nullptr;
    case SensorFrames: return asSensorFrames()->isValid();
    case DriverGyroscope:
    // NaN marks an unset time, so a time of 0 is valid.
    case DriverAccelerometer: return !std::isnan(asDriverImu()->values.deviceTimestamp);
    case SynchronizedSet: return asSynchronizedSet()->hasAnyFrame();
    case Color: return asColorFrame()->isValid();
    case MultiCameraColor: return allCamerasValid(*asMultiCameraColorFrame());
    case MultiCameraColorWithMatrix: return asMultiCameraColorFrameWithMatrix()->isValid();
    case MatrixPair: return asMatrixPair()->isValid();
    case Accelerometer:
    case Gyroscope: return !std::isnan(asEvent()->deviceTimestamp);
    case DeviceMotion:
        // Both events need a time; one alone does not make the pair valid.
        return !std::isnan(asDeviceMotion()->accelerometer.deviceTimestamp) &&
               !std::isnan(asDeviceMotion()->gyroscope.deviceTimestamp);
    default: return false;
    }
}

void CaptureMessage::reset()
{
    // The variant holds one alternative, so at most one of these pointers is set. The two matrix
    // payloads are reset in place by their own method; any other payload is replaced by a default
    // one under the same index. A sample message thus returns to kind -2 with NaN times.
    if (auto* payload = asMultiCameraColorFrameWithMatrix())
        payload->reset();
    else if (auto* pair = asMatrixPair())
        pair->reset();
    else
        *this = emptyOfKind(m_index);
}

void CaptureMessage::destroy()
{
    // Assigning the empty alternative destroys the payload at once. Frames it shared live on while
    // others hold them. Unlike reset, the index is cleared too.
    m_payload = std::monostate();
    m_index = Empty;
}

void CaptureMessage::swap(CaptureMessage& other) noexcept
{
    // Payload and index must be exchanged together, or each message would be read as the wrong
    // alternative.
    m_payload.swap(other.m_payload);
    std::swap(m_index, other.m_index);
}

} // namespace KV
