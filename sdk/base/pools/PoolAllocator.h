#pragma once

#include "base/pools/SizeClassPool.h"

#include <cstddef>
#include <memory>
#include <type_traits>

namespace bv {

// The allocator of the pooled hash containers: nodes and bucket tables come from one
// SizeClassPool. The allocator is stateful; copies and rebound copies share the pool, so one
// container's nodes and bucket table come from the same pool, which ends with the container.
// A default-constructed allocator makes a pool of its own (createPool).
template <typename T>
class PoolAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    PoolAllocator() : pool_(createPool()) {}
    explicit PoolAllocator(std::shared_ptr<SizeClassPool> pool) : pool_(std::move(pool)) {}
    template <typename U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool())
    {
    }

    T* allocate(size_t count) { return static_cast<T*>(pool_->allocate(count * sizeof(T))); }
    void deallocate(T* pointer, size_t count) { pool_->deallocate(pointer, count * sizeof(T)); }

    const std::shared_ptr<SizeClassPool>& pool() const { return pool_; }

    // A new size-class pool over the classes 32, 128, 256 and 512 bytes. The class list is made
    // once per allocated type and shared by every pool made for it.
    static std::shared_ptr<SizeClassPool> createPool()
    {
        static const std::shared_ptr<const SizeClassPool::SizeList> sizes =
            std::make_shared<const SizeClassPool::SizeList>(
                SizeClassPool::SizeList{kSmallClass, kNodeClass, kMediumClass, kLargeClass});
        return std::make_shared<SizeClassPool>(sizes);
    }

    static constexpr uint32_t kSmallClass = 32;
    static constexpr uint32_t kNodeClass = 128;
    static constexpr uint32_t kMediumClass = 256;
    static constexpr uint32_t kLargeClass = 512;

private:
    std::shared_ptr<SizeClassPool> pool_;
};

template <typename T, typename U>
bool operator==(const PoolAllocator<T>& a, const PoolAllocator<U>& b)
{
    return a.pool() == b.pool();
}

template <typename T, typename U>
bool operator!=(const PoolAllocator<T>& a, const PoolAllocator<U>& b)
{
    return !(a == b);
}

} // namespace bv
