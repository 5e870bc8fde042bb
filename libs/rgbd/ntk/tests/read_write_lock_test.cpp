#include <ntk/thread/read_write_lock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using ntk::RecursiveReadWriteLock;

// Long enough for a started thread to reach the lock and block on it.
constexpr auto kSettle = std::chrono::milliseconds(100);

// A thread that takes the write lock, notes that it got it, and lets it go.
class Writer
{
public:
    explicit Writer(RecursiveReadWriteLock& lock)
        : m_thread([this, &lock] {
              ntk::WriteLocker hold(lock);
              entered = true;
          })
    {
    }
    ~Writer() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::atomic<bool> entered{false};

private:
    std::thread m_thread;
};

TEST(RecursiveReadWriteLock, ReadersShareAndKeepAWriterOutUntilTheirLastLevel)
{
    RecursiveReadWriteLock lock;
    lock.lockForRead();
    lock.lockForRead();

    // Another reader gets in while this thread reads.
    std::atomic<bool> otherRead{false};
    std::thread reader([&] {
        ntk::ReadLocker hold(lock);
        otherRead = true;
    });
    reader.join();
    EXPECT_TRUE(otherRead);

    Writer writer(lock);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(writer.entered);
    lock.unlock();
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(writer.entered) << "one read level is still held";

    // A thread that reads gets in again although a writer waits (it would otherwise wait for
    // itself).
    lock.lockForRead();
    lock.unlock();
    lock.unlock();
    writer.join();
    EXPECT_TRUE(writer.entered);
}

TEST(RecursiveReadWriteLock, WriterMayLockAgainForWritingAndReading)
{
    RecursiveReadWriteLock lock;
    lock.lockForWrite();
    lock.lockForWrite();
    lock.lockForRead();

    std::atomic<bool> otherRead{false};
    std::thread reader([&] {
        ntk::ReadLocker hold(lock);
        otherRead = true;
    });
    Writer writer(lock);
    for (int level = 3; level > 0; --level) {
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(otherRead) << level << " levels held";
        EXPECT_FALSE(writer.entered) << level << " levels held";
        lock.unlock();
    }
    reader.join();
    writer.join();
    EXPECT_TRUE(otherRead);
    EXPECT_TRUE(writer.entered);
}

TEST(RecursiveReadWriteLock, ReaderAskingToWriteThrowsInsteadOfWaitingForItself)
{
    RecursiveReadWriteLock lock;
    lock.unlock(); // holds nothing: no effect
    {
        ntk::ReadLocker hold(lock);
        EXPECT_THROW(lock.lockForWrite(), std::logic_error);
    }
    // The failed request left nothing behind: a writer gets in at once.
    Writer writer(lock);
    writer.join();
    EXPECT_TRUE(writer.entered);
}

} // namespace
