// The reference worker of the RGB-D dense tracker: inline and threaded preparation, replaced and
// stale requests, resets, and the keyframe decision. The thread is held at a gate where order
// matters, never timed.

#include "RgbdFixtures.h"

#include "tracking/dense/variants/rgbd/ReferenceWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace bv;
using rgbdtest::RgbdInput;

namespace {

// Holds the worker thread before each preparation until opened.
class Gate
{
public:
    // Announces the arrival before blocking, so waitForArrival can return while the thread is held
    // here. Once the gate is open, later calls pass straight through.
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrivals;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Opening is final, since nothing sets m_open back. Both kinds of waiter share one condition
    // variable, so all are notified; waking just one could pick a waiter whose condition is still
    // false.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void waitForArrival()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also covers an arrival that came before this call, whose notification
        // would otherwise be missed. The count is not reset, so this reports the first arrival
        // only.
        m_changed.wait(lock, [this] { return m_arrivals > 0; });
    }

private:
    // Guards m_open and m_arrivals, which the test thread and the worker thread both use.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_arrivals = 0;
};

const KV::Intrinsics kIn = rgbdtest::pinhole(80, 60, 70.0f);

void input(RgbdInput& in, double t)
{
    // Depth is valid at every pixel and rises slowly across the image, so a prepared frame has
    // points to select.
    rgbdtest::makeInput(in, kIn, t, [](int32_t x, int32_t y) { return 1000.0f + x + y; }, rgbdtest::texture);
}

Pose3f at(float x) { return Pose3f::fromTranslation(x, 0, 0); }

// Builds a request with its frame up to initLevels and leaves the preparation to the worker. A NaN
// frontTime means the request is submitted against the current front; a given time imitates one
// created while an older reference was in front.
ReferenceRequest request(ReferenceWorker& worker, const RgbdTrackerConfig& config, double t,
                         const Pose3f& pose, double frontTime = NAN)
{
    RgbdInput in;
    input(in, t);
    ReferenceRequest r;
    r.frame = std::make_shared<RgbdTrackingFrame>();
    r.frame->build(RgbdFrameSettings::from(config), in.depth, in.intensity, kIn, kIn, config.levelCount());
    r.frame->initLevels();
    r.pose = pose;
    r.trackedOk = r.mergeModel = true;
    r.frameTime = t;
    r.refreshReferenceEveryFrame = config.refreshReferenceEveryFrame;
    if (std::isnan(frontTime)) {
        // The lock covers just this read and is released before the caller submits the request.
        std::lock_guard<std::mutex> lock(worker.referenceMutex());
        r.frontTimeAtSubmit = worker.front().referenceTime;
    } else {
        r.frontTimeAtSubmit = frontTime;
    }
    return r;
}

// Sets a reference directly, without a request: it does not add to processedFrames, but it does
// count as the first keyframe.
void referenceNow(ReferenceWorker& worker, const RgbdTrackerConfig& config, double t, const Pose3f& pose)
{
    RgbdInput in;
    input(in, t);
    worker.setReferenceNow(config, in.depth, in.intensity, pose);
}

// Values copied out of the slot so that tests can check them without the lock. The raw frame
// pointer does not keep the frame alive; it serves for identity checks and for reads while the
// front stays unchanged.
struct FrontView {
    double processed, reference;
    Pose3f pose;
    const RgbdTrackingFrame* frame;
};

// Takes referenceMutex, which is not recursive, so a caller that already holds it would deadlock.
FrontView front(ReferenceWorker& worker)
{
    std::lock_guard<std::mutex> lock(worker.referenceMutex());
    const ReferenceSlot& f = worker.front();
    return {f.processedTime, f.referenceTime, f.pose, f.frame.get()};
}

