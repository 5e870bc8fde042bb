// The byte layouts of the IMU records (events, samples, timed poses, intervals, chains) and what
// their readers make of partial and unusual records.

#include "slam/records/ImuRecords.h"

#include "base/serialization/MemoryBlockBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

using bv::slam::FrameId;
using bv::slam::FrameIdPair;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::ImuIntervalChainSerializer;
using bv::slam::ImuIntervalSerializer;
using bv::slam::ImuSampleSerializer;
using bv::slam::TimedPose;

using Bytes = std::vector<uint8_t>;
using Header = std::pair<uint32_t, uint32_t>; // tag, length

// The optional output receives the count that serialize returns, so a test can compare it with the
// reserved size and with the bytes that reached the sink.
Bytes bytesOf(const bv::Serializable& object, uint64_t* written = nullptr)
{
    bv::MemoryBlockBuffer sink;
    const uint64_t n = object.serialize(sink);
    if (written)
        *written = n;
    return Bytes(sink.block().data(), sink.block().data() + sink.block().size());
}

// A size below the vector's own length presents a record cut short without changing the bytes.
ByteBuffer viewOf(const Bytes& bytes, size_t size) { return ByteBuffer::view(bytes.data(), size); }
ByteBuffer viewOf(const Bytes& bytes) { return viewOf(bytes, bytes.size()); }

// The headers of the record list in bytes[begin, end) (not descending into payloads).
std::vector<Header> headersOf(const Bytes& bytes, size_t begin = 0, size_t end = SIZE_MAX)
{
    end = std::min(end, bytes.size());
    std::vector<Header> headers;
    // Each step skips an 8-byte header, a 4-byte tag and then a 4-byte length, plus the payload.
    // In the 140-byte event the positions run 0, 16, 32, 48, 64, 76 and so on, as the fifth
    // payload has only 4 bytes. Fewer than 8 bytes left at the end are ignored.
    for (size_t at = begin; at + 8 <= end;) {
        Header h;
        std::memcpy(&h.first, bytes.data() + at, 4);
        std::memcpy(&h.second, bytes.data() + at + 4, 4);
        headers.push_back(h);
        at += 8 + h.second;
    }
    return headers;
}

// Every optional field gets a real number, so a NaN after reading can only come from a missing
// record. The second argument of setTimestamp is subtracted from the first: 12.5 with 0.25 gives a
// corrected time of 12.25.
ImuEventValues sample(double t, double x, double y, double z)
{
    ImuEventValues v;
    v.x = x;
    v.y = y;
    v.z = z;
    v.setTimestamp(t, 0.25);
    v.deviceCode = 7;
    v.saturationThreshold = 34.9;
    v.auxiliary = -1.5;
    v.temperature = 31.0;
    return v;
}

TimedPose timedPose(float x, double t)
{
    return TimedPose{Pose3f::fromTranslation(x, 0.f, 1.f), t};
}

std::shared_ptr<ImuInterval> interval(uint64_t from, uint64_t to, int samples, int poses)
{
    auto result = std::make_shared<ImuInterval>(FrameId{1, from}, FrameId{1, to}, double(from),
                                                double(to));
    // The samples lie strictly inside the interval and never on its ends: four samples between 4
    // and 5 fall at 4.2, 4.4, 4.6 and 4.8. The difference of the two ids is unsigned, so the end
    // must not be below the start.
    for (int i = 0; i < samples; ++i) {
        const double t = from + (i + 1.0) / (samples + 1.0) * (to - from);
        result->samples().gyroscope.push_back(sample(t, 0.1 * i, 0.2, 0.3));
        result->samples().accelerometer.push_back(sample(t, 0.0, 0.0, 1.0));
    }
    for (int i = 0; i < poses; ++i)
        result->poses().push_back(timedPose(float(i), from + (i + 1.0) / (poses + 1.0)));
    return result;
}

