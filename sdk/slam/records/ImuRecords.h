#pragma once

// The tagged records by which the World saves its IMU interval chains and reads them back:
//
//   IMU event           1 x, 2 y, 3 z, 4 device timestamp (doubles), 5 device code (int32),
//                       6 saturation threshold, 7 auxiliary value, 8 temperature, 0 clock offset
//                       (doubles): 140 bytes. serializedSize reserves 184.
//   IMUData             0 gyroscope event vector, 1 accelerometer event vector (nested)
//   TimedPose           0 Pose3f record (64), 1 timestamp (8): 88 bytes
//   ImuInterval         null record, or 1 FrameIdPair record (40), 2 start time, 3 end time,
//                       4 TimedPose vector, 5 IMUData (the cached pre-integration is not saved)
//   ImuIntervalChain    0 interval list, 1 FrameId record of the chain's first keyframe
//   chain map           count, then per chain 1 key (ChainKey record) and 2 the shared chain
//
// Vectors and lists are a count record then one tag-1 record per element. Readers return the
// bytes consumed and 0 on any missing, misplaced or damaged record; they never read outside the
// source and a forged count cannot allocate more than the remaining bytes can describe.

#include "base/serialization/ContainerSerializers.h"
#include "base/serialization/PoseSerializer.h"
#include "base/serialization/SerializerHelper.h"
#include "frames/session/ImuEventValues.h"
#include "slam/records/ImuInterval.h"

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

// Writes and reads the record of one IMU sample the SLAM keeps. Reading needs tags 1 to 5 in
// order, takes tags 6, 7, 8 and 0 each when it is next (absent: NaN), and sets the corrected
// timestamp from the device timestamp and the offset (the device timestamp itself when the offset
// is NaN). Every value record must hold exactly its value's bytes.
class ImuSampleSerializer final : public TypedSerializer<ImuEventValues>
{
public:
    using TypedSerializer<ImuEventValues>::TypedSerializer;

    // Bytes reserved per event: the nine records written (140) and room for optional ones.
    static constexpr uint64_t kReservedSize = 184;
    static constexpr uint64_t kWrittenSize = 140;

    uint64_t serializedSize() const override { return kReservedSize; }

    uint64_t serialize(SerializationBuffer& buffer) const override
    {
        const ImuEventValues& v = m_value;
        const uint64_t start = buffer.position();
        buffer.reserve(start + kReservedSize);
        const bool written = writeRecordBlock(buffer, 1, &v.x, sizeof(v.x)) &&
                             writeRecordBlock(buffer, 2, &v.y, sizeof(v.y)) &&
                             writeRecordBlock(buffer, 3, &v.z, sizeof(v.z)) &&
                             writeRecordBlock(buffer, 4, &v.deviceTimestamp, sizeof(double)) &&
                             writeRecordBlock(buffer, 5, &v.deviceCode, sizeof(v.deviceCode)) &&
                             writeRecordBlock(buffer, 6, &v.saturationThreshold, sizeof(double)) &&
                             writeRecordBlock(buffer, 7, &v.auxiliary, sizeof(v.auxiliary)) &&
                             writeRecordBlock(buffer, 8, &v.temperature, sizeof(v.temperature)) &&
                             writeRecordBlock(buffer, 0, &v.offset, sizeof(v.offset));
        return written ? buffer.position() - start : 0;
    }

    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override
    {
        m_value = ImuEventValues{};
        ImuEventValues& v = m_value;
        TaggedRecordReader reader(source, offset);
        const bool required = readRequired(reader, 1, v.x) && readRequired(reader, 2, v.y) &&
                              readRequired(reader, 3, v.z) &&
                              readRequired(reader, 4, v.deviceTimestamp) &&
                              readRequired(reader, 5, v.deviceCode);
        if (!required)
            return 0;
        // Optional records: absent leaves NaN, present but damaged fails the read.
        if (!readOptional(reader, 6, v.saturationThreshold) ||
            !readOptional(reader, 7, v.auxiliary) || !readOptional(reader, 8, v.temperature) ||
            !readOptional(reader, 0, v.offset))
            return 0;
        v.setTimestamp(v.deviceTimestamp, v.offset);
        return reader.position() - offset;
    }

private:
    // A value record of the event must hold exactly its value: the writer never pads them, so a
    // record of another length is damaged (and a longer one would hide the optional records
    // after it).
    template <typename T>
    static bool readExact(TaggedRecordReader& reader, uint32_t tag, T& value, bool& present)
    {
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        present = reader.peekPayload(tag, payload, length);
        if (!present)
            return !reader.failed();
        if (length != sizeof(T)) {
            reader.fail();
            return false;
        }
        return reader.readValue(tag, value);
    }
    template <typename T>
    static bool readRequired(TaggedRecordReader& reader, uint32_t tag, T& value)
    {
        bool present = false;
        return readExact(reader, tag, value, present) && present;
    }
    static bool readOptional(TaggedRecordReader& reader, uint32_t tag, double& value)
    {
        bool present = false;
        return readExact(reader, tag, value, present);
    }
};

