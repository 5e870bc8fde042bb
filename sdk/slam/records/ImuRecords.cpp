/*
 * Turns IMU interval chains into nested tagged records and rebuilds them: a map holds chains, a
 * chain holds intervals, and an interval holds poses and samples. Each level first reserves its
 * estimated size, then writes its records in the tag order its reader expects, and reports the
 * bytes written or 0. Reading goes down the same levels, stops at the first record that fails and
 * returns 0. A failed read can leave a partly filled value behind, so callers must judge by the
 * returned count and not by the contents.
 */
#include "slam/records/ImuRecords.h"

#include <algorithm>

namespace bv {
namespace slam {

namespace {

// Writes a sample list by reference, in the event vector's form (count, then tag 1 per event).
class SampleListWriter final : public Serializable
{
public:
    explicit SampleListWriter(const std::vector<ImuEventValues>& samples) : m_samples(samples) {}

    uint64_t serializedSize() const override
    {
        // An upper bound, not the exact length: with 8-byte headers, ten samples count 10 × (8 +
        // 184) = 1920 bytes after the count record, while 10 × (8 + 140) = 1480 are written. Use
        // the result of serialize for the real length.
        return detail::kCountRecordSize +
               m_samples.size() * (kRecordHeaderSize + ImuSampleSerializer::kReservedSize);
    }

    uint64_t serialize(SerializationBuffer& buffer) const override
    {
        // The buffer may already hold earlier records, so the reservation is a total that includes
        // start, and the result is the distance moved from it.
        const uint64_t start = buffer.position();
        buffer.reserve(start + serializedSize());
        const uint64_t count = m_samples.size();
        if (!writeRecordBlock(buffer, 0, &count, sizeof(count)))
            return 0;
        ImuSampleSerializer element;
        for (const ImuEventValues& sample : m_samples) {
            element.setValue(sample);
            writeNestedRecord(buffer, 1, element);
        }
        // The nested writes in the loop are not tested one by one; a failure among them shows up
        // here through the buffer's failed state.
        return buffer.failed() ? 0 : buffer.position() - start;
    }

    // This class only writes; 0 is the result that readers treat as a failure.
    uint64_t deserialize(const ByteBuffer&, uint64_t) override { return 0; }

private:
    // A reference, so the list must outlive the writer. The writers in this file are temporaries
    // that are gone by the end of their statement.
    const std::vector<ImuEventValues>& m_samples;
};

// Writes an IMUData by reference, in the ImuDataSerializer's form.
class ImuDataWriter final : public Serializable
{
public:
    explicit ImuDataWriter(const IMUData& samples) : m_samples(samples) {}

    uint64_t serializedSize() const override
    {
        return 2 * kRecordHeaderSize + SampleListWriter(m_samples.gyroscope).serializedSize() +
               SampleListWriter(m_samples.accelerometer).serializedSize();
    }

    uint64_t serialize(SerializationBuffer& buffer) const override
    {
        const uint64_t start = buffer.position();
        buffer.reserve(start + serializedSize());
        writeNestedRecord(buffer, 0, SampleListWriter(m_samples.gyroscope));
        writeNestedRecord(buffer, 1, SampleListWriter(m_samples.accelerometer));
        return buffer.failed() ? 0 : buffer.position() - start;
    }

