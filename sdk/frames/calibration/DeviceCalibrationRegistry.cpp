/*
 * Keeps calibration records in a fixed array of slots, plus one atomic word naming the slot
 * written last and how often that slot changed. Publishing and refining hold the writer mutex and
 * end in storeLocked, which fills the slot before updating the word; readers go from the word to
 * the slot without the mutex. The updated record is guarded by that mutex and kept apart from the
 * slots. The rest converts a record to tagged blocks and back, and answers from preset rows and
 * fixed tables by device model.
 */
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include "base/geometry/Rotations.h"
#include "base/serialization/SerializationBuffer.h"
#include "base/serialization/SerializerHelper.h"

#include <cmath>
#include <cstring>

namespace {

constexpr std::uint32_t kHeaderSize = 8;
constexpr int kPoseValues = 7; // tx, ty, tz, qx, qy, qz, qw

enum RecordTag : std::uint32_t { kSlotTag = 0, kPoseTag = 1, kKindTag = 2, kRefinedTag = 3 };

bool usableKind(std::int32_t kind) { return kind == 1 || kind == 2 || kind == 4; }

// Writes the translation, then the quaternion with w last, the order poseFromValues expects. Seven
// zeros cannot be mistaken for a real pose, since even the identity gives 0, 0, 0, 0, 0, 0, 1.
void poseToValues(const Pose3f& pose, float values[kPoseValues])
{
    if (pose.hasNaN()) {
        for (int i = 0; i < kPoseValues; ++i)
            values[i] = 0.0f;
        return;
    }
    const BVVector4<float> q = quaternionFromRotationMatrix3f(pose.rotation());
    const float all[kPoseValues] = {pose.m[9], pose.m[10], pose.m[11], q.x, q.y, q.z, q.w};
    std::memcpy(values, all, sizeof(all));
}

// An unset pose travels as seven zeros; all-zero values therefore read back as unset rather than
// as an identity that would then be published as a device's IMU extrinsics.
Pose3f poseFromValues(const float values[kPoseValues])
{
    float sum = 0.0f;
    bool allZero = true;
    for (int i = 0; i < kPoseValues; ++i) {
        // One sum stands in for seven tests: a NaN or infinite value makes it NaN or infinite, and
        // opposite infinities add up to NaN.
        sum += values[i];
        allZero = allZero && values[i] == 0.0f;
    }
    if (!std::isfinite(sum) || allZero)
        return Pose3f();
    return Pose3f::fromTranslationAndQuaternion({values[0], values[1], values[2]},
                                                {values[3], values[4], values[5], values[6]});
}

// Locates the record with tag at offset: its payload and length. False when fewer than a header's
// bytes remain, the tag differs or the payload does not fit.
bool findRecord(const std::uint8_t* data, std::uint64_t size, std::uint64_t offset,
                std::uint32_t tag, std::uint32_t& length)
{
    // The offset is compared first so that size - offset cannot wrap below zero.
    if (offset > size || size - offset < kHeaderSize)
        return false;
    std::uint32_t header[2];
    std::memcpy(header, data + offset, sizeof(header));
    // The length is held against what is left after the header instead of being added to the
    // offset, which could overflow. With size 20 and offset 0, a length of 12 fits and 13 does
    // not.
    if (header[0] != tag || header[1] > size - offset - kHeaderSize)
        return false;
    length = header[1];
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------

DeviceCalibrationRegistry& DeviceCalibrationRegistry::instance()
{
    static DeviceCalibrationRegistry registry;
    return registry;
}

DeviceCalibrationRegistry::DeviceCalibrationRegistry() : m_latest(packLatest(-1, 0)) {}

// One word lets a reader get a matching slot and count in a single load. For -1 and 0 it is
// 0xFFFFFFFF00000000.
std::uint64_t DeviceCalibrationRegistry::packLatest(std::int32_t slot, std::uint32_t changes)
{
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(slot)) << 32) | changes;
}

// The caller must hold m_writerMutex and pass a slot in range: the word is read and rewritten in
// separate steps.
void DeviceCalibrationRegistry::storeLocked(const DeviceCalibrationRecord& record)
{
    m_slots[static_cast<std::size_t>(record.slot)].store(record);
    const std::uint64_t word = m_latest.load(std::memory_order_acquire);
    const std::int32_t latestSlot = static_cast<std::int32_t>(word >> 32);
    std::uint32_t changes = static_cast<std::uint32_t>(word);
    // From the initial (-1, 0), storing slot 3 gives (3, 1), slot 3 again keeps (3, 1), and slot 5
    // gives (5, 2), after which latestExtrinsics fails. The count stops at UINT32_MAX, since
    // wrapping round could bring it back to 1.
    if (latestSlot != record.slot && changes != UINT32_MAX)
        ++changes;
    m_latest.exchange(packLatest(record.slot, changes), std::memory_order_acq_rel);
}

