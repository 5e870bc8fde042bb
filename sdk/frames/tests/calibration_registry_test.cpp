/*
 * Exercises a process-wide store of per-slot calibration records, the tagged byte form of one such
 * record, and the per-model default delays and poses. The registry tests go through a fixture
 * because they all work on the one object returned by instance(). They publish records built by
 * recordFor and read them back by slot or as the latest record. The serializer tests need no
 * registry: they turn the same kind of record into bytes with serialized, then check offsets,
 * round trips and cut or random input.
 */
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class DeviceCalibrationRegistryTest : public ::testing::Test
{
protected:
    // gtest builds a new fixture object for each test, so this scope is constructed before and
    // destroyed after every test body that uses the shared registry.
    kvtest::CalibrationRegistryScope m_registry;
};

// Leaves refined at its default, which the tests expect to be false until refineLatest succeeds or
// a test sets it.
DeviceCalibrationRecord recordFor(std::int32_t slot, const Pose3f& pose)
{
    DeviceCalibrationRecord record;
    record.slot = slot;
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = pose;
    return record;
}

// Compares the nine rotation values and, from index 9 on, the translation. A NaN on either side
// fails, so unset poses have to be checked with hasNaN instead.
void expectPoseNear(const Pose3f& a, const Pose3f& b, float tolerance = 1e-5f)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "value " << i;
}

ByteBuffer serialized(const DeviceCalibrationRecord& record)
{
    ByteBuffer bytes;
    bv::MemoryBlockBuffer buffer(bytes);
    DeviceCalibrationRecordSerializer serializer(record);
    // EXPECT rather than ASSERT, because the fatal gtest macros can be used only in functions that
    // return void.
    EXPECT_GT(serializer.serialize(buffer), 0u);
    return bytes;
}

} // namespace

TEST_F(DeviceCalibrationRegistryTest, FreshRegistryAnswersFalseEverywhere)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    // Runs one step past both ends of the valid slots, so -1 and kSlotCount must be turned down as
    // well. The null output makes each call a pure query for presence.
    for (std::int32_t slot = -1; slot <= DeviceCalibrationRegistry::kSlotCount; ++slot)
        EXPECT_FALSE(registry.extrinsicsForSlot(slot, nullptr)) << "slot " << slot;
    EXPECT_FALSE(registry.latestExtrinsics(nullptr));
    EXPECT_FALSE(registry.hasLatestExtrinsics());
    EXPECT_FALSE(registry.refineLatest(Pose3d::identity()));
    EXPECT_FALSE(registry.updatedImuExtrinsics(nullptr));
}

TEST_F(DeviceCalibrationRegistryTest, RepublishingOneSlotKeepsTheLatestRecord)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    registry.publish(recordFor(7, Pose3f::fromTranslation(9, 9, 9))); // no such slot: ignored
    EXPECT_FALSE(registry.latestExtrinsics(nullptr));

    registry.publish(recordFor(2, Pose3f::fromTranslation(1, 0, 0)));
    registry.publish(recordFor(2, Pose3f::fromTranslation(2, 0, 0)));
    DeviceCalibrationRecord latest;
    ASSERT_TRUE(registry.latestExtrinsics(&latest));
    EXPECT_EQ(latest.slot, 2);
    EXPECT_FLOAT_EQ(latest.firstPose.m[9], 2.0f);
    // A latest record exists at this point, yet this query still answers false. In
    // RefineLatestComposesOnce it answers true after refineLatest has succeeded.
    EXPECT_FALSE(registry.hasLatestExtrinsics());
}

