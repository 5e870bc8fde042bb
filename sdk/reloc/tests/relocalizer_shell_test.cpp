// The relocaliser as the tracking back end drives it: the tracker gate, one estimation job at a
// time on its queue, waiting for publication, which results are applied, the timings, reset and
// destruction with a job in flight.

#include "reloc/common/TrackerRelocalization.h"
#include "reloc/relocalizer/Relocalizer.h"

#include "relocalizer_frames.h"
#include "relocalizer_room.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace bv::reloc;
using relocalizer_test::RgbdFrame;
using relocalizer_test::StatusTracker;

// Holds every job at its start until released, and counts the jobs.
class JobGate
{
public:
    // The returned function keeps a plain pointer to the gate, so the gate must outlive the jobs
    // that run it. Once the gate is open, later jobs are still counted but pass straight through.
    std::function<void()> hook()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_started;
            // Wakes waitForStarts, which waits on the same condition variable as the held jobs;
            // hence notify_all and a predicate on each side.
            m_changed.notify_all();
            // Waiting releases the mutex, so open and started can be called while a job is held.
            // If the gate is already open the predicate is true and nothing blocks.
            m_changed.wait(lock, [this] { return m_open; });
        };
    }
    // Compares with >=, so a call made after the jobs have started returns at once instead of
    // missing the signal.
    void waitForStarts(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_started >= n; });
    }
    // One-way: nothing closes the gate again, so a test that needs a held job must post it before
    // this call.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int started()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_started;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
    bool m_open = false;
};

// Fixture around one rendered RGB-D frame shared by the whole suite, with relocalisers whose
// forest is loaded from the saved room form rather than trained in each test.
class RelocalizerShell : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        relocalizer_test::RoomView view;
        relocalizer_test::renderRoomView(99.0, view);
        s_up = {view.up[0], view.up[1], view.up[2]};
        // Stamped 100 s, the time the tests expect back in results, samples and timings. A
        // pointer, so that rendering happens at suite set-up and not during static initialisation.
        s_frame = new RgbdFrame(relocalizer_test::rgbdFrame(relocalizer_test::rgbaOf(view.rgb), view.depth, 100.0,
                                                            relocalizer_test::roomIntrinsics()));
    }
    static void TearDownTestSuite() { delete s_frame; }

    // Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function
    // returning void.
    std::unique_ptr<Relocalizer> trained(EstimationOptions o = relocalizer_test::roomEstimation())
    {
        auto r = std::make_unique<Relocalizer>(relocalizer_test::roomTraining(), o, 2);
        const std::vector<uint8_t>& bytes = relocalizer_test::roomForestForm();
        EXPECT_EQ(r->deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
        return r;
    }

    // Posts a request whose job the gate holds, and returns once the job has started.
    static void startHeldJob(Relocalizer& r, JobGate& gate, StatusTracker& tracker)
    {
        // The hook goes in before the request, or the job could start without being held. The
        // request must not wait: it would block on a job that only a later open on this same
        // thread releases.
        r.setJobStartHook(gate.hook());
        r.processFrameSet(tracker, s_frame->frameSet(), s_up, false);
        gate.waitForStarts(1);
    }

    static RgbdFrame* s_frame;
    static BVVector3<float> s_up;
};

RgbdFrame* RelocalizerShell::s_frame = nullptr;
BVVector3<float> RelocalizerShell::s_up{};

