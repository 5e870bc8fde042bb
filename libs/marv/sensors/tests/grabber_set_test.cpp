/*
 * Checks marv::GrabberSet against simulated grabbers: how it describes its sensors, how one
 * wake-up releases one frame in lock-step mode, and how long a request stays pending. A wake-up
 * goes from the set to the grabber's own thread, and the frame it produces comes back as an event
 * to a counting listener. Since that happens on another thread, the tests poll with a bound or
 * hold the thread at a gate instead of relying on timing. Listeners are added before the grabber
 * starts and removed before they are destroyed.
 */
#include <marv/sensors/grabber_set.h>

#include <testsupport/SimulatedGrabber.h>

#include <ntk/thread/event_listener.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class CountingListener : public ntk::EventListener
{
public:
    void newEvent(ntk::EventBroadcaster*, const ntk::Ptr<ntk::EventData>&) override { ++events; }
    // Atomic because the test polls it while a grabber's thread may be incrementing it.
    std::atomic<int> events{0};
};

using testsupport::eventually;

// The single frame carries a serial and no images. The grabber comes back connected and calibrated
// but not started, so a test can still choose synchronous mode, looping or a hook.
ntk::Ptr<testsupport::SimulatedGrabber> grabberOf(const std::string& serial, const std::string& type)
{
    ntk::RGBDImage frame;
    frame.infoRef().serial = serial;
    auto grabber = ntk::makePtr<testsupport::SimulatedGrabber>(std::vector<ntk::RGBDImage>{frame}, 0.0, type);
    grabber->connectToDevice();
    grabber->setCalibration(ntk::makePtr<ntk::RGBDCalibration>());
    return grabber;
}

TEST(GrabberSet, DescribesItsSensorsInGrabberOrder)
{
    const auto a = grabberOf("S-1", "openni2");
    const auto b = grabberOf("S-2", "kin4win");
    marv::GrabberSet set({a, b});
    ASSERT_EQ(set.numSensors(), 2);
    const marv::SensorList& sensors = *set.sensors();
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors[0].serial, "S-1");
    EXPECT_EQ(sensors[0].grabberType, "openni2");
    EXPECT_EQ(sensors[1].serial, "S-2");
    EXPECT_EQ(sensors[1].grabberType, "kin4win");
    // Compares pointers: the description shares the grabber's calibration object instead of
    // copying it.
    EXPECT_EQ(sensors[1].calibration.get(), b->calibration().get());
    EXPECT_EQ(set.grabberAt(0), a.get());
    EXPECT_EQ(set.grabberAt(1), b.get());
    EXPECT_EQ(set.grabberAt(2), nullptr);
    EXPECT_EQ(set.grabberAt(-1), nullptr);
    EXPECT_EQ(marv::GrabberSet().numSensors(), 0);
}

TEST(GrabberSet, WakesLockStepGrabbersOneFrameAtATime)
{
    const auto grabber = grabberOf("S-1", "openni2");
    grabber->setSynchronous(true);
    marv::GrabberSet set({grabber});
    CountingListener listener;
    set.addEventListener(&listener);
    grabber->start();
    for (int wake = 1; wake <= 3; ++wake) {
        set.wakeGrabbers();
        // Waiting for each event before the next wake-up keeps requests from piling up, so the
        // delivered count can be compared exactly.
        ASSERT_TRUE(eventually([&] { return listener.events.load() == wake; })) << wake;
        EXPECT_EQ(grabber->deliveredFrames(), wake) << "one frame per wake-up";
    }
    set.removeEventListener(&listener);
    // Without a listener the wake-up still yields a fourth frame, while the listener's count has
    // to stay at 3.
    set.wakeGrabbers();
    ASSERT_TRUE(eventually([&] { return grabber->deliveredFrames() == 4; }));
    grabber->stopAndWait();
    EXPECT_EQ(listener.events.load(), 3) << "the removed listener hears nothing more";
}

// A lock-step request counts as pending from the wake-up until the grabber has signalled its
// frame, also while the grabber is busy producing it (asked again then, it would read one frame
// ahead); a request spent without a frame (the grabber waits again) is pending no more.
TEST(GrabberSet, ARequestIsPendingUntilItsFrameIsSignalledAndRead)
{
    const auto grabber = grabberOf("S-1", "openni2");
    grabber->setSynchronous(true);
    // Without looping the one frame is used up by the first request, which sets up the frameless
    // request at the end.
    grabber->setLoop(false);
    std::mutex gateMutex;
    std::condition_variable gate;
    bool inHook = false;
    bool open = false;
    // Holds the grabber between taking a request and signalling its frame. open is not reset, so a
    // later delivery would pass straight through.
    grabber->setBeforeDelivery([&](int) {
        std::unique_lock<std::mutex> lock(gateMutex);
        inHook = true;
        gate.notify_all();
        gate.wait(lock, [&] { return open; });
    });
    marv::GrabberSet set({grabber});
    CountingListener listener;
    set.addEventListener(&listener);
    grabber->start();
    EXPECT_FALSE(set.hasPendingRequests());

    set.wakeGrabbers();
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::minutes(1), [&] { return inHook; }));
    }
    EXPECT_EQ(grabber->queueSize(), 0) << "the grabber took the request";
    EXPECT_TRUE(set.hasPendingRequests()) << "and is serving it";
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(eventually([&] { return listener.events.load() == 1; }));
    EXPECT_TRUE(set.hasPendingRequests()) << "answered, but the frame is not read yet";
    grabber->markAnswerRead();
    EXPECT_FALSE(set.hasPendingRequests()) << "answered and read";

    // The one frame is played: the next request is spent without a frame.
    set.wakeGrabbers();
    // The empty queue alone proves nothing, as it is already empty while a request is being
    // served.
    EXPECT_TRUE(eventually([&] { return grabber->queueSize() == 0 && !set.hasPendingRequests(); }));
    EXPECT_EQ(grabber->deliveredFrames(), 1);
    set.removeEventListener(&listener);
    grabber->stopAndWait();
}

} // namespace