TEST_F(DeviceCalibrationRegistryTest, SecondSlotEndsTheLatestRecordForGood)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    registry.publish(recordFor(2, Pose3f::fromTranslation(1, 0, 0)));
    registry.publish(recordFor(5, Pose3f::fromTranslation(5, 0, 0)));
    registry.publish(recordFor(5, Pose3f::fromTranslation(6, 0, 0)));
    // Going back to the first slot does not restore the latest record: once two different slots
    // have been published, latestExtrinsics and refineLatest keep refusing, while lookup by slot
    // still returns the newest pose of each.
    registry.publish(recordFor(2, Pose3f::fromTranslation(2, 0, 0)));
    EXPECT_FALSE(registry.latestExtrinsics(nullptr));
    EXPECT_FALSE(registry.refineLatest(Pose3d::identity()));

    DeviceCalibrationRecord record;
    ASSERT_TRUE(registry.extrinsicsForSlot(2, &record));
    EXPECT_FLOAT_EQ(record.firstPose.m[9], 2.0f);
    ASSERT_TRUE(registry.extrinsicsForSlot(5, &record));
    EXPECT_FLOAT_EQ(record.firstPose.m[9], 6.0f);
    EXPECT_FALSE(registry.extrinsicsForSlot(3, &record));
}

TEST_F(DeviceCalibrationRegistryTest, RefineLatestComposesOnce)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    const Pose3f imu = Pose3f::fromTranslation(0.1f, 0.2f, 0.3f);
    registry.publish(recordFor(2, imu));

    // A rectification that rotates by 90 degrees about z and shifts along x.
    Pose3d rectifiedFromRaw = Pose3d::identity();
    rectifiedFromRaw.r(0, 0) = 0;
    rectifiedFromRaw.r(0, 1) = -1;
    rectifiedFromRaw.r(1, 0) = 1;
    rectifiedFromRaw.r(1, 1) = 0;
    rectifiedFromRaw.m[9] = 0.05;

    ASSERT_TRUE(registry.refineLatest(rectifiedFromRaw));
    // The second call reports success but must not compose again. The inverse rectification has
    // translation (0, 0.05, 0), so one step moves (0.1, 0.2, 0.3) to (0.1, 0.25, 0.3); a second
    // would turn that shift onto x and give (0.15, 0.25, 0.3).
    ASSERT_TRUE(registry.refineLatest(rectifiedFromRaw));
    DeviceCalibrationRecord latest;
    ASSERT_TRUE(registry.latestExtrinsics(&latest));
    EXPECT_TRUE(latest.refined);
    EXPECT_TRUE(registry.hasLatestExtrinsics());
    expectPoseNear(latest.firstPose, imu * rectifiedFromRaw.inversed().toFloat());
}

TEST_F(DeviceCalibrationRegistryTest, NaNRectificationLeavesTheRecordUnrefined)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    const Pose3f imu = Pose3f::fromTranslation(0.1f, 0.2f, 0.3f);
    registry.publish(recordFor(2, imu));
    // A default-constructed pose is unset and holds NaN. The refusal has to leave both the flag
    // and the stored pose as they were, since composing would spread NaN through the pose.
    EXPECT_FALSE(registry.refineLatest(Pose3d()));
    DeviceCalibrationRecord latest;
    ASSERT_TRUE(registry.latestExtrinsics(&latest));
    EXPECT_FALSE(latest.refined);
    expectPoseNear(latest.firstPose, imu);
}

TEST_F(DeviceCalibrationRegistryTest, UpdatedRecordNeedsUsableKindPoseAndSlot)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    struct Case {
        std::int32_t slot, kind;
        bool nanPose;
        bool usable;
    };
    // The first three cases vary slot and kind and stay usable. Each of the last three breaks one
    // condition: kind 3, a NaN pose, then slot -1.
    const Case cases[] = {{2, 4, false, true}, {0, 1, false, true}, {6, 2, false, true},
                          {2, 3, false, false}, {2, 4, true, false}, {-1, 4, false, false}};
    for (const Case& c : cases) {
        DeviceCalibrationRecord record =
            recordFor(c.slot, c.nanPose ? Pose3f() : Pose3f::fromTranslation(1, 2, 3));
        record.kind = c.kind;
        registry.setUpdatedImuExtrinsics(record);
        DeviceCalibrationRecord out;
        EXPECT_EQ(registry.updatedImuExtrinsics(&out), c.usable) << c.slot << " " << c.kind;
        // The record is copied out even when the answer is false, so callers must go by the return
        // value and not by whether the output was filled.
        EXPECT_EQ(out.kind, c.kind);
    }
}

