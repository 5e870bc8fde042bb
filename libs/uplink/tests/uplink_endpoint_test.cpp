/*
 * Drives an endpoint's send and receive steps by hand, so that no test here depends on thread
 * timing. Outgoing messages enter through sendMessage, wait in per-channel queues and are written
 * by one sender pass into memory, where they are parsed back for checking. Incoming ones are
 * passed straight to receiveMessage, and RecordingEndpoint keeps what comes through. The current
 * session id and the session settings decide what is dropped or converted, so tests that depend on
 * them set them first. The message queue is also tested alone.
 */
#include "uplink_test_helpers.h"

#include <uplink/wire.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace uplink;
using namespace uplinktest;

// A connected loopback socket pair; the accepted end is wrapped as the endpoint's connection.
std::unique_ptr<TCPConnection> loopbackConnection(int& peer)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    // The address was bound with port 0, so the system chose the port; reading it back gives the
    // connect below its target.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // One thread can play both ends: the kernel completes the connect against the listen backlog,
    // so this accept finds it waiting and does not block.
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return std::unique_ptr<TCPConnection>(SocketTCPConnection::create(accepted));
}

// An endpoint with a connected wire whose threads are not started: the tests drive the sender
// and receiver steps themselves.
class RecordingEndpoint : public Endpoint
{
public:
    RecordingEndpoint() { wire_ = std::make_unique<Wire>(loopbackConnection(peer_), this); }
    ~RecordingEndpoint() override
    {
        // The wire was given a pointer to this endpoint, so it goes first, while the recording
        // members still exist.
        wire_.reset();
        ::close(peer_);
    }
    bool onMessage(Message& message) override
    {
        // The message belongs to the caller, so a clone is kept; tests can then inspect it after
        // the original is gone or reused.
        delivered.emplace_back(message.clone());
        return true;
    }
    void onCustomCommand(const std::string& command) override { commands.push_back(command); }

    // One sender pass; the frames it wrote, read back.
    std::vector<std::unique_ptr<Message>> sendPass(bool* ok = nullptr)
    {
        Bytes bytes;
        BufferOutputStream stream(bytes);
        MessageSerializer serializer;
        int written = 0;
        const bool passed = sendPendingMessages(stream, serializer, written);
        if (ok)
            *ok = passed;
        std::vector<std::unique_ptr<Message>> messages;
        RawBufferInputStream in(bytes.data(), bytes.size());
        MessageSerializer reader;
        // Ends when the bytes run out or a frame does not parse; in the second case the count
        // check below reports the difference.
        while (in.remaining() > 0) {
            Message* m = reader.readMessage(in);
            if (!m)
                break;
            messages.emplace_back(m->clone());
        }
        EXPECT_EQ(written, int(messages.size()));
        return messages;
    }

    std::vector<std::unique_ptr<Message>> delivered;
    std::vector<std::string> commands;

private:
    int peer_ = -1;
    std::unique_ptr<Wire> wire_;
};

// Covers two ways of being unconnected: a wire without a connection, tried on each channel, and an
// endpoint without a wire. Both must refuse the message, and the first must also leave its queues
// empty.
TEST(UplinkEndpoint, WithoutAConnectionNothingIsQueued)
{
    Endpoint endpoint;
    Wire wire(nullptr, &endpoint);
    for (int channel = 0; channel < ChannelId_HowMany; ++channel) {
        SCOPED_TRACE(channel);
        CustomCommand command("x");
        EXPECT_FALSE(endpoint.sendMessage(command, ChannelId_Enum(channel), 0));
        EXPECT_EQ(endpoint.queue(ChannelId_Enum(channel)).size(), 0u);
    }
    Endpoint unwired;
    VersionInfo version(1, 2);
    EXPECT_FALSE(unwired.sendMessage(version, ChannelId_System, 0));
}

// The tag holds one byte, so n wraps at 256: numbered(300) carries 44.
std::unique_ptr<Message> numbered(int n)
{
    auto blob = std::make_unique<Blob>();
    blob->tag = uint8_t(n);
    return blob;
}