using ImuSampleVectorSerializer = VectorSerializer<ImuEventValues, ImuSampleSerializer>;

// The gyroscope and the accelerometer samples, each list as a nested event vector.
class ImuDataSerializer final : public TypedSerializer<IMUData>
{
public:
    using TypedSerializer<IMUData>::TypedSerializer;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Clears both lists, then needs tag 0 and tag 1.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;

    // The size and the records of samples without copying them into a serializer.
    static uint64_t serializedSizeOf(const IMUData& samples);
    static uint64_t write(SerializationBuffer& buffer, const IMUData& samples);
};

// An intermediate frame pose with its time.
class TimedPoseSerializer final : public TypedSerializer<TimedPose>
{
public:
    using TypedSerializer<TimedPose>::TypedSerializer;

    static constexpr uint64_t kFixedSerializedSize =
        2 * kRecordHeaderSize + Pose3fSerializer::kFixedSerializedSize + sizeof(double);

    uint64_t serializedSize() const override { return kFixedSerializedSize; }
    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Needs the pose record (tag 0) and the timestamp (tag 1).
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

using TimedPoseVectorSerializer = VectorSerializer<TimedPose, TimedPoseSerializer>;

// The two keyframes of an interval, as one plain 32-byte value.
struct FrameIdPair {
    FrameId from;
    FrameId to;
};
static_assert(sizeof(FrameIdPair) == 32, "a FrameId pair is 32 bytes");

using FrameIdSerializer = PodSerializer<FrameId>;
using FrameIdPairSerializer = PodSerializer<FrameIdPair>;

// A shared interval: the 9-byte null record, or its records (tags 1 to 5) without a wrapping
// record. Reading creates the interval from tags 1 to 3 (unset FrameIds, NaN times where those
// records fail) with no samples, poses or cache, then fills poses and samples from tags 4 and 5;
// the interval is created even when a later record fails (the result is then 0).
class ImuIntervalSerializer final : public TypedSerializer<std::shared_ptr<ImuInterval>>
{
public:
    using TypedSerializer<std::shared_ptr<ImuInterval>>::TypedSerializer;

    static constexpr uint64_t kNullRecordSize = kRecordHeaderSize + 1;
    // Tag 1 whole, tags 2 and 3 whole, the headers of tags 4 and 5.
    static constexpr uint64_t kFixedPart = kRecordHeaderSize +
                                           FrameIdPairSerializer::kFixedSerializedSize +
                                           2 * (kRecordHeaderSize + sizeof(double)) +
                                           2 * kRecordHeaderSize;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

using ImuIntervalListSerializer =
    ListSerializer<std::shared_ptr<ImuInterval>, ImuIntervalSerializer>;

// One chain: its interval list (tag 0) and its first keyframe (tag 1, all ones when unset). The
// newest keyframe and the keyframe index are rebuilt on reading: the recorded first keyframe (or,
// without tag 1, the first interval's start keyframe) starts the chain and the intervals are
// appended in order. A null or unset interval in the list fails the read, and so do bytes after
// the records read that are not whole records (a damaged length in front of the optional tag 1).
//
// setValue takes a chain that shares the source's intervals (copies of the shared pointers, not
// of the samples), which is all that writing needs.
class ImuIntervalChainSerializer final : public TypedSerializer<ImuIntervalChain>
{
public:
    using TypedSerializer<ImuIntervalChain>::TypedSerializer;

    // The tag-0 header and the whole tag-1 record.
    static constexpr uint64_t kFixedPart =
        kRecordHeaderSize + kRecordHeaderSize + FrameIdSerializer::kFixedSerializedSize;

    void setValue(const ImuIntervalChain& chain) override;
    void setValue(ImuIntervalChain&& chain) override;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

// The key of a tracking segment's chain: the first word of its frames' FrameIds.
using ChainKey = uint64_t;
using ImuChainMap = std::unordered_map<ChainKey, std::shared_ptr<ImuIntervalChain>>;
using ChainKeySerializer = PodSerializer<ChainKey>;
using ImuChainPtrSerializer = SharedPtrSerializer<ImuIntervalChain, ImuIntervalChainSerializer>;

// The World's chains by segment key, in the map record form (count, then per entry tag 1 the key
// and tag 2 the shared chain). Entries are written in increasing key order, so a map and the map
// read back from its record write the same bytes whatever their hash tables' order.
class ImuChainMapSerializer final : public TypedSerializer<ImuChainMap>
{
public:
    using TypedSerializer<ImuChainMap>::TypedSerializer;

    uint64_t serializedSize() const override;
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

} // namespace slam
} // namespace bv
