#include "scan_test_frames.h"

#include <marv/scan/buffered_serializer.h>

#include <testsupport/Eventually.h>
#include <testsupport/HubRecorder.h>

#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An inner serializer of numbers that records what it writes, can be held shut, and fails on one
// value.
class GatedSerializer : public ntk::Serializer<int>
{
public:
    int load(const ntk::SerializerTarget&) override { return 42; }
    void save(const ntk::SerializerTarget&, const int& value) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        lock.unlock();
        std::this_thread::sleep_for(writeTime);
        if (value == failingValue)
            throw ntk::exception(": disk full");
        lock.lock();
        m_written.push_back(value);
    }
    bool canLoadFrom(int kind) const override { return kind == ntk::SerializerTarget::DirectoryTarget; }

    void setOpen(bool open)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }
    // Waits until `count` saves have started.
    void waitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_entered >= count; });
    }
    std::vector<int> written() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }

    std::chrono::milliseconds writeTime{0};
    int failingValue = -1;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_entered = 0;
    std::vector<int> m_written;
};

using Writer = marv::BufferedSerializer<int>;

struct WriterUnderTest
{
    explicit WriterUnderTest(int bound = 30)
    {
        std::unique_ptr<GatedSerializer> owned(new GatedSerializer());
        inner = owned.get();
        writer.reset(new Writer(std::move(owned), bound));
    }
    GatedSerializer* inner = nullptr;
    std::unique_ptr<Writer> writer;
};

const ntk::SerializerTarget kTarget = ntk::SerializerTarget::forDirectory("/nonexistent/frames");

TEST(BufferedSerializer, FullQueueDropsAtRandomPlacesCountsAndReports)
{
    scantest::LogCapture log;
    WriterUnderTest t;
    t.inner->setOpen(false);
    t.writer->save(kTarget, 0);
    t.inner->waitEntered(1); // 0 is being written: the queue is empty again
    for (int value = 1; value <= 30; ++value)
        t.writer->save(kTarget, value);
    EXPECT_EQ(t.writer->queueLength(), 30);
    EXPECT_EQ(t.writer->droppedFrames(), 0);
    for (int value = 31; value <= 130; ++value)
        t.writer->save(kTarget, value);
    EXPECT_EQ(t.writer->queueLength(), 30);
    EXPECT_EQ(t.writer->droppedFrames(), 100);

    t.inner->setOpen(true);
    t.writer->waitUntilWritten();
    const std::vector<int> written = t.inner->written();
    ASSERT_EQ(written.size(), 31u);
    EXPECT_EQ(written.front(), 0);
    const std::set<int> distinct(written.begin(), written.end());
    EXPECT_EQ(distinct.size(), written.size());
    EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](int v) { return v >= 0 && v <= 130; }));
    // Losses are spread: newer frames took the place of queued ones instead of all being lost.
    EXPECT_GT(std::count_if(written.begin(), written.end(), [](int v) { return v > 30; }), 10);
    EXPECT_EQ(t.writer->writtenFrames(), 31);

    t.writer.reset();
    const QString text = log.text();
    EXPECT_TRUE(text.contains("ERROR: Number of images not written to disk because of overload: 100\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("ERROR: Total number of images not written to disk because of overload: 100\n"));
}

// A lock-step producer: a save into a full queue waits for a write to end instead of dropping a
// frame, so every frame is written, in order.
TEST(BufferedSerializer, AWriterThatWaitsForRoomDropsNothing)
{
    WriterUnderTest t(3);
    t.writer->setWaitForRoom(true);
    t.inner->setOpen(false);
    t.writer->save(kTarget, 0);
    t.inner->waitEntered(1); // 0 is being written, held: the queue is empty again
    for (int value = 1; value <= 3; ++value)
        t.writer->save(kTarget, value);
    EXPECT_EQ(t.writer->queueLength(), 3);
    std::atomic<bool> saved{false};
    std::thread producer([&] {
        for (int value = 4; value <= 20; ++value)
            t.writer->save(kTarget, value);
        saved = true;
    });
    // The producer is held on the full queue for as long as the disk is.
    t.inner->waitEntered(1);
    EXPECT_FALSE(saved.load());
    EXPECT_EQ(t.writer->queueLength(), 3);
    t.inner->setOpen(true);
    producer.join();
    t.writer->waitUntilWritten();
    std::vector<int> all(21);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(t.inner->written(), all);
    EXPECT_EQ(t.writer->droppedFrames(), 0);
}

TEST(BufferedSerializer, WaitUntilWrittenAlsoWaitsForTheWriteInProgress)
{
    WriterUnderTest t;
    t.inner->writeTime = 300ms;
    t.writer->save(kTarget, 7);
    t.inner->waitEntered(1);
    EXPECT_EQ(t.writer->queueLength(), 0); // only the write in progress is left
    t.writer->waitUntilWritten();
    EXPECT_EQ(t.inner->written(), std::vector<int>{7});
}

TEST(BufferedSerializer, DiscardPendingDropsTheQueueAfterTheWriteInProgress)
{
    WriterUnderTest t;
    t.inner->setOpen(false);
    t.writer->save(kTarget, 0);
    t.inner->waitEntered(1);
    for (int value = 1; value <= 5; ++value)
        t.writer->save(kTarget, value);
    // The write in progress ends only once the queue behind it is gone.
    std::thread opener([&] {
        EXPECT_TRUE(testsupport::eventually([&] { return t.writer->queueLength() == 0; }, 60s));
        t.inner->setOpen(true);
    });
    t.writer->discardPending();
    opener.join();
    EXPECT_EQ(t.writer->queueLength(), 0);
    t.writer->waitUntilWritten();
    EXPECT_EQ(t.inner->written(), std::vector<int>{0});
    EXPECT_EQ(t.writer->droppedFrames(), 0); // discarding is no overload
}

TEST(BufferedSerializer, FailedWriteIsReportedOnTheHubAndWritingGoesOn)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"status"});
    scantest::LogCapture log;
    WriterUnderTest t;
    t.inner->failingValue = 2;
    for (int value = 1; value <= 3; ++value)
        t.writer->save(kTarget, value);
    t.writer->waitUntilWritten();
    EXPECT_EQ(t.inner->written(), (std::vector<int>{1, 3}));
    EXPECT_EQ(t.writer->failedWrites(), 1);
    testsupport::processHubEvents();
    ASSERT_EQ(outlet.of("status").size(), 1u);
    EXPECT_EQ(outlet.of("status")[0].string, "Error: cannot write to scan directory!");
    EXPECT_TRUE(log.text().contains("disk full"));
}

// That a stop wakes the idle writer's sleep is the thread's own behaviour (ThreadTest).
TEST(BufferedSerializer, LoadsAndQueriesGoToTheInnerSerializer)
{
    WriterUnderTest t;
    EXPECT_EQ(t.writer->load(kTarget), 42);
    EXPECT_TRUE(t.writer->canLoadFrom(ntk::SerializerTarget::DirectoryTarget));
    EXPECT_FALSE(t.writer->canSaveTo(ntk::SerializerTarget::DirectoryTarget));
    t.writer->waitUntilWritten(); // nothing queued: returns
    EXPECT_EQ(t.inner->written(), std::vector<int>{});
}

} // namespace