void DeviceCalibrationRegistry::publish(const DeviceCalibrationRecord& record)
{
    if (record.slot < 0 || record.slot >= kSlotCount)
        return;
    std::lock_guard<std::mutex> lock(m_writerMutex);
    storeLocked(record);
}

bool DeviceCalibrationRegistry::extrinsicsForSlot(std::int32_t slot,
                                                  DeviceCalibrationRecord* out) const
{
    if (slot < 0 || slot >= kSlotCount)
        return false;
    const DeviceCalibrationRecord record = m_slots[static_cast<std::size_t>(slot)].load();
    if (record.slot == -1)
        return false;
    if (out)
        *out = record;
    return true;
}

bool DeviceCalibrationRegistry::latestExtrinsics(DeviceCalibrationRecord* out) const
{
    const std::uint64_t word = m_latest.load(std::memory_order_acquire);
    // 0 means nothing has been published, 2 or more that the slot has changed since the first
    // publication.
    if (static_cast<std::uint32_t>(word) != 1)
        return false;
    return extrinsicsForSlot(static_cast<std::int32_t>(word >> 32), out);
}

bool DeviceCalibrationRegistry::hasLatestExtrinsics() const
{
    DeviceCalibrationRecord record;
    return latestExtrinsics(&record) && record.refined;
}

bool DeviceCalibrationRegistry::refineLatest(const Pose3d& rectifiedFromRaw)
{
    // The lock spans the read and the store, so no publication can fall between them and be
    // overwritten. storeLocked is called instead of publish because one thread must not lock a
    // std::mutex twice.
    std::lock_guard<std::mutex> lock(m_writerMutex);
    DeviceCalibrationRecord record;
    if (!latestExtrinsics(&record))
        return false;
    if (record.refined)
        return true;
    // A NaN transform would leave the record refined with a NaN pose for good.
    if (rectifiedFromRaw.hasNaN())
        return false;
    const Pose3f inverse = rectifiedFromRaw.inversed().toFloat();
    record.firstPose = record.firstPose * inverse;
    record.refined = true;
    storeLocked(record);
    return true;
}

void DeviceCalibrationRegistry::setUpdatedImuExtrinsics(const DeviceCalibrationRecord& record)
{
    std::lock_guard<std::mutex> lock(m_writerMutex);
    m_updated = record;
}

bool DeviceCalibrationRegistry::updatedImuExtrinsics(DeviceCalibrationRecord* out) const
{
    // The record is copied out even when the answer is false, so the return value decides whether
    // it may be used.
    std::lock_guard<std::mutex> lock(m_writerMutex);
    if (out)
        *out = m_updated;
    return usableKind(m_updated.kind) && !m_updated.firstPose.hasNaN() && m_updated.slot != -1;
}

void DeviceCalibrationRegistry::clear()
{
    std::lock_guard<std::mutex> lock(m_writerMutex);
    // Slots are emptied before the word is reset: a reader that still sees the old word then finds
    // an empty slot and gets false.
    for (DeviceCalibrationSlot& slot : m_slots)
        slot.store(DeviceCalibrationRecord());
    m_latest.store(packLatest(-1, 0), std::memory_order_release);
    m_updated = DeviceCalibrationRecord();
}

// ---------------------------------------------------------------------------------------------

std::uint64_t DeviceCalibrationRecordSerializer::serialize(bv::SerializationBuffer& buffer) const
{
    const std::uint64_t start = buffer.position();
    // In the layout that deserialize reads, the records take 12 + 92 + 12 + 9 = 125 bytes, so the
    // reservation covers them.
    buffer.reserve(start + kSerializedSize);
    bv::SerializerHelper<RecordTag> out(buffer);
    if (!out.writeValue(kSlotTag, m_record.slot))
        return 0;

    // Tag 1 holds seven nested records; its length is patched once they are written.
    const std::uint32_t placeholder[2] = {kPoseTag, 0};
    if (!buffer.writeBack(placeholder, sizeof(placeholder), 0))
        return 0;
    const std::uint64_t nestedStart = buffer.position();
    float values[kPoseValues];
    poseToValues(m_record.firstPose, values);
    for (std::uint32_t i = 0; i < kPoseValues; ++i)
        if (!bv::writeRecordBlock(buffer, i, &values[i], sizeof(float)))
            return 0;
    const std::uint32_t nestedLength = static_cast<std::uint32_t>(buffer.position() - nestedStart);
    // The last argument counts back from the current end to the length field, the four bytes
    // before nestedStart. Seven nested records of 8 + 4 bytes make a length of 84, written 88
    // bytes back.
    if (!buffer.writeBack(&nestedLength, sizeof(nestedLength),
                          buffer.position() - nestedStart + sizeof(nestedLength)))
        return 0;

    const std::uint8_t refined = m_record.refined ? 1 : 0;
    if (!out.writeValue(kKindTag, m_record.kind) || !out.writeValue(kRefinedTag, refined))
        return 0;
    return buffer.position() - start;
}