    uint64_t deserialize(const ByteBuffer&, uint64_t) override { return 0; }

private:
    const IMUData& m_samples;
};

// True when the bytes of source from offset on are whole records (each header complete and each
// payload inside source), ending exactly at its end.
bool wholeRecordsFrom(const ByteBuffer& source, uint64_t offset)
{
    // Tags are not looked at, so whole records of an unknown kind pass. An offset exactly at the
    // end passes too, whereas five leftover bytes cannot hold a header and fail.
    TaggedRecordReader rest(source, offset);
    while (rest.remaining() > 0)
        if (!rest.skipRecord())
            return false;
    return !rest.failed();
}

// A chain holding the same intervals (shared) and the same first keyframe as source.
ImuIntervalChain chainSharingIntervals(const ImuIntervalChain& source)
{
    // The first keyframe is set before the intervals are appended, the same order in which
    // deserialize rebuilds a chain.
    ImuIntervalChain chain;
    if (source.firstFrameId().isValid())
        chain.start(source.firstFrameId());
    for (const ImuIntervalChain::IntervalPtr& interval : source.intervals())
        chain.append(interval);
    return chain;
}

} // namespace

// IMUData.

uint64_t ImuDataSerializer::serializedSizeOf(const IMUData& samples)
{
    return ImuDataWriter(samples).serializedSize();
}

uint64_t ImuDataSerializer::write(SerializationBuffer& buffer, const IMUData& samples)
{
    return ImuDataWriter(samples).serialize(buffer);
}

uint64_t ImuDataSerializer::serializedSize() const { return serializedSizeOf(m_value); }

uint64_t ImuDataSerializer::serialize(SerializationBuffer& buffer) const
{
    return write(buffer, m_value);
}

uint64_t ImuDataSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    // If the gyroscope record fails, both lists stay empty; if the accelerometer record fails, the
    // gyroscope samples already stored remain although the result is 0.
    m_value.clear();
    TaggedRecordReader reader(source, offset);
    ImuSampleVectorSerializer gyroscope;
    if (!reader.readRecord(0, gyroscope, true))
        return 0;
    m_value.gyroscope = gyroscope.takeValue();
    ImuSampleVectorSerializer accelerometer;
    if (!reader.readRecord(1, accelerometer, true))
        return 0;
    m_value.accelerometer = accelerometer.takeValue();
    return reader.position() - offset;
}

// TimedPose.

uint64_t TimedPoseSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + kFixedSerializedSize);
    const Pose3fSerializer pose(m_value.pose);
    writeNestedRecord(buffer, 0, pose);
    if (!writeRecordBlock(buffer, 1, &m_value.timestamp, sizeof(m_value.timestamp)))
        return 0;
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t TimedPoseSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value = TimedPose{};
    TaggedRecordReader reader(source, offset);
    Pose3fSerializer pose;
    if (!reader.readRecord(0, pose, true))
        return 0;
    m_value.pose = pose.value();
    if (!reader.readValue(1, m_value.timestamp))
        return 0;
    return reader.position() - offset;
}

// ImuInterval.

uint64_t ImuIntervalSerializer::serializedSize() const
{
    if (!m_value)
        return kNullRecordSize;
    // Each pose adds 8 + 88 = 96 bytes, so two poses add 192. The sample part is the upper bound
    // from the sample lists, which makes the whole sum an upper bound as well.
    return kFixedPart + detail::kCountRecordSize +
           m_value->poses().size() *
               (kRecordHeaderSize + TimedPoseSerializer::kFixedSerializedSize) +
           ImuDataSerializer::serializedSizeOf(m_value->samples());
}

uint64_t ImuIntervalSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    // A null interval is told apart by its tag: it writes tag 0, while a real interval begins with
    // tag 1. The reader skips the marker byte without looking at its value.
    if (!m_value) {
        const uint8_t marker = 0;
        return writeRecordBlock(buffer, 0, &marker, sizeof(marker)) ? kNullRecordSize : 0;
    }
    const ImuInterval& interval = *m_value;
    buffer.reserve(start + serializedSize());
    const double startTime = interval.startTime();
    const double endTime = interval.endTime();
    writeNestedRecord(buffer, 1,
                      FrameIdPairSerializer(
                          FrameIdPair{interval.startFrameId(), interval.endFrameId()}));
    writeRecordBlock(buffer, 2, &startTime, sizeof(startTime));
    writeRecordBlock(buffer, 3, &endTime, sizeof(endTime));
    writeNestedRecord(buffer, 4, TimedPoseVectorSerializer(interval.poses()));
    writeNestedRecord(buffer, 5, ImuDataWriter(interval.samples()));
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t ImuIntervalSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value.reset();
    TaggedRecordReader reader(source, offset);
    // A null interval is a successful read: the pointer stays null but the count is not 0, which
    // is how a caller distinguishes it from a failure.
    if (reader.nextTagIs(0))
        return reader.skipRecord() ? reader.position() - offset : 0;

    FrameIdPairSerializer frames{FrameIdPair{}};
    double startTime = kNaN;
    double endTime = kNaN;
    // The && chain stops at the first failure, so when tag 2 fails tag 3 is not tried and endTime
    // keeps its NaN.
    const bool framed = reader.readRecord(1, frames, true) &&
                        reader.readValue(2, startTime) && reader.readValue(3, endTime);
    const FrameIdPair pair = frames.value();
    // Created before framed is tested, so that a failed read of tags 1 to 3 still leaves an
    // interval holding what could be read.
    m_value = std::make_shared<ImuInterval>(pair.from, pair.to, startTime, endTime);
    if (!framed)
        return 0;

    TimedPoseVectorSerializer poses;
    if (!reader.readRecord(4, poses, true))
        return 0;
    // Stored before the samples are read, so a failure at tag 5 keeps the poses.
    m_value->poses() = poses.takeValue();
    ImuDataSerializer samples;
    if (!reader.readRecord(5, samples, true))
        return 0;
    m_value->samples() = samples.takeValue();
    return reader.position() - offset;
}

