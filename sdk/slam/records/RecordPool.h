#pragma once

// A pool of reusable records of one type, and the type-keyed table of such pools that a World
// keeps (BasicPoolRegistry over this pool). Acquiring hands out a shared pointer whose deleter
// gives the record back to the pool's free list instead of freeing it; records are neither
// cleared nor destroyed on return, so the taker makes them ready (a SLAM frame is overwritten
// field by field by the World). The free list is guarded by the pool's mutex; a record handed out
// after its pool is gone is freed by its deleter.

#include "base/pools/PoolRegistry.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

template <typename T>
class RecordPool
{
public:
    // With growth on, an empty pool makes a new default-constructed record; with it off,
    // acquire returns an empty pointer instead.
    explicit RecordPool(bool growth) : state_(std::make_shared<State>()) { state_->growth = growth; }

    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // Puts a record into the free list.
    void add(std::unique_ptr<T> record)
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->free.push_back(std::move(record));
    }

    // The most recently returned record, or a new one when the free list is empty.
    std::shared_ptr<T> acquire()
    {
        std::unique_ptr<T> record;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->free.empty()) {
                record = std::move(state_->free.back());
                state_->free.pop_back();
            } else if (!state_->growth) {
                return nullptr;
            }
        }
        if (!record)
            record = std::make_unique<T>();
        std::weak_ptr<State> home = state_;
        return std::shared_ptr<T>(record.release(), [home](T* returned) {
            std::unique_ptr<T> owned(returned);
            if (const auto state = home.lock()) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->free.push_back(std::move(owned));
            }
        });
    }

    size_t freeCount() const
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->free.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<T>> free;
        bool growth = true;
    };
    std::shared_ptr<State> state_;
};

// The World's table of record pools, one per type, each made with one pre-built record.
using RecordPoolRegistry = BasicPoolRegistry<RecordPool>;

} // namespace slam
} // namespace bv
