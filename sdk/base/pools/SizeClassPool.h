#pragma once

#include "base/pools/BlockPool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

// The memory of one pooled hash container: one BlockPool per size class (block sizes ascending,
// chunks of 4096 bytes). A request goes to the first class whose blocks are large enough; larger
// requests go to malloc. Blocks return to their class's free list and are given back to the
// system only when the pool ends. No lock: a pool serves one container.
class SizeClassPool {
public:
    using SizeList = std::vector<uint32_t>;

    static constexpr size_t kChunkBytes = 4096;

    explicit SizeClassPool(std::shared_ptr<const SizeList> classSizes);

    SizeClassPool(const SizeClassPool&) = delete;
    SizeClassPool& operator=(const SizeClassPool&) = delete;

    // At least `bytes` bytes; throws std::bad_alloc when no memory can be had.
    void* allocate(size_t bytes);
    // Gives back memory from allocate; `bytes` is the count the allocation was made with.
    void deallocate(void* pointer, size_t bytes);

    const SizeList& classSizes() const { return *classSizes_; }
    // The block pool of class `index` (same order as classSizes()).
    const BlockPool& classPool(size_t index) const { return classPools_[index]; }

private:
    // Index of the first class whose blocks hold `bytes`, or the class count when none does.
    size_t classFor(size_t bytes) const;

    std::shared_ptr<const SizeList> classSizes_;
    std::vector<BlockPool> classPools_;
};

} // namespace bv