// Publishers and readers race on two slots; every record read is whole. Meant for TSan.
TEST_F(DeviceCalibrationRegistryTest, ConcurrentReadersNeverSeeTornRecords)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    constexpr int kIterations = 5000;
    // Stamps k into all twelve pose values and into kind, and its parity into refined. For k = 7
    // that is 7.0 everywhere, kind 7 and refined true, so a mix of two publications shows up as a
    // mismatch.
    auto recordOf = [](std::int32_t slot, int k) {
        Pose3f pose;
        for (float& v : pose.m)
            v = static_cast<float>(k);
        DeviceCalibrationRecord record = recordFor(slot, pose);
        record.kind = k;
        record.refined = k % 2 == 1;
        return record;
    };
    auto whole = [](const DeviceCalibrationRecord& r) {
        for (float v : r.firstPose.m)
            if (v != static_cast<float>(r.kind))
                return false;
        return r.refined == (r.kind % 2 == 1);
    };
    // Published before any thread starts, so slot 1 is never empty for the readers. The exact
    // count of seen records at the end depends on this.
    registry.publish(recordOf(1, 0));
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            // Writer 0 publishes to slot 1 and writer 1 to slot 4, so the readers of slot 1 race
            // with writer 0 while both writers touch the shared latest state.
            for (int i = 0; i < kIterations; ++i)
                registry.publish(recordOf(1 + w * 3, i));
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            DeviceCalibrationRecord record;
            for (int i = 0; i < kIterations; ++i) {
                if (registry.extrinsicsForSlot(1, &record)) {
                    ++seen;
                    if (!whole(record))
                        ++torn;
                }
                // May start to answer false midway, once slot 4 has been published as a second
                // slot, so a missing latest record is no error here.
                if (registry.latestExtrinsics(&record) && !whole(record))
                    ++torn;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    // Two readers with 5000 lookups each must find slot 1 every time, 10000 in all.
    EXPECT_EQ(seen.load(), 2 * kIterations);
}

TEST(DeviceCalibrationRecordSerializerTest, RoundTripsRecordsWithSetAndUnsetPoses)
{
    Pose3f rotated = Pose3f::identity();
    rotated.r(1, 1) = 0;
    rotated.r(1, 2) = -1;
    rotated.r(2, 1) = 1;
    rotated.r(2, 2) = 0;
    rotated.m[9] = 0.25f;
    rotated.m[11] = -1.5f;
    struct Case {
        Pose3f pose;
        bool refined;
    };
    const Case cases[] = {
        {rotated, true}, {Pose3f::fromTranslation(0.1f, 0, 0), false}, {Pose3f(), true}};
    for (const Case& c : cases) {
        DeviceCalibrationRecord record = recordFor(2, c.pose);
        record.refined = c.refined;
        const ByteBuffer bytes = serialized(record);
        EXPECT_LE(bytes.size(), DeviceCalibrationRecordSerializer::kSerializedSize);

        DeviceCalibrationRecordSerializer reader;
        EXPECT_EQ(reader.deserialize(bytes, 0), bytes.size());
        EXPECT_EQ(reader.record().slot, 2);
        EXPECT_EQ(reader.record().kind, kImuExtrinsicsRecordKind);
        EXPECT_EQ(reader.record().refined, c.refined);
        // An unset pose is written as seven zeros and must come back as NaN, not as the identity
        // that Pose3f::fromExtrinsicsOrNaN makes of seven zeros.
        if (c.pose.hasNaN()) {
            EXPECT_TRUE(reader.record().firstPose.hasNaN());
        } else {
            expectPoseNear(reader.record().firstPose, c.pose);
        }
    }
}

TEST(DeviceCalibrationRecordSerializerTest, UnsetPoseIsWrittenAsSevenZeros)
{
    const ByteBuffer bytes = serialized(recordFor(0, Pose3f()));
    // slot record (12 bytes), then tag 1 with seven nested 12-byte records.
    std::uint32_t header[2];
    std::memcpy(header, bytes.data() + 12, sizeof(header));
    EXPECT_EQ(header[0], 1u);
    ASSERT_EQ(header[1], 84u);
    for (int i = 0; i < 7; ++i) {
        float value = -1.0f;
        // The nested records start at 20, after the 12-byte slot record and the 8-byte header.
        // Adding 8 skips a nested tag and length, so the seventh value lies at bytes 100 to 103.
        std::memcpy(&value, bytes.data() + 20 + 12 * i + 8, sizeof(float));
        EXPECT_EQ(value, 0.0f);
    }
}

