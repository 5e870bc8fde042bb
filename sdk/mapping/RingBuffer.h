#pragma once

// The small ring of pending frames between a mapper's callers and its queue: a full ring
// overwrites its oldest item, and items are taken newest first.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace bv {

// N slots, a count of filled slots (0..N) and the slot the next push writes (0..N-1).
template <typename T>
class RingBuffer
{
public:
    explicit RingBuffer(int32_t capacity) : m_slots(size_t(capacity > 0 ? capacity : 1)) {}
    virtual ~RingBuffer() = default;

    int32_t capacity() const { return int32_t(m_slots.size()); }

protected:
    void pushUnlocked(T item)
    {
        m_slots[size_t(m_writeIndex)] = std::move(item);
        m_writeIndex = (m_writeIndex + 1) % capacity();
        m_count = std::min(capacity(), m_count + 1);
    }
    bool takeNewestUnlocked(T& destination)
    {
        if (m_count == 0)
            return false;
        const int32_t index = (m_writeIndex - 1 + capacity()) % capacity();
        destination = std::move(m_slots[size_t(index)]);
        m_slots[size_t(index)] = T();
        m_writeIndex = index;
        --m_count;
        return true;
    }
    void clearUnlocked()
    {
        for (T& slot : m_slots)
            slot = T();
        m_count = 0;
        m_writeIndex = 0;
    }

    std::vector<T> m_slots;
    int32_t m_count = 0;
    int32_t m_writeIndex = 0;
};

// The ring with a lock around every access: the callers push on their threads, the mapper's
// queue takes.
template <typename T>
class LockedRingBuffer : public RingBuffer<T>
{
public:
    explicit LockedRingBuffer(int32_t capacity) : RingBuffer<T>(capacity) {}

    void push(T item)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        this->pushUnlocked(std::move(item));
    }
    // Moves the newest item into destination and empties its slot; false when the ring is empty.
    bool takeNewest(T& destination)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return this->takeNewestUnlocked(destination);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        this->clearUnlocked();
    }
    int32_t count() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return this->m_count;
    }

private:
    mutable std::mutex m_lock;
};

} // namespace bv
