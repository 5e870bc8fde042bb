// The World's IMU chains saved and loaded: a map of two segments (one of them the three-keyframe
// chain at 200 Hz with frames at 30 Hz) written to memory and to a file, read back, written
// again; and every truncation and every damaged length or count of that record.

#include "slam/records/ImuRecords.h"

#include "base/serialization/FileBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include "imu_segment_builder.h"
#include "kvtest/GuardedBytes.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::StoredExtrinsics;
using bv::slam::TimedPose;
using bv::slam::ChainKey;
using bv::slam::ImuChainMap;
using bv::slam::ImuChainMapSerializer;
using imutest::Segment;
using imutest::SegmentPlan;

using Bytes = std::vector<uint8_t>;

constexpr double kImuRate = 200.0;
constexpr int kRandomDamages = 300;

// A sample with every field set, so that a field lost in reading shows.
ImuEventValues fullSample(double t, double x, double y, double z)
{
    ImuEventValues sample = kvtest::ImuFixture::imuValues(t, x, y, z, 5);
    sample.setTimestamp(t + 0.125, 0.125);
    sample.saturationThreshold = 34.5;
    sample.auxiliary = -2.0;
    sample.temperature = 30.0 + 0.01 * t;
    return sample;
}

IMUData imuSamples(double from, double to)
{
    IMUData data;
    const long count = std::lround((to - from) * kImuRate);
    for (long i = 0; i < count; ++i) {
        const double t = from + i / kImuRate;
        data.gyroscope.push_back(fullSample(t, 0.0, 0.01 * i, 0.3));
        data.accelerometer.push_back(fullSample(t, 0.8, 0.4, 9.81));
    }
    return data;
}

// A turn about z and a walk along x and y.
Pose3d walkingPose(double t)
{
    const double angle = 0.3 * t;
    Pose3d pose = Pose3d::identity();
    pose.m[0] = std::cos(angle);
    pose.m[1] = std::sin(angle);
    pose.m[3] = -std::sin(angle);
    pose.m[4] = std::cos(angle);
    pose.m[9] = 0.8 * t;
    pose.m[10] = 0.2 * t * t;
    pose.m[11] = 0.1;
    return pose;
}

std::shared_ptr<ImuIntervalChain> segmentChain(uint64_t key, int keyframes, double start)
{
    SegmentPlan plan;
    plan.key = key;
    plan.startTime = start;
    plan.keyframes = keyframes;
    plan.trackedPose = [&plan](int f) { return walkingPose(f / plan.frameRate); };
    const double end = start + (keyframes - 1) * plan.framesPerKeyframe / plan.frameRate;
    Segment segment(plan, imuSamples(start - 0.5, end + 0.5));
    return std::make_shared<ImuIntervalChain>(std::move(segment.chain));
}

// The World's chain map: the three-keyframe segment and a two-keyframe one.
ImuChainMap worldChains()
{
    ImuChainMap chains;
    chains[3] = segmentChain(3, 3, 50.0);
    chains[4] = segmentChain(4, 2, 60.0);
    return chains;
}

Bytes memoryBytes(const bv::Serializable& object)
{
    bv::MemoryBlockBuffer sink;
    object.serialize(sink);
    return Bytes(sink.block().data(), sink.block().data() + sink.block().size());
}

size_t eventCount(const ImuChainMap& chains)
{
    size_t count = 0;
    for (const auto& entry : chains)
        for (const auto& interval : entry.second->intervals())
            count += interval->samples().gyroscope.size() +
                     interval->samples().accelerometer.size();
    return count;
}

// Every field equal (the samples here have no NaN).
bool sameSample(const ImuEventValues& a, const ImuEventValues& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z && a.deviceTimestamp == b.deviceTimestamp &&
           a.offset == b.offset && a.correctedTimestamp == b.correctedTimestamp &&
           a.deviceCode == b.deviceCode && a.saturationThreshold == b.saturationThreshold &&
           a.auxiliary == b.auxiliary && a.temperature == b.temperature;
}

