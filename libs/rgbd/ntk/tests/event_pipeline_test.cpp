// A three-stage pipeline (fast producer, relay block, slow consumer block) shows how the event
// queues behave under load: a slow stage drops frames instead of queueing them, and the newest
// frame is always the one delivered.

#include <ntk/thread/event_processing_block.h>
#include <ntk/utils/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// A frame that tracks how many frames exist at once.
struct PipelineFrame : ntk::EventData
{
    static std::atomic<int> live;
    static std::atomic<int> maxLive;

    explicit PipelineFrame(int i) : index(i)
    {
        const int now = ++live;
        int seen = maxLive.load();
        while (now > seen && !maxLive.compare_exchange_weak(seen, now)) {
        }
    }
    ~PipelineFrame() override { --live; }

    int index;
    std::vector<float> pixels = std::vector<float>(1024);
};
std::atomic<int> PipelineFrame::live{0};
std::atomic<int> PipelineFrame::maxLive{0};

// Broadcasts frames 1..count as fast as it can.
class Producer : public ntk::Thread, public ntk::EventBroadcaster
{
public:
    explicit Producer(int count) : m_count(count) {}
    ~Producer() override { stopAndWait(); }

protected:
    void run() override
    {
        for (int i = 1; i <= m_count && !stopRequested(); ++i)
            broadcastEvent(ntk::Ptr<ntk::EventData>(new PipelineFrame(i)));
    }

private:
    int m_count;
};

// The common block loop: wait, process, broadcast, tick.
class Stage : public ntk::EventProcessingBlockInOwnThread
{
public:
    Stage(const QString& name, int processMsecs) : EventProcessingBlockInOwnThread(name), m_processMsecs(processMsecs) {}
    ~Stage() override { stopAndWait(); }

    std::vector<int> received() const
    {
        std::lock_guard<std::mutex> lock(m_receivedMutex);
        return m_received;
    }
    int maxQueueSize() const { return m_maxQueueSize; }

protected:
    void run() override
    {
        setStopRequested(false);
        while (!stopRequested()) {
            m_maxQueueSize = std::max(m_maxQueueSize.load(), queueSize());
            ntk::Event event = waitForNewEvent(kEventWaitMsecs);
            if (!event.data)
                continue;
            const int index = ntk::dynamicPtrCast<PipelineFrame>(event.data)->index;
            {
                std::lock_guard<std::mutex> lock(m_receivedMutex);
                m_received.push_back(index);
            }
            if (m_processMsecs > 0)
                ntk::sleepMsecs(m_processMsecs);
            broadcastEvent(event.data); // passed on by reference, not copied
            tick();
        }
    }

private:
    int m_processMsecs;
    mutable std::mutex m_receivedMutex;
    std::vector<int> m_received;
    std::atomic<int> m_maxQueueSize{0};
};

TEST(EventPipelineTest, SlowConsumerDropsFramesAndGetsTheNewest)
{
    constexpr int kFrames = 2000;
    // Declared in this order so that the producer stops first.
    Stage consumer("consumer", 5);
    Stage relay("relay", 0);
    Producer producer(kFrames);
    producer.addEventListener(&relay);
    relay.addEventListener(&consumer);

    consumer.start();
    relay.start();
    producer.start();
    EXPECT_TRUE(producer.wait(20000));
    producer.stopAndWait();

    // Once the producer is done, the last frame reaches the end of the pipeline.
    const uint64_t start = ntk::currentTimeMsecs();
    while ((consumer.received().empty() || consumer.received().back() != kFrames)
           && ntk::currentTimeMsecs() - start < 10000)
        ntk::sleepMsecs(5);
    relay.stopAndWait();
    consumer.stopAndWait();

    const std::vector<int> got = consumer.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kFrames) << "the newest frame wins";
    EXPECT_LT(int(got.size()), kFrames / 10) << "the slow stage dropped frames";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "no frame twice";

    // Never queued: one pending entry per sender, and only a handful of frames alive at once
    // (one in each queue, one being processed in each stage, one being produced).
    EXPECT_LE(relay.maxQueueSize(), 1);
    EXPECT_LE(consumer.maxQueueSize(), 1);
    EXPECT_LE(PipelineFrame::maxLive.load(), 6);

    producer.removeAllEventListeners();
    relay.removeAllEventListeners();
    EXPECT_EQ(PipelineFrame::live.load(), 0) << "every dropped frame was released";
}

} // namespace
