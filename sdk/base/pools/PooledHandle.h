#pragma once

#include "base/pools/ControlBlockAllocator.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace bv {

namespace detail {

template <typename T, typename = void>
struct HasEmptyForReuse : std::false_type {};
template <typename T>
struct HasEmptyForReuse<T, std::void_t<decltype(std::declval<T&>().emptyForReuse())>>
    : std::true_type {};

} // namespace detail

// Empties a pooled scratch object before it goes back to its pool, keeping what it reserved:
// containers lose their entries (destroying them) but keep their capacity; pooled hash
// containers also shrink their bucket table to that of a new one. A type with its own rule
// provides emptyForReuse(); any other type is emptied with clear().
template <typename T>
void emptyPooledObject(T& object)
{
    if constexpr (detail::HasEmptyForReuse<T>::value)
        object.emptyForReuse();
    else
        object.clear();
}

// The deleter of a shared pointer made by PooledHandle::share: when the last copy goes it empties
// the object and drops its reference to the pooled pointer, which returns the object to its pool.
template <typename T>
class ClearingDeleter {
public:
    explicit ClearingDeleter(std::shared_ptr<T> pooled) : pooled_(std::move(pooled)) {}

    void operator()(T* object)
    {
        if (object)
            emptyPooledObject(*object);
        pooled_.reset();
    }

private:
    std::shared_ptr<T> pooled_;
};

// What a borrower of a pooled scratch object holds: the pooled shared pointer (its deleter returns
// the object to the pool when the last reference goes) and the duty to empty the object when the
// handle is released. Move-only; release() or the destructor empties the object (capacity kept)
// and drops the reference. share() hands the object to owners that outlive the borrowing scope.
template <typename T>
class PooledHandle {
public:
    PooledHandle() = default;
    explicit PooledHandle(std::shared_ptr<T> object)
        : object_(std::move(object)), clearTarget_(object_.get())
    {
    }
    ~PooledHandle() { release(); }

    PooledHandle(PooledHandle&& other) noexcept
        : object_(std::move(other.object_)), clearTarget_(other.clearTarget_)
    {
        other.clearTarget_ = nullptr;
    }
    PooledHandle& operator=(PooledHandle&& other) noexcept
    {
        if (this != &other) {
            release();
            object_ = std::move(other.object_);
            clearTarget_ = other.clearTarget_;
            other.clearTarget_ = nullptr;
        }
        return *this;
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;

    // Empties the object when this handle still owes it, then drops the reference; the object
    // goes back to its pool when that was the last one. Safe to call again.
    void release()
    {
        if (clearTarget_) {
            emptyPooledObject(*clearTarget_);
            clearTarget_ = nullptr;
        }
        object_.reset();
    }

    // A shared pointer to the same object that empties it when its last copy goes; this handle no
    // longer empties it. Empty when the handle holds nothing. The control block is recycled, so
    // sharing a warm object does not touch the heap.
    std::shared_ptr<T> share()
    {
        if (!object_)
            return {};
        T* raw = object_.get();
        std::shared_ptr<T> shared(raw, ClearingDeleter<T>(object_), ControlBlockAllocator<T>());
        clearTarget_ = nullptr;
        return shared;
    }

    T* get() const { return object_.get(); }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }
    explicit operator bool() const { return static_cast<bool>(object_); }

private:
    std::shared_ptr<T> object_;
    T* clearTarget_ = nullptr;
};

// The handle of a pooled vector.
template <typename T>
using PooledVector = PooledHandle<std::vector<T>>;

} // namespace bv