// Waits (bounded generously, for a loaded machine) until the front acknowledged time t.
bool waitForProcessed(ReferenceWorker& worker, double t)
{
    // The predicate runs with the mutex held and therefore reads worker.front() directly instead
    // of the locking helper above.
    std::unique_lock<std::mutex> lock(worker.referenceMutex());
    return worker.referenceCondition().wait_for(lock, std::chrono::seconds(120),
                                                [&] { return worker.front().processedTime >= t; });
}

} // namespace

TEST(ReferenceWorker, InlineModesPublishBeforeSubmitReturns)
{
    // The three mode pairs that run inline; the remaining one, {true, false}, uses the thread. No
    // waiting is needed here, because the result must be in front when submitFrame returns.
    const std::pair<bool, bool> modes[] = {{true, true}, {false, false}, {false, true}};
    for (const auto& mode : modes) {
        const RgbdTrackerConfig config;
        ReferenceWorker worker;
        worker.setModes(mode.first, mode.second);
        EXPECT_FALSE(worker.runsOnThread());
        referenceNow(worker, config, 1.0, at(0));
        EXPECT_EQ(front(worker).reference, 1.0);
        EXPECT_TRUE(front(worker).frame->hasImage());
        EXPECT_GT(front(worker).frame->levels[0].pointCount, 0);
        worker.submitFrame(request(worker, config, 2.0, at(0.01f)));
        const FrontView f = front(worker);
        EXPECT_EQ(f.reference, 2.0);
        EXPECT_EQ(f.processed, 2.0);
        EXPECT_EQ(f.pose.m[9], 0.01f);
        // One and not two: the reference set directly is not counted.
        EXPECT_EQ(worker.processedFrames(), 1);
    }
}

TEST(ReferenceWorker, OfTwoSubmissionsBeforeTheThreadRunsOnlyTheSecondIsPrepared)
{
    const RgbdTrackerConfig config;
    Gate gate; // outlives the worker, whose thread may pass it once more
    ReferenceWorker worker;
    worker.setModes(true, false);
    ASSERT_TRUE(worker.runsOnThread());
    // Installed before anything is submitted, so the thread cannot prepare the first request
    // before the second one replaces it.
    worker.setBeforeProcessHook([&] { gate.pass(); });
    referenceNow(worker, config, 1.0, at(0));
    worker.submitFrame(request(worker, config, 2.0, at(0.01f)));
    worker.submitFrame(request(worker, config, 3.0, at(0.02f)));
    EXPECT_EQ(front(worker).reference, 1.0) << "nothing is prepared while the thread is held";
    gate.open();
    // Waits for time 3, as the request of time 2 was replaced and is not acknowledged by itself.
    ASSERT_TRUE(waitForProcessed(worker, 3.0));
    const FrontView f = front(worker);
    EXPECT_EQ(f.reference, 3.0);
    EXPECT_EQ(f.pose.m[9], 0.02f);
    EXPECT_EQ(worker.processedFrames(), 1);
    {
        std::lock_guard<std::mutex> lock(worker.referenceMutex());
        EXPECT_TRUE(worker.idleLocked());
    }
}

TEST(ReferenceWorker, AStaleRequestOnlyAcknowledges)
{
    const RgbdTrackerConfig config;
    ReferenceWorker worker;
    worker.setModes(false, false);
    referenceNow(worker, config, 1.0, at(0));
    // This request still matches the front of time 1, so it is published and makes the next one
    // stale.
    worker.submitFrame(request(worker, config, 2.0, at(0.01f), 1.0));
    const RgbdTrackingFrame* published = front(worker).frame;
    // Submitted while the reference of time 1 was in front, processed after time 2 was published.
    worker.submitFrame(request(worker, config, 1.5, at(0.5f), 1.0));
    const FrontView f = front(worker);
    // The acknowledged time goes back from 2.0 to 1.5 while the reference stays at 2.0, so
    // processedTime tells which request was handled last, not how new the reference is.
    EXPECT_EQ(f.processed, 1.5);
    EXPECT_EQ(f.reference, 2.0);
    EXPECT_EQ(f.frame, published);
    EXPECT_EQ(f.pose.m[9], 0.01f);
}

