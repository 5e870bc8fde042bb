// The saved form of the keyframe index, top level in writing order:
//   0  uint32 format version (1)         9  float extractorGravityAngleOffset
//   2  uint32 world-point count n        3  n × three floats
//   4, 5, 6  descriptor rows, cols, stride (uint64)   7  rows × stride descriptor bytes
//   8  the keyframe pool                 12 the keyframes (int64 key → record)
//   11 the row keys (one int64 per row)
// Only read: tag 1 (skipped) and tag 10 (keyframes under int32 keys, widened). The LSH index is
// not saved; loading rebuilds it from the descriptors.

#include "reloc/keyframes/KeyframeIndex.h"

#include "base/serialization/ContainerSerializers.h"
#include "base/serialization/PoseSerializer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"
#include "base/serialization/TypedSerializer.h"
#include "features/lsh/LshIndex.h"
#include "features/lsh/ParamMap.h"
#include "features/orb/OrbFeatureExtractor.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

namespace bv {

// A keyframe record: its pose (tag 0, the pose form), firstRow (tag 1) and endRow (tag 2), each row
// widened to int64. The grey image is not saved.
class KeyframeRecordSerializer final : public TypedSerializer<KeyframeIndex::KeyframeRecord>
{
public:
    using TypedSerializer<KeyframeIndex::KeyframeRecord>::TypedSerializer;

    static constexpr uint64_t kFixedSerializedSize =
        kRecordHeaderSize + Pose3fSerializer::kFixedSerializedSize + 2 * (kRecordHeaderSize + sizeof(int64_t));

    uint64_t serializedSize() const override { return kFixedSerializedSize; }

    uint64_t serialize(SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        buffer.reserve(start + kFixedSerializedSize);
        const int64_t first = m_value.firstRow, end = m_value.endRow;
        writeNestedRecord(buffer, 0, Pose3fSerializer(m_value.pose));
        writeRecordBlock(buffer, 1, &first, sizeof(first));
        writeRecordBlock(buffer, 2, &end, sizeof(end));
        return buffer.failed() ? 0 : buffer.position() - start;
    }

    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        m_value = KeyframeIndex::KeyframeRecord();
        TaggedRecordReader reader(source, offset);
        Pose3fSerializer pose;
        int64_t first = 0, end = 0;
        if (!reader.readRecord(0, pose, true) || !reader.readValue(1, first) || !reader.readValue(2, end))
            return 0;
        // Rows are int32 in memory; wider values cannot name a row.
        if (first < INT32_MIN || first > INT32_MAX || end < INT32_MIN || end > INT32_MAX)
            return 0;
        m_value.pose = pose.value();
        m_value.firstRow = int32_t(first);
        m_value.endRow = int32_t(end);
        return reader.position() - offset;
    }
};

namespace {

using KeyframeMap = std::unordered_map<int64_t, KeyframeIndex::KeyframeRecord>;
using KeyframeMapSerializer =
    UnorderedMapSerializer<int64_t, KeyframeIndex::KeyframeRecord, PodSerializer<int64_t>, KeyframeRecordSerializer>;
using LegacyKeyframeMapSerializer =
    UnorderedMapSerializer<int32_t, KeyframeIndex::KeyframeRecord, PodSerializer<int32_t>, KeyframeRecordSerializer,
                           std::unordered_map<int32_t, KeyframeIndex::KeyframeRecord>>;
using RowKeySerializer = VectorSerializer<KeyframeIndex::RowKey>;

constexpr uint32_t kFormatVersion = 1;
constexpr uint64_t kPointBytes = 3 * sizeof(float);

enum KeyframeIndexTag : uint32_t {
    kTagVersion = 0,
    kTagSkipped = 1,
    kTagPointCount = 2,
    kTagPoints = 3,
    kTagRows = 4,
    kTagCols = 5,
    kTagStride = 6,
    kTagDescriptors = 7,
    kTagPool = 8,
    kTagGravityAngleOffset = 9,
    kTagLegacyKeyframes = 10,
    kTagRowKeys = 11,
    kTagKeyframes = 12,
};

// a × b when it fits 64 bits.
bool checkedProduct(uint64_t a, uint64_t b, uint64_t& out)
{
    return !__builtin_mul_overflow(a, b, &out);
}

bool differs(float a, float b) { return std::isnan(a) || std::isnan(b) || a != b; }

} // namespace