// Returns the bytes consumed from offset, counting only accepted records: 125 for an intact
// serialised record, 12 when the pose record is broken, 0 when the slot record is.
std::uint64_t DeviceCalibrationRecordSerializer::deserialize(const ByteBuffer& source,
                                                             std::uint64_t offset)
{
    const std::uint8_t* data = source.data();
    const std::uint64_t size = source.size();
    std::uint64_t p = offset;
    std::uint32_t length = 0;
    bool poseRead = false;
    bool refinedRead = false;

    auto readInt = [&](std::uint32_t tag, std::int32_t& value) {
        if (!findRecord(data, size, p, tag, length) || length < sizeof(value))
            return false;
        std::memcpy(&value, data + p + kHeaderSize, sizeof(value));
        p += kHeaderSize + length;
        return true;
    };

    if (readInt(kSlotTag, m_record.slot) && findRecord(data, size, p, kPoseTag, length)) {
        // The seven values as nested records 0 to 6 inside tag 1's payload.
        const std::uint64_t nestedEnd = p + kHeaderSize + length;
        std::uint64_t q = p + kHeaderSize;
        float values[kPoseValues];
        std::uint32_t valueLength = 0;
        int count = 0;
        // count is both the index and the tag expected next. Passing nestedEnd as the size keeps a
        // nested record from reaching past tag 1's payload.
        while (count < kPoseValues &&
               findRecord(data, nestedEnd, q, static_cast<std::uint32_t>(count), valueLength) &&
               valueLength >= sizeof(float)) {
            std::memcpy(&values[count], data + q + kHeaderSize, sizeof(float));
            q += kHeaderSize + valueLength;
            ++count;
        }
        if (count == kPoseValues) {
            poseRead = true;
            m_record.firstPose = poseFromValues(values);
            // Jumps to the end of the payload rather than to q, so extra bytes after the seventh
            // value are skipped.
            p = nestedEnd;
            if (readInt(kKindTag, m_record.kind) && findRecord(data, size, p, kRefinedTag, length) &&
                length >= 1) {
                m_record.refined = data[p + kHeaderSize] != 0;
                refinedRead = true;
                p += kHeaderSize + length;
            }
        }
    }
    if (!poseRead)
        m_record.firstPose = Pose3f();
    if (!refinedRead)
        m_record.refined = false;
    return p - offset;
}

// ---------------------------------------------------------------------------------------------

const ImuPresetTable& ImuPresetTable::instance()
{
    static const ImuPresetTable table;
    return table;
}

Pose3f ImuPresetTable::poseOfRow(const Row& row)
{
    constexpr float kRadiansPerDegree = static_cast<float>(M_PI / 180.0);
    const BVMatrix3<float> rotation = rotationMatrixFromEulerAngles3f(
        {row.values[0] * kRadiansPerDegree, row.values[1] * kRadiansPerDegree,
         row.values[2] * kRadiansPerDegree});
    return Pose3f::fromRotationAndTranslation(rotation,
                                              {row.values[3], row.values[4], row.values[5]});
}

bool ImuPresetTable::poseFor(const std::string& key, Pose3f& pose) const
{
    const auto it = m_rows.find(key);
    if (it == m_rows.end())
        return false;
    pose = poseOfRow(it->second);
    return true;
}

double imuDelayForDevice(std::int32_t model)
{
    switch (model) {
    case 10:
        return 0.012;
    case 12: case 13: case 19: case 20: case 24: case 25: case 26: case 28: case 29: case 31:
    case 35:
    // Models without a measured delay of their own take the phones' common value.
    case 30: case 36: case 37: case 44: case 45: case 46: case 47:
        return 0.003;
    default:
        return 0.0;
    }
}

bool defaultImuExtrinsicsForDevice(std::int32_t model, Pose3d& out)
{
    // The matrix sends (x, y, z) to (-y, -x, -z). Its three minus signs give determinant +1, so it
    // is a rotation and not a reflection, and it is its own inverse.
    BVMatrix3<double> rotation{};
    rotation(0, 1) = -1.0;
    rotation(1, 0) = -1.0;
    rotation(2, 2) = -1.0;
    BVVector3<double> t{0.0, 0.0, 0.0};
    bool known = true;
    switch (model) {
    case 12: t = {0.00698, 0.06406, -0.0035}; break;
    case 19: t = {0.0091, 0.07839, -0.0035}; break;
    case 20: t = {0.00926, 0.08462, -0.0035}; break;
    case 24: case 25: t = {0.03779, 0.01064, -0.03401}; break;
    case 26: t = {0.01889, 0.01939, -0.02906}; break;
    // out is still filled in below. The models differ from those of imuDelayForDevice: 13 has a
    // delay but lands in this branch.
    default: known = false; break;
    }
    out = Pose3d::fromRotationAndTranslation(rotation, t);
    return known;
}
