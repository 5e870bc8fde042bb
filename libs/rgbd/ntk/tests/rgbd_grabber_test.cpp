#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/thread/sync_event_listener.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <testsupport/SimulatedGrabber.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::SimulatedGrabber;

// Generous bounds: these tests measure real time on a machine shared with other builds.
constexpr int kMeasureMsecs = 1500;

std::vector<ntk::RGBDImage> smallFrames(int count)
{
    std::vector<ntk::RGBDImage> frames(count);
    for (int i = 0; i < count; ++i) {
        frames[i].rawDepth16bitsRef() = cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000 + i));
        frames[i].infoRef().serial = "SIM";
    }
    return frames;
}

double msecsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Waits until `grabber` has signalled `count` frames in all; false after `timeoutMsecs`. Unlike
// waitForNewFrame, this also sees a frame signalled before the call.
bool waitForFrameCount(const ntk::RGBDGrabber& grabber, uint64_t count, int timeoutMsecs)
{
    const auto start = Clock::now();
    while (grabber.frameCount() < count) {
        if (msecsSince(start) > timeoutMsecs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double measuredFps(SimulatedGrabber& grabber)
{
    grabber.waitForNewFrame(2000); // running
    const uint64_t first = grabber.frameCount();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMsecs));
    const uint64_t frames = grabber.frameCount() - first;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return frames / seconds;
}

TEST(RGBDGrabber, TargetRatePacesAFasterDevice)
{
    SimulatedGrabber paced(smallFrames(3), 30.0);
    paced.setTargetFrameRate(10.f);
    paced.start();
    const double pacedFps = measuredFps(paced);
    EXPECT_GT(pacedFps, 7.0);
    EXPECT_LT(pacedFps, 12.5);
    // The measured rate (refreshed once per second) agrees.
    EXPECT_GT(paced.frameRate(), 6.0);
    EXPECT_LT(paced.frameRate(), 13.0);
    EXPECT_FALSE(paced.stopAndWait());

    for (float target : {-1.f, 0.f}) {
        SimulatedGrabber free(smallFrames(3), 30.0);
        free.setTargetFrameRate(target);
        free.start();
        const double fps = measuredFps(free);
        // Above the paced rate's bound: a loaded machine slows the device, never the other way.
        EXPECT_GT(fps, 12.5) << target;
        EXPECT_LT(fps, 36.0) << target;
    }
}

// Listeners get the sender and no payload, and copy the newest frame out.
TEST(RGBDGrabber, NotifiesListenersWhoCopyTheCurrentFrame)
{
    // Declared first, so that it outlives the grabber, whose destructor stops the thread that
    // calls it, even when an assertion below ends the test early.
    ntk::SyncEventListener listener;
    SimulatedGrabber grabber(smallFrames(2), 60.0);
    grabber.addEventListener(&listener);
    grabber.start();
    const ntk::Event event = listener.waitForNewEvent(2000);
    EXPECT_EQ(event.sender, &grabber);
    EXPECT_FALSE(event.data);
    ntk::RGBDImage first, later;
    grabber.copyImageTo(first);
    ASSERT_EQ(first.rawDepth16bits().size(), cv::Size(4, 4));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(grabber.waitForNewFrame(2000));
    std::vector<ntk::RGBDImage> images(2); // the vector form leaves exactly one image
    grabber.copyImagesTo(images);
    ASSERT_EQ(images.size(), 1u);
    later = images[0];
    EXPECT_GE(first.info().timestamp, 0);
    EXPECT_GT(later.info().timestamp, first.info().timestamp); // milliseconds since the first frame
    EXPECT_EQ(later.info().serial, "SIM");
    grabber.stopAndWait();
    grabber.removeEventListener(&listener);
}

TEST(RGBDGrabber, TimestampsCountFromTheFirstFrame)
{
    SimulatedGrabber grabber({}, 30.0);
    EXPECT_EQ(grabber.relativeTimestamp(5000.0), 0);
    EXPECT_EQ(grabber.relativeTimestamp(5033.7), 33);
    EXPECT_EQ(grabber.absoluteTimestamp(0), 5000.0);
    EXPECT_EQ(grabber.absoluteTimestamp(250), 5250.0);
}

// Whatever the first time is (zero, a device's clock, Unix-epoch milliseconds, before zero), the
// stamps count from it; a time without a value stamps -1 and fixes no base; times too far away
// hold to the int range.
TEST(RGBDGrabber, TimestampsCountFromAnyFirstTime)
{
    constexpr double kEpochMsecs = 1305031102175.304;
    struct Case
    {
        const char* name;
        std::vector<double> msecs;
        std::vector<int> stamps;
        double base;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"zero", {0.0, 33.0, 66.5}, {0, 33, 66}, 0.0},
        {"one second", {1000.0, 1033.0}, {0, 33}, 1000.0},
        {"epoch milliseconds", {kEpochMsecs, kEpochMsecs + 33.0, kEpochMsecs + 1000.0}, {0, 33, 1000}, kEpochMsecs},
        {"before zero", {-500.0, -467.0}, {0, 33}, -500.0},
        {"no time first", {nan, 250.0, 283.0}, {-1, 0, 33}, 250.0},
        {"a jump backwards", {100.0, 50.0}, {0, -50}, 100.0},
        {"beyond the int range", {0.0, 4.0e9, -4.0e9},
         {0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedGrabber grabber({}, 30.0);
        std::vector<int> stamps;
        for (double t : c.msecs)
            stamps.push_back(grabber.relativeTimestamp(t));
        EXPECT_EQ(stamps, c.stamps);
        EXPECT_EQ(grabber.absoluteTimestamp(0), c.base);
        EXPECT_EQ(grabber.absoluteTimestamp(40), c.base + 40);
    }
    // A new client's clock: the next time is the base again, also when it is 0.
    SimulatedGrabber grabber({}, 30.0);
    EXPECT_EQ(grabber.relativeTimestamp(kEpochMsecs), 0);
    grabber.resetTimestampBase();
    EXPECT_EQ(grabber.relativeTimestamp(0.0), 0);
    EXPECT_EQ(grabber.relativeTimestamp(20.0), 20);
}

TEST(RGBDGrabber, StopProtocolEndsFreeRunningAndBlockedGrabbers)
{
    // Free-running: the loop sees the exit flag between frames.
    SimulatedGrabber running(smallFrames(1), 30.0);
    running.start();
    ASSERT_TRUE(running.waitForNewFrame(2000));
    auto start = Clock::now();
    EXPECT_FALSE(running.stopAndWait());
    EXPECT_FALSE(running.isRunning());
    EXPECT_LT(msecsSince(start), 500);

    // Synchronous: one frame per acknowledgement, and a stop wakes the blocked loop at once.
    SimulatedGrabber lockstep(smallFrames(1), 200.0);
    lockstep.setSynchronous(true);
    lockstep.start();
    EXPECT_FALSE(lockstep.waitForNewFrame(300)); // nothing until acknowledged
    lockstep.newEvent(nullptr, ntk::Ptr<ntk::EventData>());
    // The frame may come before a waitForNewFrame call would start waiting for it.
    EXPECT_TRUE(waitForFrameCount(lockstep, 1, 2000));
    EXPECT_FALSE(lockstep.waitForNewFrame(300));
    EXPECT_EQ(lockstep.frameCount(), 1u);
    start = Clock::now();
    EXPECT_FALSE(lockstep.stopAndWait());
    EXPECT_FALSE(lockstep.isRunning());
    EXPECT_LT(msecsSince(start), 500);
}

// A grabber stuck in its device call ignores the exit flag.
//
// The device call lets a forced termination in only at an explicit cancellation point, never
// inside the sleep: the race checker cannot undo its own bookkeeping for a thread cancelled inside
// one of the blocking calls it intercepts, and then loses sight of the thread's last steps.
class StuckGrabber : public ntk::RGBDGrabber
{
public:
    ~StuckGrabber() override { stopAndWait(); }
    std::string grabberType() const override { return "openni2"; }
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};

protected:
    void run() override
    {
        entered = true;
        while (!release) {
            int previous = PTHREAD_CANCEL_ENABLE;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_setcancelstate(previous, nullptr);
            pthread_testcancel();
        }
    }
};

TEST(RGBDGrabber, KillTimeoutTerminatesAStuckThread)
{
#if defined(__SANITIZE_ADDRESS__)
    // A thread ended by QThread::terminate leaves the address checker's per-thread state
    // corrupted, and the program hangs on exit: the last resort of the stop protocol cannot be
    // exercised in that build.
    GTEST_SKIP() << "a terminated thread corrupts the address checker's state";
#endif
    StuckGrabber grabber;
    grabber.setKillTimeout(300);
    grabber.start();
    while (!grabber.entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_TRUE(grabber.stopAndWait()); // the forced end was waited for
    const double waited = msecsSince(start);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(grabber.isRunning());
    EXPECT_GE(waited, 350);  // 400 ms of polling
    // Without the forced end the stop would wait for ever; the bound leaves room for a loaded
    // machine.
    EXPECT_LT(waited, 30000);
    EXPECT_NE(log.find("ERROR: Had to kill OpenNI2 grabbing thread."), std::string::npos) << log;
}

TEST(RGBDGrabber, WithoutKillTimeoutStopWaitsForTheThread)
{
    StuckGrabber grabber;
    grabber.start();
    while (!grabber.entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        grabber.release = true;
    });
    const auto start = Clock::now();
    EXPECT_FALSE(grabber.stopAndWait());
    EXPECT_GE(msecsSince(start), 550);
    releaser.join();
}

} // namespace