// ImuIntervalChain.

void ImuIntervalChainSerializer::setValue(const ImuIntervalChain& chain)
{
    m_value = chainSharingIntervals(chain);
}

void ImuIntervalChainSerializer::setValue(ImuIntervalChain&& chain) { m_value = std::move(chain); }

uint64_t ImuIntervalChainSerializer::serializedSize() const
{
    // The sum follows the list's layout: a count record, then a header and a payload per interval.
    // A null interval contributes its 9-byte payload.
    uint64_t size = kFixedPart + detail::kCountRecordSize;
    for (const ImuIntervalChain::IntervalPtr& interval : m_value.intervals())
        size += kRecordHeaderSize + ImuIntervalSerializer(interval).serializedSize();
    return size;
}

uint64_t ImuIntervalChainSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    writeNestedRecord(buffer, 0, ImuIntervalListSerializer(m_value.intervals()));
    // An unset first keyframe is written all ones in both words.
    FrameId first;
    m_value.oldestFrameId(first);
    writeNestedRecord(buffer, 1, FrameIdSerializer(first));
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t ImuIntervalChainSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value = ImuIntervalChain();
    TaggedRecordReader reader(source, offset);
    ImuIntervalListSerializer list;
    if (!reader.readRecord(0, list, true))
        return 0;
    const ImuIntervalChain::IntervalList intervals = list.takeValue();

    // Remembered because a missing tag 1 and a recorded but unset keyframe are handled differently
    // below.
    const bool hasFirst = reader.nextTagIs(1);
    FrameIdSerializer first{FrameId()};
    if (hasFirst && !reader.readRecord(1, first, true))
        return 0;

    // Three cases: a valid recorded keyframe starts the chain; a recorded unset one leaves it
    // unstarted, with no fallback to the intervals; without the record, the first interval's start
    // keyframe is used. A null first interval is passed over here and makes append fail below.
    if (hasFirst && first.value().isValid())
        m_value.start(first.value());
    else if (!hasFirst && !intervals.empty() && intervals.front())
        m_value.start(intervals.front()->startFrameId());
    // Intervals appended before a rejected one stay in m_value, although the read returns 0.
    for (const ImuIntervalChain::IntervalPtr& interval : intervals)
        if (!m_value.append(interval))
            return 0; // a null interval, or one without its keyframes
    // A damaged tag 1 can look like an absent one, and the fallback above would then hide the
    // damage. Whole records that follow are accepted but not counted in the returned length, and
    // the chain is already filled when this test fails.
    if (!wholeRecordsFrom(source, reader.position()))
        return 0;
    return reader.position() - offset;
}

// The chain map.

namespace {

using ChainMapRecordSerializer =
    UnorderedMapSerializer<ChainKey, std::shared_ptr<ImuIntervalChain>, ChainKeySerializer,
                           ImuChainPtrSerializer, ImuChainMap>;

// Collects pointers to the map's own entries, which avoids copying keys and chains; they stay
// valid as long as the map is not changed. Keys 7, 2, 5 come out as 2, 5, 7, and since keys are
// unique the order is fully determined.
std::vector<ImuChainMap::const_pointer> chainEntriesByKey(const ImuChainMap& map)
{
    std::vector<ImuChainMap::const_pointer> entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](ImuChainMap::const_pointer a, ImuChainMap::const_pointer b) {
                  return a->first < b->first;
              });
    return entries;
}

} // namespace

uint64_t ImuChainMapSerializer::serializedSize() const
{
    // The size does not depend on the order of the entries, so the generic map serializer can
    // compute it.
    return ChainMapRecordSerializer(m_value).serializedSize();
}

uint64_t ImuChainMapSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    const uint64_t count = m_value.size();
    // The layout has to stay the one the generic map serializer reads, as deserialize relies on
    // it; only the order of the entries is chosen here.
    if (!writeRecordBlock(buffer, 0, &count, sizeof(count)))
        return 0;
    for (ImuChainMap::const_pointer entry : chainEntriesByKey(m_value)) {
        writeNestedRecord(buffer, 1, ChainKeySerializer(entry->first));
        writeNestedRecord(buffer, 2, ImuChainPtrSerializer(entry->second));
    }
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t ImuChainMapSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    ChainMapRecordSerializer reader;
    const uint64_t consumed = reader.deserialize(source, offset);
    // The map is replaced even when consumed is 0, so the previous contents are gone after a
    // failed read.
    m_value = reader.takeValue();
    return consumed;
}

} // namespace slam
} // namespace bv