void expectSameChain(const ImuIntervalChain& read, const ImuIntervalChain& saved)
{
    EXPECT_EQ(read.firstFrameId(), saved.firstFrameId());
    EXPECT_EQ(read.newestFrameId(), saved.newestFrameId());
    EXPECT_EQ(read.keyframeCount(), saved.keyframeCount());
    ASSERT_EQ(read.intervals().size(), saved.intervals().size());
    auto r = read.intervals().begin();
    for (const auto& s : saved.intervals()) {
        const ImuInterval& a = **r++;
        EXPECT_EQ(a.startFrameId(), s->startFrameId());
        EXPECT_EQ(a.endFrameId(), s->endFrameId());
        EXPECT_EQ(a.startTime(), s->startTime());
        EXPECT_EQ(a.endTime(), s->endTime());
        // The index is rebuilt: each keyframe finds the intervals around it.
        EXPECT_EQ(read.find(a.startFrameId()).get(), &a);
        EXPECT_EQ(read.findEndingAt(a.endFrameId()).get(), &a);
        ASSERT_EQ(a.poses().size(), s->poses().size());
        for (size_t i = 0; i < a.poses().size(); ++i) {
            EXPECT_EQ(a.poses()[i].timestamp, s->poses()[i].timestamp);
            for (int k = 9; k < 12; ++k)
                EXPECT_EQ(a.poses()[i].pose.m[k], s->poses()[i].pose.m[k]);
        }
        ASSERT_EQ(a.samples().gyroscope.size(), s->samples().gyroscope.size());
        ASSERT_EQ(a.samples().accelerometer.size(), s->samples().accelerometer.size());
        for (size_t i = 0; i < a.samples().gyroscope.size(); ++i) {
            EXPECT_TRUE(sameSample(a.samples().gyroscope[i], s->samples().gyroscope[i])) << i;
            EXPECT_TRUE(sameSample(a.samples().accelerometer[i], s->samples().accelerometer[i]));
        }
    }
}

// The kinds of record list in the chain map's record, to find every length and count field.
enum class Kind { Map, Key, ChainPtr, Chain, IntervalList, Interval, Pair, Poses, TimedPose,
                  Pose, Samples, Events, Event, FrameIdRecord };

// The kind of a record's payload; Plain when it holds a value.
struct Child {
    bool nested;
    Kind kind;
};

Child childOf(Kind parent, uint32_t tag)
{
    const Child plain{false, Kind::Event};
    switch (parent) {
    case Kind::Map:
        return tag == 1 ? Child{true, Kind::Key} : tag == 2 ? Child{true, Kind::ChainPtr} : plain;
    case Kind::ChainPtr:
        return tag == 1 ? Child{true, Kind::Chain} : plain;
    case Kind::Chain:
        return tag == 0 ? Child{true, Kind::IntervalList} : Child{true, Kind::FrameIdRecord};
    case Kind::IntervalList:
        return tag == 1 ? Child{true, Kind::Interval} : plain;
    case Kind::Interval:
        return tag == 1   ? Child{true, Kind::Pair}
               : tag == 4 ? Child{true, Kind::Poses}
               : tag == 5 ? Child{true, Kind::Samples}
                          : plain;
    case Kind::Poses:
        return tag == 1 ? Child{true, Kind::TimedPose} : plain;
    case Kind::TimedPose:
        return tag == 0 ? Child{true, Kind::Pose} : plain;
    case Kind::Samples:
        return Child{true, Kind::Events};
    case Kind::Events:
        return tag == 1 ? Child{true, Kind::Event} : plain;
    default:
        return plain;
    }
}

bool hasCount(Kind kind)
{
    return kind == Kind::Map || kind == Kind::IntervalList || kind == Kind::Poses ||
           kind == Kind::Events;
}

// Offsets of every length field and of every element count in the record list [begin, end).
// All events have the same records: inside an event list only the first and the last event's
// records are taken (every event's own record length is).
void collectFields(const Bytes& bytes, size_t begin, size_t end, Kind kind,
                   std::vector<size_t>& lengths, std::vector<size_t>& counts)
{
    for (size_t at = begin; at + 8 <= end;) {
        uint32_t tag = 0, length = 0;
        std::memcpy(&tag, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 4);
        lengths.push_back(at + 4);
        if (at == begin && hasCount(kind))
            counts.push_back(at + 8);
        const size_t next = at + 8 + length;
        constexpr size_t kCountRecord = 16;
        const bool sampled = kind != Kind::Events || at == begin + kCountRecord || next == end;
        const Child child = childOf(kind, tag);
        if (child.nested && sampled)
            collectFields(bytes, at + 8, next, child.kind, lengths, counts);
        at = next;
    }
}

uint64_t readChains(const ByteBuffer& view)
{
    ImuChainMapSerializer reader;
    return reader.deserialize(view, 0);
}

} // namespace