TEST_F(RelocalizerShell, GateOpensForALostTrackerOrAWeakStartOnly)
{
    struct GateCase {
        bool lost;
        bool weak;
        int32_t status;
        bool open;
    };
    // A lost tracker opens the gate even with flag2 set and status 4. Otherwise the status must be
    // 0 or 1: -1 and 2 stay closed, and so does status 0 with flag2 set.
    const GateCase cases[] = {{true, true, 4, true},    {false, false, 0, true}, {false, false, 1, true},
                              {false, true, 0, false},  {false, false, -1, false}, {false, false, 2, false}};
    for (const GateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lost << c.weak << c.status);
        StatusTracker tracker(c.lost);
        tracker.details.flag2 = c.weak;
        tracker.status = c.status;
        EXPECT_EQ(bv::wantsRelocalization(tracker), c.open);
        auto r = trained();
        JobGate gate;
        // Opened in advance because the requests below wait for their job; the gate serves only as
        // a counter here.
        gate.open();
        r->setJobStartHook(gate.hook());
        r->processFrameSet(tracker, s_frame->frameSet(), s_up, true);
        EXPECT_EQ(gate.started(), c.open ? 1 : 0);
        // A closed gate also leaves a pending result where it is.
        StatusTracker lost(true);
        if (!c.open)
            r->processFrameSet(lost, s_frame->frameSet(), s_up, true);
        ASSERT_FALSE(r->pendingResult().cameraPose.hasNaN());
        // By now a good result is pending in each case, posted by the case's tracker or, if that
        // one is refused, by the lost one. An open gate takes it, leaving a NaN pose behind; a
        // closed one leaves it pending.
        r->applyLatestResult(tracker);
        EXPECT_EQ(tracker.samples.size(), c.open ? 1u : 0u);
        EXPECT_EQ(r->pendingResult().cameraPose.hasNaN(), c.open);
    }
}

TEST_F(RelocalizerShell, OneJobAtATimeAndRequestsDuringOneAreDropped)
{
    auto r = trained();
    JobGate gate;
    StatusTracker tracker(true);
    startHeldJob(*r, gate, tracker);
    EXPECT_TRUE(r->busy());
    // Arrives while the first job is held, and returns without waiting. Were it queued instead of
    // dropped, it would run through the hook too and the count would reach 2.
    r->processFrameSet(tracker, s_frame->frameSet(), s_up, false);
    gate.open();
    // Once this returns the count and the busy flag can no longer change, and later jobs run
    // without the gate.
    r->setJobStartHook(nullptr); // waits for the queue
    EXPECT_EQ(gate.started(), 1);
    EXPECT_FALSE(r->busy());
    // After the job the next request posts again; with wait it returns once published.
    r->processFrameSet(tracker, s_frame->frameSet(), s_up, true);
    const bv::RelocalizerResult published = r->pendingResult();
    EXPECT_FALSE(published.cameraPose.hasNaN());
    EXPECT_EQ(published.timestamp, 100.0);
    EXPECT_EQ(published.sensorCode, 1);
    r->applyLatestResult(tracker);
    ASSERT_EQ(tracker.samples.size(), 1u);
    EXPECT_EQ(tracker.samples[0].second, 100.0);
    EXPECT_EQ(tracker.samples[0].first.frameId, 1);
}

TEST_F(RelocalizerShell, ResultsWithoutSensorPoseOrTimeAreTakenButNotApplied)
{
    StatusTracker tracker(true);
    // No forest: the empty result (sensor code -1).
    Relocalizer untrained(relocalizer_test::roomTraining(), relocalizer_test::roomEstimation(), 2);
    untrained.processFrameSet(tracker, s_frame->frameSet(), s_up, true);
    EXPECT_EQ(untrained.pendingResult().sensorCode, -1);
    untrained.applyLatestResult(tracker);
    // A rejected estimate: sensor code 1, NaN pose.
    EstimationOptions strict = relocalizer_test::roomEstimation();
    // More inliers than the frame has pixels (320 x 240 = 76,800), so the final check cannot pass.
    strict.minFinalInliers = 1000000;
    auto rejecting = trained(strict);
    rejecting->processFrameSet(tracker, s_frame->frameSet(), s_up, true);
    EXPECT_EQ(rejecting->pendingResult().sensorCode, 1);
    rejecting->applyLatestResult(tracker);
    // The code falls from 1 back to -1: the rejected result was consumed although nothing reached
    // the tracker.
    EXPECT_EQ(rejecting->pendingResult().sensorCode, -1);
    // A good pose at time 0.
    relocalizer_test::RoomView view;
    relocalizer_test::renderRoomView(99.0, view);
    // The frame set's time is 0 here, although the images it is built from were stamped 100.
    const RgbdFrame atZero = relocalizer_test::rgbdFrame(relocalizer_test::rgbaOf(view.rgb), view.depth, 0.0,
                                                         relocalizer_test::roomIntrinsics());
    auto timeless = trained();
    timeless->processFrameSet(tracker, atZero.frameSet(), s_up, true);
    EXPECT_FALSE(timeless->pendingResult().cameraPose.hasNaN());
    timeless->applyLatestResult(tracker);
    EXPECT_TRUE(timeless->pendingResult().cameraPose.hasNaN());
    // One tracker served all three cases, so an empty list shows that none of them was applied.
    EXPECT_TRUE(tracker.samples.empty());
}

