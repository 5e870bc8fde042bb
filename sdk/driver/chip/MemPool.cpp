#include "driver/chip/MemPool.h"

#include "driver/Context.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The fixed header in front of every buffer's descriptor.
struct BufHeader
{
    std::uint32_t flags;
    std::uint32_t reserved;
    MEM_POOLG_poolT* pool;
    MEM_POOLG_bufDescT desc;
};
static_assert(sizeof(BufHeader) == 56, "a buffer header is 56 bytes");

constexpr std::uint32_t MEM_POOL__ERR_OUT_OF_MEM = 0x01140003;
constexpr std::uint32_t MEM_POOL__ERR_INVALID_ARGS = 0x01140002;

BufHeader* headerOf(MEM_POOLG_bufDescH buffer)
{
    return reinterpret_cast<BufHeader*>(reinterpret_cast<std::uint8_t*>(buffer) -
                                        offsetof(BufHeader, desc));
}

} // namespace

struct MEM_POOLG_poolT
{
    bool inUse = false;
    int type = 0;
    std::uint32_t numBuffers = 0;
    std::uint32_t bufferSize = 0;
    std::size_t stride = 0;
    BufHeader* freeStack[kMemPoolFreeStackDepth] = {};
    std::uint32_t freeStackCount = 0;
    std::uint32_t takenCount = 0;
    MEM_POOLG_releaseCbT releaseCb = nullptr;
    void* releaseContext = nullptr;
    std::uint8_t* array = nullptr;
    std::mutex mutex;
    int externalDataMode = 0;

    BufHeader* header(std::uint32_t index)
    {
        return reinterpret_cast<BufHeader*>(array + index * stride);
    }
};

namespace {

struct PoolTable
{
    std::mutex mutex;
    MEM_POOLG_poolT pools[kMemPoolTableSize];

    ~PoolTable()
    {
        for (MEM_POOLG_poolT& pool : pools)
            std::free(pool.array);
    }
};

PoolTable* poolTable()
{
    return bv::driver::moduleRecord<PoolTable>(bv::driver::kSlotMemoryPools);
}

void initHeader(MEM_POOLG_poolT* pool, BufHeader* header)
{
    header->flags = kMemPoolBufferMark;
    header->reserved = 0;
    header->pool = pool;
    MEM_POOLG_bufDescT& desc = header->desc;
    desc.dataP = pool->type == MEM_POOLG_TYPE_ALLOC_HEAP_E
                     ? reinterpret_cast<std::uint8_t*>(header) + sizeof(BufHeader)
                     : nullptr;
    desc.dataLen = 0;
    desc.auxLen = 0;
    desc.externalDataP = nullptr;
    desc.size = pool->bufferSize;
    desc.refCount = 0;
    desc.nextP = nullptr;
}

void releasePool(MEM_POOLG_poolT* pool)
{
    std::free(pool->array);
    pool->array = nullptr;
    pool->inUse = false;
    pool->freeStackCount = 0;
    pool->takenCount = 0;
}

// Gives a buffer back with its pool's mutex held.
std::uint32_t giveBackLocked(MEM_POOLG_poolT* pool, BufHeader* header)
{
    if (header->flags & kMemPoolTakenBit) {
        header->flags &= ~kMemPoolTakenBit;
        --pool->takenCount;
        if (pool->freeStackCount < kMemPoolFreeStackDepth)
            pool->freeStack[pool->freeStackCount++] = header;
    }
    if (pool->releaseCb)
        return pool->releaseCb(pool->releaseContext, &header->desc);
    return 0;
}

} // namespace

void MEM_POOLG_initTbl()
{
    PoolTable* table = poolTable();
    std::lock_guard<std::mutex> lock(table->mutex);
    for (MEM_POOLG_poolT& pool : table->pools) {
        if (pool.inUse)
            releasePool(&pool);
    }
}

std::uint32_t MEM_POOLG_initPool(MEM_POOLG_handleT* poolOut, int type, const MEM_POOLG_cfgT* cfg)
{
    if (poolOut)
        *poolOut = nullptr;
    if (!poolOut || !cfg || (type != MEM_POOLG_TYPE_ALLOC_HEAP_E && type != MEM_POOLG_TYPE_ALLOC_USER_E))
        return MEM_POOL__ERR_INVALID_ARGS;
    PoolTable* table = poolTable();
    std::lock_guard<std::mutex> lock(table->mutex);
    MEM_POOLG_poolT* pool = nullptr;
    for (MEM_POOLG_poolT& candidate : table->pools) {
        if (!candidate.inUse) {
            pool = &candidate;
            break;
        }
    }
    if (!pool)
        return MEM_POOL__ERR_OUT_OF_MEM;
    pool->type = type;
    pool->numBuffers = cfg->numBuffers;
    pool->bufferSize = cfg->bufferSize;
    pool->releaseCb = cfg->releaseCb;
    pool->releaseContext = cfg->releaseContext;
    pool->externalDataMode = cfg->externalDataMode;
    pool->freeStackCount = 0;
    pool->takenCount = 0;
    // Buffers start on 8-byte boundaries so that every header is aligned.
    const std::size_t data = type == MEM_POOLG_TYPE_ALLOC_HEAP_E ? (std::size_t(cfg->bufferSize) + 7) & ~std::size_t(7) : 0;
    pool->stride = sizeof(BufHeader) + data;
    pool->array = static_cast<std::uint8_t*>(std::calloc(cfg->numBuffers ? cfg->numBuffers : 1, pool->stride));
    if (!pool->array)
        return MEM_POOL__ERR_OUT_OF_MEM;
    for (std::uint32_t i = 0; i < pool->numBuffers; ++i)
        initHeader(pool, pool->header(i));
    pool->inUse = true;
    *poolOut = pool;
    return MEM_POOL__RET_SUCCESS;
}

