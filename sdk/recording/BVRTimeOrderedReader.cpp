/*
 * Reads packets from the wrapped file reader in file order and parks the usable ones in a multimap
 * keyed by arrival time. Each call to next tops the map up until its span reaches the window, then
 * moves out the earliest event. When reading ends, the rest drains in order without further file
 * access. open must succeed first: it resets this state and passes the IMU pose on to the shared
 * registry.
 */
#include "recording/BVRTimeOrderedReader.h"

#include "frames/calibration/DeviceCalibrationRegistry.h"

#include <cmath>

namespace {

// The registry slot and kind of a preset-table record.
constexpr int32_t kPresetSlot = kSlotMakerFamilyB;
constexpr int32_t kPresetKind = 2;

bool isImuExtrinsicsKind(int32_t kind) { return kind == 1 || kind == 2 || kind == 4; }

} // namespace

bool BVRTimeOrderedReader::open(const std::string& path)
{
    m_held.clear();
    m_path = path;
    m_damage.clear();
    // A lookup that is already set is kept; the default has to be in place before the file is
    // opened.
    if (!m_reader.imuDelayLookup)
        m_reader.imuDelayLookup = [](int32_t model) { return imuDelayForDevice(model); };
    if (!m_reader.open(path))
        return false;
    publishImuExtrinsics();
    m_drained = false;
    return true;
}

void BVRTimeOrderedReader::publishImuExtrinsics() const
{
    const MetadataDepthSensorInfo& info = m_reader.metadata.depthSensorInfo;
    const ImuCalibrationEntry& entry = info.imuExtrinsics;
    bool allZero = true;
    // One non-zero value is enough to count the pose as set. An all-zero entry becomes a default
    // Pose3f, which holds NaN, so the test below rejects it and the preset is tried.
    for (float v : entry.transform)
        allZero = allZero && v == 0.0f;
    // The file keeps an unset pose as seven zeros.
    const Pose3f pose = allZero ? Pose3f()
                                : Pose3f::fromTranslationAndQuaternion(
                                      {entry.transform[0], entry.transform[1], entry.transform[2]},
                                      {entry.transform[3], entry.transform[4], entry.transform[5],
                                       entry.transform[6]});
    if (isImuExtrinsicsKind(entry.kind) && !pose.hasNaN() && entry.slot != -1) {
        DeviceCalibrationRecord record;
        record.slot = entry.slot;
        record.kind = entry.kind;
        record.firstPose = pose;
        // An entry not marked valid is still published, only not as refined.
        record.refined = entry.valid;
        DeviceCalibrationRegistry::instance().publish(record);
        return;
    }
    Pose3f preset;
    if (ImuPresetTable::instance().poseFor(info.sensorName, preset)) {
        DeviceCalibrationRecord record;
        record.slot = kPresetSlot;
        record.kind = kPresetKind;
        record.firstPose = preset;
        record.refined = true;
        DeviceCalibrationRegistry::instance().publish(record);
    }
}

bool BVRTimeOrderedReader::isHoldable(const RecordedEvent& event)
{
    // NaN must not reach the map, because a NaN key would break its ordering.
    if (event.kind == RecordedNothing || std::isnan(event.timestamp) || event.timestamp < 0)
        return false;
    // An event without an arrival time has no place in the order.
    if (std::isnan(event.arrivalTime))
        return false;
    return (event.kind >= RecordedFrameSync && event.kind <= RecordedEndOfFile) || event.payload;
}

bool BVRTimeOrderedReader::popFirst(RecordedEvent& event)
{
    if (m_held.empty())
        return false;
    auto first = m_held.begin();
    event = std::move(first->second);
    m_held.erase(first);
    return true;
}

bool BVRTimeOrderedReader::next(RecordedEvent& event, const PacketFilter& filter)
{
    // After the end of reading the filter no longer matters. Before it, the filter applies only to
    // packets still to be read, not to events already held.
    if (m_drained)
        return popFirst(event);
    bool readingEnded = false;
    for (;;) {
        // With held times 10.00, 10.05 and 10.16 the span is 0.16 s, so 10.00 is handed out; the
        // remaining 0.11 s is below 0.15 s and the next call reads on.
        if (!m_held.empty() &&
            (popWithoutWindow || m_held.rbegin()->first - m_held.begin()->first >= reorderWindow))
            break;
        RecordedEvent read;
        // Taken before the read, so that damage is located at the start of the packet that failed.
        const int64_t packetStart = m_reader.tell();
        if (!m_reader.readNextPacket(read, filter)) {
            // A finished recording ends with its end-of-file packet; one that stops before it,
            // after its last whole packet or inside one, was cut short (a writer that died) or is
            // damaged there.
            if (!m_reader.growingFile && m_damage.empty())
                m_damage = recordingDamage(m_path, packetStart);
            readingEnded = true;
            break;
        }
        if (read.kind == RecordedEndOfFile) {
            readingEnded = true;
            break;
        }
        if (isHoldable(read)) {
            // Copied out first, so that the key does not depend on an event that is being moved
            // from.
            const double key = read.arrivalTime;
            m_held.emplace(key, std::move(read)); // after held events of the same time
        }
    }
    if (readingEnded)
        m_drained = true;
    return popFirst(event);
}

bool BVRTimeOrderedReader::nextSample(RecordedEvent& event)
{
    // Events with a negative kind are consumed and lost to the caller, not put back.
    while (next(event))
        if (event.kind >= 0)
            return true;
    return false;
}
