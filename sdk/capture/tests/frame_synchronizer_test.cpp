// The frame synchronizer a capture source holds: stream configuration, offers by message kind,
// and restarts that forget what was pending.

#include "capture/FrameSynchronizer.h"
#include "kvtest/SessionFrames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using KV::CaptureMessage;
using KV::CaptureSampleMessage;

struct Counter : KV::FramePairingCallbacks {
    int paired = 0, dropped = 0, early = 0;
    int lastMask = 0;
    void onPairedFrames(const KV::SynchronizedFrameSet& set) override
    {
        ++paired;
        lastMask = set.streamMask();
    }
    void onDroppedPartialFrames(const KV::SynchronizedFrameSet&) override { ++dropped; }
    void onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>&) override { ++early; }
};

CaptureMessage depthAt(double t)
{
    return CaptureMessage::sample(CaptureSampleMessage::depthFrame(kvtest::depthPayloadAt(t), t));
}

CaptureMessage visibleAt(double t)
{
    return CaptureMessage::sample(
        CaptureSampleMessage::colorFrame(KV::CaptureMessageSensorVisibleFrame, kvtest::colorPayloadAt(t), t));
}

TEST(FrameSynchronizer, StreamKindsFromSwitchesAndMasks)
{
    KV::FrameSynchronizer sync;
    sync.configureStreams(false, false, true, true, false, false);
    EXPECT_EQ(sync.configuration().streamKinds, (std::vector<int32_t>{4, 16}));
    EXPECT_EQ(sync.requiredMask(), 20);
    EXPECT_FALSE(sync.configuration().earlyColor);
    sync.configureStreams(true, true, true, true, true, true);
    EXPECT_EQ(sync.configuration().streamKinds, (std::vector<int32_t>{1, 2, 4, 16, 8}));
    sync.configureStreamMask(0x1F, true);
    EXPECT_EQ(sync.configuration().streamKinds, (std::vector<int32_t>{1, 2, 4, 8, 16}));
    EXPECT_TRUE(sync.configuration().earlyColor);
    sync.configureStreamMask(0x5, false);
    EXPECT_EQ(sync.configuration().streamKinds, (std::vector<int32_t>{1, 4}));
}

TEST(FrameSynchronizer, OffersByKindAndRestarts)
{
    KV::FrameSynchronizer sync;
    Counter counter;
    sync.setCallbacks(&counter);
    sync.configureStreams(true, false, true, false, false, false);
    // Not started: nothing is taken.
    EXPECT_FALSE(sync.offerMessage(depthAt(1.0)));
    sync.start();

    struct Offer {
        const char* name;
        CaptureMessage message;
        bool taken;
    };
    const std::vector<Offer> offers = {
        {"depth sample", depthAt(1.0), true},
        {"visible sample", visibleAt(1.01), true},
        {"multi-camera sample", CaptureMessage::sample(CaptureSampleMessage::marker(11, 1.0)), false},
        {"gyroscope sample", CaptureMessage::sample(CaptureSampleMessage::marker(3, 1.0)), false},
        {"depth frame message", CaptureMessage::sensorFrames(KV::SensorFrameSet::ofDepth(kvtest::depthPayloadAt(2.0))), true},
        {"visible frame message", CaptureMessage::sensorFrames(KV::SensorFrameSet::ofVisible(5, kvtest::colorPayloadAt(2.0))), true},
        {"frame message of kind 9", CaptureMessage::sensorFrames(KV::SensorFrameSet::ofVisible(9, kvtest::colorPayloadAt(2.0))), false},
        {"colour frame alternative", CaptureMessage::colorFrame(KV::ColorFrame()), false},
    };
    for (const Offer& o : offers)
        EXPECT_EQ(sync.offerMessage(o.message), o.taken) << o.name;
    EXPECT_EQ(counter.paired, 2);
    EXPECT_EQ(counter.lastMask, 5);

    // A depth frame waits for its colour; a restart forgets it, so a colour frame of that
    // moment completes nothing.
    EXPECT_TRUE(sync.offerMessage(depthAt(3.0)));
    sync.stop();
    EXPECT_FALSE(sync.offerMessage(visibleAt(3.0)));
    sync.start();
    EXPECT_TRUE(sync.offerMessage(visibleAt(3.0)));
    EXPECT_EQ(counter.paired, 2);
    EXPECT_EQ(counter.dropped, 0);
}

} // namespace
