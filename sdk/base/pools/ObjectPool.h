#pragma once

// A small thread-safe pool that recycles large objects (per-frame records, GL pixel buffers) so
// that a user does not build a new one for every frame. acquire hands an object out as a shared
// pointer whose deleter puts it back on the pool's free stack when the last holder lets go; the
// most recently returned object is handed out first. Objects come back as they are, not reset:
// the user re-initialises what it needs.
//
// The free stack lives in a core that every handed-out object holds a reference to, so an object
// released after the pool itself has gone still returns to the core and is deleted with it.
// acquire, release and drain may run on different threads; objects are destroyed outside the lock.

#include "base/pools/ControlBlockAllocator.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bv {

template <typename T>
class ObjectPool
{
public:
    // Makes a new object for the pool; the default constructs T.
    using Factory = std::function<std::unique_ptr<T>()>;

    // growable: an empty free stack makes new objects that will return to the pool; otherwise
    // acquire makes standalone objects that are freed normally when released.
    explicit ObjectPool(bool growable = true, Factory factory = nullptr)
        : m_core(std::make_shared<Core>()), m_growable(growable), m_factory(std::move(factory))
    {
    }
    virtual ~ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // Puts an object the owner made on the free stack (a pre-filled pool). Null is ignored.
    void add(std::unique_ptr<T> object)
    {
        if (!object)
            return;
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->free.push_back(object.release());
        ++m_core->created;
    }

    // The last returned free object, else (growable) a new pooled one, else a standalone one.
    // Null only when the factory gives none.
    std::shared_ptr<T> acquire()
    {
        T* object = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            if (!m_core->free.empty()) {
                object = m_core->free.back();
                m_core->free.pop_back();
            }
        }
        if (!object) {
            // A standalone object without a factory comes with its reference count in one
            // allocation.
            if (!m_growable && !m_factory)
                return std::make_shared<T>();
            std::unique_ptr<T> made = make();
            if (!made)
                return nullptr;
            if (!m_growable)
                return std::shared_ptr<T>(std::move(made));
            object = made.release();
            std::lock_guard<std::mutex> lock(m_core->mutex);
            ++m_core->created;
        }
        // When the control block cannot be allocated, shared_ptr calls the deleter, which puts
        // the object back before the failure propagates. Control blocks are recycled, so a warm
        // pool allocates nothing.
        return std::shared_ptr<T>(object, Returner{m_core}, ControlBlockAllocator<T>());
    }

    // Deletes every object on the free stack (objects in use stay pooled).
    virtual void drain()
    {
        std::vector<T*> doomed;
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            doomed.swap(m_core->free);
            m_core->created -= doomed.size();
        }
        for (T* object : doomed)
            delete object;
    }

    // Objects waiting on the free stack.
    size_t freeCount() const
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        return m_core->free.size();
    }
    // Pooled objects in existence (free or in use); standalone objects are not counted.
    size_t pooledCount() const
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        return m_core->created;
    }
    bool growable() const { return m_growable; }

private:
    struct Core
    {
        std::mutex mutex;
        std::vector<T*> free;
        size_t created = 0;
        ~Core()
        {
            for (T* object : free)
                delete object;
        }
    };

    // The deleter of handed-out objects: back on the free stack (last in, first out). When the
    // stack cannot grow the object is deleted instead of leaking. The deleter lets go of the core
    // as it returns the object: a shared pointer's deleter lives as long as weak references to
    // the object do, and an object that keeps one to itself (enable_shared_from_this) would
    // otherwise hold, from the free stack, the core that holds it.
    struct Returner
    {
        std::shared_ptr<Core> core;
        void operator()(T* object)
        {
            const std::shared_ptr<Core> owner = std::move(core);
            std::unique_lock<std::mutex> lock(owner->mutex);
            try {
                owner->free.push_back(object);
            } catch (...) {
                --owner->created;
                lock.unlock();
                delete object;
            }
        }
    };

    std::unique_ptr<T> make() const { return m_factory ? m_factory() : std::make_unique<T>(); }

    std::shared_ptr<Core> m_core;
    bool m_growable;
    Factory m_factory;
};

} // namespace bv
