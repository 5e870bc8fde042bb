/*
 * Feeds frames to marv::FrameSynchronizerBlock and checks which of them it joins into one
 * broadcast marv::FrameVector. Most tests call handleGrabberEvent directly, so the outcome depends
 * just on the order of deliveries; the last one starts the block's thread and goes through its
 * event queue. A SteppedGrabber holds the frame set last, and a KeepingListener collects the
 * broadcasts, which are cast back to FrameVector and read frame by frame. Serials are registered
 * with addSensor before frames are delivered, because frames of an unknown serial are dropped.
 */
#include "scanner_test_doubles.h"

#include <marv/scan/scanner/frame_synchronizer_block.h>

#include <testsupport/HubRecorder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using scannertest::SteppedGrabber;

namespace {

struct Delivery
{
    int grabber; // index into the grabbers of the case
    // Given to rawFrame and read back as the frame's timestamp, which is how a frame is recognised
    // in a broadcast.
    int frameIndex;
};

struct SyncCase
{
    const char* name;
    std::vector<std::string> registered;
    std::vector<Delivery> deliveries;
    // Frame indices of each broadcast vector, in serial order.
    std::vector<std::vector<int>> expectedVectors;

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }
};

class FrameSynchronizerCases : public ::testing::TestWithParam<SyncCase>
{
};

// Grabber 0 delivers serial "A", grabber 1 serial "B", grabber 2 serial "C" (never registered).
TEST_P(FrameSynchronizerCases, GathersTheNewestFrameOfEveryRegisteredSensor)
{
    const SyncCase& c = GetParam();
    const std::vector<std::string> serials{"A", "B", "C"};
    // One calibration object per serial, shared by all frames of that serial. A fresh object for a
    // later frame would count as a reconfigured sensor and the frame would be dropped.
    std::vector<ntk::Ptr<ntk::RGBDCalibration>> calibrations;
    std::vector<std::unique_ptr<SteppedGrabber>> grabbers;
    for (size_t i = 0; i < serials.size(); ++i) {
        calibrations.push_back(scannertest::tinyCalibration());
        grabbers.push_back(std::make_unique<SteppedGrabber>());
    }
    marv::FrameSynchronizerBlock block("sync", nullptr);
    for (const std::string& serial : c.registered)
        block.addSensor(serial, ntk::Ptr<ntk::RGBDCalibration>());
    scannertest::KeepingListener listener;
    block.addEventListener(&listener);

    for (const Delivery& d : c.deliveries) {
        const size_t g = size_t(d.grabber);
        // The grabber keeps one frame, so the block has to handle it before the next delivery
        // replaces it.
        grabbers[g]->setFrame(scannertest::rawFrame(serials[g], d.frameIndex, calibrations[g]));
        block.handleGrabberEvent(grabbers[g].get());
    }

    std::vector<std::vector<int>> vectors;
    for (const ntk::Event& event : listener.events()) {
        auto vector = ntk::dynamicPtrCast<marv::FrameVector>(event.data);
        ASSERT_TRUE(vector);
        std::vector<int> indices;
        for (const auto& frame : vector->frames)
            indices.push_back(frame->info().timestamp);
        vectors.push_back(indices);
    }
    EXPECT_EQ(vectors, c.expectedVectors);
}

