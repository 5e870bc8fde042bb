#pragma once

#include <cstddef>

namespace bv {

// A fixed-size block allocator: blocks of one size are carved from chunks taken from malloc, and
// freed blocks go on an intrusive free list (the first 8 bytes of a free block hold the address of
// the next one). Freed blocks are handed out again before any new block is carved; chunks are
// given back only when the pool ends. No lock: one owner uses it at a time.
class BlockPool {
public:
    // Blocks of blockSize bytes (at least 8, else std::bad_alloc) from chunks of chunkBytes.
    BlockPool(size_t blockSize, size_t chunkBytes);
    ~BlockPool();

    BlockPool(BlockPool&& other) noexcept;
    BlockPool& operator=(BlockPool&&) = delete;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // One block; throws std::bad_alloc when no chunk can be had.
    void* allocate();
    // Puts a block of this pool on the free list.
    void deallocate(void* block);

    size_t chunkCount() const { return chunkCount_; }

private:
    struct ChunkNode {
        ChunkNode* next;
        void* memory;
    };

    // Starts carving blocks over a new chunk.
    void resetCarving(void* chunk);
    void takeNewChunk();

    size_t blockSize_;
    size_t chunkBytes_;
    size_t blocksLeft_ = 0;
    char* nextBlock_ = nullptr;
    void* freeHead_ = nullptr;
    ChunkNode* chunks_ = nullptr;
    size_t chunkCount_ = 0;
};

} // namespace bv
