/*
 * Stores keyframes as ordinary recording packets and rebuilds them by matching times. The writer
 * stamps the camera pose and the gravity record with the colour frame's mid-exposure time. The
 * reader first collects poses and gravity, then seeks back, pairs the frames and computes the same
 * mid-exposure time, so that the parts meet again within a small tolerance. In the online-pose
 * mode the poses come from JSON and are matched while frames are being paired. The pose track is a
 * separate single pass that takes only poses and JSON entries.
 */
#include "recording/KeyframeRecording.h"

#include "base/Log.h"
#include "base/geometry/PoseHelpers.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/session/FramePairing.h"
#include "frames/trajectory/TrajectoryText.h"
#include "recording/BVRStreamWriter.h"

#include <json/Json.h>

#include <cstring>

namespace {

// Writer and reader both take a keyframe's time from here; if they differed, poses and gravity
// would no longer match their frames.
double midExposureOf(const ColorFrameData& frame)
{
    return computeColorFrameTiming(frame.metadata).midExposure;
}

// The 144-byte device-motion record of a keyframe: gravity in its second vector, NaN elsewhere,
// code −1.
void deviceMotionRecord(const float gravity[3], double timestamp, uint8_t out[144])
{
    const float nanF = NAN;
    const double nanD = NAN;
    for (int i = 0; i < 9; ++i)
        std::memcpy(out + 4 * i, &nanF, 4);
    for (int i = 0; i < 12; ++i)
        std::memcpy(out + 36 + 8 * i, &nanD, 8);
    // Written after the NaN fill, because byte 108 lies inside the range of doubles filled above
    // (36 to 131).
    const int32_t code = -1;
    std::memcpy(out + 108, &code, 4);
    // The record swaps the first two axes and negates all three: gravity (1, 2, 3) is stored as
    // (-2, -1, -3). Byte 60 is the second group of three doubles, 36 + 3 × 8.
    const double stored[3] = {-double(gravity[1]), -double(gravity[0]), -double(gravity[2])};
    std::memcpy(out + 60, stored, sizeof(stored));
    std::memcpy(out + 136, &timestamp, 8);
}

// Undoes the swap and negation of deviceMotionRecord: stored (-2, -1, -3) gives (1, 2, 3) again.
// The two must change together.
void gravityOfRecord(const uint8_t record[144], float gravity[3])
{
    double g[3];
    std::memcpy(g, record + 60, sizeof(g));
    gravity[0] = float(-g[1]);
    gravity[1] = float(-g[0]);
    gravity[2] = float(-g[2]);
}

Pose3f poseOfRecord(const CameraPoseRecord& record)
{
    const float* v = record.pose;
    return Pose3f::fromTranslationAndQuaternion({v[0], v[1], v[2]}, {v[3], v[4], v[5], v[6]});
}

// A default pose holds NaN, so this also tells whether a pose was ever assigned.
bool poseIsUsable(const Pose3f& pose)
{
    for (float v : pose.m)
        if (std::isnan(v))
            return false;
    return true;
}

} // namespace

void RecordedKeyframe::releaseColorPixels()
{
    // The frame is shared, so every other holder of it loses the pixels too. writeKeyframe refuses
    // the keyframe from then on.
    if (colorFrame)
        colorFrame->clear();
    pixelsReleased = true;
}

int32_t keyframeStatusForColorKind(int colorKind)
{
    switch (colorKind) {
    case 0: return 1;
    case 1:
    case 2: return 2;
    case 3:
    case 6: return 4;
    default: return -2;
    }
}

