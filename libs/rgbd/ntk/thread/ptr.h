#pragma once

// ntk::Ptr: the reference-counted pointer that carries frames, meshes, scans and events between
// threads.

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace ntk {

// A pair of the object pointer and a separately allocated 32-bit counter (1 at creation, none for
// a null pointer). Copies increment the counter atomically; the last release deletes the object
// and frees the counter. A Ptr<Derived> converts to a Ptr<Base> sharing the same counter; the
// object is then deleted through Base, so Base must have a virtual destructor (checked at compile
// time).
//
// Like std::shared_ptr, distinct Ptr objects that share one payload may be copied and released
// from different threads at the same time; one Ptr object must not be written by one thread while
// another reads it.
template <class T>
class Ptr
{
public:
    using element_type = T;

    Ptr() noexcept = default;
    Ptr(std::nullptr_t) noexcept {}

    // Takes ownership of `object` (may be null).
    explicit Ptr(T* object) : m_object(object), m_count(object ? new std::atomic<int32_t>(1) : nullptr) {}

    Ptr(const Ptr& other) noexcept : m_object(other.m_object), m_count(other.m_count) { retain(); }
    Ptr(Ptr&& other) noexcept : m_object(other.m_object), m_count(other.m_count)
    {
        other.m_object = nullptr;
        other.m_count = nullptr;
    }

    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    Ptr(const Ptr<U>& other) noexcept : m_object(other.m_object), m_count(other.m_count)
    {
        checkDeletableThroughT<U>();
        retain();
    }

    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    Ptr(Ptr<U>&& other) noexcept : m_object(other.m_object), m_count(other.m_count)
    {
        checkDeletableThroughT<U>();
        other.m_object = nullptr;
        other.m_count = nullptr;
    }

    ~Ptr() { release(); }

    Ptr& operator=(const Ptr& other) noexcept
    {
        Ptr(other).swap(*this);
        return *this;
    }
    Ptr& operator=(Ptr&& other) noexcept
    {
        Ptr(std::move(other)).swap(*this);
        return *this;
    }
    template <class U>
    Ptr& operator=(const Ptr<U>& other) noexcept
    {
        Ptr(other).swap(*this);
        return *this;
    }
    Ptr& operator=(std::nullptr_t) noexcept
    {
        release();
        return *this;
    }

    void reset() noexcept { release(); }
    void reset(T* object) { Ptr(object).swap(*this); }

    void swap(Ptr& other) noexcept
    {
        std::swap(m_object, other.m_object);
        std::swap(m_count, other.m_count);
    }

    T* get() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    bool isNull() const noexcept { return m_object == nullptr; }

    // Number of Ptr objects sharing the payload (0 for a null pointer). Only a hint while other
    // threads hold copies.
    int32_t useCount() const noexcept { return m_count ? m_count->load(std::memory_order_relaxed) : 0; }

private:
    template <class U>
    friend class Ptr;
    template <class U, class V>
    friend Ptr<U> dynamicPtrCast(const Ptr<V>& p) noexcept;

    // Shares `count` with an existing owner (used by the cast).
    Ptr(T* object, std::atomic<int32_t>* count) noexcept : m_object(object), m_count(count) { retain(); }

    template <class U>
    static constexpr void checkDeletableThroughT()
    {
        static_assert(std::is_same<std::remove_cv_t<U>, std::remove_cv_t<T>>::value
                          || std::has_virtual_destructor<T>::value,
                      "ntk::Ptr<Base> from Ptr<Derived> needs a virtual destructor in Base");
    }

    void retain() noexcept
    {
        if (m_count)
            m_count->fetch_add(1, std::memory_order_relaxed);
    }

    void release() noexcept
    {
        if (m_count && m_count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete m_object;
            delete m_count;
        }
        m_object = nullptr;
        m_count = nullptr;
    }

    T* m_object = nullptr;
    std::atomic<int32_t>* m_count = nullptr;
};

template <class T, class... Args>
Ptr<T> makePtr(Args&&... args)
{
    return Ptr<T>(new T(std::forward<Args>(args)...));
}

// Same payload seen as another type, or a null pointer when the payload is not a U.
template <class U, class V>
Ptr<U> dynamicPtrCast(const Ptr<V>& p) noexcept
{
    U* object = p ? dynamic_cast<U*>(p.m_object) : nullptr;
    return object ? Ptr<U>(object, p.m_count) : Ptr<U>();
}

template <class T, class U>
bool operator==(const Ptr<T>& a, const Ptr<U>& b) noexcept { return a.get() == b.get(); }
template <class T, class U>
bool operator!=(const Ptr<T>& a, const Ptr<U>& b) noexcept { return a.get() != b.get(); }
template <class T>
bool operator==(const Ptr<T>& a, std::nullptr_t) noexcept { return !a; }
template <class T>
bool operator!=(const Ptr<T>& a, std::nullptr_t) noexcept { return bool(a); }

} // namespace ntk
