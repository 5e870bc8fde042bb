#include "base/pools/BlockPool.h"
#include "base/pools/PoolAllocator.h"
#include "base/pools/SizeClassPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <set>
#include <vector>

namespace {

std::shared_ptr<bv::SizeClassPool> makePool()
{
    return bv::PoolAllocator<int>::createPool();
}

size_t chunksOf(const bv::SizeClassPool& pool, size_t classIndex)
{
    return pool.classPool(classIndex).chunkCount();
}

TEST(SizeClassPool, UsesTheFourClassesOfTheHashContainers)
{
    auto pool = makePool();
    EXPECT_EQ(pool->classSizes(), (std::vector<uint32_t>{32, 128, 256, 512}));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(chunksOf(*pool, i), 0u) << "a new pool carves nothing yet";
}

// Which class serves a request: the first whose blocks are large enough; none past 512 bytes.
TEST(SizeClassPool, RequestGoesToTheFirstLargeEnoughClass)
{
    struct Case {
        size_t bytes;
        int classIndex; // -1: served by malloc
    };
    const Case cases[] = {{1, 0}, {32, 0}, {33, 1}, {128, 1}, {129, 2}, {256, 2}, {257, 3},
                          {512, 3}, {513, -1}, {4096, -1}};
    for (const Case& c : cases) {
        auto pool = makePool();
        void* memory = pool->allocate(c.bytes);
        ASSERT_NE(memory, nullptr);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(chunksOf(*pool, i), i == c.classIndex ? 1u : 0u)
                << c.bytes << " bytes, class " << i;
        // The whole request is usable.
        static_cast<unsigned char*>(memory)[c.bytes - 1] = 0xA5;
        pool->deallocate(memory, c.bytes);
    }
}

TEST(SizeClassPool, OneChunkServes128BlocksOf32Bytes)
{
    auto pool = makePool();
    std::vector<char*> blocks;
    for (int i = 0; i < 128; ++i)
        blocks.push_back(static_cast<char*>(pool->allocate(24)));
    EXPECT_EQ(chunksOf(*pool, 0), 1u);
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i] - blocks[i - 1], 32) << "blocks are carved in order";

    void* next = pool->allocate(24);
    EXPECT_EQ(chunksOf(*pool, 0), 2u);
    pool->deallocate(next, 24);
    for (char* block : blocks)
        pool->deallocate(block, 24);
}

TEST(SizeClassPool, FreedBlockIsHandedOutBeforeANewOneIsCarved)
{
    auto pool = makePool();
    void* a = pool->allocate(100);
    void* b = pool->allocate(100);
    pool->deallocate(a, 100);
    EXPECT_EQ(pool->allocate(100), a);
    void* c = pool->allocate(100);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(chunksOf(*pool, 1), 1u);
}

TEST(SizeClassPool, BlocksOfAClassNeverOverlap)
{
    auto pool = makePool();
    std::set<uintptr_t> starts;
    for (int i = 0; i < 40; ++i) {
        auto address = reinterpret_cast<uintptr_t>(pool->allocate(512));
        for (uintptr_t other : starts)
            EXPECT_TRUE(address + 512 <= other || other + 512 <= address);
        starts.insert(address);
    }
    EXPECT_EQ(chunksOf(*pool, 3), 5u) << "eight 512-byte blocks per chunk";
}

TEST(BlockPool, RefusesBlocksTooSmallForTheFreeList)
{
    EXPECT_THROW(bv::BlockPool(4, 4096), std::bad_alloc);
    EXPECT_NO_THROW(bv::BlockPool(8, 4096));
}

TEST(PoolAllocator, CopiesAndReboundCopiesShareOnePool)
{
    bv::PoolAllocator<int> ints;
    bv::PoolAllocator<double> doubles(ints);
    bv::PoolAllocator<int> copy = ints;
    EXPECT_EQ(ints.pool(), doubles.pool());
    EXPECT_TRUE(copy == ints);
    EXPECT_TRUE(bv::PoolAllocator<int>() != ints) << "a default allocator makes its own pool";
}

} // namespace
