#include "base/pools/SizeClassPool.h"

#include <cstdlib>
#include <new>

namespace bv {

SizeClassPool::SizeClassPool(std::shared_ptr<const SizeList> classSizes)
    : classSizes_(std::move(classSizes))
{
    if (!classSizes_)
        classSizes_ = std::make_shared<const SizeList>();
    classPools_.reserve(classSizes_->size());
    for (uint32_t size : *classSizes_)
        classPools_.emplace_back(size, kChunkBytes);
}

size_t SizeClassPool::classFor(size_t bytes) const
{
    const SizeList& sizes = *classSizes_;
    size_t index = 0;
    while (index < sizes.size() && sizes[index] < bytes)
        ++index;
    return index;
}

void* SizeClassPool::allocate(size_t bytes)
{
    const size_t index = classFor(bytes);
    if (index < classPools_.size())
        return classPools_[index].allocate();
    void* memory = std::malloc(bytes);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void SizeClassPool::deallocate(void* pointer, size_t bytes)
{
    const size_t index = classFor(bytes);
    if (index < classPools_.size())
        classPools_[index].deallocate(pointer);
    else
        std::free(pointer);
}

} // namespace bv
