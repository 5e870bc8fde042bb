#pragma once

#include "base/pools/ControlBlockAllocator.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace pooltest {

// A last-in first-out object pool for the registry and handle tests, with the interface of the
// library's ObjectPool: idle objects on a stack under a mutex, a returning deleter that keeps the
// stack alive, growth when empty, and unpooled objects when growth is off. The stack deletes its
// idle objects when its last owner goes. Its control blocks come from ControlBlockAllocator, so
// a warm pool lends without operator new.
template <typename T>
class StandInObjectPool {
public:
    struct FreeStack {
        std::mutex mutex;
        std::vector<T*> idle;
        ~FreeStack()
        {
            for (T* object : idle)
                delete object;
        }
    };

    explicit StandInObjectPool(bool grow) : freeStack_(std::make_shared<FreeStack>()), grow_(grow) {}

    void add(std::unique_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(freeStack_->mutex);
        freeStack_->idle.push_back(object.release());
    }

    std::shared_ptr<T> acquire()
    {
        std::lock_guard<std::mutex> lock(freeStack_->mutex);
        T* object = nullptr;
        if (!freeStack_->idle.empty()) {
            object = freeStack_->idle.back();
            freeStack_->idle.pop_back();
        } else if (grow_) {
            object = new T();
        } else {
            return std::make_shared<T>();
        }
        return std::shared_ptr<T>(object, Return{freeStack_}, bv::ControlBlockAllocator<T>());
    }

    void drain()
    {
        std::vector<T*> idle;
        {
            std::lock_guard<std::mutex> lock(freeStack_->mutex);
            idle.swap(freeStack_->idle);
        }
        for (T* object : idle)
            delete object;
    }

    size_t freeCount() const
    {
        std::lock_guard<std::mutex> lock(freeStack_->mutex);
        return freeStack_->idle.size();
    }

private:
    struct Return {
        std::shared_ptr<FreeStack> stack;
        void operator()(T* object)
        {
            std::lock_guard<std::mutex> lock(stack->mutex);
            stack->idle.push_back(object);
        }
    };

    std::shared_ptr<FreeStack> freeStack_;
    bool grow_;
};

} // namespace pooltest
