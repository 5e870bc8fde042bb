/*
 * Measures that a warmed-up pool registry lends containers and takes them back without a call of
 * the global operator new. The typed suite runs the same borrow-fill-return cycle on vectors and
 * pooled hash containers and compares the call counter before and after. That counter covers the
 * whole program, so nothing else may allocate between the two readings. A cold registry shows that
 * the counter reacts, and the last test returns objects on other threads.
 */
#include "counting_operator_new.h"
#include "base/pools/ObjectPool.h"

#include "base/pools/PoolRegistry.h"
#include "base/pools/PooledHashContainers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Registry = bv::PoolRegistry;

// Warming up uses the same number of entries as the measured cycles, so the containers have
// already grown to the size they need.
constexpr int kWarmUpCycles = 3;
constexpr int kSteadyCycles = 10000;
constexpr int kEntries = 200;

struct Record {
    uint64_t query = 0;
    uint64_t index = 0;
    uint64_t cost = 0;
};

struct RecordKey {
    uint32_t frame;
    uint32_t slot;
    bool operator==(const RecordKey& other) const
    {
        return frame == other.frame && slot == other.slot;
    }
};

struct RecordKeyHash {
    size_t operator()(const RecordKey& key) const
    {
        // The frame fills the upper 32 bits and the slot the lower ones, so with a 64-bit size_t
        // different keys have different hashes: frame 1, slot 3 gives 0x100000003.
        return (static_cast<size_t>(key.frame) << 32) ^ key.slot;
    }
};

// Each fill overload must leave exactly n elements in an empty container, because the steady-state
// test adds up the sizes. This one appends, so values left over from an earlier borrower would
// show in the sum.
void fill(std::vector<double>& values, int n)
{
    for (int i = 0; i < n; ++i)
        values.push_back(i * 0.5);
}
void fill(std::vector<Record>& records, int n)
{
    for (int i = 0; i < n; ++i)
        records.push_back(Record{uint64_t(i), uint64_t(i) * 2, uint64_t(i) % 7});
}
void fill(std::vector<bool>& bits, int n)
{
    bits.resize(n);
    for (int i = 0; i < n; i += 3)
        bits[i] = true;
}
void fill(bv::PooledHashMap<uint64_t, Record>& map, int n)
{
    // Multiples of 31 are distinct keys, so each emplace adds an entry.
    for (int i = 0; i < n; ++i)
        map.emplace(uint64_t(i) * 31, Record{uint64_t(i), 0, 0});
}
void fill(bv::PooledHashSet<RecordKey, RecordKeyHash>& set, int n)
{
    for (int i = 0; i < n; ++i)
        set.insert(RecordKey{uint32_t(i), uint32_t(i * 3)});
}

// One borrow-fill-return cycle through a handle, and one through a shared pointer.
template <typename T>
size_t cycle(Registry& registry, int entries)
{
    size_t filled = 0;
    {
        auto handle = registry.acquire<T>();
        fill(*handle, entries);
        filled += handle->size();
    }
    {
        auto handle = registry.acquire<T>();
        std::shared_ptr<T> shared = handle.share();
        // After share() the shared pointer owns the object, so releasing the handle does not
        // return it. It goes back when the shared pointer dies at the end of this block.
        handle.release();
        fill(*shared, entries);
        filled += shared->size();
    }
    return filled;
}

template <typename T>
class PoolSteadyState : public ::testing::Test {};

using PooledTypes =
    ::testing::Types<std::vector<double>, std::vector<Record>, std::vector<bool>,
                     bv::PooledHashMap<uint64_t, Record>, bv::PooledHashSet<RecordKey, RecordKeyHash>>;
TYPED_TEST_SUITE(PoolSteadyState, PooledTypes);

TYPED_TEST(PoolSteadyState, WarmPoolBorrowsAndReturnsWithoutOperatorNew)
{
    Registry registry;
    for (int i = 0; i < kWarmUpCycles; ++i)
        cycle<TypeParam>(registry, kEntries);

    const size_t before = pooltest::operatorNewCalls();
    size_t filled = 0;
    for (int i = 0; i < kSteadyCycles; ++i)
        filled += cycle<TypeParam>(registry, kEntries);
    // The difference is taken before the expectations run, so that allocations made by the test
    // framework are not counted.
    const size_t calls = pooltest::operatorNewCalls() - before;

    EXPECT_EQ(calls, 0u);
    // Both borrows of a cycle contribute 200 entries: 2 * 10000 * 200 = 4000000.
    EXPECT_EQ(filled, size_t(2) * kSteadyCycles * kEntries);
}

TEST(PoolSteadyState, ColdPoolIsSeenAllocating)
{
    // The counter works: the first borrow of a new type makes its pool.
    Registry registry;
    // Read after the registry is constructed, so only the cycle itself is measured.
    const size_t before = pooltest::operatorNewCalls();
    cycle<std::vector<double>>(registry, kEntries);
    EXPECT_GT(pooltest::operatorNewCalls(), before);
}

TEST(PoolThreads, ObjectsReturnOnFourThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    Registry registry;
    auto pool = registry.poolFor<std::vector<Record>>();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::shared_ptr<std::vector<Record>>> lent;
        for (int t = 0; t < kThreads; ++t) {
            auto handle = registry.acquire<std::vector<Record>>();
            handle->resize(t + 1);
            lent.push_back(handle.share());
        }
        std::vector<std::thread> threads;
        // Moving the pointer into the closure makes the thread the sole owner, so reset() returns
        // the object on that thread. The lambda is mutable because reset() changes its captured
        // copy.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([object = std::move(lent[t])]() mutable { object.reset(); });
        for (std::thread& thread : threads)
            thread.join();
        // The count stays at four in each round, which shows that later rounds reuse the returned
        // objects and make no more.
        ASSERT_EQ(pool->freeCount(), size_t(kThreads));
    }
    // The objects went back holding one to four elements, so an empty one here was cleared on its
    // return.
    auto handle = registry.acquire<std::vector<Record>>();
    EXPECT_TRUE(handle->empty());
}

} // namespace
