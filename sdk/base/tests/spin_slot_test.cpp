/*
 * Exercises two holders shared between threads: a slot that hands out whole copies of a record,
 * and an accumulator that several producers fill while one consumer drains it. The slot tests use
 * records derived from a single number, so a reader can tell a mixed copy from a whole one without
 * knowing who wrote it. The accumulator test numbers each producer's records and checks counts,
 * order and leftover references once the threads have been joined.
 */
#include "base/threads/DeviceCalibrationSlot.h"
#include "base/threads/GuardedAccumulator.h"
#include "base/threads/SpinSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A record whose every number is k, refined when k is odd: a torn copy mixes two records.
DeviceCalibrationRecord recordOf(std::int32_t k)
{
    DeviceCalibrationRecord record;
    record.slot = k;
    record.kind = k;
    for (int i = 0; i < 12; ++i) {
        // Exact for the numbers used here, which reach 2 * 19999 + 1 = 39999; a float holds every
        // integer up to 2^24.
        record.firstPose.m[i] = static_cast<float>(k);
        record.secondPose.m[i] = static_cast<float>(k);
    }
    record.refined = k % 2 == 1;
    return record;
}

// Takes slot as the reference and compares the other fields with it. The parity test matches the
// one in recordOf, and a NaN pose entry is never consistent because NaN differs from every number.
bool consistent(const DeviceCalibrationRecord& record)
{
    if (record.kind != record.slot)
        return false;
    const float k = static_cast<float>(record.slot);
    for (int i = 0; i < 12; ++i)
        if (record.firstPose.m[i] != k || record.secondPose.m[i] != k)
            return false;
    return record.refined == (record.slot % 2 == 1);
}

TEST(DeviceCalibrationSlotTest, StartsEmptyAndStoresWholeRecords)
{
    DeviceCalibrationSlot slot;
    const DeviceCalibrationRecord empty = slot.load();
    EXPECT_EQ(empty.slot, -1);
    EXPECT_EQ(empty.kind, -1);
    EXPECT_FALSE(empty.refined);
    EXPECT_TRUE(empty.firstPose.hasNaN());
    EXPECT_TRUE(empty.secondPose.hasNaN());

    const DeviceCalibrationRecord stored = slot.store(recordOf(7));
    EXPECT_TRUE(consistent(stored));
    EXPECT_EQ(stored.slot, 7);
    const DeviceCalibrationRecord loaded = slot.load();
    EXPECT_TRUE(consistent(loaded));
    EXPECT_EQ(loaded.slot, 7);
    EXPECT_TRUE(loaded.refined);
}

// Writers and readers hammer one slot; every copy that comes out is whole. Meant for TSan.
TEST(SpinSlotStressTest, CopiesAreNeverTorn)
{
    constexpr int kIterations = 20000;
    // Starts from a consistent record because a reader may load before the first store; the empty
    // slot's NaN poses would count as torn.
    DeviceCalibrationSlot slot(recordOf(0));
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    // Writer 0 stores even numbers and writer 1 odd ones, so i = 5 gives 10 and 11. The two never
    // store the same record, and a mix of theirs shows up. The index is captured by value because
    // it changes while the threads run.
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kIterations; ++i)
                if (!consistent(slot.store(recordOf(i * 2 + w))))
                    ++torn;
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; ++i)
                if (!consistent(slot.load()))
                    ++torn;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
}

struct Result
{
    int producer;
    int sequence;
};

using Accumulator = bv::GuardedAccumulator<Result, std::shared_ptr<Result>, std::shared_ptr<std::string>>;

// Producers add while a consumer drains; every record arrives once, each producer's in its order,
// and the accumulator keeps no shared reference after the last drain.
TEST(GuardedAccumulatorTest, DrainsEverythingInOrderAndReleasesReferences)
{
    constexpr int kProducers = 3;
    constexpr int kEach = 4000;
    Accumulator accumulator;
    const auto watched = std::make_shared<std::string>("watched");
    // Raised by a producer after its last add, so once it reaches kProducers nothing more will
    // arrive and a single further drain collects the rest.
    std::atomic<int> producersDone{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                accumulator.addFirst({p, i});
                accumulator.addSecond(std::make_shared<Result>(Result{p, i}));
                if (i % 100 == 0)
                    accumulator.addThird(watched);
            }
            ++producersDone;
        });
    Accumulator::Lists drained;
    // The batches must be appended to drained, not replace it, since the totals below cover the
    // whole run.
    while (producersDone.load() < kProducers)
        accumulator.drainInto(drained);
    for (std::thread& producer : producers)
        producer.join();
    accumulator.drainInto(drained);

    ASSERT_EQ(drained.first.size(), static_cast<std::size_t>(kProducers * kEach));
    ASSERT_EQ(drained.second.size(), static_cast<std::size_t>(kProducers * kEach));
    // Each producer adds the shared string at i = 0, 100, ..., 3900, which is 40 times, so 120 in
    // all.
    EXPECT_EQ(drained.third.size(), static_cast<std::size_t>(kProducers * kEach / 100));
    // The two lists are counted separately: another producer may add between one producer's
    // addFirst and addSecond, so the same index can hold different records in each.
    std::vector<int> nextFirst(kProducers, 0);
    std::vector<int> nextSecond(kProducers, 0);
    for (std::size_t i = 0; i < drained.first.size(); ++i) {
        const Result& plain = drained.first[i];
        ASSERT_EQ(plain.sequence, nextFirst[static_cast<std::size_t>(plain.producer)]++);
        const Result& shared = *drained.second[i];
        ASSERT_EQ(shared.sequence, nextSecond[static_cast<std::size_t>(shared.producer)]++);
    }
    // Drops the references held by the drained lists. The local watched is then the only owner
    // unless the accumulator kept one.
    drained = Accumulator::Lists();
    EXPECT_EQ(watched.use_count(), 1);

    Accumulator::Lists nothing;
    accumulator.drainInto(nothing);
    EXPECT_TRUE(nothing.first.empty() && nothing.second.empty() && nothing.third.empty());
}

} // namespace