bool KeyframeIndex::isWholeSavedForm(const std::vector<uint32_t>& tags)
{
    size_t at = 0;
    const auto take = [&](uint32_t tag) {
        if (at >= tags.size() || tags[at] != tag)
            return false;
        ++at;
        return true;
    };
    // The records deserialize takes when they are there: the version, the skipped block and the
    // angle offset of older forms; then the ones every form holds.
    take(kTagVersion);
    take(kTagSkipped);
    take(kTagGravityAngleOffset);
    for (uint32_t tag : {kTagPointCount, kTagPoints, kTagRows, kTagCols, kTagStride, kTagDescriptors, kTagPool})
        if (!take(tag))
            return false;
    // The keyframes (the 64-bit map, or the legacy 32-bit one, or both: the later replaces the
    // earlier), and the row keys, which serialize writes last.
    const bool legacy = take(kTagLegacyKeyframes);
    if (!take(kTagKeyframes) && !legacy)
        return false;
    return take(kTagRowKeys) && at == tags.size();
}

uint64_t KeyframeIndex::serializedSize() const
{
    std::lock_guard<std::mutex> pointsLock(m_pointsLock);
    // The descriptor block as a 32-bit product, as the estimate always counted it.
    const uint32_t block = uint32_t(m_descriptorStride) * uint32_t(m_descriptorRows);
    uint64_t keyframes = 0;
    {
        std::lock_guard<std::mutex> keyframeLock(m_keyframeLock);
        keyframes = m_keyframes.size();
    }
    return m_pool.serializedSize() + kPointBytes * m_worldPoints.size() + 144 * keyframes + block + 188;
}

