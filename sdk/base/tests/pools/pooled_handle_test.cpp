/*
 * Checks the life of pooled objects from the first request for a pool to the deletion of its idle
 * objects. A registry keeps one pool per element type; acquire() takes an object from it into a
 * handle, and release(), the handle's destructor or the last shared copy puts it back emptied. The
 * tests follow this through raw pointers, the pool's free count and an element type with counters.
 * Raw pointers to returned objects may be read only while the pool still holds them.
 */
#include "base/pools/ObjectPool.h"

#include "base/pools/PoolRegistry.h"
#include "base/pools/PooledHashContainers.h"
#include "base/pools/PooledHandle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Registry = bv::PoolRegistry;

struct Record {
    uint64_t query = 0;
    uint64_t index = 0;
    uint64_t cost = 0;
};

// An element type that counts its live instances and how often it was emptied.
struct Tracked {
    // Shared by all instances, so tests compare it with a value taken at their start instead of
    // with zero.
    static int alive;
    // Belongs to the object and is not reset by clear(), so it adds up over several borrowings.
    int clears = 0;
    std::vector<int> values;
    Tracked() { ++alive; }
    ~Tracked() { --alive; }
    void clear()
    {
        ++clears;
        values.clear();
    }
};
int Tracked::alive = 0;

// Bucket counts are up to the container's implementation, so the expected number is measured on a
// new set and not written down.
size_t freshBucketCount()
{
    return bv::PooledHashSet<uint64_t>().bucket_count();
}

TEST(PoolRegistry, FirstRequestMakesAPoolWithOneIdleObject)
{
    Registry registry;
    auto pool = registry.poolFor<std::vector<double>>();
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->freeCount(), 1u);
    EXPECT_EQ(registry.poolFor<std::vector<double>>(), pool);
    // Pools of different element types have unrelated pointer types, so both are cast to void* to
    // compare the addresses.
    EXPECT_NE(static_cast<void*>(registry.poolFor<std::vector<Record>>().get()),
              static_cast<void*>(pool.get()))
        << "each element type has its own pool";
    EXPECT_EQ(registry.poolCount(), 2u);
}

TEST(PoolRegistry, TwoBorrowersGetThePremadeAndANewObjectAndTheLastReturnedComesFirst)
{
    Registry registry;
    auto pool = registry.poolFor<std::vector<Record>>();
    std::vector<Record>* premade = nullptr;
    std::vector<Record>* made = nullptr;
    {
        auto first = registry.acquire<std::vector<Record>>();
        auto second = registry.acquire<std::vector<Record>>();
        premade = first.get();
        made = second.get();
        EXPECT_NE(premade, made);
        EXPECT_EQ(pool->freeCount(), 0u);
        // The order matters: the premade object is returned last, lies on top of the free stack
        // and is the next one lent.
        second.release();
        first.release();
    }
    EXPECT_EQ(pool->freeCount(), 2u);
    auto next = registry.acquire<std::vector<Record>>();
    EXPECT_EQ(next.get(), premade) << "last in, first out";
}

// Each type's pool holds a single object here, so the second borrow gets the very container that
// was filled before. Its elements are gone, but the room for 1000 of them is kept.
TEST(PoolRegistry, ReleasedContainersComeBackEmptyWithTheirCapacity)
{
    Registry registry;
    {
        auto values = registry.acquire<std::vector<double>>();
        values->assign(1000, 2.5);
        auto records = registry.acquire<std::vector<Record>>();
        records->resize(1000);
        auto bits = registry.acquire<std::vector<bool>>();
        bits->assign(1000, true);
    }
    auto values = registry.acquire<std::vector<double>>();
    EXPECT_EQ(values->size(), 0u);
    EXPECT_GE(values->capacity(), 1000u);
    auto records = registry.acquire<std::vector<Record>>();
    EXPECT_EQ(records->size(), 0u);
    EXPECT_GE(records->capacity(), 1000u);
    auto bits = registry.acquire<std::vector<bool>>();
    EXPECT_EQ(bits->size(), 0u);
    EXPECT_GE(bits->capacity(), 1000u);
}

// Unlike vectors, hash containers do not keep their grown storage: they come back with the bucket
// count of a new one.
TEST(PoolRegistry, GrownHashContainersComeBackEmptyWithANewContainersBuckets)
{
    Registry registry;
    size_t grownBuckets = 0;
    {
        auto set = registry.acquire<bv::PooledHashSet<uint64_t>>();
        EXPECT_EQ(set->bucket_count(), freshBucketCount());
        EXPECT_FLOAT_EQ(set->max_load_factor(), 1.0f);
        // At a maximum load factor of 1.0, 64 distinct keys need at least 64 buckets, which forces
        // the table to grow.
        for (uint64_t i = 0; i < 64; ++i)
            set->insert(i * 7919);
        grownBuckets = set->bucket_count();
        auto map = registry.acquire<bv::PooledHashMap<uint64_t, Record>>();
        for (uint64_t i = 0; i < 64; ++i)
            (*map)[i] = Record{i, i, i};
    }
    EXPECT_GT(grownBuckets, freshBucketCount());
    auto set = registry.acquire<bv::PooledHashSet<uint64_t>>();
    EXPECT_TRUE(set->empty());
    EXPECT_EQ(set->bucket_count(), freshBucketCount());
    auto map = registry.acquire<bv::PooledHashMap<uint64_t, Record>>();
    EXPECT_TRUE(map->empty());
    EXPECT_EQ(map->bucket_count(), (bv::PooledHashMap<uint64_t, Record>().bucket_count()));
    // Usable again after the reset.
    set->insert(5);
    (*map)[5].cost = 9;
    EXPECT_EQ(set->count(5), 1u);
    EXPECT_EQ(map->at(5).cost, 9u);
}