TEST(DeviceCalibrationRecordSerializerTest, TruncatedAndDamagedFormsKeepWhatWasRead)
{
    DeviceCalibrationRecord record = recordFor(5, Pose3f::fromTranslation(0.5f, 0, 0));
    record.refined = true;
    const ByteBuffer bytes = serialized(record);
    for (std::uint64_t cut = 0; cut < bytes.size(); ++cut) {
        const ByteBuffer prefix = ByteBuffer::view(bytes.data(), cut);
        DeviceCalibrationRecordSerializer reader;
        const std::uint64_t read = reader.deserialize(prefix, 0);
        EXPECT_LE(read, cut);
        // The flag was written as true, so false at every cut shows that it needs the very last
        // byte.
        EXPECT_FALSE(reader.record().refined) << cut;
        EXPECT_EQ(reader.record().slot, cut < 12 ? -1 : 5) << cut;
        // The pose is complete at 12 + 8 + 84 = 104 bytes. Any shorter prefix leaves it NaN as a
        // whole instead of half filled.
        EXPECT_EQ(reader.record().firstPose.hasNaN(), cut < 104) << cut;
    }
    // Random bytes: never a read past the end.
    std::uint32_t state = 12345;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<std::uint8_t> noise(1 + trial % 130);
        for (std::uint8_t& b : noise) {
            // A fixed start value repeats the same bytes on every run. The top byte is taken
            // because the low bits of such a generator repeat after short periods.
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        // Every other trial starts with a valid slot record and pose header, so the noise reaches
        // the nested records too. The minimum keeps the copy inside buffers shorter than 20 bytes.
        if (trial % 2 == 0)
            std::memcpy(noise.data(), bytes.data(), std::min<std::size_t>(noise.size(), 20));
        const ByteBuffer view = ByteBuffer::view(noise.data(), noise.size());
        DeviceCalibrationRecordSerializer reader;
        EXPECT_LE(reader.deserialize(view, 0), noise.size());
    }
}

TEST(DeviceCalibrationDefaultsTest, DelaysAndDefaultPosesPerModel)
{
    const struct {
        std::int32_t model;
        double delay;
    } delays[] = {{10, 0.012}, {11, 0.0}, {12, 0.003}, {35, 0.003}, {47, 0.003}, {-1, 0.0}, {48, 0.0}};
    for (const auto& c : delays)
        EXPECT_DOUBLE_EQ(imuDelayForDevice(c.model), c.delay) << c.model;

    Pose3d pose;
    EXPECT_TRUE(defaultImuExtrinsicsForDevice(25, pose));
    EXPECT_DOUBLE_EQ(pose.m[9], 0.03779);
    EXPECT_DOUBLE_EQ(pose.r(0, 1), -1.0);
    EXPECT_DOUBLE_EQ(pose.r(1, 0), -1.0);
    EXPECT_DOUBLE_EQ(pose.r(2, 2), -1.0);
    // False still fills the output: the translation is reset from 0.03779 to 0 while a default
    // rotation is written, so the caller gets a complete pose either way.
    EXPECT_FALSE(defaultImuExtrinsicsForDevice(11, pose));
    EXPECT_DOUBLE_EQ(pose.m[9], 0.0);
    EXPECT_DOUBLE_EQ(pose.r(1, 0), -1.0);

    Pose3f preset;
    EXPECT_FALSE(ImuPresetTable::instance().poseFor("unknown", preset));
    // A row holds three angles in degrees, then the translation. The third angle turns about z, so
    // 180 negates the x and y axes.
    const Pose3f flipped = ImuPresetTable::poseOfRow({{0.0f, 0.0f, 180.0f, 0.022f, -0.026f, 0.028f}});
    EXPECT_NEAR(flipped.r(0, 0), -1.0f, 1e-6f);
    EXPECT_NEAR(flipped.r(1, 1), -1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(flipped.m[10], -0.026f);
}
