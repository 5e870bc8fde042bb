/*
 * Drives the scheduler with a fake work object and checks which build ends up as the front slot,
 * both inline and on the asynchronous queue. A posted frame leads to calls into the fake, which
 * fills the back slot; the tests then read the front under its lock to see which frame was
 * published. Counters in the fake show how much work was done, and a gate inside it can hold a
 * queued build so that the order of events is fixed without sleeps. Asynchronous checks call
 * waitIdle() first, unless the gate is holding the build.
 */
#include "tracking/dense/depthtracker/DepthReferenceScheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct SchedulerKeyframe {
    double time = -1.0;
};

// A gate the test opens to let a build go on; builds block in it while it is closed.
class BuildGate
{
public:
    // Needs no notification, since nobody waits for the gate to shut. Close it while the queue is
    // idle, or a build already under way may slip through.
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        // Builds waiting for the gate and tests waiting for arrivals share one condition variable,
        // so waking a single waiter could pick the wrong one.
        m_changed.notify_all();
    }
    void passAndSignal()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The arrival is counted before blocking; otherwise waitForArrivals() could not return
        // while the build is held. The count runs over the life of the gate and is not reset by
        // close().
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void waitForArrivals(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_arrived >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_arrived = 0;
};

// Stands in for the real rendering and records what the scheduler asked for. The counters are
// plain ints, so read them when no build is running: after an inline post or after waitIdle().
class RecordingWork : public bv::DepthReferenceWork<SchedulerKeyframe>
{
public:
    std::shared_ptr<TextureKeyframe> makeTextureKeyframe(const Input&) override
    {
        // The keyframe is returned blank, so the poses that the tests later read from the ring are
        // filled in by the scheduler.
        return std::make_shared<TextureKeyframe>();
    }
    bool renderModelView(Slot& back, const Input& input, bool, bv::TextureKeyframeRing&,
                         bool onQueue) override
    {
        back.modelKeyframe = std::make_shared<SchedulerKeyframe>();
        back.modelKeyframe->time = input.frameTime;
        ++modelViews;
        // Counts model views alone; a frame reference built on the queue leaves it at 0.
        queueBuilds += onQueue ? 1 : 0;
        return true;
    }
    void buildFrameReference(Slot& back, const Input& input, bool) override
    {
        // Blocks before the slot is written, so a held build has not yet handed over its keyframe.
        gate.passAndSignal();
        back.frameKeyframe = input.live;
        ++frameReferences;
    }

    BuildGate gate;
    int modelViews = 0;
    int frameReferences = 0;
    int queueBuilds = 0;
};

bv::DepthReferenceInput<SchedulerKeyframe> trackedFrame(double time, float x)
{
    bv::DepthReferenceInput<SchedulerKeyframe> in;
    in.pose = Pose3f::fromTranslation(x, 0, 0);
    in.live = std::make_shared<SchedulerKeyframe>();
    // The keyframe carries the frame's own time, which lets a test tell from the front which frame
    // was built into it.
    in.live->time = time;
    in.frameValid = true;
    in.frameTime = time;
    return in;
}

// Copies the values out between lockFront() and unlockFront(), because a build may replace the
// front once the lock is gone. Pass frameKeyframeTime just when the front is known to hold a frame
// keyframe, as the pointer is followed without a check.
double frontTimeOf(bv::DepthReferenceScheduler<SchedulerKeyframe>& scheduler,
                   double* frameKeyframeTime = nullptr)
{
    auto& front = scheduler.lockFront();
    const double time = front.time;
    if (frameKeyframeTime)
        *frameKeyframeTime = front.frameKeyframe->time;
    scheduler.unlockFront();
    return time;
}

TEST(DepthReferenceSchedulerTest, InlineFrameModeMakesEveryFrameTheReference)
{
    RecordingWork work;
    bv::DepthReferenceScheduler<SchedulerKeyframe> scheduler(work);
    bv::DepthReferenceSettings settings; // mode 0, inline
    for (int i = 1; i <= 5; ++i) {
        scheduler.postTrackedFrame(trackedFrame(0.1 * i, 0.001f * i), settings);
        double keyframeTime = 0;
        EXPECT_DOUBLE_EQ(frontTimeOf(scheduler, &keyframeTime), 0.1 * i);
        EXPECT_DOUBLE_EQ(keyframeTime, 0.1 * i);
    }
    EXPECT_EQ(work.frameReferences, 5);
    EXPECT_EQ(work.modelViews, 0); // the model is rendered in mode 1 only
    EXPECT_TRUE(scheduler.ring().empty());
    // A frame older than the front is dropped without work.
    scheduler.postTrackedFrame(trackedFrame(0.3, 0), settings);
    EXPECT_EQ(scheduler.droppedBuilds(), 1);
    EXPECT_EQ(work.frameReferences, 5);
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), 0.5);
}

