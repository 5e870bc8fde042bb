#pragma once

// ntk::RecursiveReadWriteLock: a reader-writer lock that a thread may take again while it holds
// it, built on std::mutex so that every hand-over is visible to the race checker.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ntk {

// Many readers or one writer. A thread that holds the lock for reading may lock it for reading
// again; a thread that holds it for writing may lock it again for writing or for reading (each
// counts as one more level of its write lock). Every lock is released by one unlock() of the
// same thread. A waiting writer keeps new readers out, so a stream of readers cannot starve it;
// a thread that already reads is let in again regardless, since it would otherwise wait for
// itself.
//
// Asking for the write lock while holding only the read lock would wait for ever on the
// thread's own read; it throws std::logic_error instead.
class RecursiveReadWriteLock
{
public:
    RecursiveReadWriteLock() = default;
    RecursiveReadWriteLock(const RecursiveReadWriteLock&) = delete;
    RecursiveReadWriteLock& operator=(const RecursiveReadWriteLock&) = delete;

    void lockForRead();
    void lockForWrite();
    // Releases one level of what the calling thread holds; does nothing if it holds nothing.
    void unlock();

private:
    // Read levels of the calling thread; null when it does not read. Under m_mutex.
    std::pair<std::thread::id, int>* findReader(std::thread::id self);

    std::mutex m_mutex;
    std::condition_variable m_readersMayEnter;
    std::condition_variable m_writerMayEnter;
    // All under m_mutex.
    std::thread::id m_writer; // default id: no writer
    int m_writeLevels = 0;
    int m_waitingWriters = 0;
    std::vector<std::pair<std::thread::id, int>> m_readers; // thread, levels; a few at most
};

// Holds the lock for reading for its lifetime.
class ReadLocker
{
public:
    explicit ReadLocker(RecursiveReadWriteLock& lock) : m_lock(lock) { m_lock.lockForRead(); }
    ~ReadLocker() { m_lock.unlock(); }
    ReadLocker(const ReadLocker&) = delete;
    ReadLocker& operator=(const ReadLocker&) = delete;

private:
    RecursiveReadWriteLock& m_lock;
};

// Holds the lock for writing for its lifetime.
class WriteLocker
{
public:
    explicit WriteLocker(RecursiveReadWriteLock& lock) : m_lock(lock) { m_lock.lockForWrite(); }
    ~WriteLocker() { m_lock.unlock(); }
    WriteLocker(const WriteLocker&) = delete;
    WriteLocker& operator=(const WriteLocker&) = delete;

private:
    RecursiveReadWriteLock& m_lock;
};

} // namespace ntk
