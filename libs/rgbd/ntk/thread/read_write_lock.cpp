/*
 * Admits threads by comparing the caller's id with the recorded writer and the list of readers,
 * all under one mutex that guards the bookkeeping and is not kept while the lock itself is owned.
 * Locking again only raises a level count; unlock() lowers it, and the last level to go frees the
 * lock and wakes whoever may enter next.
 */
#include "read_write_lock.h"

#include <algorithm>
#include <stdexcept>

namespace ntk {

std::pair<std::thread::id, int>* RecursiveReadWriteLock::findReader(std::thread::id self)
{
    auto it = std::find_if(m_readers.begin(), m_readers.end(),
                           [&](const std::pair<std::thread::id, int>& reader) { return reader.first == self; });
    // The pointer leads into m_readers, so it holds only until an entry is added or erased;
    // callers use it before they release m_mutex.
    return it == m_readers.end() ? nullptr : &*it;
}

void RecursiveReadWriteLock::lockForRead()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_writer == self) {
        ++m_writeLevels;
        return;
    }
    if (auto* reader = findReader(self)) {
        ++reader->second;
        return;
    }
    m_readersMayEnter.wait(lock, [this] { return m_writer == std::thread::id() && m_waitingWriters == 0; });
    m_readers.emplace_back(self, 1);
}

void RecursiveReadWriteLock::lockForWrite()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_writer == self) {
        ++m_writeLevels;
        return;
    }
    if (findReader(self))
        throw std::logic_error("RecursiveReadWriteLock: a reading thread asked for the write lock");
    // Raised before the wait so that new readers already hold back, and lowered under the same
    // hold of the mutex that records the writer.
    ++m_waitingWriters;
    m_writerMayEnter.wait(lock, [this] { return m_writer == std::thread::id() && m_readers.empty(); });
    --m_waitingWriters;
    m_writer = self;
    m_writeLevels = 1;
}

void RecursiveReadWriteLock::unlock()
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writer == self) {
        if (--m_writeLevels > 0)
            return;
        m_writer = std::thread::id();
    } else if (auto* reader = findReader(self)) {
        if (--reader->second > 0)
            return;
        // Pointer minus data() is the entry's index: 2 for the third reader.
        m_readers.erase(m_readers.begin() + (reader - m_readers.data()));
        if (!m_readers.empty())
            return;
    } else {
        return;
    }
    // The lock is free: a waiting writer goes first, readers otherwise.
    if (m_waitingWriters > 0)
        m_writerMayEnter.notify_one();
    else
        m_readersMayEnter.notify_all();
}

} // namespace ntk
