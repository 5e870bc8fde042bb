/*
 * Moves bytes between threads through one mutex-guarded queue, with a single condition variable on
 * which readers and writers both wait. Each change of the queue or its flags wakes all waiters, as
 * one wake-up could reach the wrong side.
 */
#include "kvtest/BytePipe.h"

#include <algorithm>
#include <chrono>

namespace kvtest {

std::size_t BytePipe::read(void* data, std::size_t length)
{
    auto* out = static_cast<std::uint8_t*>(data);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The queue never outgrows the capacity, so a longer request returns only after close, with
    // what is left.
    m_cv.wait(lock, [&] { return m_closed || m_bytes.size() >= length; });
    const std::size_t n = std::min(length, m_bytes.size());
    std::copy_n(m_bytes.begin(), n, out);
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(n));
    m_cv.notify_all();
    return n;
}

long BytePipe::readAll(void* data, std::size_t length, unsigned waitMs)
{
    auto* out = static_cast<std::uint8_t*>(data);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return m_closed || m_bytes.size() >= length; });
    // Size is tested before the closed flag, so a closed pipe still hands over a full request.
    if (m_bytes.size() < length)
        return m_closed ? -1 : 0;
    std::copy_n(m_bytes.begin(), length, out);
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(length));
    m_cv.notify_all();
    return long(length);
}

std::size_t BytePipe::write(const void* data, std::size_t length)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (done < length) {
        m_cv.wait(lock, [&] { return m_closed || (!m_stalled && m_bytes.size() < m_capacity); });
        if (m_closed)
            break;
        // With capacity 8, 6 bytes held and 5 to write, 2 go in now and 3 after a read.
        const std::size_t n = std::min(length - done, m_capacity - m_bytes.size());
        m_bytes.insert(m_bytes.end(), in + done, in + done + n);
        done += n;
        m_cv.notify_all();
    }
    return done;
}

void BytePipe::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued bytes stay readable; only writing ends.
    m_closed = true;
    m_cv.notify_all();
}

bool BytePipe::closed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void BytePipe::setStalled(bool stalled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stalled = stalled;
    m_cv.notify_all();
}

std::size_t BytePipe::available() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes.size();
}

} // namespace kvtest
