// The playback source's channel table: names by id, and the channel rules on a full 13-channel
// table built from them.

#include "capture/CaptureChannelQueues.h"
#include "capture/Dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Upper bound for each wait, not a delay: a wait ends as soon as its predicate holds, so the full
// time passes just when a delivery fails to arrive.
constexpr auto kPatience = 20s;

// The kind serves as a serial number: the callbacks read it back through asSample()->kind, which
// lets the expectations tell one post from another.
KV::CaptureMessage sampleOfKind(int64_t kind)
{
    KV::CaptureSampleMessage sample;
    sample.kind = kind;
    sample.payload = std::make_shared<int>(0);
    return KV::CaptureMessage::sample(sample);
}

TEST(PlaybackChannels, NamesById)
{
    const char* const names[] = {"DeviceMotion", "Gyro",      "Accel",        "Depth",          "Infrared",
                                 "Visible",      "iOSColor",  "MultiColor",   "CameraPose",     "EndOfFile",
                                 "PairedFrames", "FrameSyncDrops", "EarlyIOS"};
    // This must hold before the loop, which indexes names by id: a larger channel count would read
    // past the end of the array.
    ASSERT_EQ(sizeof names / sizeof names[0], size_t(KV::RealtimeBVRChannelCount));
    for (int32_t id = 0; id < KV::RealtimeBVRChannelCount; ++id)
        EXPECT_EQ(KV::realtimeBVRChannelName(id), names[id]) << id;
    EXPECT_EQ(KV::realtimeBVRChannelName(KV::RealtimeBVRPairedFrames), "PairedFrames");
    // 13 is the first id past the table and -1 the last one before it; both give an empty name.
    EXPECT_TRUE(KV::realtimeBVRChannelName(13).empty());
    EXPECT_TRUE(KV::realtimeBVRChannelName(-1).empty());
}

TEST(PlaybackChannels, AFullTableKeepsTheNewestMessageAndRefusesId13)
{
    // Not started until later in the test, so the first posts wait in the table and their
    // replacement can be observed without a race.
    auto dispatcher = std::make_shared<KV::BackgroundDispatcher>();
    // Guards both vectors, which the callbacks fill while the test thread reads them. The
    // callbacks hold these locals by reference, so the locals are declared ahead of the table.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int32_t, int64_t>> consumed, hooked;
    std::vector<KV::CaptureChannelQueues::Channel> channels;
    for (int32_t id = 0; id < KV::RealtimeBVRChannelCount; ++id)
        channels.push_back({KV::realtimeBVRChannelName(id),
                            [&](int32_t channel, const KV::CaptureMessage& m) {
                                std::lock_guard<std::mutex> lock(mutex);
                                consumed.push_back({channel, m.asSample()->kind});
                                // Wakes the waits below, whose predicates look at consumed; the
                                // hook's lambda needs no such call because nothing waits for
                                // hooked alone.
                                changed.notify_all();
                            },
                            [&](int32_t channel, const KV::CaptureMessage& m) {
                                std::lock_guard<std::mutex> lock(mutex);
                                hooked.push_back({channel, m.asSample()->kind});
                            },
                            dispatcher, id != KV::RealtimeBVRCameraPose});
    KV::CaptureChannelQueues table(std::move(channels));
    EXPECT_EQ(table.name(KV::RealtimeBVREarlyIOS), "EarlyIOS");
    // Thirteen channels less the pose channel, the one built with its enabled flag false.
    EXPECT_EQ(table.enabledCount(), 12);

    // Before the dispatcher runs: two posts on one channel, one on the disabled pose channel.
    table.post(KV::RealtimeBVRDepth, sampleOfKind(1));
    // Takes the place of kind 1, which is still waiting: the hook sees both posts, the consumer
    // just kind 2.
    table.post(KV::RealtimeBVRDepth, sampleOfKind(2));
    table.post(KV::RealtimeBVRCameraPose, sampleOfKind(3));
    // The count is one past the last valid id. Kind 4 must also be absent from hooked below, so
    // the refusal has to come before the hook runs.
    EXPECT_THROW(table.post(KV::RealtimeBVRChannelCount, sampleOfKind(4)), std::out_of_range);
    EXPECT_THROW(table.postSynchronizedSet(13, KV::SynchronizedFrameSet()), std::out_of_range);
    EXPECT_EQ(table.enabledCount(), 12);
    ASSERT_TRUE(dispatcher->start());
    table.post(KV::RealtimeBVREndOfFile, sampleOfKind(5)); // delivered after the depth message
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so deliveries made before this thread took the
        // lock are not missed.
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return consumed.size() >= 2; }));
        EXPECT_EQ(consumed, (std::vector<std::pair<int32_t, int64_t>>{{3, 2}, {9, 5}}));
        // The hook saw every post that named a channel, the refused ones not.
        EXPECT_EQ(hooked, (std::vector<std::pair<int32_t, int64_t>>{{3, 1}, {3, 2}, {8, 3}, {9, 5}}));
    }
    // The disabled channel kept its message; enabling it hands that message on.
    table.setEnabled(KV::RealtimeBVRCameraPose, true);
    {
        // The wait counts from the two earlier deliveries, so a size of three means the pose
        // message has arrived.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return consumed.size() >= 3; }));
        EXPECT_EQ(consumed.back(), (std::pair<int32_t, int64_t>{8, 3}));
    }
    dispatcher->stop();
}

} // namespace