// Empties the queue, oldest first; pop returns null when nothing is left. The cast is valid only
// for queues filled by numbered(), which hold Blobs.
std::vector<int> tags(MessageQueue& queue)
{
    std::vector<int> out;
    while (std::unique_ptr<Message> m = queue.pop())
        out.push_back(static_cast<Blob&>(*m).tag);
    return out;
}

TEST(UplinkMessageQueue, DropsByItsModeWhenFull)
{
    MessageQueue oldest;
    oldest.setLimit(3);
    oldest.setDropMode(MessageQueue::DropOldest);
    for (int i = 1; i <= 4; ++i)
        oldest.push(numbered(i));
    EXPECT_EQ(tags(oldest), (std::vector<int>{2, 3, 4}));

    MessageQueue random;
    random.setLimit(5);
    // No drop mode is set, so this exercises the default one. The victim is random, hence many
    // pushes and checks that hold whatever is dropped: the size after each push and, at the end,
    // the last tag, 1999 % 256 = 207.
    for (int i = 0; i < 2000; ++i) {
        random.push(numbered(i % 256));
        ASSERT_LE(random.size(), 5u);
    }
    // The newest always survives its own push; the survivors are in arrival order.
    const std::vector<int> kept = tags(random);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept.back(), 1999 % 256);

    // A limit of 0 means unbounded, so all six messages stay. OneAndOnlyOne ignores the configured
    // 9 and uses 1, while the two bounded modes take the configured number. The unknown mode 7
    // behaves like NoDropping.
    struct Case { ChannelSettings settings; int limit; MessageQueue::DropMode mode; size_t left; };
    const Case cases[] = {
        {ChannelSettings(DroppingMode_NoDropping, 9), 0, MessageQueue::DropRandom, 6},
        {ChannelSettings(DroppingMode_OneAndOnlyOne, 9), 1, MessageQueue::DropOldest, 1},
        {ChannelSettings(DroppingMode_RandomDrop, 4), 4, MessageQueue::DropRandom, 4},
        {ChannelSettings(DroppingMode_DropOldest, 2), 2, MessageQueue::DropOldest, 2},
        {ChannelSettings(7, 2), 0, MessageQueue::DropRandom, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.droppingMode.value);
        MessageQueue queue;
        for (int i = 0; i < 6; ++i)
            queue.push(numbered(i));
        // The queue is filled before the settings arrive, so applying them has to trim it at once:
        // from 6 to 4 with RandomDrop, to 2 with DropOldest.
        queue.applySettings(c.settings);
        EXPECT_EQ(queue.limit(), c.limit);
        EXPECT_EQ(queue.dropMode(), c.mode);
        EXPECT_EQ(queue.size(), c.left);
    }
}

// The id given to sendMessage is 7, yet the command travels with 1, an id that the receive side
// also accepts when its session has another number.
TEST(UplinkEndpoint, ControlCommandsGoOutAsAnySession)
{
    RecordingEndpoint endpoint;
    CustomCommand command("hello");
    ASSERT_TRUE(endpoint.sendMessage(command, ChannelId_Control, 7));
    EXPECT_EQ(command.command, ""); // moved into the queue
    const auto sent = endpoint.sendPass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->sessionId, 1);
    EXPECT_EQ(static_cast<CustomCommand&>(*sent[0]).command, "hello");
}

TEST(UplinkEndpoint, FeedbackImagesNeedAnApplicableCodecUnlessEmpty)
{
    RecordingEndpoint endpoint;
    struct Case { const char* name; int64_t width; int codec; bool sent; int format; };
    const Case cases[] = {
        {"empty image, no codec", 0, -1, true, ImageFormat_RGB},
        {"pixels, no codec", 2, -1, false, 0},
        {"pixels, JPEG", 2, ImageCodecId_JPEG, true, ImageFormat_JPEG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSettings settings;
        settings.colorFeedbackCodec.value = c.codec;
        endpoint.setSettings(settings);
        Image image;
        image.format = ImageFormat_RGB;
        image.width = c.width;
        image.height = c.width;
        image.setBuffer(Bytes(size_t(c.width * c.width * 3), 50));
        LogCapture log;
        // Queuing succeeds in each case, because compression happens in the sender pass; a failure
        // there shows up only in the log and as a missing message.
        ASSERT_TRUE(endpoint.sendMessage(image, ChannelId_Feedback, 0));
        const auto sent = endpoint.sendPass();
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_TRUE(log.contains("<Image> not sent (cannot compress)."));
            continue;
        }
        EXPECT_EQ(static_cast<Image&>(*sent[0]).format.value, c.format);
        EXPECT_EQ(static_cast<Image&>(*sent[0]).width, c.width);
    }
}