// In NewestOfTheFastSensor, A delivers 1, 2 and 3 while B is silent; B's 10 completes the set and
// A contributes its newest, giving {3, 10}. In OrderedBySerial, B's 10 arrives first, yet A's 1
// stands first in the vector. That broadcast uses up both frames: A's 2 does not pair with the old
// 10 but waits for B's 11.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameSynchronizerCases,
    ::testing::Values(
        SyncCase{"OneSensorEveryFrame", {"A"}, {{0, 1}, {0, 2}, {0, 3}}, {{1}, {2}, {3}}},
        SyncCase{"NewestOfTheFastSensor", {"A", "B"}, {{0, 1}, {0, 2}, {0, 3}, {1, 10}}, {{3, 10}}},
        SyncCase{"OrderedBySerial", {"A", "B"}, {{1, 10}, {0, 1}, {0, 2}, {1, 11}}, {{1, 10}, {2, 11}}},
        SyncCase{"SilentSensorNoVector", {"A", "B"}, {{0, 1}, {0, 2}, {0, 3}}, {}},
        SyncCase{"UnregisteredSerialDropped", {"A"}, {{2, 5}, {2, 6}}, {}}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

TEST(FrameSynchronizer, GivesTheRegisteredCalibrationOverrideToEveryFrame)
{
    SteppedGrabber grabber;
    const auto own = scannertest::tinyCalibration();
    // Both calibrations come from the same helper, so the test compares addresses: equal values
    // would not show which object the frame carries.
    const auto override = scannertest::tinyCalibration();
    marv::FrameSynchronizerBlock block("sync", nullptr);
    block.addSensor("A", override);
    scannertest::KeepingListener listener;
    block.addEventListener(&listener);
    grabber.setFrame(scannertest::rawFrame("A", 1, own));
    block.handleGrabberEvent(&grabber);
    ASSERT_EQ(listener.events().size(), 1u);
    const auto vector = ntk::dynamicPtrCast<marv::FrameVector>(listener.events()[0].data);
    EXPECT_EQ(vector->frames[0]->calibration().get(), override.get());
}

TEST(FrameSynchronizer, DropsFramesOfAReplacedCalibrationAndAsksForANewScanOnce)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"error"});
    SteppedGrabber grabber;
    const auto first = scannertest::tinyCalibration();
    marv::FrameSynchronizerBlock block("sync", nullptr);
    block.addSensor("A", ntk::Ptr<ntk::RGBDCalibration>());
    scannertest::KeepingListener listener;
    block.addEventListener(&listener);

    grabber.setFrame(scannertest::rawFrame("A", 1, first));
    block.handleGrabberEvent(&grabber);
    // An equal copy is another object: the grabber was reconfigured.
    auto copy = ntk::makePtr<ntk::RGBDCalibration>();
    first->copyTo(*copy);
    // Frames 2, 3 and 4 all carry the new object and are all dropped, yet one error and one reset
    // are expected: the change is reported once, not per frame.
    for (int i = 2; i < 5; ++i) {
        grabber.setFrame(scannertest::rawFrame("A", i, copy));
        block.handleGrabberEvent(&grabber);
    }
    // Lets pending hub messages reach the outlet before its records are read.
    testsupport::processHubEvents();

    EXPECT_EQ(listener.events().size(), 1u) << "only the frame of the first calibration passes";
    const auto errors = outlet.of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].string,
              "The sensor configuration changed, starting a new scan. Your changes have been saved.");
    EXPECT_EQ(outlet.commandsSeen, QStringList{"reset"});
}

} // namespace


// The block reads only grabbers of the set it listens to, and keeps that set (so its grabbers)
// alive until it listens to another: an event still queued from an earlier set's grabber is
// dropped without touching that grabber.
TEST(FrameSynchronizer, ReadsOnlyTheGrabbersOfTheSetItListensToAndKeepsThatSetAlive)
{
    const auto calibration = scannertest::tinyCalibration();
    auto own = ntk::makePtr<SteppedGrabber>();
    auto stray = ntk::makePtr<SteppedGrabber>(); // same serial, but not in the set
    own->setFrame(scannertest::rawFrame("A", 1, calibration));
    stray->setFrame(scannertest::rawFrame("A", 2, calibration));
    marv::FrameSynchronizerBlock block("sync", nullptr);
    block.addSensor("A", ntk::Ptr<ntk::RGBDCalibration>());
    scannertest::KeepingListener listener;
    block.addEventListener(&listener);
    std::atomic<bool> destroyed{false};
    // The test keeps no pointer of its own to the set, so the flag shows whether the block still
    // holds it.
    block.listenTo(ntk::Ptr<marv::GrabberSet>(new scannertest::WatchedSet({own}, &destroyed)));
    EXPECT_FALSE(destroyed.load()) << "the block holds the set it listens to";

    block.start();
    // The two grabbers share the serial, so just the timestamp tells them apart: 1 comes from the
    // set's grabber, 2 from the stray one.
    block.newEvent(stray.get(), ntk::Ptr<ntk::EventData>()); // queued first
    own->wakeListeners();                                     // through the set's listener
    ASSERT_TRUE(listener.waitForCount(1, 10000));
    // waitForCount returns at the first broadcast; the pause gives a wrong second one time to show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(listener.events().size(), 1u) << "the stray grabber's frame was not read";
    const auto vector = ntk::dynamicPtrCast<marv::FrameVector>(listener.events()[0].data);
    ASSERT_TRUE(vector);
    EXPECT_EQ(vector->frames[0]->info().timestamp, 1);

    // Listening to nothing releases the set; its grabber's later events do not reach the block.
    block.listenTo(ntk::Ptr<marv::GrabberSet>());
    // Read without waiting: the set must be gone by the time listenTo returns, although the
    // block's thread is still running.
    EXPECT_TRUE(destroyed.load());
    // The test's own pointer keeps this grabber alive after its set is destroyed, so it can still
    // be woken.
    own->wakeListeners();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener.events().size(), 1u);
    block.stopAndWait();
}
