/*
 * Plays a recorded capture back as session messages. A pass reads packets in order, turns those it
 * can deliver into capture messages and hands them to a callback, either directly or through a
 * FrameSynchronizer that groups frames into sets. Both routes announce readiness before the first
 * message and close with one end or error event, unless a stop cuts the pass short. The final
 * delivery step runs the colour frame hooks around an early delivery, stamps the end of
 * preprocessing and then sends the message to the output.
 */
#include "capture/BVRCaptureSource.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"
#include "capture/FrameSynchronizer.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/session/CaptureSampleFill.h"

#include <cmath>
#include <cstring>

namespace KV {

namespace {

// Longest serial text kept from a recording (the sensor information's field holds 256 bytes).
constexpr size_t kMaxSerialLength = 255;

// Values outside these three make publishRecordedCalibration ignore the whole entry.
bool isImuCalibrationKind(int32_t kind) { return kind == 1 || kind == 2 || kind == 4; }

// The payload of a colour frame handle; null for an empty handle.
ColorFrameData* colorPayload(const std::shared_ptr<ColorFrame>& frame)
{
    // A handle may exist without its inner object, so both are checked before the payload is
    // reached.
    if (!frame || !frame->that())
        return nullptr;
    return frame->that()->payload.get();
}

} // namespace

BVRCaptureSource::BVRCaptureSource(CaptureSession::That& session)
    : CaptureSource(session.controlQueuePoster()),
      m_frameDispatcher(session.makeFrameDispatcher()),
      m_hooks(session.colorFrameHooks)
{
    m_playback.loop = false;
    // Stands until sensorInformation() has managed to open a recording.
    m_sensorInfo.setSerial("unknown");
    // The session may supply no dispatcher; none is registered then.
    if (m_frameDispatcher)
        addDispatcher(m_frameDispatcher);
}

BVRCaptureSource::~BVRCaptureSource() = default;

// Opens the recording afresh on each call and returns null if that fails, leaving the stored
// serial as it was. The result points to a member, so a later successful call overwrites what an
// earlier caller still holds.
const CaptureSessionSensorInfo* BVRCaptureSource::sensorInformation()
{
    BVRFileReader reader;
    if (!reader.open(m_playback.path))
        return nullptr;
    std::string serial = reader.metadata.depthSensorInfo.sensorName;
    // Cut to 255 characters, which leaves room for the terminating zero in the 256-byte field.
    if (serial.size() > kMaxSerialLength)
        serial.resize(kMaxSerialLength);
    m_sensorInfo.setSerial(serial.c_str());
    return &m_sensorInfo;
}

// Tests only that the reader can open the recording; no packet is read, so damage further in is
// not noticed here.
bool BVRCaptureSource::recordingIsReadable(const std::string& path)
{
    BVRFileReader reader;
    return reader.open(path);
}

// Returns false for an event that is not to be delivered and then leaves `message` untouched, so a
// caller that reuses one message object must not send it on after false.
bool BVRCaptureSource::messageFromRecordedEvent(const RecordedEvent& event, CaptureMessage& message)
{
    const double t = event.timestamp;
    switch (event.kind) {
    case RecordedEndOfFile:
        message = CaptureMessage::sample(CaptureSampleMessage::marker(CaptureMessageEndOfFile, t));
        return true;
    case RecordedDeviceMotion:
        // The device-motion record carries no IMU values this library reads; its time goes on.
        message = CaptureMessage::sample(CaptureSampleMessage::deviceMotion(DeviceMotionEvents{}, t));
        return true;
    case RecordedGyroscope:
    case RecordedAccelerometer:
        // The kind alone is not relied on: dynamic_cast gives null both for a missing payload and
        // for one of another type, and such an event is skipped.
        if (auto* imu = dynamic_cast<const ImuEventPayload*>(event.payload.get())) {
            ImuEventRecord record;
            record.values = imu->event;
            record.arrivalTimestamp = event.arrivalTime;
            message = CaptureMessage::sample(event.kind == RecordedGyroscope
                                                 ? CaptureSampleMessage::gyroscope(record)
                                                 : CaptureSampleMessage::accelerometer(record));
            return true;
        }
        return false;
    case RecordedIOSColorFrame:
    case RecordedVisibleFrame:
        if (auto* color = dynamic_cast<const ColorFramePayload*>(event.payload.get()); color && color->frame) {
            // The event kind is passed along because both colour kinds share this branch and have
            // to stay distinguishable in the message.
            message = CaptureMessage::sample(CaptureSampleMessage::colorFrame(event.kind, color->frame, t));
            return true;
        }
        return false;
    case RecordedDepthFrame:
        if (auto* depth = dynamic_cast<const DepthFramePayload*>(event.payload.get()); depth && depth->frame) {
            message = CaptureMessage::sample(CaptureSampleMessage::depthFrame(depth->frame, t));
            return true;
        }
        return false;
    case RecordedInfraredFrame:
        if (auto* ir = dynamic_cast<const InfraredFramePayload*>(event.payload.get()); ir && ir->frame) {
            message = CaptureMessage::sample(CaptureSampleMessage::infraredFrame(ir->frame, t));
            return true;
        }
        return false;
    case RecordedMultiCameraColorFrame:
        if (auto* rig = dynamic_cast<const MultiCameraColorPayload*>(event.payload.get()); rig && rig->frame) {
            message = CaptureMessage::sample(CaptureSampleMessage::multiCameraColorFrame(rig->frame, t));
            return true;
        }
        return false;
    default:
        // Barriers, camera poses, deprecated stereo frames and unknown packets are not delivered.
        return false;
    }
}

double BVRCaptureSource::messageTimestamp(const CaptureMessage& message)
{
    if (const CaptureSampleMessage* sample = message.asSample()) {
        // A sample can itself wrap a synchronized set. It is repacked as a plain set message, so
        // the recursion goes one level deep and ends in the branch below.
        if (const SynchronizedFrameSet* set = sample->synchronizedSet())
            return messageTimestamp(CaptureMessage::synchronizedSet(*set));
        return sample->timestamp;
    }
    if (const SynchronizedFrameSet* set = message.asSynchronizedSet()) {
        // The first member with a time (a frame without its own metadata has none).
        const double times[] = {set->depthFrame ? set->depthFrame->timestamp() : NAN,
                                set->infraredFrame ? set->infraredFrame->timestamp() : NAN,
                                set->visibleFrame ? set->visibleFrame->timestamp() : NAN,
                                set->colorFrame ? set->colorFrame->timestamp() : NAN};
        // Array order is the priority: with no depth frame and an infrared frame at 4.2, the
        // result is 4.2 whatever the visible and colour frames say.
        for (double t : times)
            if (!std::isnan(t))
                return t;
    }
    // Reached when no member of a set has a time, or when the message is neither a sample nor a
    // set.
    return 0.0;
}

void BVRCaptureSource::publishRecordedCalibration(const BVRMetadata& metadata) const
{
    const ImuCalibrationEntry& entry = metadata.depthSensorInfo.imuExtrinsics;
    if (!isImuCalibrationKind(entry.kind) || entry.slot == -1)
        return;
    // One NaN element is enough to discard the entry, so a partly filled transform never reaches
    // the registry.
    for (float v : entry.transform)
        if (std::isnan(v))
            return;
    DeviceCalibrationRegistry& registry = DeviceCalibrationRegistry::instance();
    // Only the presence of an entry matters here, so no output record is passed.
    if (registry.extrinsicsForSlot(entry.slot, nullptr))
        return; // a calibration already known for this device family wins
    DeviceCalibrationRecord record;
    record.slot = entry.slot;
    record.kind = entry.kind;
    record.firstPose = Pose3f::fromExtrinsicsOrNaN(entry.transform);
    record.refined = entry.valid;
    registry.publish(record);
}

// Returns false only when the recording cannot be opened. A stop or damaged data still counts as a
// pass that took place and returns true; damage is reported through the event callback instead.
bool BVRCaptureSource::playRecording(const std::string& path, bool pairFrames, bool pairingOption,
                                     const MessageCallback& messageCallback, const EventCallback& eventCallback)
{
    BVRFileReader reader;
    if (!reader.open(path))
        return false;
    // Done before the ready event, so a listener reacting to that event can already find the
    // calibration in the registry.
    publishRecordedCalibration(reader.metadata);
    if (pairFrames) {
        playPaired(path, reader, pairingOption, messageCallback, eventCallback);
        return true;
    }
    if (eventCallback)
        eventCallback(CaptureSessionEventReady);
    RecordedEvent event;
    CaptureMessage message;
    // Stays -1 when the end-of-file packet is reached, which reportEnd reads as a clean end.
    int64_t cutAt = -1;
    while (true) {
        // The event object is reused, so it is cleared to keep the previous packet's payload from
        // being taken for this one's.
        event.reset();
        // Noted before the read, because after a failed one the position no longer tells where the
        // bad packet began.
        const int64_t packetStart = reader.tell();
        if (!reader.readNextPacket(event)) {
            // A packet whose decode a stop interrupted ends the pass as the stop would have.
            if (stopRequested())
                return true;
            cutAt = packetStart; // the data ends, or is damaged, before the end-of-file packet
            break;
        }
        // Leaves the loop before conversion, so the end-of-file marker message that
        // messageFromRecordedEvent can build is not sent from here; the end is announced by the
        // event alone.
        if (event.kind == RecordedEndOfFile)
            break;
        if (!messageFromRecordedEvent(event, message))
            continue;
        if (!messageCallback(CaptureMessageType::Output, message))
            return true; // stopped: the pass ends without its end event
    }
    reportEnd(path, cutAt, eventCallback);
    return true;
}

// cutAt is -1 after a clean end, or else the offset of the packet that could not be read. With an
// offset, recordingDamage decides: a non-empty text is logged and ends the pass with the error
// event, an empty one still ends it as a normal end of file.
void BVRCaptureSource::reportEnd(const std::string& path, int64_t cutAt, const EventCallback& eventCallback)
{
    // A recording that stops before its end-of-file packet (between packets or inside one) was
    // cut short (its writer died) or is damaged there: the pass ends with the error event.
    const std::string damage = cutAt >= 0 ? recordingDamage(path, cutAt) : std::string();
    if (!damage.empty())
        BV_LOG_ERROR("%s", damage.c_str());
    if (eventCallback)
        eventCallback(damage.empty() ? CaptureSessionEventEndOfFile : CaptureSessionEventError);
}

bool BVRCaptureSource::playPaired(const std::string& path, BVRFileReader& reader, bool pairingOption, const MessageCallback& messageCallback,
                                  const EventCallback& eventCallback)
{
    // Shared by reference with the callbacks below, so once a direct delivery in the loop has been
    // refused they pass nothing more on, not even while the synchronizer is being stopped.
    bool goOn = true;
    FramePairingCallbackHolder callbacks(
        [&](const SynchronizedFrameSet& set) {
            if (goOn)
                messageCallback(CaptureMessageType::Output, CaptureMessage::synchronizedSet(set));
        },
        nullptr,
        [&](const std::shared_ptr<ColorFrame>& frame) {
            if (!goOn)
                return;
            // A colour frame that comes ahead of its set goes out as a set with only that member
            // filled, so receivers have to accept sets with empty members.
            SynchronizedFrameSet early;
            early.colorFrame = frame;
            messageCallback(CaptureMessageType::Output, CaptureMessage::synchronizedSet(std::move(early)));
        });
    FrameSynchronizer synchronizer;
    // Multi-camera frames are never offered to the pairing (they go out on their own), so they
    // cannot be what completes a set.
    synchronizer.configureStreamMask(reader.metadata.contentFlags & ~StreamMultiCameraColor, pairingOption);
    // Installed before start(), so that no set can be completed without a receiver.
    synchronizer.setCallbacks(&callbacks);
    synchronizer.start();
    if (eventCallback)
        eventCallback(CaptureSessionEventReady);

    RecordedEvent event;
    CaptureMessage message;
    while (goOn) {
        event.reset();
        const int64_t packetStart = reader.tell();
        const bool read = reader.readNextPacket(event);
        if (!read || event.kind == RecordedEndOfFile) {
            // One end event per pass: the end of the file, or the error of one cut short; none
            // when a stop interrupted the packet's decode.
            if (!stopRequested())
                reportEnd(path, read ? -1 : packetStart, eventCallback);
            break;
        }
        if (!messageFromRecordedEvent(event, message))
            continue;
        // True means the pairing has taken the message; its frames then come back through the
        // callbacks and must not be sent here as well.
        if (synchronizer.offerMessage(message))
            continue;
        const CaptureSampleMessage* sample = message.asSample();
        if (!sample)
            continue;
        // Of the messages the pairing declined, only motion data and multi-camera frames go out on
        // their own. A declined depth, infrared or single colour frame is dropped.
        switch (sample->kind) {
        case CaptureMessageDeviceMotion:
        case CaptureMessageDeviceGyro:
        case CaptureMessageDeviceAccel:
        case CaptureMessageMultiCameraColorFrame:
            goOn = messageCallback(CaptureMessageType::Output, message);
            break;
        default: break;
        }
    }
    // Stopped first and detached second: the callback holder is a local object, and the
    // synchronizer must not keep its address after this function returns.
    synchronizer.stop();
    synchronizer.setCallbacks(nullptr);
    return true;
}

void stampEndOfPreprocessing(ColorFrameData& frame)
{
    // Works on a copy of the full record so that setMetadata changes the one timestamp and keeps
    // the other values.
    ImageMetadata metadata = frame.metadata;
    metadata.endOfPreprocessingTimestamp = bv::nowInSeconds();
    frame.setMetadata(metadata);
}

// Each message ends in one Output delivery, whichever branch it takes. Sensor visible and
// multi-camera frames get an Early delivery first, enclosed by the before and after hooks; a
// synchronized set gets a single hook call and no Early delivery. Hooks may be null.
void deliverPlaybackMessage(CaptureSource& source, ColorFrameHookHolder* hooks, const CaptureMessage& message)
{
    if (const CaptureSampleMessage* sample = message.asSample()) {
        if (sample->kind == CaptureMessageSensorVisibleFrame) {
            // Without a payload the hooks, the Early delivery and the stamp are skipped, yet the
            // message still goes to the output.
            if (std::shared_ptr<ColorFrameData> frame = sample->colorFramePayload()) {
                if (hooks)
                    hooks->callVisible(*frame, ColorFrameHookBeforeEarly);
                source.deliver(CaptureMessageType::Early, message);
                if (hooks)
                    hooks->callVisible(*frame, ColorFrameHookAfterEarly);
                // Stamped after the early receivers and the second hook have run, so the time
                // covers their work, and before the Output delivery that should carry it.
                stampEndOfPreprocessing(*frame);
            }
        } else if (sample->kind == CaptureMessageMultiCameraColorFrame) {
            if (std::shared_ptr<bv::MultiCameraColorFrame> frame = sample->multiCameraFramePayload()) {
                if (hooks)
                    hooks->callMultiCamera(*frame, ColorFrameHookBeforeEarly);
                source.deliver(CaptureMessageType::Early, message);
                if (hooks)
                    hooks->callMultiCamera(*frame, ColorFrameHookAfterEarly);
                // Each camera has its own metadata and is stamped separately; empty camera slots
                // are passed over.
                for (int32_t i = 0; i < frame->cameraCount(); ++i)
                    if (const auto& camera = frame->cameraAt(i))
                        stampEndOfPreprocessing(*camera);
            }
        }
    } else if (const SynchronizedFrameSet* set = message.asSynchronizedSet()) {
        // Only the set's visible frame is hooked and stamped; its colour, depth and infrared
        // members pass through as they are.
        if (ColorFrameData* visible = colorPayload(set->visibleFrame)) {
            if (hooks)
                hooks->callVisible(*visible, ColorFrameHookSynchronizedSet);
            stampEndOfPreprocessing(*visible);
        }
    }
    source.deliver(CaptureMessageType::Output, message);
}

} // namespace KV