// The current session is 4. Ids 4, 0 and 1 get through, while 5 and -1 are dropped, so -1 is not a
// wildcard here.
TEST(UplinkEndpoint, StaleMessagesAreDiscardedOnArrival)
{
    RecordingEndpoint endpoint;
    endpoint.setCurrentSessionId(4);
    struct Case { int32_t session; bool delivered; };
    for (const Case& c : {Case{5, false}, Case{1, true}, Case{0, true}, Case{4, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.session);
        endpoint.delivered.clear();
        CameraPose pose;
        pose.sessionId = c.session;
        LogCapture log;
        EXPECT_TRUE(endpoint.receiveMessage(pose));
        EXPECT_EQ(endpoint.delivered.size(), c.delivered ? 1u : 0u);
        // Compares two truths, so the log line must appear for a discarded pose and must be absent
        // for a delivered one.
        EXPECT_EQ(log.contains("CameraPose discarded (stale session: " + std::to_string(c.session) + ")."), !c.delivered);
    }
    // Commands go to onCustomCommand instead of onMessage and have their own log text, so their
    // stale check is tested separately.
    CustomCommand stale("go");
    stale.sessionId = 9;
    LogCapture log;
    EXPECT_TRUE(endpoint.receiveMessage(stale));
    EXPECT_TRUE(endpoint.commands.empty());
    EXPECT_TRUE(log.contains("Custom command discarded (stale session)."));
    KeepAlive keepAlive;
    EXPECT_FALSE(endpoint.receiveMessage(keepAlive)); // never handed over by the receiver
}

TEST(UplinkEndpoint, CameraFramesAreDecodedByTheSessionCodecs)
{
    RecordingEndpoint endpoint;
    endpoint.setCurrentSessionId(7);
    SessionSettings settings;
    settings.depthCameraCodec = ImageCodecId_Depth;
    settings.colorCameraCodec = ImageCodecId_JPEG;
    endpoint.setSettings(settings);

    ImageCodecs codecs;
    CameraFrame frame;
    frame.sessionId = 7;
    Image depth;
    depth.format = ImageFormat_Shifts;
    depth.width = 4;
    depth.height = 1;
    depth.setBuffer(Bytes{1, 0, 2, 0, 3, 0, 4, 0});
    // Plays the device's part: the endpoint expects depth that is already compressed. Colour stays
    // empty, which must not count as a decoding failure although a JPEG codec is set.
    ASSERT_TRUE(codecs.compress(depth, frame.depth, ImageCodecId_Depth));

    ASSERT_TRUE(endpoint.receiveMessage(frame));
    ASSERT_EQ(endpoint.delivered.size(), 1u);
    const CameraFrame& out = static_cast<CameraFrame&>(*endpoint.delivered[0]);
    EXPECT_EQ(out.depth.format.value, ImageFormat_Shifts);
    EXPECT_EQ(Bytes(out.depth.data, out.depth.data + out.depth.dataSize), (Bytes{1, 0, 2, 0, 3, 0, 4, 0}));
    EXPECT_FALSE(out.color.hasPixels());

    // Raw depth where compressed depth is expected cannot be decoded and is discarded.
    CameraFrame raw;
    // The id is the current one, so a stale session cannot be the cause of the discard.
    raw.sessionId = 7;
    raw.depth = depth;
    LogCapture log;
    EXPECT_TRUE(endpoint.receiveMessage(raw));
    EXPECT_EQ(endpoint.delivered.size(), 1u);
    EXPECT_TRUE(log.contains("CameraFrame discarded (cannot decompress: 7)."));
}

TEST(UplinkEndpoint, AResetKeepsTheSystemAndDataQueues)
{
    RecordingEndpoint endpoint;
    VersionInfo version(1, 2);
    Blob blob;
    CustomCommand command("c");
    DeviceMotionEvent motion;
    motion.value.magneticField.accuracy = MagneticFieldAccuracy_Enum(0);
    ASSERT_TRUE(endpoint.sendMessage(version, ChannelId_System, 0));
    ASSERT_TRUE(endpoint.sendMessage(blob, ChannelId_Data, 0));
    ASSERT_TRUE(endpoint.sendMessage(command, ChannelId_Control, 0));
    ASSERT_TRUE(endpoint.sendMessage(motion, ChannelId_Motion, 0));
    // Four messages are queued; the reset drops the control and motion ones, and the two survivors
    // must still go out in the next pass.
    endpoint.resetChannels();
    const auto sent = endpoint.sendPass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->kind(), MessageKind_VersionInfo);
    EXPECT_EQ(sent[1]->kind(), MessageKind_Blob);
}