std::uint32_t MEM_POOLG_alloc(MEM_POOLG_handleT pool, std::uint32_t size, MEM_POOLG_bufDescH* buffer)
{
    if (buffer)
        *buffer = nullptr;
    if (!pool || !buffer)
        return MEM_POOL__ERR_ALLOC_BUF_FAIL_NULL_HANDLE;
    if (size > pool->bufferSize)
        return MEM_POOL__ERR_ALLOC_BUF_FAIL_BIG_BUF_SIZE;
    std::lock_guard<std::mutex> lock(pool->mutex);
    BufHeader* header = nullptr;
    if (pool->freeStackCount > 0) {
        header = pool->freeStack[--pool->freeStackCount];
    } else {
        for (std::uint32_t i = 0; i < pool->numBuffers; ++i) {
            if (!(pool->header(i)->flags & kMemPoolTakenBit)) {
                header = pool->header(i);
                break;
            }
        }
    }
    if (!header)
        return MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL;
    header->flags |= kMemPoolTakenBit;
    ++pool->takenCount;
    MEM_POOLG_bufDescT& desc = header->desc;
    if (pool->externalDataMode == 1)
        desc.dataP = desc.externalDataP;
    else if (pool->type == MEM_POOLG_TYPE_ALLOC_HEAP_E)
        desc.dataP = reinterpret_cast<std::uint8_t*>(header) + sizeof(BufHeader);
    desc.refCount = 1;
    desc.dataLen = 0;
    desc.auxLen = 0;
    desc.nextP = nullptr;
    *buffer = &desc;
    return MEM_POOL__RET_SUCCESS;
}

std::uint32_t MEM_POOLG_getRoom(MEM_POOLG_bufDescH buffer)
{
    if (!buffer)
        return 0;
    BufHeader* header = headerOf(buffer);
    if (header->pool->type != MEM_POOLG_TYPE_ALLOC_HEAP_E || !buffer->dataP)
        return 0;
    const std::uint8_t* start = reinterpret_cast<std::uint8_t*>(header) + sizeof(BufHeader);
    const std::uint8_t* end = start + buffer->size;
    if (buffer->dataP < start || buffer->dataP > end)
        return 0;
    return std::uint32_t(end - buffer->dataP);
}

MEM_POOLG_handleT MEM_POOLG_poolOf(MEM_POOLG_bufDescH buffer)
{
    if (!buffer)
        return nullptr;
    BufHeader* header = headerOf(buffer);
    return (header->flags & 0xFFFF) == kMemPoolBufferMark ? header->pool : nullptr;
}

void MEM_POOLG_free(MEM_POOLG_bufDescH chain)
{
    while (chain) {
        BufHeader* header = headerOf(chain);
        MEM_POOLG_poolT* pool = header->pool;
        std::lock_guard<std::mutex> lock(pool->mutex);
        MEM_POOLG_bufDescH next = chain->nextP;
        if (chain->refCount > 0 && --chain->refCount == 0)
            giveBackLocked(pool, header);
        chain = next;
    }
}

void MEM_POOLG_addRef(MEM_POOLG_bufDescH chain)
{
    while (chain) {
        std::lock_guard<std::mutex> lock(headerOf(chain)->pool->mutex);
        ++chain->refCount;
        chain = chain->nextP;
    }
}

void MEM_POOLG_chain(MEM_POOLG_bufDescH chain, MEM_POOLG_bufDescH tail)
{
    if (!chain || !tail)
        return;
    MEM_POOLG_bufDescH last = chain;
    while (last->nextP)
        last = last->nextP;
    MEM_POOLG_poolT* lastPool = headerOf(last)->pool;
    std::unique_lock<std::mutex> lastLock(lastPool->mutex);
    const std::uint32_t count = last->refCount;
    for (MEM_POOLG_bufDescH b = tail; b; b = b->nextP) {
        MEM_POOLG_poolT* pool = headerOf(b)->pool;
        std::unique_lock<std::mutex> lock;
        if (pool != lastPool)
            lock = std::unique_lock<std::mutex>(pool->mutex);
        if (b->refCount >= count)
            break;
        b->refCount = count;
    }
    last->nextP = tail;
}

std::uint32_t MEM_POOLG_getChainLen(MEM_POOLG_bufDescH chain)
{
    std::uint32_t length = 0;
    for (; chain; chain = chain->nextP)
        length += chain->dataLen;
    return length;
}

std::uint32_t MEM_POOLG_getBufSize(MEM_POOLG_handleT pool)
{
    return pool ? pool->bufferSize : 0;
}

std::uint32_t MEM_POOLG_getNumBufs(MEM_POOLG_handleT pool)
{
    return pool ? pool->numBuffers : 0;
}

std::uint32_t MEM_POOLG_getNumFree(MEM_POOLG_handleT pool)
{
    if (!pool)
        return 0;
    std::lock_guard<std::mutex> lock(pool->mutex);
    return pool->numBuffers - pool->takenCount;
}

void MEM_POOLG_closePool(MEM_POOLG_handleT pool)
{
    if (!pool)
        return;
    PoolTable* table = poolTable();
    std::lock_guard<std::mutex> lock(table->mutex);
    releasePool(pool);
}