// NaN must match NaN here, since plain equality would reject two events that lack the same
// optional value. No tolerance is needed, because the doubles are stored bit for bit.
bool sameValues(const ImuEventValues& a, const ImuEventValues& b)
{
    const auto same = [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); };
    return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z) &&
           same(a.deviceTimestamp, b.deviceTimestamp) && same(a.offset, b.offset) &&
           same(a.correctedTimestamp, b.correctedTimestamp) && a.deviceCode == b.deviceCode &&
           same(a.saturationThreshold, b.saturationThreshold) && same(a.auxiliary, b.auxiliary) &&
           same(a.temperature, b.temperature);
}

} // namespace

TEST(ImuEventRecord, NineRecordsIn140BytesAndReadsBack)
{
    const ImuEventValues event = sample(12.5, 0.1, -0.2, 0.3);
    const ImuSampleSerializer serializer(event);
    uint64_t written = 0;
    const Bytes bytes = bytesOf(serializer, &written);
    EXPECT_EQ(written, 140u);
    // The announced size is a reservation and not the written length: 184 against 140, so 44 bytes
    // per event stay unused. The larger sizes in the tests below build on this difference.
    EXPECT_EQ(serializer.serializedSize(), 184u);
    // Eight records of 8 + 8 bytes and one of 8 + 4 make the 140 bytes. The tags do not simply
    // ascend: tag 0, the offset, is written last.
    const std::vector<Header> expected = {{1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 4},
                                          {6, 8}, {7, 8}, {8, 8}, {0, 8}};
    EXPECT_EQ(headersOf(bytes), expected);

    ImuSampleSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), 140u);
    EXPECT_TRUE(sameValues(reader.value(), event));
    // The corrected time has no record of its own; the reader derives it from the raw time and the
    // offset.
    EXPECT_EQ(reader.value().correctedTimestamp, 12.25);
}

TEST(ImuEventRecord, OptionalRecordsMayBeMissingButNotDamaged)
{
    const Bytes bytes = bytesOf(ImuSampleSerializer(sample(12.5, 0.1, -0.2, 0.3)));
    // Four records of 16 bytes and one of 12 put the end of the required part at byte 76.
    constexpr size_t kRequiredPart = 4 * 16 + 12;

    // Only the five required records: NaN where the others were, the raw time as the time.
    ImuSampleSerializer reader(sample(1.0, 1.0, 1.0, 1.0));
    // The reader starts with a complete event, so the NaNs below show that reading resets optional
    // values and does not leave the earlier ones in place.
    ASSERT_EQ(reader.deserialize(viewOf(bytes, kRequiredPart), 0), kRequiredPart);
    const ImuEventValues& read = reader.value();
    EXPECT_EQ(read.x, 0.1);
    EXPECT_EQ(read.deviceCode, 7);
    EXPECT_TRUE(std::isnan(read.saturationThreshold));
    EXPECT_TRUE(std::isnan(read.auxiliary));
    EXPECT_TRUE(std::isnan(read.temperature));
    EXPECT_TRUE(std::isnan(read.offset));
    EXPECT_EQ(read.correctedTimestamp, 12.5);

    // Without the offset record only.
    ASSERT_EQ(reader.deserialize(viewOf(bytes, 124), 0), 124u);
    // The view of 124 bytes drops just the last 16, the offset record, so the temperature survives
    // while the corrected time falls back to the raw one.
    EXPECT_EQ(reader.value().temperature, 31.0);
    EXPECT_EQ(reader.value().correctedTimestamp, 12.5);

    // A required record cut short, or an optional one declared too short for its value.
    EXPECT_EQ(reader.deserialize(viewOf(bytes, kRequiredPart - 1), 0), 0u);
    Bytes shortOptional = bytes;
    const uint32_t four = 4;
    // Byte 80 is the length field of the first optional record, whose header starts at 76.
    // Declaring 4 bytes there leaves too little for a double, and the whole event is refused, not
    // just that value.
    std::memcpy(shortOptional.data() + kRequiredPart + 4, &four, 4);
    EXPECT_EQ(reader.deserialize(viewOf(shortOptional), 0), 0u);
    // A required record missing: tags 1 to 5 must come first and in order.
    Bytes swapped = bytes;
    // Both records are 16 bytes long, so swapping them changes the tag order to 2, 1, 3 and leaves
    // all later positions as they were.
    std::swap_ranges(swapped.begin(), swapped.begin() + 16, swapped.begin() + 16);
    EXPECT_EQ(reader.deserialize(viewOf(swapped), 0), 0u);
}

