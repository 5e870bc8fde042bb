#include "driver/chip/MemPool.h"

#include "kvtest/LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

class MemPoolTest : public ::testing::Test
{
protected:
    MEM_POOLG_handleT makePool(std::uint32_t size, std::uint32_t count,
                               int type = MEM_POOLG_TYPE_ALLOC_HEAP_E)
    {
        MEM_POOLG_cfgT cfg;
        cfg.bufferSize = size;
        cfg.numBuffers = count;
        MEM_POOLG_handleT pool = nullptr;
        EXPECT_EQ(MEM_POOLG_initPool(&pool, type, &cfg), MEM_POOL__RET_SUCCESS);
        return pool;
    }

    kvtest::LogCapture m_log; // a fresh driver context: a fresh pool table
};

TEST_F(MemPoolTest, TakesUntilEmptyAndReusesTheLastReleasedFirst)
{
    MEM_POOLG_handleT pool = makePool(64, 4);
    std::vector<MEM_POOLG_bufDescH> taken(4);
    std::set<std::uint8_t*> data;
    for (auto& buffer : taken) {
        ASSERT_EQ(MEM_POOLG_alloc(pool, 64, &buffer), MEM_POOL__RET_SUCCESS);
        EXPECT_EQ(buffer->refCount, 1u);
        EXPECT_EQ(buffer->dataLen, 0u);
        EXPECT_EQ(buffer->size, 64u);
        EXPECT_EQ(MEM_POOLG_poolOf(buffer), pool);
        data.insert(buffer->dataP);
    }
    EXPECT_EQ(data.size(), 4u) << "every buffer has data of its own";
    MEM_POOLG_bufDescH none = reinterpret_cast<MEM_POOLG_bufDescH>(1);
    EXPECT_EQ(MEM_POOLG_alloc(pool, 1, &none), MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), 0u);

    MEM_POOLG_free(taken[1]);
    MEM_POOLG_free(taken[3]);
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), 2u);
    MEM_POOLG_bufDescH again = nullptr;
    ASSERT_EQ(MEM_POOLG_alloc(pool, 8, &again), MEM_POOL__RET_SUCCESS);
    EXPECT_EQ(again, taken[3]);
    ASSERT_EQ(MEM_POOLG_alloc(pool, 8, &again), MEM_POOL__RET_SUCCESS);
    EXPECT_EQ(again, taken[1]);
}

TEST_F(MemPoolTest, SharedBufferReturnsAfterBothReleases)
{
    MEM_POOLG_handleT pool = makePool(32, 2);
    MEM_POOLG_bufDescH buffer = nullptr;
    ASSERT_EQ(MEM_POOLG_alloc(pool, 32, &buffer), MEM_POOL__RET_SUCCESS);
    MEM_POOLG_addRef(buffer);
    MEM_POOLG_free(buffer);
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), 1u);
    MEM_POOLG_free(buffer);
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), 2u);
    MEM_POOLG_free(buffer); // a count already at 0 is left alone
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), 2u);
}

TEST_F(MemPoolTest, RefusesOversizedRequestsAndMissingPools)
{
    MEM_POOLG_handleT pool = makePool(16, 3);
    MEM_POOLG_bufDescH buffer = nullptr;
    EXPECT_EQ(MEM_POOLG_alloc(pool, 17, &buffer), MEM_POOL__ERR_ALLOC_BUF_FAIL_BIG_BUF_SIZE);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), 3u);
    EXPECT_EQ(MEM_POOLG_alloc(nullptr, 1, &buffer), MEM_POOL__ERR_ALLOC_BUF_FAIL_NULL_HANDLE);
    EXPECT_EQ(MEM_POOLG_getBufSize(nullptr), 0u);
    EXPECT_EQ(MEM_POOLG_getNumBufs(pool), 3u);

    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = 8;
    cfg.numBuffers = 1;
    MEM_POOLG_handleT bad = nullptr;
    EXPECT_NE(MEM_POOLG_initPool(&bad, 2, &cfg), MEM_POOL__RET_SUCCESS);
    EXPECT_EQ(bad, nullptr);
}