TEST(ImuChainSaveLoad, MemoryAndFileGiveTheSameBytesAndAReloadWritesThemAgain)
{
    const ImuChainMap chains = worldChains();
    ASSERT_EQ(chains.at(3)->intervals().size(), 2u);
    ASSERT_EQ(chains.at(4)->intervals().size(), 1u);
    const ImuChainMapSerializer serializer(chains);

    bv::MemoryBlockBuffer memory;
    const uint64_t written = serializer.serialize(memory);
    const Bytes bytes(memory.block().data(), memory.block().data() + memory.block().size());
    ASSERT_EQ(written, bytes.size());
    EXPECT_EQ(serializer.serializedSize() - written, 44 * eventCount(chains));

    const std::filesystem::path folder = std::filesystem::path(MARAVEL_TEST_TMP_DIR) / "imu_chains";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "chains.bin").string();
    {
        bv::FileBuffer file(path);
        ASSERT_TRUE(file.isOpen());
        EXPECT_EQ(serializer.serialize(file), written);
        ASSERT_TRUE(file.close());
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes fileBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fileBytes, bytes);
    std::remove(path.c_str());

    ImuChainMapSerializer reader;
    ASSERT_EQ(reader.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    const ImuChainMap loaded = reader.takeValue();
    ASSERT_EQ(loaded.size(), 2u);
    for (const ChainKey key : {ChainKey{3}, ChainKey{4}}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(loaded.count(key) && loaded.at(key));
        expectSameChain(*loaded.at(key), *chains.at(key));
    }
    const Bytes again = memoryBytes(ImuChainMapSerializer(loaded));
    ASSERT_EQ(again.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(again[i], bytes[i]) << "byte " << i;

    // The key of the segment being tracked, as the World writes it beside the map.
    EXPECT_EQ(memoryBytes(bv::slam::ChainKeySerializer(3)).size(), 16u);
}

TEST(ImuChainSaveLoad, TruncatedOrDamagedRecordsReadAsFailures)
{
    const Bytes bytes = memoryBytes(ImuChainMapSerializer(worldChains()));
    GuardedBytes arena(bytes.size() + 64);
    // Every cut; those near either end and a regular sample of the others placed against the
    // guard page, so that a read past the cut faults.
    constexpr size_t kGuardedEnds = 4096;
    constexpr size_t kGuardedStep = 53;
    for (size_t n = 0; n < bytes.size(); ++n) {
        const bool guarded = n < kGuardedEnds || bytes.size() - n < kGuardedEnds ||
                             n % kGuardedStep == 0;
        const ByteBuffer cut = guarded ? arena.place(bytes.data(), n)
                                       : ByteBuffer::view(bytes.data(), n);
        ASSERT_EQ(readChains(cut), 0u) << "cut at " << n;
    }

    std::vector<size_t> lengths, counts;
    collectFields(bytes, 0, bytes.size(), Kind::Map, lengths, counts);
    ASSERT_GT(lengths.size(), 900u);
    ASSERT_EQ(counts.size(), 1u + 2 + 3 * 2 + 3);
    const ByteBuffer whole = arena.place(bytes);
    uint8_t* data = const_cast<uint8_t*>(whole.data());
    for (const size_t at : lengths) {
        uint32_t length = 0;
        std::memcpy(&length, data + at, 4);
        for (const uint32_t damaged : {length + 1, length - 1, 0x7FFFFFFFu, 0x80000000u,
                                       0xFFFFFFFFu}) {
            std::memcpy(data + at, &damaged, 4);
            ASSERT_EQ(readChains(whole), 0u) << "length at " << at << " made " << damaged;
        }
        std::memcpy(data + at, &length, 4);
    }
    for (const size_t at : counts) {
        uint64_t count = 0;
        std::memcpy(&count, data + at, 8);
        for (const uint64_t damaged : {count + 1, uint64_t(1) << 32, ~uint64_t(0) >> 1,
                                       ~uint64_t(0)}) {
            std::memcpy(data + at, &damaged, 8);
            ASSERT_EQ(readChains(whole), 0u) << "count at " << at << " made " << damaged;
        }
        std::memcpy(data + at, &count, 8);
    }
    ASSERT_EQ(readChains(whole), bytes.size());

    // Random damage: any result, no crash and no read outside the bytes.
    std::mt19937 random(11);
    for (int i = 0; i < kRandomDamages; ++i) {
        Bytes damaged = bytes;
        for (int k = 0; k < 3; ++k)
            damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        readChains(arena.place(damaged));
    }
}