void appendOnlinePoses(const std::string& text, std::vector<TimedPose>& poses)
{
    using kvjson::Json;
    std::string error;
    const Json root = Json::parse(text, error);
    if (!error.empty() || !root.isObject())
        return;
    const Json& version = root["formatVersion"];
    // Written as a negated comparison so that a NaN version would be rejected as well.
    if (!version.isNumber() || !(version.numberValue() <= kOnlinePoseFormatVersion))
        return;
    const Json& list = root["onlinePoses"];
    if (!list.isArray())
        return;
    for (const Json& element : list.arrayItems()) {
        if (!element["keyframe"].isBool() || !element["keyframe"].boolValue())
            continue;
        const Json::array& numbers = element["worldFromColor"].arrayItems();
        // The count is checked before the conversion below, which fills a fixed array of 16
        // floats.
        if (numbers.size() != 16 || !element["timestamp"].isNumber())
            continue;
        bool allNumbers = true;
        for (const Json& n : numbers)
            allNumbers = allNumbers && n.isNumber();
        if (!allNumbers)
            continue;
        // The upper 3 × 4 block of the (column-major) matrix is rotation and translation.
        float matrix[16];
        matrix4fFromJsonArray(element["worldFromColor"], matrix);
        TimedPose timed;
        // Drops the fourth row of each column: matrix[12], the x translation, goes to m[9], while
        // matrix[3], matrix[7], matrix[11] and matrix[15] are not used.
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 3; ++row)
                timed.pose.m[3 * column + row] = matrix[4 * column + row];
        orthonormalizeRotation3fInPlace(timed.pose.m);
        timed.timestamp = element["timestamp"].numberValue();
        poses.push_back(timed);
    }
}

// ---------------------------------------------------------------------------------------------
// Writer

KeyframeRecordingWriter::KeyframeRecordingWriter() = default;

KeyframeRecordingWriter::~KeyframeRecordingWriter() { finish(); }

bool KeyframeRecordingWriter::open(const std::string& path)
{
    // Ends a recording that is still open, so one writer object can produce several recordings in
    // turn.
    finish();
    m_writer = std::make_unique<BVRStreamWriter>();
    MetadataDepthSensorInfo depthSensor;
    if (!m_writer->open(path, depthSensor, MetadataColorCaptureInfo())) {
        BV_LOG_ERROR("Could not create the keyframe recording %s.", path.c_str());
        m_writer.reset();
        return false;
    }
    // Numbering restarts for each recording that opens; after a failed open the old index stays.
    m_frameIndex = 0;
    return true;
}

void KeyframeRecordingWriter::finish()
{
    if (m_writer)
        m_writer->finish();
    // Dropping the stream makes a second finish harmless and makes writeKeyframe return false
    // until the next open.
    m_writer.reset();
}

