#pragma once

// One side of an uplink connection: eight channel queues drained in a fixed order by the wire's
// sender thread (compressing and fragmenting images on the way), and the receiving side that
// decodes, filters stale messages out and dispatches. The session id and settings negotiated by
// the session set-up live here.

#include "uplink/fragments.h"
#include "uplink/image_codecs.h"
#include "uplink/session_setup.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>

namespace uplink {

class Wire;

template <typename T>
class DropCallback
{
public:
    virtual ~DropCallback() = default;
    virtual void dropped(T item) = 0;
};

// A bounded queue of owned messages. When full, one message is dropped: the oldest, or a random
// one.
class MessageQueue : public DropCallback<Message*>
{
public:
    enum DropMode { DropOldest = 0, DropRandom = 1 };

    void dropped(Message* message) override { delete message; }

    void push(std::unique_ptr<Message> message);
    std::unique_ptr<Message> pop();
    void clear();
    size_t size() const;

    // 0 or less: unbounded. Setting a limit does not trim; trim() does.
    void setLimit(int limit);
    int limit() const;
    void setDropMode(DropMode mode);
    DropMode dropMode() const;
    // Drops messages by the drop mode until at most `count` remain.
    void trim(size_t count);
    // Applies a channel's dropping mode and buffering size (see ChannelSettings).
    void applySettings(const ChannelSettings& settings);

private:
    void dropOneLocked();
    // 0..32767 from a generator of our own (the index formula needs exactly 15 bits).
    int random15();

    mutable std::mutex mutex_;
    std::deque<Message*> messages_;
    int limit_ = 0;
    DropMode dropMode_ = DropRandom;
    uint32_t randomState_ = 0x2545F491u;

public:
    ~MessageQueue() override { clear(); }
};

class Endpoint
{
public:
    Endpoint();
    virtual ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Queues a copy of the message (a session set-up, a colour-capture request, ...) or, for a
    // custom command, an image or a camera frame, its content moved out of the caller's object.
    // False, and nothing queued, without a connected wire.
    bool sendMessage(Message& message, ChannelId_Enum channel, int32_t sessionId);

    virtual void onConnectionEnded() {}
    // One pass over the channels (see the sender order); `written` counts the messages written.
    virtual bool sendPendingMessages(OutputStream& stream, MessageSerializer& serializer, int& written);
    // Filters and dispatches one received message.
    virtual bool receiveMessage(Message& message);
    virtual void onVersionInfo(const VersionInfo&) {}
    virtual void onSessionSetup(const SessionSetup&) {}
    virtual void onSessionSetupReply(const SessionSetupReply&) {}
    // Hands a message to the application; false ends the connection.
    virtual bool onMessage(Message&) { return true; }
    virtual void onCustomCommand(const std::string& command);
    virtual void onMessageQueued() {}
    virtual void onMessageSent() {}
    // Empties every queue but the system and data ones, idles the fragmenters and releases the
    // codec contexts.
    virtual void resetChannels();

    int32_t currentSessionId() const { return currentSessionId_; }
    void setCurrentSessionId(int32_t id) { currentSessionId_ = id; }
    // 0 and 1 match any session.
    bool sessionMatches(int32_t sessionId) const;

    SessionSettings settings() const;
    void setSettings(const SessionSettings& settings);
    SessionSetup currentSessionSetup() const;
    void setCurrentSessionSetup(const SessionSetup& setup);
    // Applies the settings' motion, camera and feedback channel settings to their queues.
    void applyChannelSettings();

    MessageQueue& queue(ChannelId_Enum channel) { return channels_[channel].queue; }
    Wire* wire() const { return wire_; }
    void attachWire(Wire* wire) { wire_ = wire; }
    bool isConnected() const;

private:
    struct Channel
    {
        MessageQueue queue;
        MessageFragmenter fragmenter;          // used by the sender thread only
        std::atomic<bool> fragmenterResetPending{false};
    };
    bool writeOne(Message& message, OutputStream& stream, MessageSerializer& serializer, int& written);
    // Compresses an outgoing image or frame; null with a warning when it must not be sent.
    std::unique_ptr<Message> prepareImage(Image& image, int codec, bool& failed);
    std::unique_ptr<Message> prepareCameraFrame(CameraFrame& frame, const SessionSettings& settings, bool& failed);
    bool sendFragmentChannel(ChannelId_Enum channel, OutputStream& stream, MessageSerializer& serializer,
                             const SessionSettings& settings, int& written);

    Channel channels_[ChannelId_HowMany];
    std::atomic<int32_t> currentSessionId_{-1};
    ImageCodecs codecs_;
    Wire* wire_ = nullptr;
    mutable std::mutex sessionMutex_;
    SessionSetup currentSessionSetup_;
    SessionSettings settings_;
};

} // namespace uplink
