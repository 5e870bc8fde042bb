#pragma once

// A fixed table of numbered channels between a capture source's producing threads and the
// session's dispatcher threads. Each channel holds at most one message waiting for delivery:
// a newer message replaces one not yet delivered, so a slow consumer sees the latest of each
// channel instead of a backlog. Pending messages are guarded by the mutex of the channel's
// dispatcher; consumers run on that dispatcher's thread, producer hooks on the posting thread,
// neither with the mutex held. Any number of threads may post to one channel.

#include "capture/Dispatcher.h"
#include "frames/session/CaptureMessage.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KV {

class CaptureChannelQueues {
public:
    using Handler = std::function<void(int32_t channel, const CaptureMessage& message)>;

    struct Channel {
        std::string name;
        Handler consumer;
        // May be empty.
        Handler producerHook;
        std::shared_ptr<Dispatcher> dispatcher;
        bool enabled = true;
    };

    // Installs the table's work callbacks into every channel's dispatcher.
    explicit CaptureChannelQueues(std::vector<Channel> channels);
    // Removes the table's callbacks from the dispatchers; stop them before, as work in progress
    // still uses the table.
    ~CaptureChannelQueues();
    CaptureChannelQueues(const CaptureChannelQueues&) = delete;
    CaptureChannelQueues& operator=(const CaptureChannelQueues&) = delete;

    // Channel ids at or beyond the channel count throw std::out_of_range.
    void post(int32_t channel, CaptureMessage message);
    void postSynchronizedSet(int32_t channel, SynchronizedFrameSet set);
    void setEnabled(int32_t channel, bool enabled);
    bool isEnabled(int32_t channel) const;
    const std::string& name(int32_t channel) const;
    int32_t enabledCount() const { return m_enabledCount; }
    // Discards every pending message.
    void clearPending();

    // The dispatcher side; has-work runs with the dispatcher's mutex held.
    bool hasWork(Dispatcher& dispatcher);
    void doWork(Dispatcher& dispatcher);

private:
    struct Entry {
        std::string name;
        std::atomic<bool> enabled{true};
        CaptureMessage pending;
        std::shared_ptr<Dispatcher> dispatcher;
        Handler consumer;
        Handler producerHook;
    };

    Entry& entry(int32_t channel) const;

    std::vector<std::unique_ptr<Entry>> m_entries;
    std::atomic<int32_t> m_enabledCount{0};
};

// The channels of the real-time recording playback source, by id.
enum RealtimeBVRChannelId : int32_t {
    RealtimeBVRDeviceMotion = 0,
    RealtimeBVRGyro = 1,
    RealtimeBVRAccel = 2,
    RealtimeBVRDepth = 3,
    RealtimeBVRInfrared = 4,
    RealtimeBVRVisible = 5,
    RealtimeBVRIOSColor = 6,
    RealtimeBVRMultiColor = 7,
    RealtimeBVRCameraPose = 8,
    RealtimeBVREndOfFile = 9,
    RealtimeBVRPairedFrames = 10,
    RealtimeBVRFrameSyncDrops = 11,
    RealtimeBVREarlyIOS = 12,
    RealtimeBVRChannelCount = 13,
};

// The name of a playback source's channel ("DeviceMotion", "Gyro", ... "EarlyIOS"); an empty
// text for ids outside the table.
const std::string& realtimeBVRChannelName(int32_t id);

} // namespace KV
