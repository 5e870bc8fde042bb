#pragma once

// A bounded one-way byte pipe between two threads, standing in for one direction of a USB
// interface. A read waits until all the bytes it asks for are there (or the pipe closes); a write
// waits while the pipe is full or stalled. Closing wakes both sides.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kvtest {

class BytePipe
{
public:
    explicit BytePipe(std::size_t capacity = 8u << 20) : m_capacity(capacity) {}

    // Bytes read: `length`, or fewer once the pipe is closed.
    std::size_t read(void* data, std::size_t length);
    // Bytes written: `length`, or fewer once the pipe is closed.
    std::size_t write(const void* data, std::size_t length);
    // All `length` bytes once they are there within `wait` milliseconds; 0 (nothing taken) when
    // they are not; -1 once the pipe is closed with fewer left.
    long readAll(void* data, std::size_t length, unsigned waitMs);
    void close();
    bool closed() const;
    // A stalled pipe takes no bytes: writers wait until it is resumed or closed.
    void setStalled(bool stalled);
    std::size_t available() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::uint8_t> m_bytes;
    std::size_t m_capacity;
    bool m_closed = false;
    bool m_stalled = false;
};

} // namespace kvtest