TEST(PooledHandle, SharedObjectIsEmptiedAndReturnedOnlyWhenTheLastCopyGoes)
{
    Registry registry;
    auto pool = registry.poolFor<Tracked>();
    std::shared_ptr<Tracked> shared;
    std::shared_ptr<Tracked> copy;
    {
        auto handle = registry.acquire<Tracked>();
        handle->values = {1, 2, 3};
        // From here on the shared pointers decide when the object goes back; the handle can still
        // reach it but no longer returns it at the end of the block.
        shared = handle.share();
        copy = shared;
        EXPECT_EQ(shared.get(), handle.get());
    }
    EXPECT_EQ(copy->clears, 0) << "the handle no longer empties a shared object";
    EXPECT_EQ(copy->values.size(), 3u);
    EXPECT_EQ(pool->freeCount(), 0u);
    shared.reset();
    EXPECT_EQ(pool->freeCount(), 0u);
    // The address is kept because the object stays alive in the pool after the last copy is gone,
    // so its counters can still be read.
    Tracked* object = copy.get();
    copy.reset();
    EXPECT_EQ(pool->freeCount(), 1u);
    EXPECT_EQ(object->clears, 1);
    EXPECT_TRUE(object->values.empty());

    // A handle that holds nothing shares a null pointer.
    bv::PooledHandle<Tracked> empty;
    EXPECT_FALSE(empty.share());
}

TEST(PooledHandle, MovedHandleEmptiesOnce)
{
    Registry registry;
    auto handle = registry.acquire<Tracked>();
    Tracked* object = handle.get();
    bv::PooledHandle<Tracked> moved(std::move(handle));
    EXPECT_FALSE(handle);
    // The moved-from handle is empty, so this release does nothing and the object is not cleared.
    handle.release();
    EXPECT_EQ(object->clears, 0);
    // The right side is evaluated first, while the premade object is still lent out, so a second
    // object is made. Only then does the assignment return the first one.
    moved = registry.acquire<Tracked>();
    EXPECT_EQ(object->clears, 1) << "assigning over a handle releases what it held";
    moved.release();
    moved.release();
    // Two objects exist and both are idle. The repeated release has not put the same one on the
    // stack twice, which would give 3.
    EXPECT_EQ(registry.poolFor<Tracked>()->freeCount(), 2u);
}

TEST(PooledHandle, ObjectOutlivingItsRegistryIsFreedWithItsFreeStack)
{
    const int aliveBefore = Tracked::alive;
    auto registry = std::make_unique<Registry>();
    auto handle = registry->acquire<Tracked>();
    auto other = registry->acquire<Tracked>();
    other.release();
    EXPECT_EQ(Tracked::alive, aliveBefore + 2);
    // At this point one object is idle and one is lent. Destroying the registry deletes neither,
    // because the lent object's handle still holds on to the free stack.
    registry.reset();
    EXPECT_EQ(Tracked::alive, aliveBefore + 2) << "the borrowed object keeps the free stack";
    handle->values.push_back(4);
    // The object returns to the stack, whose last owner then goes, so the live count drops by two
    // in this one step.
    handle.release();
    EXPECT_EQ(Tracked::alive, aliveBefore) << "both go with the free stack's last owner";
}

TEST(ObjectPoolInRegistry, DrainDeletesTheIdleObjectsAndTheNextBorrowMakesOne)
{
    // Taken before poolFor(), since the first request for a pool already makes an object.
    const int aliveBefore = Tracked::alive;
    Registry registry;
    auto pool = registry.poolFor<Tracked>();
    {
        // The first borrow takes the premade object and the other two make new ones, so three are
        // idle after the block.
        auto a = registry.acquire<Tracked>();
        auto b = registry.acquire<Tracked>();
        auto c = registry.acquire<Tracked>();
    }
    EXPECT_EQ(pool->freeCount(), 3u);
    // Draining removes the idle objects but leaves the pool usable: the next borrow finds the
    // stack empty and makes one object.
    pool->drain();
    EXPECT_EQ(pool->freeCount(), 0u);
    EXPECT_EQ(Tracked::alive, aliveBefore);
    auto next = registry.acquire<Tracked>();
    EXPECT_EQ(Tracked::alive, aliveBefore + 1);
}

} // namespace