bool KeyframeRecordingWriter::writeKeyframe(const RecordedKeyframe& keyframe)
{
    if (!m_writer)
        return false;
    if (!keyframe.colorFrame) {
        BV_LOG_ERROR("A keyframe without a colour frame cannot be recorded.");
        return false;
    }
    // A colour packet without its image would end every later read of the recording there.
    if (!keyframe.colorFrame->lumaIsWhole()) {
        BV_LOG_ERROR("A keyframe whose colour pixels were released cannot be recorded.");
        return false;
    }
    std::shared_ptr<DepthFrameData> depth;
    if (keyframe.depthFrame) {
        // A copy is made because the sync id is rewritten; the caller's depth frame keeps its own.
        depth = std::make_shared<DepthFrameData>();
        depth->copyFrom(*keyframe.depthFrame);
        depth->metadata.syncId = m_frameIndex;
    }
    auto color = ColorFrameData::create();
    color->copyPlanesFrom(*keyframe.colorFrame);
    ImageMetadata metadata = keyframe.colorFrame->metadata;
    // The same index goes into the depth frame's sync id, the colour frame's frame value and the
    // frame-sync packet, which ties the three together within the recording.
    metadata.frameValue = m_frameIndex;
    color->setMetadata(metadata);

    const int kind = metadata.cameraKind;
    const double time = midExposureOf(*color);
    // Other kinds write no frame packets, but the pose, the motion record and the index step below
    // still happen.
    if (kind == 0 || kind == 1 || kind == 2) {
        // Colour kind 0 is the colour stream paired with depth; 1 and 2 the sensor's visible
        // camera.
        FrameSyncRecord sync;
        sync.syncId = m_frameIndex;
        // Depth time takes precedence; the colour frame's own timestamp serves only when there is
        // no depth.
        sync.timestamp = depth ? depth->metadata.recordedTimestamp : metadata.timestamp;
        if (depth)
            sync.setHasDepth();
        if (kind == 0)
            sync.setHasColor();
        else
            sync.setHasVisible();
        m_writer->writeFrameSync(sync);
        m_writer->writeColorFrame(*color);
        if (depth)
            m_writer->writeDepthFrame(*depth);
    }

    CameraPoseRecord pose;
    float values[7];
    keyframe.cameraPose.toTranslationAndQuaternion(values);
    // Stamped with the mid-exposure time, not the frame timestamp, since the reader compares it
    // with that time.
    pose.set(time, values, keyframeStatusForColorKind(kind), 0);
    m_writer->writeCameraPose(pose);

    uint8_t motion[144];
    deviceMotionRecord(keyframe.gravity, time, motion);
    m_writer->writeDeviceMotion(motion);
    ++m_frameIndex;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

bool KeyframeRecordingReader::open(const std::string& path)
{
    m_keyframes.clear();
    m_poses.clear();
    m_motions.clear();
    m_statuses.clear();
    close();
    if (!BVRFileReader::open(path))
        return false;
    // The second pass of loadKeyframes returns to this position.
    m_dataStart = tell();
    return true;
}

void KeyframeRecordingReader::readPosesAndMotion(bool matchWhileCollecting)
{
    // End-of-file is delivered in both modes because the loop below stops on it. Online-pose mode
    // reads only JSON entries, the other mode only motion and camera poses, so m_poses never mixes
    // the two sources.
    auto filter = [matchWhileCollecting](int32_t id) {
        if (id == BVRPacketId::EndOfFile)
            return PacketDeliver;
        if (matchWhileCollecting)
            return id == BVRPacketId::JsonEntry ? PacketDeliver : PacketSkip;
        return id == BVRPacketId::DeviceMotionEvent || id == BVRPacketId::CameraPose ? PacketDeliver
                                                                                   : PacketSkip;
    };
    RecordedEvent event;
    // A failed read ends the loop like a proper end, so whatever was collected before the damage
    // is kept.
    while (readNextPacket(event, filter) && event.kind != RecordedEndOfFile) {
        if (auto motion = std::dynamic_pointer_cast<DeviceMotionPayload>(event.payload)) {
            TimedDeviceMotion timed;
            std::memcpy(timed.record, motion->record, 144);
            timed.timestamp = event.timestamp;
            m_motions.push_back(timed);
        } else if (auto pose = std::dynamic_pointer_cast<CameraPosePayload>(event.payload)) {
            m_poses.push_back({poseOfRecord(pose->pose), pose->pose.timestamp});
            // Pushed together with the pose, so that index i means the same packet in both lists.
            // Poses from JSON add no status.
            m_statuses.push_back(pose->pose.frameOfReference);
        } else if (auto json = std::dynamic_pointer_cast<JsonEntryPayload>(event.payload)) {
            if (json->entry.family == kOnlinePoseFamily && json->entry.kind == kOnlinePoseEntryKind)
                appendOnlinePoses(json->entry.text, m_poses);
        }
    }
}

void KeyframeRecordingReader::setColorPose(RecordedKeyframe& keyframe)
{
    // Without a depth frame there are no extrinsics to apply, and colorPose stays unset even when
    // the camera pose is known.
    if (!keyframe.depthFrame || !keyframe.colorFrame)
        return;
    const Pose3f depthToColor =
        keyframe.depthFrame->metadata.referencePose(keyframe.colorFrame->metadata.cameraKind);
    keyframe.colorPose = keyframe.cameraPose * depthToColor;
}

void KeyframeRecordingReader::collectKeyframes(int count, bool matchWhileCollecting)
{
    // Receives the paired sets and turns them into keyframes. In matching mode it reads the
    // reader's m_poses, so these must be filled before pairing starts.
    struct Collector : KV::FramePairingCallbacks {
        KeyframeRecordingReader* reader = nullptr;
        int count = -1;
        bool match = false;
        bool stop = false;

        void onPairedFrames(const KV::SynchronizedFrameSet& set) override
        {
            // Tested here as well as in the read loop, because another set may arrive before the
            // loop looks at the flag again.
            if (stop)
                return;
            // The colour stream wins over the visible camera when a set has both; a set with
            // neither is ignored.
            const std::shared_ptr<KV::ColorFrame>& handle =
                set.colorFrame ? set.colorFrame : set.visibleFrame;
            if (!handle || !handle->that() || !handle->that()->payload)
                return;
            RecordedKeyframe keyframe;
            keyframe.colorFrame = handle->that()->payload;
            if (set.depthFrame && set.depthFrame->that() && set.depthFrame->that()->payload) {
                // The keyframe gets its own copy of the depth frame, whereas the colour payload is
                // shared with the frame that was read.
                keyframe.depthFrame = std::make_shared<DepthFrameData>();
                keyframe.depthFrame->copyFrom(*set.depthFrame->that()->payload);
            }
            const double time = midExposureOf(*keyframe.colorFrame);
            if (match) {
                // The first pose within the tolerance is taken. Without one, cameraPose keeps its
                // NaN values and the keyframe is dropped just below.
                for (size_t i = 0; i < reader->m_poses.size(); ++i)
                    if (std::abs(reader->m_poses[i].timestamp - time) < kKeyframeTimeTolerance) {
                        keyframe.cameraPose = reader->m_poses[i].pose;
                        setColorPose(keyframe);
                        break;
                    }
                if (!poseIsUsable(keyframe.cameraPose))
                    return;
            }
            // Comes after the pose test, so dropped keyframes do not count towards the limit. With
            // count 2, the third acceptable keyframe sets stop and is not stored; count 0 stores
            // none, and a negative count never stops.
            if (count >= 0 && int(reader->m_keyframes.size()) >= count) {
                stop = true;
                return;
            }
            keyframe.timestamp = time;
            reader->m_keyframes.push_back(std::move(keyframe));
        }
        void onDroppedPartialFrames(const KV::SynchronizedFrameSet&) override {}
        void onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>&) override {}
    } collector;
    collector.reader = this;
    collector.count = count;
    collector.match = matchWhileCollecting;

    // The pairing is set up from the streams that the opened recording's content flags name.
    int32_t streams = 0;
    if (metadata.contentFlags & BVRContentSensorDepth)
        streams |= KV::StreamDepth;
    if (metadata.contentFlags & BVRContentIOSColor)
        streams |= KV::StreamColor;
    if (metadata.contentFlags & BVRContentSensorVisible)
        streams |= KV::StreamVisible;
    KV::FramePairingSettings settings = KV::FramePairingSettings::fromStreamMask(streams, NAN, NAN);
    // Early colour frames would be of no use, as the collector's callback for them is empty.
    settings.deliverColorEarly = false;
    KV::FramePairing pairing;
    pairing.configure(settings);
    pairing.setCallbacks(&collector);

    // Poses and motion were handled in the first pass, so this one skips them and leaves the rest
    // to the payload tests below.
    auto filter = [](int32_t id) {
        return id == BVRPacketId::CameraPose || id == BVRPacketId::DeviceMotionEvent ? PacketSkip
                                                                                   : PacketDeliver;
    };
    RecordedEvent event;
    while (!collector.stop && readNextPacket(event, filter) && event.kind != RecordedEndOfFile) {
        if (auto color = std::dynamic_pointer_cast<ColorFramePayload>(event.payload)) {
            auto handle = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(color->frame));
            if (event.kind == RecordedIOSColorFrame)
                pairing.addColorFrame(handle);
            else
                pairing.addVisibleFrame(handle);
        } else if (auto depth = std::dynamic_pointer_cast<DepthFramePayload>(event.payload)) {
            // Pairing goes by the frame time, which a recorded frame keeps as its recorded time.
            if (std::isnan(depth->frame->metadata.timestamp))
                depth->frame->metadata.timestamp = depth->frame->metadata.recordedTimestamp;
            pairing.addDepthFrame(
                std::make_shared<KV::DepthFrame>(new KV::DepthFrame::That(depth->frame)));
        }
    }
    // From here on, nothing still waiting in the pairing can reach the collector.
    pairing.setCallbacks(nullptr);
}