uint64_t KeyframeIndex::serialize(SerializationBuffer& buffer) const
{
    drainQueues();
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    const float angleOffset = m_indexSettings.extractorGravityAngleOffset;
    writeRecordBlock(buffer, kTagVersion, &kFormatVersion, sizeof(kFormatVersion));
    writeRecordBlock(buffer, kTagGravityAngleOffset, &angleOffset, sizeof(angleOffset));
    {
        std::lock_guard<std::mutex> lock(m_pointsLock);
        const uint32_t count = uint32_t(m_worldPoints.size());
        writeRecordBlock(buffer, kTagPointCount, &count, sizeof(count));
        writeRecordBlock(buffer, kTagPoints, m_worldPoints.data(), kPointBytes * m_worldPoints.size());
    }
    writeRecordBlock(buffer, kTagRows, &m_descriptorRows, sizeof(m_descriptorRows));
    writeRecordBlock(buffer, kTagCols, &m_descriptorCols, sizeof(m_descriptorCols));
    writeRecordBlock(buffer, kTagStride, &m_descriptorStride, sizeof(m_descriptorStride));
    writeRecordBlock(buffer, kTagDescriptors, m_descriptorBytes.data(), m_descriptorRows * m_descriptorStride);
    writeNestedRecord(buffer, kTagPool, m_pool);
    KeyframeMapSerializer keyframes;
    {
        std::lock_guard<std::mutex> lock(m_keyframeLock);
        keyframes.setValue(m_keyframes);
    }
    writeNestedRecord(buffer, kTagKeyframes, keyframes);
    RowKeySerializer rowKeys;
    {
        std::lock_guard<std::mutex> lock(m_rowKeyLock);
        rowKeys.setValue(m_rowKeys);
    }
    writeNestedRecord(buffer, kTagRowKeys, rowKeys);
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t KeyframeIndex::deserialize(const ByteBuffer& source, uint64_t offset)
{
    reset();
    if (offset > source.size())
        return 0;
    TaggedRecordReader reader(source, offset);
    // The tags of the records read, in order: a form that reads but is not whole (cut at a record
    // boundary, or another object's records) is refused as the scene-folder check refuses it.
    std::vector<uint32_t> tags;
    const auto present = [&](uint32_t tag) {
        if (!reader.nextTagIs(tag))
            return false;
        tags.push_back(tag);
        return true;
    };
    uint32_t version = 0;
    if (present(kTagVersion) && !reader.readValue(kTagVersion, version))
        return 0;
    if (present(kTagSkipped)) {
        ByteBuffer skipped;
        if (!reader.readBytes(kTagSkipped, skipped))
            return 0;
    }
    float angleOffset = 0.0f;
    if (present(kTagGravityAngleOffset) && !reader.readValue(kTagGravityAngleOffset, angleOffset))
        return 0;
    m_indexSettings.extractorGravityAngleOffset = angleOffset;

    uint32_t count = 0;
    if (!reader.readValue(kTagPointCount, count))
        return 0;
    // Tags 2 to 8 are read in order or the load fails.
    for (uint32_t tag : {kTagPointCount, kTagPoints, kTagRows, kTagCols, kTagStride, kTagDescriptors, kTagPool})
        tags.push_back(tag);
    bool failed = false;
    std::vector<std::array<float, 3>> points;
    uint64_t rows = 0, cols = 0, stride = 0, blockBytes = 0;
    // The points must be exactly the count the file states, the descriptor block exactly
    // rows × stride: a file whose records disagree is refused, not half read.
    if (!reader.readArray(kTagPoints, points) || points.size() != count)
        failed = true;
    else if (!reader.readValue(kTagRows, rows) || !reader.readValue(kTagCols, cols) ||
             !reader.readValue(kTagStride, stride))
        failed = true;
    else if (!checkedProduct(rows, stride, blockBytes) || cols > stride || (rows > 0 && cols == 0) ||
             blockBytes > source.size())
        failed = true;
    // Queries compare ORB rows with the stored ones: rows of another width could never match and
    // would only fail the first query, so such an index is refused here.
    else if (rows > 0 && cols != uint64_t(OrbFeatureExtractor::kDescriptorBytes))
        failed = true;
    m_worldPoints = std::move(points);
    if (!failed) {
        ByteBuffer block;
        if (!reader.readBytes(kTagDescriptors, block) || block.size() != blockBytes) {
            failed = true;
        } else {
            m_descriptorBytes.assign(block.data(), block.data() + block.size());
            m_descriptorRows = rows;
            m_descriptorCols = cols;
            m_descriptorStride = stride;
        }
    }
    if (failed)
        reader.fail();
    reader.readRecord(kTagPool, m_pool, true);
    if (present(kTagLegacyKeyframes)) {
        LegacyKeyframeMapSerializer legacy;
        if (reader.readRecord(kTagLegacyKeyframes, legacy, true)) {
            m_keyframes.clear();
            for (auto& [key, record] : legacy.value())
                m_keyframes[int64_t(key)] = record;
        }
    }
    if (present(kTagKeyframes)) {
        KeyframeMapSerializer keyframes;
        if (reader.readRecord(kTagKeyframes, keyframes, true))
            m_keyframes = keyframes.takeValue();
    }
    if (present(kTagRowKeys)) {
        RowKeySerializer rowKeys;
        if (reader.readRecord(kTagRowKeys, rowKeys, true))
            m_rowKeys = rowKeys.takeValue();
    }
    if (reader.failed() || !isWholeSavedForm(tags))
        return 0;

    if (m_pool.capacity() != m_indexSettings.poolCapacity || m_pool.perCellLimit() != m_indexSettings.poolMinimum ||
        differs(m_pool.translationCell(), m_indexSettings.poolTranslationCell) ||
        differs(m_pool.rotationCell(), m_indexSettings.poolRotationCell)) {
        EuclideanFramePool rebuilt;
        rebuilt.setCellSizes(m_indexSettings.poolTranslationCell, m_indexSettings.poolRotationCell);
        rebuilt.setLimits(m_indexSettings.poolCapacity, m_indexSettings.poolMinimum);
        for (const auto& entry : m_pool.poses())
            if (rebuilt.acceptsPose(entry.second))
                rebuilt.insertFrame(entry.second);
        m_pool = std::move(rebuilt);
    }
    try {
        rebuildLshIndex();
    } catch (const std::exception&) {
        // Descriptors the hashing index refuses (too many bytes, a bad key size): nothing to
        // search, and the load fails.
        return 0;
    }
    return reader.position() - offset;
}

} // namespace bv