TEST(ReferenceWorker, RequestsDuringAResetAreDropped)
{
    const RgbdTrackerConfig config;
    Gate gate;
    ReferenceWorker worker;
    worker.setModes(true, false);
    worker.setBeforeProcessHook([&] { gate.pass(); });
    referenceNow(worker, config, 1.0, at(0));
    // No request has been submitted yet, so the thread reaches the hook even without work. It must
    // be held there before the reset starts, or the reset could finish before the submission
    // below.
    gate.waitForArrival();
    // The reset waits for the (held) thread to clear the front.
    std::thread resetter([&] { worker.reset(); });
    // Submitting before the flag is up would test an ordinary request instead of one that arrives
    // during the reset.
    while (!worker.resetting())
        std::this_thread::yield();
    // request() locks referenceMutex here, so reset must not hold it while it waits for the
    // thread; otherwise the gate would never be opened.
    worker.submitFrame(request(worker, config, 2.0, at(0.01f)));
    // Must come before the join, because the reset cannot finish while the thread is held.
    gate.open();
    resetter.join();
    EXPECT_FALSE(worker.resetting());
    // A reference time of −1 marks an empty front. Its frame pointer is still valid to use, but
    // the frame has no image.
    EXPECT_EQ(front(worker).reference, -1.0);
    EXPECT_FALSE(front(worker).frame->hasImage());
    EXPECT_EQ(worker.keyframeCount(), 0);
    // Nothing is left pending either.
    worker.setModes(false, false);
    worker.processRequest();
    EXPECT_EQ(worker.processedFrames(), 0);
    EXPECT_EQ(front(worker).reference, -1.0);
}

TEST(ReferenceWorker, WithoutRefreshOnlyNewKeyframesRebuildTheReference)
{
    struct Case {
        const char* name;
        Pose3f pose;
        int32_t nonConvergedRun;
        bool rebuilt;
    };
    const float turn = 6.0f * float(M_PI) / 180.0f;
    Pose3f turned = Pose3f::identity();
    // A turn of 6 degrees about z without translation, so only the rotation can trigger the new
    // keyframe.
    turned.r(0, 0) = turned.r(1, 1) = std::cos(turn);
    turned.r(1, 0) = std::sin(turn);
    turned.r(0, 1) = -std::sin(turn);
    // The 0.05 move appears twice: it keeps the old reference when tracking converges and gives a
    // new keyframe after a run of 6 frames that did not.
    const Case cases[] = {{"near", at(0.05f), 0, false},
                          {"far", at(0.2f), 0, true},
                          {"turned", turned, 0, true},
                          {"not converging", at(0.05f), 6, true}};
    for (const Case& c : cases) {
        RgbdTrackerConfig config;
        config.refreshReferenceEveryFrame = false;
        ReferenceWorker worker;
        worker.setModes(false, true);
        referenceNow(worker, config, 1.0, at(0));
        // The address identifies the frame. The request's frame is allocated while this one is
        // still in front, so the two cannot share an address.
        const RgbdTrackingFrame* first = front(worker).frame;
        ReferenceRequest r = request(worker, config, 2.0, c.pose);
        r.nonConvergedRun = c.nonConvergedRun;
        worker.submitFrame(r);
        const FrontView f = front(worker);
        // The reference time advances to 2.0 even when the frame is kept, so it says when the
        // reference was last confirmed, not when its image was taken.
        EXPECT_EQ(f.reference, 2.0) << c.name;
        EXPECT_EQ(f.processed, 2.0) << c.name;
        EXPECT_EQ(f.frame != first, c.rebuilt) << c.name;
        // For the turned row both outcomes give 0 here, so there the frame pointer and the
        // keyframe count are what show the rebuild.
        EXPECT_EQ(f.pose.m[9], c.rebuilt ? c.pose.m[9] : 0.0f) << c.name;
        EXPECT_EQ(worker.keyframeCount(), c.rebuilt ? 2 : 1) << c.name;
    }
}