bool KeyframeRecordingReader::loadKeyframes(const std::string& path, int count,
                                            bool matchWhileCollecting)
{
    if (!open(path))
        return false;
    // This pass has to come first, since the online-pose mode needs the poses while it collects.
    // It runs to the end of the packets, hence the seek back before the frames are read.
    readPosesAndMotion(matchWhileCollecting);
    seekTo(m_dataStart);
    collectKeyframes(count, matchWhileCollecting);
    // Poses were already set during collection. Status and gravity keep their defaults in this
    // mode.
    if (matchWhileCollecting)
        return true;

    // A lone pose at time 0, or at any time below 1e-5 s, is not matched to a keyframe. Both lists
    // are cleared together to keep their indices aligned.
    if (m_poses.size() == 1 && m_poses[0].timestamp < kKeyframeTimeTolerance) {
        m_poses.clear();
        m_statuses.clear();
    }
    for (RecordedKeyframe& keyframe : m_keyframes) {
        for (size_t i = 0; i < m_poses.size(); ++i)
            if (std::abs(m_poses[i].timestamp - keyframe.timestamp) < kKeyframeTimeTolerance) {
                keyframe.cameraPose = m_poses[i].pose;
                if (i < m_statuses.size())
                    keyframe.status = m_statuses[i];
                setColorPose(keyframe);
                break;
            }
        // Gravity is looked up independently of the pose, so a keyframe may have either one
        // without the other.
        for (const TimedDeviceMotion& motion : m_motions)
            if (std::abs(motion.timestamp - keyframe.timestamp) < kKeyframeTimeTolerance) {
                gravityOfRecord(motion.record, keyframe.gravity);
                break;
            }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Pose track

bool RecordingPoseTrack::load(const std::string& path)
{
    // Cleared before the file is opened, so a failed load leaves no results of an earlier one.
    poses.clear();
    jsonEntries.clear();
    lastStatus = -1;
    BVRFileReader reader;
    if (!reader.open(path))
        return false;
    auto filter = [](int32_t id) {
        return id == BVRPacketId::EndOfFile || id == BVRPacketId::CameraPose ||
                       id == BVRPacketId::JsonEntry
                   ? PacketDeliver
                   : PacketSkip;
    };
    RecordedEvent event;
    while (reader.readNextPacket(event, filter) && event.kind != RecordedEndOfFile) {
        if (auto pose = std::dynamic_pointer_cast<CameraPosePayload>(event.payload)) {
            // A status of -1 does not replace an earlier one: 2 followed by -1 leaves 2. The pose
            // itself is added either way.
            if (pose->pose.frameOfReference != -1)
                lastStatus = pose->pose.frameOfReference;
            poses.push_back({poseOfRecord(pose->pose), pose->pose.timestamp});
        } else if (auto json = std::dynamic_pointer_cast<JsonEntryPayload>(event.payload)) {
            jsonEntries.push_back(
                {json->entry.text, json->entry.timestamp, json->entry.family, json->entry.kind});
        }
    }
    // Removes a leading pose that stands apart from the track: a lone one below 1e-5 s, or a first
    // one at time 0 followed by a gap of more than a second. Times 0, 100.2, 100.3 lose the 0,
    // while 0, 0.5, 1.0 stay whole. lastStatus is not recomputed.
    if (poses.size() == 1 && poses[0].timestamp < kKeyframeTimeTolerance)
        poses.clear();
    else if (poses.size() > 1 && std::abs(poses[0].timestamp) <= 2.220446049250313e-16 &&
             poses[1].timestamp - poses[0].timestamp > 1.0)
        poses.erase(poses.begin());
    return true;
}