TEST_F(MemPoolTest, ChainsAcrossPoolsAndReleasesTogether)
{
    MEM_POOLG_handleT small = makePool(16, 2);
    MEM_POOLG_handleT large = makePool(256, 2);
    MEM_POOLG_bufDescH head = nullptr;
    MEM_POOLG_bufDescH tail = nullptr;
    ASSERT_EQ(MEM_POOLG_alloc(small, 16, &head), MEM_POOL__RET_SUCCESS);
    ASSERT_EQ(MEM_POOLG_alloc(large, 256, &tail), MEM_POOL__RET_SUCCESS);
    head->dataLen = 12;
    tail->dataLen = 200;
    MEM_POOLG_addRef(head); // the head is shared: the appended tail must live as long
    MEM_POOLG_chain(head, tail);
    EXPECT_EQ(head->nextP, tail);
    EXPECT_EQ(tail->refCount, 2u);
    EXPECT_EQ(MEM_POOLG_getChainLen(head), 212u);
    MEM_POOLG_free(head);
    EXPECT_EQ(MEM_POOLG_getNumFree(large), 1u);
    MEM_POOLG_free(head);
    EXPECT_EQ(MEM_POOLG_getNumFree(small), 2u);
    EXPECT_EQ(MEM_POOLG_getNumFree(large), 2u);
}

TEST_F(MemPoolTest, ReleaseCallbackRunsForEachBufferGivenBack)
{
    struct Seen
    {
        int calls = 0;
    } seen;
    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = 8;
    cfg.numBuffers = 2;
    cfg.releaseContext = &seen;
    cfg.releaseCb = [](void* context, MEM_POOLG_bufDescH) -> std::uint32_t {
        ++static_cast<Seen*>(context)->calls;
        return 0;
    };
    MEM_POOLG_handleT pool = nullptr;
    ASSERT_EQ(MEM_POOLG_initPool(&pool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg), MEM_POOL__RET_SUCCESS);
    MEM_POOLG_bufDescH a = nullptr;
    MEM_POOLG_bufDescH b = nullptr;
    ASSERT_EQ(MEM_POOLG_alloc(pool, 8, &a), MEM_POOL__RET_SUCCESS);
    ASSERT_EQ(MEM_POOLG_alloc(pool, 8, &b), MEM_POOL__RET_SUCCESS);
    MEM_POOLG_free(a);
    EXPECT_EQ(seen.calls, 1);
    MEM_POOLG_free(b);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), 2u);
    MEM_POOLG_closePool(pool);
}

TEST_F(MemPoolTest, TableHoldsThirtyFourPools)
{
    std::vector<MEM_POOLG_handleT> pools;
    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = 4;
    cfg.numBuffers = 1;
    for (int i = 0; i < kMemPoolTableSize; ++i) {
        MEM_POOLG_handleT pool = nullptr;
        ASSERT_EQ(MEM_POOLG_initPool(&pool, MEM_POOLG_TYPE_ALLOC_USER_E, &cfg), MEM_POOL__RET_SUCCESS);
        pools.push_back(pool);
    }
    MEM_POOLG_handleT extra = nullptr;
    EXPECT_NE(MEM_POOLG_initPool(&extra, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg), MEM_POOL__RET_SUCCESS);
    MEM_POOLG_closePool(pools[5]);
    EXPECT_EQ(MEM_POOLG_initPool(&extra, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg), MEM_POOL__RET_SUCCESS);
    EXPECT_EQ(extra, pools[5]);
    MEM_POOLG_initTbl();
    EXPECT_EQ(MEM_POOLG_initPool(&extra, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg), MEM_POOL__RET_SUCCESS);
    EXPECT_EQ(extra, pools[0]);
}

} // namespace
