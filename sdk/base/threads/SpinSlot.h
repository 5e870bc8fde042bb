#pragma once

// A small record shared between threads under a spin flag. Holding the flag only ever covers a
// fixed-size copy, so spinning is brief; a thread must never block while it holds it. Use it for
// plain records that capture threads read and write at frame rate.

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace bv {

// Bit 0 of a 32-bit word, taken by atomically OR-ing 1 in until the previous value had it clear
// (busy wait), released by storing 0 with release ordering.
class SpinFlag
{
public:
    void lock()
    {
        while (m_word.fetch_or(1u, std::memory_order_acquire) & 1u) {
        }
    }
    void unlock() { m_word.store(0u, std::memory_order_release); }

private:
    std::atomic<std::uint32_t> m_word{0};
};

template <typename Record>
class SpinSlot
{
    static_assert(std::is_trivially_copyable<Record>::value || std::is_nothrow_copy_assignable<Record>::value,
                  "a slot copies its record under a spin flag; the copy must not throw");

public:
    SpinSlot() = default;
    explicit SpinSlot(const Record& record) : m_record(record) {}

    // Copies record into the slot and returns a copy of what the slot now holds.
    Record store(const Record& record)
    {
        m_flag.lock();
        m_record = record;
        const Record stored = m_record;
        m_flag.unlock();
        return stored;
    }

    // A copy of the record, taken as one unit.
    Record load() const
    {
        m_flag.lock();
        const Record copy = m_record;
        m_flag.unlock();
        return copy;
    }

private:
    mutable SpinFlag m_flag;
    Record m_record{};
};

} // namespace bv
