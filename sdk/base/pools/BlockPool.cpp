#include "base/pools/BlockPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace bv {

namespace {

// A free block stores the address of the next free block in its first bytes.
constexpr size_t kMinBlockSize = sizeof(void*);

} // namespace

BlockPool::BlockPool(size_t blockSize, size_t chunkBytes)
    : blockSize_(blockSize), chunkBytes_(chunkBytes)
{
    if (blockSize_ < kMinBlockSize || chunkBytes_ < blockSize_)
        throw std::bad_alloc();
}

BlockPool::~BlockPool()
{
    while (chunks_) {
        ChunkNode* next = chunks_->next;
        std::free(chunks_->memory);
        delete chunks_;
        chunks_ = next;
    }
}

BlockPool::BlockPool(BlockPool&& other) noexcept
    : blockSize_(other.blockSize_), chunkBytes_(other.chunkBytes_), blocksLeft_(other.blocksLeft_),
      nextBlock_(other.nextBlock_), freeHead_(other.freeHead_), chunks_(other.chunks_),
      chunkCount_(other.chunkCount_)
{
    other.blocksLeft_ = 0;
    other.nextBlock_ = nullptr;
    other.freeHead_ = nullptr;
    other.chunks_ = nullptr;
    other.chunkCount_ = 0;
}

void* BlockPool::allocate()
{
    if (freeHead_) {
        void* block = freeHead_;
        std::memcpy(&freeHead_, block, sizeof(void*));
        return block;
    }
    if (blocksLeft_ == 0)
        takeNewChunk();
    void* block = nextBlock_;
    nextBlock_ += blockSize_;
    --blocksLeft_;
    return block;
}

void BlockPool::deallocate(void* block)
{
    if (!block)
        return;
    std::memcpy(block, &freeHead_, sizeof(void*));
    freeHead_ = block;
}

void BlockPool::resetCarving(void* chunk)
{
    blocksLeft_ = chunkBytes_ / blockSize_;
    nextBlock_ = static_cast<char*>(chunk);
}

void BlockPool::takeNewChunk()
{
    void* memory = std::malloc(chunkBytes_);
    if (!memory)
        throw std::bad_alloc();
    ChunkNode* node = new (std::nothrow) ChunkNode{chunks_, memory};
    if (!node) {
        std::free(memory);
        throw std::bad_alloc();
    }
    chunks_ = node;
    ++chunkCount_;
    resetCarving(memory);
}

} // namespace bv
