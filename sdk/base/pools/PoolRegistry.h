#pragma once

#include "base/pools/PooledHandle.h"

#include <cstddef>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace bv {

template <typename T>
class ObjectPool;

// One pool per element type, found by the type's identity: the scratch pools of a sparse world.
// A pool is made on the first request for its type with one idle object, and makes new pooled
// objects when it runs empty. No lock: callers must not look pools up on two threads at once
// (the pools themselves take objects back on any thread).
//
// `Pool<T>` is the pool class: constructed with its growth switch, pre-filled with `add`
// (a std::unique_ptr<T>), and `acquire()` returning a std::shared_ptr<T> whose deleter returns
// the object to the pool. The library's registry is PoolRegistry, over ObjectPool; users of its
// pools include "base/pools/ObjectPool.h". A new object is a default-constructed T, so pooled
// types make themselves ready in their default constructor (PooledHashMap, for instance).
template <template <typename> class Pool>
class BasicPoolRegistry {
public:
    static constexpr size_t kInitialBuckets = 8;
    static constexpr float kMaxLoadFactor = 1.0f;
    // Objects a new pool makes up front.
    static constexpr size_t kInitialObjects = 1;

    BasicPoolRegistry() : pools_(kInitialBuckets) { pools_.max_load_factor(kMaxLoadFactor); }

    BasicPoolRegistry(const BasicPoolRegistry&) = delete;
    BasicPoolRegistry& operator=(const BasicPoolRegistry&) = delete;

    // The pool of T, made on the first call for T.
    template <typename T>
    std::shared_ptr<Pool<T>> poolFor()
    {
        const std::type_index key(typeid(T));
        auto found = pools_.find(key);
        if (found == pools_.end()) {
            auto pool = std::make_shared<Pool<T>>(true);
            for (size_t i = 0; i < kInitialObjects; ++i)
                pool->add(std::make_unique<T>());
            found = pools_.emplace(key, std::shared_ptr<void>(std::move(pool))).first;
        }
        // The key is T's identity, so the stored pool is a Pool<T>.
        return std::static_pointer_cast<Pool<T>>(found->second);
    }

    // Borrows an object of T; the handle empties it and gives it back when released.
    template <typename T>
    PooledHandle<T> acquire()
    {
        return PooledHandle<T>(poolFor<T>()->acquire());
    }

    size_t poolCount() const { return pools_.size(); }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> pools_;
};

using PoolRegistry = BasicPoolRegistry<ObjectPool>;

} // namespace bv