TEST_F(RelocalizerShell, TimingsResetAndSize)
{
    auto r = trained();
    // Start values other than NaN, so the check below shows that a failed query still writes both
    // outputs.
    double time = 1, ms = 1;
    EXPECT_FALSE(r->lastQueryTiming(time, ms));
    EXPECT_TRUE(std::isnan(time) && std::isnan(ms));
    // Loading a saved forest does not count as an insertion.
    EXPECT_FALSE(r->lastInsertionTiming(time, ms));
    StatusTracker tracker(true);
    r->processFrameSet(tracker, s_frame->frameSet(), s_up, true);
    ASSERT_TRUE(r->lastQueryTiming(time, ms));
    EXPECT_EQ(time, 100.0);
    EXPECT_GE(ms, 0.0);
    // The saved form takes 20 bytes besides the forest, which is also what remains after the reset
    // below.
    EXPECT_EQ(r->serializedSize(), r->forest()->serializedSize() + 20);
    // reset drops the forest but keeps the pending result.
    r->reset();
    EXPECT_FALSE(r->forest());
    EXPECT_FALSE(r->pendingResult().cameraPose.hasNaN());
    EXPECT_EQ(r->serializedSize(), 20u);
    // Without a forest a request ends at once with the empty result.
    r->processFrameSet(tracker, s_frame->frameSet(), s_up, true);
    EXPECT_EQ(r->pendingResult().sensorCode, -1);
}

TEST_F(RelocalizerShell, FrameSetsWithoutUsableImagesPostNothing)
{
    auto r = trained();
    JobGate gate;
    gate.open();
    r->setJobStartHook(gate.hook());
    StatusTracker tracker(true);
    // Each set starts complete and loses one thing, so each refusal has a single cause. Resetting
    // the pointer only drops this set's reference and leaves the shared frame usable.
    KV::SynchronizedFrameSet noColour = s_frame->frameSet();
    noColour.colorFrame.reset();
    KV::SynchronizedFrameSet noDepth = s_frame->frameSet();
    noDepth.depthFrame.reset();
    KV::SynchronizedFrameSet noPlanes = s_frame->frameSet();
    // The colour frame exists but its data is freshly created, so a check for a null pointer alone
    // would let it through.
    noPlanes.colorFrame = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(ColorFrameData::create()));
    // Asks to wait, so the call must also return when there is no job to wait for.
    for (const KV::SynchronizedFrameSet* set : {&noColour, &noDepth, &noPlanes})
        r->processFrameSet(tracker, *set, s_up, true);
    EXPECT_EQ(gate.started(), 0);
    EXPECT_FALSE(r->busy());
}

TEST_F(RelocalizerShell, DestructionWaitsForTheJobInFlight)
{
    auto r = trained();
    JobGate gate;
    StatusTracker tracker(true);
    startHeldJob(*r, gate, tracker);
    // This resets the unique_ptr, which runs the destructor; it is not Relocalizer::reset. It
    // needs its own thread because the destructor waits for the held job, and this thread has to
    // open the gate meanwhile.
    std::thread destroy([&] { r.reset(); });
    // The destructor may or may not have begun by now; the outcome must be the same either way.
    // Without this line the join would not return.
    gate.open();
    destroy.join();
    EXPECT_FALSE(r);
    EXPECT_EQ(gate.started(), 1);
}

} // namespace
