#include <marv/sensors/grabber_set.h>

#include <testsupport/SimulatedGrabber.h>

#include <ntk/thread/event_listener.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class CountingListener : public ntk::EventListener
{
public:
    void newEvent(ntk::EventBroadcaster*, const ntk::Ptr<ntk::EventData>&) override { ++events; }
    std::atomic<int> events{0};
};

using testsupport::eventually;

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
        ASSERT_TRUE(eventually([&] { return listener.events.load() == wake; })) << wake;
        EXPECT_EQ(grabber->deliveredFrames(), wake) << "one frame per wake-up";
    }
    set.removeEventListener(&listener);
    set.wakeGrabbers();
    ASSERT_TRUE(eventually([&] { return grabber->deliveredFrames() == 4; }));
    grabber->stopAndWait();
    EXPECT_EQ(listener.events.load(), 3) << "the removed listener hears nothing more";
}

} // namespace
