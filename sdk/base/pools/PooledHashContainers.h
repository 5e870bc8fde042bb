#pragma once

#include "base/pools/PoolAllocator.h"

#include <functional>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace bv {

// The bucket-count hint of a new pooled hash container; a released one is reset to the same.
constexpr size_t kPooledHashInitialBuckets = 8;
// Pooled hash containers rehash when they hold more entries than buckets.
constexpr float kPooledHashMaxLoadFactor = 1.0f;

// A hash map whose nodes and bucket tables come from a size-class pool of its own. Made for the
// scratch pools: a new one has room for a few entries, and emptyForReuse() brings a grown one back
// to that state while keeping its pool's blocks for the next user.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>>
class PooledHashMap
    : public std::unordered_map<Key, Value, Hash, KeyEqual,
                                PoolAllocator<std::pair<const Key, Value>>> {
public:
    using Base = std::unordered_map<Key, Value, Hash, KeyEqual,
                                    PoolAllocator<std::pair<const Key, Value>>>;
    using allocator_type = typename Base::allocator_type;

    PooledHashMap()
        : Base(kPooledHashInitialBuckets, Hash(), KeyEqual(),
               allocator_type(allocator_type::createPool()))
    {
        this->max_load_factor(kPooledHashMaxLoadFactor);
    }

    // Frees every node and shrinks the bucket table to that of a new map.
    void emptyForReuse()
    {
        this->clear();
        try {
            this->rehash(kPooledHashInitialBuckets);
        } catch (const std::bad_alloc&) {
            // Keeping the larger bucket table is harmless; the next user starts empty anyway.
        }
    }
};

// The set counterpart of PooledHashMap.
template <typename Key, typename Hash = std::hash<Key>, typename KeyEqual = std::equal_to<Key>>
class PooledHashSet : public std::unordered_set<Key, Hash, KeyEqual, PoolAllocator<Key>> {
public:
    using Base = std::unordered_set<Key, Hash, KeyEqual, PoolAllocator<Key>>;
    using allocator_type = typename Base::allocator_type;

    PooledHashSet()
        : Base(kPooledHashInitialBuckets, Hash(), KeyEqual(),
               allocator_type(allocator_type::createPool()))
    {
        this->max_load_factor(kPooledHashMaxLoadFactor);
    }

    void emptyForReuse()
    {
        this->clear();
        try {
            this->rehash(kPooledHashInitialBuckets);
        } catch (const std::bad_alloc&) {
            // Keeping the larger bucket table is harmless; the next user starts empty anyway.
        }
    }
};

} // namespace bv