TEST(UplinkEndpoint, MotionAndControlNeverWaitBehindCameraFrames)
{
    RecordingEndpoint endpoint;
    SessionSettings settings;
    settings.depthCameraCodec = ImageCodecId_Depth;
    endpoint.setSettings(settings);
    for (int i = 0; i < 3; ++i) {
        CameraFrame frame;
        frame.depth.format = ImageFormat_Shifts;
        frame.depth.width = 64;
        frame.depth.height = 64;
        // The low bytes vary from pixel to pixel. Four passes must each find a fragment, and with
        // three frames queued that takes at least one frame of several fragments.
        Bytes pixels(64 * 64 * 2);
        for (size_t p = 0; p < pixels.size(); p += 2)
            pixels[p] = uint8_t(p * 37);
        frame.depth.setBuffer(std::move(pixels));
        ASSERT_TRUE(endpoint.sendMessage(frame, ChannelId_CameraFragments, 0));
    }
    int fragments = 0;
    for (int pass = 0; pass < 4; ++pass) {
        DeviceMotionEvent motion;
        motion.value.magneticField.accuracy = MagneticFieldAccuracy_Enum(0);
        ASSERT_TRUE(endpoint.sendMessage(motion, ChannelId_Motion, 0));
        ASSERT_TRUE(endpoint.sendMessage(motion, ChannelId_Motion, 0));
        CustomCommand command("now");
        ASSERT_TRUE(endpoint.sendMessage(command, ChannelId_Control, 0));
        // Three small messages and one fragment make the four expected below; the remaining
        // fragments wait for later passes instead of holding up the next motion event.
        const auto sent = endpoint.sendPass();
        // Everything small goes out in this pass, then a single fragment of the camera frames.
        ASSERT_EQ(sent.size(), 4u);
        // The motion events were queued before the command but leave after it: the order within a
        // pass follows the channel, not the time of queuing.
        EXPECT_EQ(sent[0]->kind(), MessageKind_CustomCommand);
        EXPECT_EQ(sent[1]->kind(), MessageKind_DeviceMotionEvent);
        EXPECT_EQ(sent[2]->kind(), MessageKind_DeviceMotionEvent);
        EXPECT_EQ(sent[3]->kind(), MessageKind_MessageFragment);
        EXPECT_LE(static_cast<MessageFragment&>(*sent[3]).fragmentSize, 1024u);
        ++fragments;
    }
    EXPECT_EQ(fragments, 4);
}

// The session is 3 and the frame is queued for 5. Queuing accepts it all the same; the sender pass
// compares the ids and drops the frame before a fragment is written.
TEST(UplinkEndpoint, StaleFragmentedFramesAreAbandoned)
{
    RecordingEndpoint endpoint;
    SessionSettings settings;
    settings.depthCameraCodec = ImageCodecId_Depth;
    endpoint.setSettings(settings);
    endpoint.setCurrentSessionId(3);
    CameraFrame frame;
    frame.depth.format = ImageFormat_Shifts;
    frame.depth.width = 2;
    frame.depth.height = 1;
    frame.depth.setBuffer(Bytes{1, 0, 2, 0});
    ASSERT_TRUE(endpoint.sendMessage(frame, ChannelId_CameraFragments, 5));
    LogCapture log;
    EXPECT_TRUE(endpoint.sendPass().empty());
    EXPECT_TRUE(log.contains("CameraFrame> not sent (stale session: 5)."));
}

} // namespace