TEST(ImuRecordSizes, VectorsSamplesAndPoses)
{
    struct Case {
        int events;
        int poses;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{5, 3}}) {
        SCOPED_TRACE(c.events);
        const auto source = interval(10, 11, c.events, c.poses);
        const uint64_t n = static_cast<uint64_t>(c.events);

        const bv::slam::ImuSampleVectorSerializer events(source->samples().gyroscope);
        // A vector has a 16-byte count record, then an 8-byte header for each event: 8 + 184
        // reserved and 8 + 140 written. Five events reserve 976 bytes and write 756.
        EXPECT_EQ(events.serializedSize(), 16 + 192 * n);
        EXPECT_EQ(bytesOf(events).size(), 16 + 148 * n);

        const bv::slam::ImuDataSerializer samples(source->samples());
        // The leading 16 bytes are the headers of the two nested vectors, one per sensor. Without
        // events the record still takes 48 bytes.
        EXPECT_EQ(samples.serializedSize(), 16 + 2 * (16 + 192 * n));
        const Bytes sampleBytes = bytesOf(samples);
        EXPECT_EQ(sampleBytes.size(), 16 + 2 * (16 + 148 * n));
        bv::slam::ImuDataSerializer samplesRead;
        ASSERT_EQ(samplesRead.deserialize(viewOf(sampleBytes), 0), sampleBytes.size());
        ASSERT_EQ(samplesRead.value().accelerometer.size(), n);
        for (size_t i = 0; i < n; ++i)
            EXPECT_TRUE(
                sameValues(samplesRead.value().gyroscope[i], source->samples().gyroscope[i]));

        const bv::slam::TimedPoseVectorSerializer poses(source->poses());
        const uint64_t m = static_cast<uint64_t>(c.poses);
        // Poses have no optional slack: each takes 8 + 88 bytes, and the reservation equals what
        // is written.
        EXPECT_EQ(poses.serializedSize(), 16 + 96 * m);
        EXPECT_EQ(bytesOf(poses).size(), 16 + 96 * m);
    }
}

TEST(ImuRecordSizes, TimedPoseAndFrameIdPair)
{
    const bv::slam::TimedPoseSerializer pose(timedPose(2.0f, 7.25));
    const Bytes bytes = bytesOf(pose);
    ASSERT_EQ(bytes.size(), 88u);
    EXPECT_EQ(pose.serializedSize(), 88u);
    EXPECT_EQ(headersOf(bytes), (std::vector<Header>{{0, 64}, {1, 8}}));
    bv::slam::TimedPoseSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), 88u);
    EXPECT_EQ(reader.value().timestamp, 7.25);
    EXPECT_EQ(reader.value().pose.m[9], 2.0f);
    // Byte 72 is where the pose record ends, so the cut falls cleanly between two records. The
    // read still fails, because the timestamp is not optional.
    EXPECT_EQ(reader.deserialize(viewOf(bytes, 72), 0), 0u); // the timestamp record missing

    const Bytes pair = bytesOf(bv::slam::FrameIdPairSerializer(FrameIdPair{{1, 2}, {1, 3}}));
    EXPECT_EQ(pair.size(), 40u);
    // Both ids share one payload of 32 bytes instead of being nested as two records.
    EXPECT_EQ(headersOf(pair), (std::vector<Header>{{0, 32}}));
}