TEST(DepthReferenceSchedulerTest, ModelModeStoresKeyframesAndRefreshesTheModel)
{
    RecordingWork work;
    bv::DepthReferenceScheduler<SchedulerKeyframe> scheduler(work);
    bv::DepthReferenceSettings settings;
    settings.trackingMode = 1;
    // 0.04 m per frame: a keyframe every third frame after the first.
    for (int i = 0; i < 40; ++i)
        scheduler.postTrackedFrame(trackedFrame(1.0 + 0.1 * i, 0.04f * i), settings);
    EXPECT_EQ(scheduler.ring().count(), 10);
    EXPECT_EQ(work.modelViews, 40); // every frame refreshes the model with the default interval
    // Steps of 0.04 m reach 0.08 m after two frames and 0.12 m after three, which passes the 0.10
    // m limit. Frames 0 to 39 therefore give 39 / 3 + 1 = 14 stores, each with one frame
    // reference.
    EXPECT_EQ(work.frameReferences, 14);
    // Frames 0, 3, ..., 39 were stored; the four oldest were evicted: the ring starts at frame
    // 12 (0.48 m).
    EXPECT_NEAR(scheduler.ring().at(0)->pose.m[9], 0.48f, 1e-5f);
    EXPECT_NEAR(scheduler.ring().newest()->pose.m[9], 1.56f, 1e-5f);
    scheduler.reset();
    EXPECT_TRUE(scheduler.ring().empty());
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), -1.0);
}

TEST(DepthReferenceSchedulerTest, DelayedQueueKeepsTheOlderFrontUntilTheBuildPublishes)
{
    RecordingWork work;
    bv::DepthReferenceScheduler<SchedulerKeyframe> scheduler(work);
    bv::DepthReferenceSettings settings;
    settings.asynchronous = true;
    scheduler.postTrackedFrame(trackedFrame(1.0, 0), settings);
    scheduler.waitIdle();
    ASSERT_DOUBLE_EQ(frontTimeOf(scheduler), 1.0);

    work.gate.close();
    scheduler.postTrackedFrame(trackedFrame(1.1, 0), settings);
    // The build of 1.0 was the first arrival, so the held one is number 2.
    work.gate.waitForArrivals(2); // the build of 1.1 is held on the queue
    // Meanwhile the tracking thread refines against the older front and posts more frames.
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), 1.0);
    // These posts have to return while the queue is held; if they waited for it, the gate would
    // not be opened and the test would hang.
    scheduler.postTrackedFrame(trackedFrame(1.2, 0), settings);
    scheduler.postTrackedFrame(trackedFrame(1.3, 0), settings);
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), 1.0);
    work.gate.open();
    scheduler.waitIdle();
    // 1.1 published; 1.2 and 1.3 were refined against the older front 1.0 and their builds were
    // dropped.
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), 1.1);
    // The two published builds are 1.0 and 1.1. The later two had been refined against 1.0, which
    // is 100 ms behind the new front and far outside the 1 ms tolerance.
    EXPECT_EQ(scheduler.publishedBuilds(), 2);
    EXPECT_EQ(scheduler.droppedBuilds(), 2);
    // The next frame, refined against 1.1, becomes the reference again.
    scheduler.postTrackedFrame(trackedFrame(1.4, 0), settings);
    scheduler.waitIdle();
    double keyframeTime = 0;
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler, &keyframeTime), 1.4);
    EXPECT_DOUBLE_EQ(keyframeTime, 1.4);
    EXPECT_EQ(work.queueBuilds, 0);
}

TEST(DepthReferenceSchedulerTest, ResetFromFrameAndClearedFront)
{
    RecordingWork work;
    bv::DepthReferenceScheduler<SchedulerKeyframe> scheduler(work);
    // The callback fills the back slot, which is the front by the time the call returns. It sets
    // no frame keyframe, so the checks below ask for the time alone.
    scheduler.resetFromFrame([](bv::DepthReferenceSlot<SchedulerKeyframe>& back) {
        back.time = 5.0;
        back.framePose = back.modelPose = Pose3f::identity();
    });
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), 5.0);
    bv::DepthReferenceSettings settings;
    scheduler.postTrackedFrame(trackedFrame(4.0, 0), settings);
    EXPECT_EQ(scheduler.droppedBuilds(), 1);
    // Clearing puts the front time back to -1, so the frame at 4.0 that was just dropped as older
    // than 5.0 is now accepted.
    scheduler.clearFront();
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), -1.0);
    scheduler.postTrackedFrame(trackedFrame(4.0, 0), settings);
    EXPECT_DOUBLE_EQ(frontTimeOf(scheduler), 4.0);
}

} // namespace
