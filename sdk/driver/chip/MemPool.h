#pragma once

// Fixed buffer pools of the vision-chip host library.
//
// Every chip packet, frame and forwarded log line travels in a pool buffer: a pool is created once
// with a buffer count and size, and buffers are then taken and given back without allocating.
// Buffers carry a reference count, so several holders can share one, and chain into one logical
// packet (also across pools). The last released buffers are taken first. The 34 pool records live
// in a slot of the current driver context.

#include "driver/OsLayer.h"

#include <cstdint>

// Status codes of the pools (processor HOST, module MEM_POOL).
inline constexpr std::uint32_t MEM_POOL__RET_SUCCESS = 0x01140000;
inline constexpr std::uint32_t MEM_POOL__ERR_ALLOC_BUF_FAIL_NULL_HANDLE = 0x0114000B;
inline constexpr std::uint32_t MEM_POOL__ERR_ALLOC_BUF_FAIL_BIG_BUF_SIZE = 0x0114000C;
inline constexpr std::uint32_t MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL = 0x0114000D;
inline constexpr std::uint32_t MEM_POOL__ERR_ALLOC_BUF_FAIL_OUT_OF_RANGE = 0x0114000E;

inline constexpr int kMemPoolTableSize = 34;
inline constexpr int kMemPoolFreeStackDepth = 16;
// Marks a pool buffer in its header; bit 16 is set while the buffer is taken.
inline constexpr std::uint32_t kMemPoolBufferMark = 0xA5A5;
inline constexpr std::uint32_t kMemPoolTakenBit = 0x10000;

enum MEM_POOLG_typeE : int
{
    MEM_POOLG_TYPE_ALLOC_HEAP_E = 0, // data right behind each buffer's header
    MEM_POOLG_TYPE_ALLOC_USER_E = 1, // buffers without data of their own
};

struct MEM_POOLG_poolT;

// What a holder sees of a buffer (its handle points here). The 16 header bytes before it hold
// the mark and the owning pool.
struct MEM_POOLG_bufDescT
{
    std::uint8_t* dataP;        // where the data is; callers may move it within the buffer
    std::uint32_t dataLen;      // bytes in use; 0 when taken
    std::uint32_t auxLen;       // not interpreted by the pool
    std::uint8_t* externalDataP; // data used in external-data mode
    std::uint32_t size;         // the pool's buffer size
    std::uint32_t refCount;     // 1 when taken
    MEM_POOLG_bufDescT* nextP;  // next buffer of a chain; null when taken
};

using MEM_POOLG_bufDescH = MEM_POOLG_bufDescT*;
// Called after a buffer has returned to its pool, with the pool's mutex held.
using MEM_POOLG_releaseCbT = std::uint32_t (*)(void* context, MEM_POOLG_bufDescH buffer);

struct MEM_POOLG_cfgT
{
    std::uint32_t bufferSize = 0;
    std::uint32_t numBuffers = 0;
    MEM_POOLG_releaseCbT releaseCb = nullptr;
    void* releaseContext = nullptr;
    int externalDataMode = 0;
};

using MEM_POOLG_handleT = MEM_POOLG_poolT*;

// Clears all 34 pool records of the current context (pools still held are destroyed).
void MEM_POOLG_initTbl();
// A pool of the given kind, or null (unknown kind, table full, allocation failed).
std::uint32_t MEM_POOLG_initPool(MEM_POOLG_handleT* pool, int type, const MEM_POOLG_cfgT* cfg);
// Takes a buffer of at least `size` bytes (the most recently released one first).
std::uint32_t MEM_POOLG_alloc(MEM_POOLG_handleT pool, std::uint32_t size, MEM_POOLG_bufDescH* buffer);
// Drops one reference from every buffer of the chain; buffers reaching 0 go back to their pools.
void MEM_POOLG_free(MEM_POOLG_bufDescH chain);
// Adds one reference to every buffer of the chain.
void MEM_POOLG_addRef(MEM_POOLG_bufDescH chain);
// Links `tail` behind the last buffer of `chain`, raising the leading buffers of `tail` to that
// buffer's reference count.
void MEM_POOLG_chain(MEM_POOLG_bufDescH chain, MEM_POOLG_bufDescH tail);
// Sum of the lengths along the chain.
std::uint32_t MEM_POOLG_getChainLen(MEM_POOLG_bufDescH chain);
std::uint32_t MEM_POOLG_getBufSize(MEM_POOLG_handleT pool);
std::uint32_t MEM_POOLG_getNumBufs(MEM_POOLG_handleT pool);
std::uint32_t MEM_POOLG_getNumFree(MEM_POOLG_handleT pool);
void MEM_POOLG_closePool(MEM_POOLG_handleT pool);
// Bytes from the buffer's data start to the end of its inline data (0 for buffers without any).
std::uint32_t MEM_POOLG_getRoom(MEM_POOLG_bufDescH buffer);
// The pool a buffer belongs to (null for something that is not a pool buffer).
MEM_POOLG_handleT MEM_POOLG_poolOf(MEM_POOLG_bufDescH buffer);