TEST(ImuIntervalRecord, EmptyIntervalIs160BytesAndEachEventReserves44More)
{
    const auto empty = interval(4, 5, 0, 0);
    uint64_t written = 0;
    const Bytes bytes = bytesOf(ImuIntervalSerializer(empty), &written);
    ASSERT_EQ(written, 160u);
    EXPECT_EQ(ImuIntervalSerializer(empty).serializedSize(), 160u);
    // With their headers the first four records take 48 + 16 + 16 + 24 = 104 bytes, so the payload
    // of tag 5 begins at byte 112, the position used next. Its 48 bytes are two nested vectors of
    // 8 + 16.
    EXPECT_EQ(headersOf(bytes), (std::vector<Header>{{1, 40}, {2, 8}, {3, 8}, {4, 16}, {5, 48}}));
    // Tag 5: the two empty event vectors, each a count record.
    EXPECT_EQ(headersOf(bytes, 112), (std::vector<Header>{{0, 16}, {1, 16}}));

    for (int events : {1, 4}) {
        const auto full = interval(4, 5, events, 2);
        const ImuIntervalSerializer serializer(full);
        const Bytes fullBytes = bytesOf(serializer, &written);
        // An event index counts twice, once for each sensor, which gives 352 spare bytes for four
        // events. The two poses add nothing to the difference.
        EXPECT_EQ(serializer.serializedSize() - written, 44u * 2 * events);

        ImuIntervalSerializer reader;
        ASSERT_EQ(reader.deserialize(viewOf(fullBytes), 0), written);
        const std::shared_ptr<ImuInterval> read = reader.value();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->startFrameId(), (FrameId{1, 4}));
        EXPECT_EQ(read->endFrameId(), (FrameId{1, 5}));
        EXPECT_EQ(read->startTime(), 4.0);
        EXPECT_EQ(read->endTime(), 5.0);
        EXPECT_EQ(read->poses().size(), 2u);
        EXPECT_EQ(read->samples().gyroscope.size(), size_t(events));
        EXPECT_EQ(read->cachedPreintegration(), nullptr);
    }
}

