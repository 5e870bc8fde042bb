/*
 * Translates a capture message into the sample given to clients. The message's index selects the
 * branch, and sample messages and sensor frames are then split again by their own kind. Frame data
 * objects are wrapped in public handles that share the data, while frames that already are handles
 * are assigned directly. Fields that a message does not concern are left alone, so a reused sample
 * keeps its earlier values there and the type tells which field is current.
 */
#include "frames/session/CaptureSampleFill.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/infrared/InfraredFrameData.h"

namespace KV {

namespace {

using Type = CaptureSessionSample::Type;

DepthFrame depthHandle(std::shared_ptr<DepthFrameData> data) { return makeDepthFrame(std::move(data)); }
InfraredFrame infraredHandle(std::shared_ptr<InfraredFrameData> data)
{
    return makeInfraredFrame(std::move(data));
}
ColorFrame colorHandle(std::shared_ptr<ColorFrameData> data) { return makeColorFrame(std::move(data)); }

// Writes both events into the sample's private part, not into its public event fields, and does
// not assign the public type.
void fillDeviceMotion(const DeviceMotionEvents& events, CaptureSessionSample& sample)
{
    CaptureSessionSamplePrivate& p = samplePrivate(sample);
    p.sampleType = 0;
    p.accelerometerEvent = makeAccelerometerEvent(events.accelerometer);
    p.gyroscopeEvent = makeGyroscopeEvent(events.gyroscope);
}

// The type is set only once the payload is known to exist, so a message of a known kind without
// payload leaves the sample as it was.
void fillFromSampleMessage(const CaptureSampleMessage& m, CaptureSessionSample& sample)
{
    switch (m.kind) {
    case CaptureMessageSynchronizedFrames:
        if (const SynchronizedFrameSet* set = m.synchronizedSet())
            fillCaptureSampleFromSet(*set, sample);
        break;
    case CaptureMessageDeviceGyro:
        if (const ImuEventRecord* record = m.imuRecord()) {
            sample.type = Type::GyroscopeEvent;
            sample.gyroscopeEvent = makeGyroscopeEvent(*record);
        }
        break;
    case CaptureMessageDeviceAccel:
        if (const ImuEventRecord* record = m.imuRecord()) {
            sample.type = Type::AccelerometerEvent;
            sample.accelerometerEvent = makeAccelerometerEvent(*record);
        }
        break;
    case CaptureMessageIOSColorFrame:
        if (auto data = m.colorFramePayload()) {
            sample.type = Type::ExternalColorFrame;
            // Kinds 6 and 10 carry the same data type; the kind alone decides between
            // externalColorFrame and visibleFrame.
            sample.externalColorFrame = colorHandle(std::move(data));
        }
        break;
    case CaptureMessageSensorDepthFrame:
        if (auto data = m.depthFramePayload()) {
            sample.type = Type::DepthFrame;
            sample.depthFrame = depthHandle(std::move(data));
        }
        break;
    case CaptureMessageSensorInfraredFrame:
        if (auto data = m.infraredFramePayload()) {
            sample.type = Type::InfraredFrame;
            sample.infraredFrame = infraredHandle(std::move(data));
        }
        break;
    case CaptureMessageSensorVisibleFrame:
        if (auto data = m.colorFramePayload()) {
            sample.type = Type::VisibleFrame;
            sample.visibleFrame = colorHandle(std::move(data));
        }
        break;
    case CaptureMessageMultiCameraColorFrame:
        if (auto frame = m.multiCameraFramePayload()) {
            sample.type = Type::MultiCameraColorFrame;
            // The handle is built directly because the check above already rules out a null frame.
            sample.multiCameraColorFrame = MultiCameraColorFrame(new MultiCameraColorFrame::That(std::move(frame)));
        }
        break;
    default:
        // Other kinds carry no sample.
        break;
    }
}

void fillFromSensorFrames(const SensorFrameSet& frames, CaptureSessionSample& sample)
{
    // After this check the slot of the kind is non-null and the kind lies in 2 to 8, so the last
    // branch below can only mean a visible format, 4 to 8.
    if (!frames.isValid())
        return;
    if (frames.kind == SensorFrameSet::Infrared) {
        sample.type = Type::InfraredFrame;
        // The set is const, so the pointer is copied: message and sample then share one data
        // object.
        sample.infraredFrame = infraredHandle(frames.infrared);
    } else if (frames.kind == SensorFrameSet::Depth) {
        sample.type = Type::DepthFrame;
        sample.depthFrame = depthHandle(frames.depth);
    } else {
        sample.type = Type::VisibleFrame;
        sample.visibleFrame = colorHandle(frames.visible);
    }
}

} // namespace

DepthFrame makeDepthFrame(std::shared_ptr<DepthFrameData> data)
{
    // Null data gives a default handle instead of one wrapped around a null pointer. The two
    // makers below keep the same rule.
    return data ? DepthFrame(new DepthFrame::That(std::move(data))) : DepthFrame();
}

InfraredFrame makeInfraredFrame(std::shared_ptr<InfraredFrameData> data)
{
    return data ? InfraredFrame(new InfraredFrame::That(std::move(data))) : InfraredFrame();
}

ColorFrame makeColorFrame(std::shared_ptr<ColorFrameData> data)
{
    return data ? ColorFrame(new ColorFrame::That(std::move(data))) : ColorFrame();
}

// The type is set even when the set holds no frame. Absent frames are skipped, not cleared: a set
// with depth and colour writes depthFrame and externalColorFrame, while infraredFrame and
// visibleFrame keep what they held.
void fillCaptureSampleFromSet(const SynchronizedFrameSet& set, CaptureSessionSample& sample)
{
    sample.type = Type::SynchronizedFrames;
    if (set.depthFrame)
        sample.depthFrame = *set.depthFrame;
    if (set.infraredFrame)
        sample.infraredFrame = *set.infraredFrame;
    if (set.visibleFrame)
        sample.visibleFrame = *set.visibleFrame;
    if (set.colorFrame)
        sample.externalColorFrame = *set.colorFrame;
}

// Each accessor is dereferenced unchecked, which relies on the index matching the stored payload.
// Validity is not tested here except for sensor frames, so an event with a NaN time is still
// passed on.
void fillCaptureSampleFromMessage(const CaptureMessage& message, CaptureSessionSample& sample)
{
    switch (message.index()) {
    case CaptureMessage::Sample: fillFromSampleMessage(*message.asSample(), sample); break;
    case CaptureMessage::SensorFrames: fillFromSensorFrames(*message.asSensorFrames(), sample); break;
    case CaptureMessage::DriverGyroscope:
        sample.type = Type::GyroscopeEvent;
        // Driver messages hold a full record, while the plain gyroscope message further down holds
        // only event values; each goes to its own overload of the maker.
        sample.gyroscopeEvent = makeGyroscopeEvent(*message.asDriverImu());
        break;
    case CaptureMessage::DriverAccelerometer:
        sample.type = Type::AccelerometerEvent;
        sample.accelerometerEvent = makeAccelerometerEvent(*message.asDriverImu());
        break;
    case CaptureMessage::SynchronizedSet:
        fillCaptureSampleFromSet(*message.asSynchronizedSet(), sample);
        break;
    case CaptureMessage::MultiCameraColor:
        sample.type = Type::MultiCameraColorFrame;
        sample.multiCameraColorFrame = *message.asMultiCameraColorFrame();
        break;
    case CaptureMessage::Color:
        sample.type = Type::ExternalColorFrame;
        sample.externalColorFrame = *message.asColorFrame();
        break;
    case CaptureMessage::Accelerometer:
        sample.type = Type::AccelerometerEvent;
        sample.accelerometerEvent = makeAccelerometerEvent(*message.asEvent());
        break;
    case CaptureMessage::Gyroscope:
        sample.type = Type::GyroscopeEvent;
        sample.gyroscopeEvent = makeGyroscopeEvent(*message.asEvent());
        break;
    case CaptureMessage::DeviceMotion: fillDeviceMotion(*message.asDeviceMotion(), sample); break;
    case CaptureMessage::NoPayload:
        // A message without payload still produces a visible-frame sample, and assigning a default
        // frame removes one left from an earlier fill.
        sample.type = Type::VisibleFrame;
        sample.visibleFrame = ColorFrame();
        break;
    // Empty messages and the two matrix records, indices 12 and 13, end here and leave the sample
    // unchanged.
    default: break;
    }
}

} // namespace KV
