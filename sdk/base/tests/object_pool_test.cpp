#include "base/pools/ObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Record
{
    static std::atomic<int> alive;
    int value = 0;
    Record() { ++alive; }
    ~Record() { --alive; }
};
std::atomic<int> Record::alive{0};

class ObjectPoolTest : public ::testing::Test
{
protected:
    void SetUp() override { Record::alive = 0; }
    void TearDown() override { EXPECT_EQ(Record::alive.load(), 0); }
};

TEST_F(ObjectPoolTest, LatestReturnedObjectComesOutFirst)
{
    bv::ObjectPool<Record> pool;
    auto a = pool.acquire();
    auto b = pool.acquire();
    a->value = 1;
    b->value = 2;
    Record* first = a.get();
    Record* second = b.get();
    a.reset();
    b.reset(); // returned last
    EXPECT_EQ(pool.freeCount(), 2u);
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), second);
    EXPECT_EQ(again->value, 2); // recycled as it was
    auto next = pool.acquire();
    EXPECT_EQ(next.get(), first);
    EXPECT_EQ(pool.pooledCount(), 2u);
}

TEST_F(ObjectPoolTest, GrowsWhenEmptyAndReturnsOnLastRelease)
{
    bv::ObjectPool<Record> pool;
    for (int i = 0; i < 6; ++i)
        pool.add(std::make_unique<Record>());
    std::vector<std::shared_ptr<Record>> held;
    for (int i = 0; i < 7; ++i)
        held.push_back(pool.acquire());
    EXPECT_EQ(pool.pooledCount(), 7u);
    EXPECT_EQ(pool.freeCount(), 0u);
    std::shared_ptr<Record> copy = held[3];
    held.clear();
    EXPECT_EQ(pool.freeCount(), 6u); // one still held by copy
    copy.reset();
    EXPECT_EQ(pool.freeCount(), 7u);
    EXPECT_EQ(Record::alive.load(), 7);
}

TEST_F(ObjectPoolTest, NotGrowableHandsOutStandaloneObjects)
{
    bv::ObjectPool<Record> pool(false);
    pool.add(std::make_unique<Record>());
    auto pooled = pool.acquire();
    auto standalone = pool.acquire();
    ASSERT_TRUE(standalone);
    EXPECT_EQ(Record::alive.load(), 2);
    standalone.reset();
    EXPECT_EQ(Record::alive.load(), 1); // freed, never entered the pool
    EXPECT_EQ(pool.freeCount(), 0u);
    pooled.reset();
    EXPECT_EQ(pool.freeCount(), 1u);
}

TEST_F(ObjectPoolTest, ObjectOutlivingThePoolIsDeletedWithTheCore)
{
    std::shared_ptr<Record> survivor;
    {
        bv::ObjectPool<Record> pool;
        survivor = pool.acquire();
        pool.acquire(); // returned at once
    }
    // The core lives on with the survivor, and so does the free object it holds.
    EXPECT_EQ(Record::alive.load(), 2);
    survivor.reset();
    EXPECT_EQ(Record::alive.load(), 0);
}

// A pooled type that hands out shared pointers to itself keeps a weak reference to its first
// owner, the pool's own hand-out.
struct SelfSharing : std::enable_shared_from_this<SelfSharing>
{
    static std::atomic<int> alive;
    SelfSharing() { ++alive; }
    ~SelfSharing() { --alive; }
};
std::atomic<int> SelfSharing::alive{0};

TEST_F(ObjectPoolTest, ObjectsThatShareThemselvesGoWithThePool)
{
    SelfSharing::alive = 0;
    {
        bv::ObjectPool<SelfSharing> pool;
        auto first = pool.acquire();
        auto second = pool.acquire();
        EXPECT_EQ(first->shared_from_this(), first);
        first.reset();
        second.reset();
        EXPECT_EQ(pool.freeCount(), 2u);
        // A recycled object shares itself through its new hand-out.
        auto again = pool.acquire();
        EXPECT_EQ(again->shared_from_this(), again);
    }
    EXPECT_EQ(SelfSharing::alive.load(), 0);

    // Returned after the pool went: deleted with the core as soon as it is back.
    std::shared_ptr<SelfSharing> survivor;
    {
        bv::ObjectPool<SelfSharing> pool;
        survivor = pool.acquire();
    }
    EXPECT_EQ(SelfSharing::alive.load(), 1);
    survivor.reset();
    EXPECT_EQ(SelfSharing::alive.load(), 0);
}

TEST_F(ObjectPoolTest, DrainDeletesOnlyFreeObjectsAndFactoryIsUsed)
{
    int made = 0;
    bv::ObjectPool<Record> pool(true, [&made] {
        auto r = std::make_unique<Record>();
        r->value = ++made;
        return r;
    });
    auto kept = pool.acquire();
    pool.acquire();
    EXPECT_EQ(made, 2);
    pool.drain();
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_EQ(pool.pooledCount(), 1u);
    EXPECT_EQ(Record::alive.load(), 1);
    kept.reset();
    EXPECT_EQ(pool.freeCount(), 1u);
}

TEST_F(ObjectPoolTest, ReleasesFromManyThreadsAllComeBack)
{
    bv::ObjectPool<Record> pool;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&pool] {
            for (int i = 0; i < kRounds; ++i) {
                auto a = pool.acquire();
                auto b = pool.acquire();
                a->value = i;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(pool.freeCount(), pool.pooledCount());
    EXPECT_LE(pool.pooledCount(), size_t(2 * kThreads));
}

} // namespace
