#pragma once

// marv::BufferedSerializer: a serializer that queues every save and performs it on a thread of its
// own through an inner serializer, so that a producer working at the sensor rate never waits for
// the disk.
//
// The queue is bounded. When it is full, a save drops one frame: a place between 0 and the queue
// length is drawn at random; a queued item there is replaced by the new one, or, when the draw
// falls past the end, the new one is dropped. Spreading the losses over the queue spreads them
// over time. Drops are counted and logged; a failed write is reported on the hub status
// ("Error: cannot write to scan directory!") and writing goes on with the next item.
//
// Locks: the write mutex is held for the whole of one write (and while the queue is discarded),
// the queue mutex only for list operations; the write mutex is always taken first.

#include <ntk/hub/hub_functions.h>
#include <ntk/thread/thread.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/serializer.h>
#include <ntk/utils/time.h>

#include <opencv2/core.hpp>

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace marv {

namespace detail {
// Frames written by all background writers of the process; paces the rate log.
std::atomic<int64_t>& processWideWrittenFrames();
} // namespace detail

template <class T>
class BufferedSerializer : public ntk::Thread, public ntk::Serializer<T>
{
public:
    // State of the drop generator (OpenCV's multiply-with-carry generator).
    static constexpr uint64_t kRandomSeed = 0xFFFFFFFFull;
    // Longest sleep of the idle writer, milliseconds.
    static constexpr int kIdleWaitMsecs = 200;
    // A drop report is considered once per this many written frames.
    static constexpr int kReportEveryFrames = 10;
    // The write rate is logged once per this many frames written in the process.
    static constexpr int kRateLogEveryFrames = 90;

    // Takes ownership of `inner`; `bound`: the largest queue length (at least 1). The writer
    // thread starts at once.
    BufferedSerializer(std::unique_ptr<ntk::Serializer<T>> inner, int bound)
        : m_inner(std::move(inner)), m_bound(bound < 1 ? 1 : bound), m_random(kRandomSeed)
    {
        start();
    }

    // Stops the thread after the write in progress; what is still queued is dropped unwritten.
    ~BufferedSerializer() override
    {
        stopAndWait();
    }

    // Answered by the inner serializer on the caller's thread.
    T load(const ntk::SerializerTarget& target) override { return m_inner->load(target); }
    bool canLoadFrom(int kind) const override { return m_inner->canLoadFrom(kind); }
    bool canSaveTo(int kind) const override { return m_inner->canSaveTo(kind); }

    // Queues the save; never waits for the disk unless waitForRoom is set. Callable from any thread.
    void save(const ntk::SerializerTarget& target, const T& value) override
    {
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            if (m_waitForRoom)
                m_idle.wait(lock, [this] { return m_queue.size() < size_t(m_bound) || m_finished; });
            const size_t n = m_queue.size();
            if (n < size_t(m_bound)) {
                m_queue.push_back(Item{target, value});
            } else {
                const size_t k = size_t(unsigned(m_random)) % (n + 1);
                if (k < n)
                    m_queue[k] = Item{target, value};
                ++m_overloadCount;
                ++m_droppedTotal;
            }
        }
        wakeUp();
    }

    // Drops every queued item, waits for a write in progress and resets the write rate.
    void discardPending()
    {
        // Emptied first: the writer, which may win the write mutex again and again, finds
        // nothing more to take.
        {
            std::lock_guard<std::mutex> queueLock(m_queueMutex);
            m_queue.clear();
        }
        std::lock_guard<std::mutex> writeLock(m_writeMutex);
        std::lock_guard<std::mutex> queueLock(m_queueMutex);
        m_writeRate = ntk::FrameRateEstimator();
        m_writeRate.rate = -1;
        m_idle.notify_all();
    }

    // Returns once the queue is empty and no write is in progress: every save made before the
    // call has reached the inner serializer (or was dropped).
    void waitUntilWritten()
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_idle.wait(lock, [this] { return (m_queue.empty() && !m_writing) || m_finished; });
    }

    int queueLength() const
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        return int(m_queue.size());
    }
    int bound() const { return m_bound; }
    // With a producer that waits for the pipeline anyway (a lock-step playback), a save into a
    // full queue waits for the write in progress instead of dropping a frame.
    void setWaitForRoom(bool wait)
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_waitForRoom = wait;
    }
    // Frames lost to overload since construction.
    int droppedFrames() const { return m_droppedTotal.load(); }
    // Frames handed to the inner serializer, and those whose save failed.
    int writtenFrames() const { return m_written.load(); }
    int failedWrites() const { return m_failed.load(); }
    // What the last failed write raised, with its target; empty when none failed.
    std::string lastFailure() const
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        return m_lastFailure;
    }

protected:
    void run() override
    {
        int written = 0;
        int lastReported = 0;
        while (!stopRequested()) {
            if (queueLength() == 0)
                waitMsecs(kIdleWaitMsecs);
            if (stopRequested())
                break;
            if (!writeNext())
                continue;
            const int overload = m_overloadCount.load();
            if (written % kReportEveryFrames == 0 && overload != lastReported) {
                ntk_log_error("Number of images not written to disk because of overload: %d", overload);
                lastReported = overload;
            }
            ++written;
        }
        const int overload = m_overloadCount.exchange(0);
        if (overload > 0)
            ntk_log_error("Total number of images not written to disk because of overload: %d", overload);
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_finished = true;
        m_idle.notify_all();
    }

private:
    struct Item
    {
        ntk::SerializerTarget target;
        T value;
    };

    // Writes the oldest queued item; false when the queue was empty.
    bool writeNext()
    {
        std::lock_guard<std::mutex> writeLock(m_writeMutex);
        Item item;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty())
                return false;
            item = std::move(m_queue.front());
            m_queue.pop_front();
            m_writing = true;
        }
        m_writeRate.tick();
        if (++detail::processWideWrittenFrames() % kRateLogEveryFrames == 0)
            ntk_log_info("Write on disk frame rate: %f", double(m_writeRate.rate));
        try {
            m_inner->save(item.target, item.value);
            ++m_written;
        } catch (const std::exception& e) {
            ++m_failed;
            ntk_log_error("Could not write a frame to %s: %s",
                          item.target.directory.absolutePath().toUtf8().constData(), e.what());
            ntk::hub::setStatus("Error: cannot write to scan directory!");
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_lastFailure = e.what();
        }
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_writing = false;
        }
        m_idle.notify_all();
        return true;
    }

    std::unique_ptr<ntk::Serializer<T>> m_inner;
    const int m_bound;

    mutable std::mutex m_queueMutex; // guards m_queue, m_random, m_writing, m_finished, m_waitForRoom, m_lastFailure
    std::deque<Item> m_queue;
    std::string m_lastFailure;
    cv::RNG m_random;
    bool m_writing = false;
    bool m_finished = false; // the thread has left its loop: nothing more will be written
    bool m_waitForRoom = false;
    std::condition_variable m_idle; // queue emptied or a write ended

    mutable std::mutex m_writeMutex; // one write at a time; guards m_writeRate
    ntk::FrameRateEstimator m_writeRate{0, 0, 0, -1};

    std::atomic<int> m_overloadCount{0}; // since the last final report
    std::atomic<int> m_droppedTotal{0};
    std::atomic<int> m_written{0};
    std::atomic<int> m_failed{0};
};

} // namespace marv