TEST(ImuIntervalRecord, NullIntervalInAListFailsTheChain)
{
    // A null interval is a complete record: tag 0, length 1 and a single zero byte. Reading it
    // returns 9, which is success with a null value, whereas a return of 0 means failure.
    const Bytes null = bytesOf(ImuIntervalSerializer(nullptr));
    EXPECT_EQ(null, (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(ImuIntervalSerializer(nullptr).serializedSize(), 9u);
    // The reader starts with a real interval, so the null result shows that reading replaces it.
    ImuIntervalSerializer nullReader(interval(1, 2, 0, 0));
    EXPECT_EQ(nullReader.deserialize(viewOf(null), 0), 9u);
    EXPECT_FALSE(nullReader.value());

    const bv::slam::ImuIntervalListSerializer list({interval(1, 2, 0, 0), nullptr});
    const Bytes listBytes = bytesOf(list);
    const std::vector<Header> headers = headersOf(listBytes);
    // One count record and two elements; the null one keeps its place in the list.
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[2], (Header{1, 9}));
    EXPECT_TRUE(std::equal(null.begin(), null.end(), listBytes.end() - 9));
    bv::slam::ImuIntervalListSerializer listReader;
    ASSERT_EQ(listReader.deserialize(viewOf(listBytes), 0), listBytes.size());
    EXPECT_FALSE(listReader.value().back());

    // A chain record whose list holds a null interval: the list, then the start keyframe.
    bv::MemoryBlockBuffer sink;
    // The chain record is put together by hand, with the list under tag 0 and the start keyframe
    // under tag 1, so that the null entry reaches the chain reader. The list reader accepts such
    // an entry, but the chain reader refuses the whole record.
    bv::writeNestedRecord(sink, 0, list);
    bv::writeNestedRecord(sink, 1, bv::slam::FrameIdSerializer(FrameId{1, 1}));
    const Bytes chainBytes(sink.block().data(), sink.block().data() + sink.block().size());
    ImuIntervalChainSerializer chainReader;
    EXPECT_EQ(chainReader.deserialize(viewOf(chainBytes), 0), 0u);
}

TEST(ImuIntervalChainRecord, StartKeyframeAndIndexAreRebuilt)
{
    // A started chain without intervals.
    ImuIntervalChain started;
    started.start(FrameId{2, 9});
    const ImuIntervalChainSerializer startedWriter(started);
    const Bytes startedBytes = bytesOf(startedWriter);
    // The empty list takes 8 + 16 bytes, and the start keyframe 8 + 24.
    EXPECT_EQ(startedBytes.size(), 16u + 40);
    EXPECT_EQ(startedWriter.serializedSize(), startedBytes.size());
    ImuIntervalChainSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(startedBytes), 0), startedBytes.size());
    EXPECT_EQ(reader.value().firstFrameId(), (FrameId{2, 9}));
    EXPECT_EQ(reader.value().newestFrameId(), (FrameId{2, 9}));
    // The start keyframe counts by itself, before any interval exists.
    EXPECT_EQ(reader.value().keyframeCount(), 1u);
    EXPECT_TRUE(reader.value().intervals().empty());

    // An unstarted chain reads back unstarted.
    const Bytes unstarted = bytesOf(ImuIntervalChainSerializer(ImuIntervalChain()));
    // The reader still holds the started chain from above, so this also shows that an unstarted
    // record clears the earlier start.
    ASSERT_EQ(reader.deserialize(viewOf(unstarted), 0), unstarted.size());
    EXPECT_FALSE(reader.value().firstFrameId().isValid());
    EXPECT_FALSE(reader.value().newestFrameId().isValid());
    EXPECT_EQ(reader.value().keyframeCount(), 0u);

    // A recorded start that differs from the first interval's start keyframe is kept.
    ImuIntervalChain detached;
    // The first interval begins at {1, 1}, one keyframe after this start. The count below is
    // therefore 4: the start itself and the keyframes 1, 2 and 3.
    detached.start(FrameId{1, 0});
    detached.append(interval(1, 2, 1, 1));
    detached.append(interval(2, 3, 1, 0));
    const Bytes detachedBytes = bytesOf(ImuIntervalChainSerializer(detached));
    ASSERT_EQ(reader.deserialize(viewOf(detachedBytes), 0), detachedBytes.size());
    const ImuIntervalChain read = reader.takeValue();
    EXPECT_EQ(read.firstFrameId(), (FrameId{1, 0}));
    EXPECT_EQ(read.newestFrameId(), (FrameId{1, 3}));
    EXPECT_EQ(read.keyframeCount(), 4u);
    ASSERT_EQ(read.intervals().size(), 2u);
    // The lookups are not stored; they must be rebuilt on reading and return the same objects as
    // the list. One search goes by start keyframe and the other by end keyframe, so {1, 0}, which
    // begins no interval, and {1, 3}, which only ends one, are not found by start.
    EXPECT_EQ(read.find(FrameId{1, 1}), read.intervals().front());
    EXPECT_EQ(read.findEndingAt(FrameId{1, 3}), read.intervals().back());
    EXPECT_FALSE(read.find(FrameId{1, 0}));
    EXPECT_FALSE(read.find(FrameId{1, 3}));

    // Without the start record the first interval's start keyframe starts the chain.
    const Bytes withoutStart(detachedBytes.begin(), detachedBytes.end() - 32);
    // The 32 bytes cut off are the whole start record, so the remaining list is still well formed
    // and the read succeeds.
    ASSERT_EQ(reader.deserialize(viewOf(withoutStart), 0), withoutStart.size());
    EXPECT_EQ(reader.value().firstFrameId(), (FrameId{1, 1}));
    EXPECT_EQ(reader.value().keyframeCount(), 3u);
}

TEST(ImuIntervalChainRecord, WritingSharesTheIntervals)
{
    ImuIntervalChain chain;
    chain.start(FrameId{1, 1});
    const auto first = interval(1, 2, 3, 1);
    chain.append(first);
    ImuIntervalChainSerializer serializer;
    serializer.setValue(chain);
    // Comparing shared pointers compares addresses, so this holds only if the serializer keeps the
    // same interval object and not a deep copy.
    EXPECT_EQ(serializer.value().intervals().front(), first);
    EXPECT_EQ(serializer.value().find(FrameId{1, 1}), first);
    // The 40 bytes are the headers of the list and its start record plus the 24-byte keyframe id;
    // then come the count record and the header of the one interval. The interval enters with its
    // reserved size, not its written one.
    EXPECT_EQ(serializer.serializedSize(),
              40 + 16 + 8 + ImuIntervalSerializer(first).serializedSize());
}
