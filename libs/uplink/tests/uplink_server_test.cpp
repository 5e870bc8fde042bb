/*
 * Runs real servers on loopback against simulated devices and plain sockets, and checks what each
 * side ends up seeing. A fixture starts a server on a port the system picks and answers its
 * admission questions from a script; the server then reports to the Recorder, whose counters the
 * tests poll with eventually(). Counts add up over a fixture's life, so a second client's success
 * is awaited as 2, not 1. Fixtures are declared before the devices that use them, so the devices
 * disconnect first. Two things are shared by the whole process: the worker thread that deletes
 * ended sessions and the list of running threads that the load test counts.
 */
#include "uplink_test_helpers.h"

#include <device_simulator.h>
#include <uplink/uplink_server.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>

namespace {

using namespace uplink;
using namespace uplinktest;
using namespace std::chrono_literals;

// Generous bounds for waits on a loaded machine; a passing run waits far less.
constexpr int kWaitMs = 10000;

// Waits until `done` holds, polling.
template <typename F>
bool eventually(F done, int timeoutMs = kWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return done();
}

// The grabber's and controller's sides, recorded.
class Recorder : public ntk::UplinkFrameHandler, public ntk::UplinkSessionListener
{
public:
    // Called by the server while a test reads from its own thread. Count and frame change under
    // one lock, so whoever sees the new count also finds the frame that belongs to it.
    void onCameraFrame(const CameraFrame& frame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++frames;
        lastFrame = frame;
    }
    void onDeviceMotion(const DeviceMotionEvent&) override { ++motions; }
    void onColorCaptureFailure(const ColorCaptureFailure&) override { ++colorFailures; }
    void onClientConnected() override { ++clientsConnected; }
    void onSessionStarted() override { ++sessionsStarted; }
    void onSessionStopped() override { ++sessionsStopped; }
    void onDeviceCommand(const std::string& command) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(command);
    }
    void onRemoteSessionSetupSucceeded() override { ++setupsSucceeded; }
    void onRemoteSessionSetupFailed() override { ++setupsFailed; }

    // Takes the lock itself; a caller that already holds mutex would deadlock, since std::mutex is
    // not recursive.
    int frameCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    std::vector<std::string> commandList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }

    std::mutex mutex;
    int frames = 0;
    CameraFrame lastFrame;
    std::vector<std::string> commands;
    std::atomic<int> motions{0}, colorFailures{0}, clientsConnected{0}, sessionsStarted{0}, sessionsStopped{0},
        setupsSucceeded{0}, setupsFailed{0};
};

// A server on 127.0.0.1 with a free port, announcing to a loopback UDP port, admitting peers by
// a scripted answer.
struct ServerFixture
{
    explicit ServerFixture(ntk::UplinkGrabberSettings settings = ntk::UplinkGrabberSettings(), bool admit = true,
                           int answerTimeoutMs = 2000)
    {
        // Replaces whatever port the caller set: 0 makes the system pick a free one, so several
        // fixtures can run side by side.
        settings.port = 0;
        // Bound to a UDP port of the system's choice, which the server is told below; its
        // announcements queue up here until a test reads them.
        announcements = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(announcements, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(announcements, reinterpret_cast<sockaddr*>(&address), &length);
        server = std::make_unique<ntk::UplinkServer>(
            &recorder, &recorder, settings,
            [this, admit](const std::string& question) {
                std::lock_guard<std::mutex> lock(questionsMutex);
                questions.push_back(question);
                return admit;
            },
            answerTimeoutMs, ntohs(address.sin_port));
        server->setAnnouncementRoutes({AnnouncementRoute{"127.0.0.1", "127.0.0.1"}});
        EXPECT_TRUE(server->startListening("127.0.0.1"));
        port = server->port();
    }
    ~ServerFixture()
    {
        // Must come first: the admission callback uses questionsMutex and questions, which are
        // declared after server and would otherwise be destroyed before it.
        server.reset();
        ::close(announcements);
    }

    // Whether an announcement arrives within `milliseconds`, after draining older ones; it must
    // name the service and the port the server listens on.
    bool announcementArrives(int milliseconds)
    {
        uint8_t buffer[64];
        // Without this, a datagram queued before the call would pass for a new one. MSG_DONTWAIT
        // makes recv fail on an empty queue, which ends the loop.
        while (::recv(announcements, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
        pollfd p{announcements, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0)
            return false;
        const ssize_t n = ::recv(announcements, buffer, sizeof(buffer), 0);
        ServiceRecord expected;
        expected.name = "Maravel";
        expected.port = port;
        expected.versions[0] = expected.versions[1] = VersionInfo(1, 2);
        // A failed recv gives -1, which is raised to 0 so that the range stays valid; the
        // comparison then fails on empty bytes.
        EXPECT_EQ(Bytes(buffer, buffer + std::max<ssize_t>(n, 0)), discoveryDatagram(expected));
        return true;
    }

    size_t questionCount()
    {
        std::lock_guard<std::mutex> lock(questionsMutex);
        return questions.size();
    }

    Recorder recorder;
    std::unique_ptr<ntk::UplinkServer> server;
    int port = 0;
    int announcements = -1;
    std::mutex questionsMutex;
    std::vector<std::string> questions;
};

// Replays the set-up's actions on default settings, which turns a list of changes into values that
// can be compared. It works on a copy because the argument is const.
SessionSettings applied(const SessionSetup& setup)
{
    SessionSettings settings;
    SessionSetup copy = setup;
    EXPECT_TRUE(copy.applyTo(settings));
    return settings;
}

TEST(UplinkServer, SendsTheSetUpAndAdoptsTheDevicesSession)
{
    ServerFixture fixture;
    DeviceSimulator device(fixture.port);
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, kWaitMs));
    // No session exists until the device answers, so the set-up travels with id 0.
    EXPECT_EQ(device.lastSetupSessionId(), 0);
    const SessionSettings requested = applied(device.lastSetup());
    EXPECT_EQ(requested.depthCameraCodec.value, ImageCodecId_Depth);
    EXPECT_EQ(requested.colorCameraCodec.value, ImageCodecId_JPEG);
    EXPECT_EQ(requested.motionRate, 30.f);
    EXPECT_EQ(fixture.questionCount(), 1u);
    EXPECT_NE(fixture.questions[0].find("127.0.0.1"), std::string::npos);

    // The simulator counts a set-up as it arrives, but its answer still has to travel back, so the
    // server's side needs a wait of its own.
    ASSERT_TRUE(eventually([&] { return fixture.recorder.setupsSucceeded == 1; }));
    int32_t session = -1;
    bool matches[4] = {};
    int cameraLimit = 0;
    // The values are copied out of the callback and checked afterwards. The adopted id 7 matches,
    // as do 0 and 1, which fit whatever the session is; 8 belongs to another session.
    fixture.server->withCurrentSession([&](ServerSession& s) {
        session = s.currentSessionId();
        matches[0] = s.sessionMatches(7);
        matches[1] = s.sessionMatches(0);
        matches[2] = s.sessionMatches(1);
        matches[3] = s.sessionMatches(8);
        cameraLimit = s.queue(ChannelId_Camera).limit();
    });
    EXPECT_EQ(session, 7);
    EXPECT_TRUE(matches[0] && matches[1] && matches[2]);
    EXPECT_FALSE(matches[3]);
    EXPECT_EQ(cameraLimit, 1);
    EXPECT_EQ(fixture.recorder.sessionsStarted, 1);
    EXPECT_EQ(fixture.recorder.clientsConnected, 1);
    // An idle server keeps the link alive.
    EXPECT_TRUE(eventually([&] { return device.keepAlivesReceived() >= 1; }));

    // Frames, motion and commands reach the grabber and the controller, decoded.
    const CameraFrame raw = makeCameraFrame(64, 48, true, 3);
    // Motion goes first: messages on one connection arrive in order, so its count can be read
    // below without a wait of its own once the frames are in.
    ASSERT_TRUE(device.sendDeviceMotion(0.5));
    ASSERT_TRUE(device.sendCameraFrame(raw));
    ASSERT_TRUE(device.sendCameraFrame(raw, true)); // as fragments
    ASSERT_TRUE(device.sendCommand("hello", 1));
    ASSERT_TRUE(device.sendCommand("stale", 9));
    ASSERT_TRUE(device.sendVersion(1, 2));
    ASSERT_TRUE(eventually([&] { return fixture.recorder.frameCount() == 2 && !fixture.recorder.commandList().empty(); }));
    EXPECT_EQ(fixture.recorder.motions, 1);
    EXPECT_EQ(fixture.recorder.commandList(), std::vector<std::string>{"hello"});
    std::lock_guard<std::mutex> lock(fixture.recorder.mutex);
    const CameraFrame& frame = fixture.recorder.lastFrame;
    // The sizes must agree before memcmp reads that many bytes from both. Depth has to survive its
    // codec byte for byte; colour went through JPEG, which is lossy, so only its format and size
    // are compared.
    ASSERT_EQ(frame.depth.dataSize, raw.depth.dataSize);
    EXPECT_EQ(0, std::memcmp(frame.depth.data, raw.depth.data, raw.depth.dataSize));
    EXPECT_EQ(frame.color.format.value, ImageFormat_RGB);
    EXPECT_EQ(frame.color.dataSize, raw.color.dataSize);
}

TEST(UplinkServer, ASecondClientIsRefusedAndTheFirstKeepsStreaming)
{
    ServerFixture fixture;
    DeviceSimulator first(fixture.port);
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.waitForSetups(1, kWaitMs));
    // The second connection must find the first one in place, or it could be taken as the client
    // itself.
    ASSERT_TRUE(eventually([&] { return fixture.server->hasConnectedClient(); }));

    const std::string refusal = readUntilClosed(fixture.port, kWaitMs);
    EXPECT_EQ(refusal, "Sorry but a client is already connected!\n");
    EXPECT_EQ(refusal.size(), 41u);

    ASSERT_TRUE(first.sendCameraFrame(makeCameraFrame(32, 24, true, 1)));
    ASSERT_TRUE(eventually([&] { return fixture.recorder.frameCount() == 1; }));
    EXPECT_FALSE(first.closed());
    EXPECT_EQ(fixture.recorder.sessionsStarted, 1);
}

TEST(UplinkServer, AfterADisconnectItAnnouncesAgainAndGreetsTheNextClient)
{
    ServerFixture fixture;
    EXPECT_TRUE(fixture.announcementArrives(kWaitMs));
    {
        // Lives only in this block; its destruction at the closing brace is the disconnect that
        // the test is about.
        DeviceSimulator device(fixture.port);
        ASSERT_TRUE(device.connect());
        ASSERT_TRUE(device.waitForSetups(1, kWaitMs));
        EXPECT_FALSE(fixture.server->isPublishing());
        // Silence on the announcement port for more than two periods.
        EXPECT_FALSE(fixture.announcementArrives(3 * ServicePublisher::kAnnouncementPeriodMs));
    }
    ASSERT_TRUE(eventually([&] { return fixture.recorder.sessionsStopped == 1; }));
    // Read without waiting, so publishing has to be on again before the listener hears that the
    // session stopped.
    EXPECT_TRUE(fixture.server->isPublishing());
    EXPECT_TRUE(fixture.announcementArrives(kWaitMs));
    ASSERT_TRUE(eventually([&] { return fixture.server->sessionCount() == 0; })); // deleted on the worker

    DeviceSimulator next(fixture.port, DeviceOptions{12, 0, true});
    ASSERT_TRUE(next.connect());
    ASSERT_TRUE(next.waitForSetups(1, kWaitMs));
    // Back to 0: the id 7 adopted from the first device is not carried over to the next one.
    EXPECT_EQ(next.lastSetupSessionId(), 0);
    ASSERT_TRUE(eventually([&] { return fixture.recorder.setupsSucceeded == 2; }));
    EXPECT_EQ(fixture.questionCount(), 1u); // the address was admitted once for all
}

// The TCP connection is made before the server decides about the peer, so connect() succeeds and
// the refusal shows as a close without a set-up.
TEST(UplinkServer, ARefusedPeerIsClosedBeforeAnySetUp)
{
    ServerFixture fixture(ntk::UplinkGrabberSettings(), false);
    DeviceSimulator device(fixture.port);
    ASSERT_TRUE(device.connect());
    EXPECT_TRUE(device.waitForClose(kWaitMs));
    EXPECT_EQ(device.setupCount(), 0);
    EXPECT_EQ(fixture.recorder.sessionsStarted, 0);
    EXPECT_EQ(fixture.server->sessionCount(), 0u);
}

// A server whose questions about strangers (any host but 127.0.0.1, which is admitted at once)
// stay unanswered until the test ends, with the given answer time-out.
struct StrangerFixture
{
    explicit StrangerFixture(int answerTimeoutMs = PeerAdmission::kDefaultAnswerTimeoutMs)
    {
        ntk::UplinkGrabberSettings settings;
        settings.port = 0;
        // A shared future lets several blocked questions wait for the same release. The callback
        // holds copies of it and of the counter's pointer, not a pointer to the fixture, because a
        // question can stay blocked until after the server is gone.
        auto released = release.get_future().share();
        auto asked = questions;
        server = std::make_unique<ntk::UplinkServer>(
            &recorder, &recorder, settings,
            [released, asked](const std::string& question) {
                ++*asked;
                if (question.find(" at 127.0.0.1 ") != std::string::npos)
                    return true;
                released.wait();
                return false;
            },
            answerTimeoutMs);
        server->setAnnouncementRoutes({});
        EXPECT_TRUE(server->startListening("127.0.0.1"));
    }
    ~StrangerFixture()
    {
        // The server goes while questions are still unanswered, so its shutdown must not wait for
        // them; the release at the end only lets the blocked callbacks return.
        server.reset();
        for (int s : sockets)
            ::close(s);
        release.set_value();
    }
    int connect(const std::string& source)
    {
        sockets.push_back(connectFrom(source.c_str(), server->port()));
        EXPECT_GE(sockets.back(), 0) << source;
        return sockets.back();
    }

    Recorder recorder;
    std::promise<void> release;
    std::shared_ptr<std::atomic<int>> questions = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<ntk::UplinkServer> server;
    std::vector<int> sockets;
};

TEST(UplinkServerAdmission, AnUnansweredQuestionRefusesThePeerWithoutAskingAgain)
{
    StrangerFixture fixture(300);
    const int first = fixture.connect("127.0.0.2");
    EXPECT_TRUE(waitUntilClosedByServer(first, kWaitMs));
    // The question is still on screen: a reconnect is refused at once and not asked again.
    const int again = fixture.connect("127.0.0.2");
    EXPECT_TRUE(waitUntilClosedByServer(again, kWaitMs));
    EXPECT_EQ(fixture.questions->load(), 1);
    EXPECT_EQ(fixture.recorder.sessionsStarted, 0);
    EXPECT_EQ(fixture.server->pendingConnectionCount(), 0u);
}

TEST(UplinkServerAdmission, TheDeviceSetsUpWhileSilentStrangersAwaitAnAnswer)
{
    StrangerFixture fixture; // the default minute for an answer
    const std::vector<std::string> strangers{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    // Each stranger keeps reconnecting: only its newest connection waits, and it is asked about
    // once.
    std::vector<int> older;
    // Three rounds of four strangers make 12 connections. The 8 from the first two rounds are
    // replaced by newer ones and must be closed; the last 4 stay pending.
    for (int round = 0; round < 3; ++round)
        for (const std::string& stranger : strangers) {
            const int s = fixture.connect(stranger);
            if (round < 2)
                older.push_back(s);
        }
    ASSERT_TRUE(eventually([&] { return fixture.questions->load() == 4; }));
    ASSERT_TRUE(eventually([&] { return fixture.server->pendingConnectionCount() == strangers.size(); }));
    for (int s : older)
        EXPECT_TRUE(waitUntilClosedByServer(s, kWaitMs));

    const auto start = std::chrono::steady_clock::now();
    DeviceSimulator device(fixture.server->port());
    ASSERT_TRUE(device.connect());
    // Far inside the minute a single stranger used to cost.
    ASSERT_TRUE(device.waitForSetups(1, kWaitMs));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::testing::Test::RecordProperty(
        "device_setup_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    ASSERT_TRUE(eventually([&] { return fixture.recorder.setupsSucceeded == 1; }));
    // The device's own question is the fifth. It is answered while the other four still block, so
    // questions cannot be asked strictly one after another.
    EXPECT_EQ(fixture.questions->load(), 5);
    EXPECT_EQ(fixture.server->pendingConnectionCount(), strangers.size());
}

TEST(UplinkServerAdmission, PendingConnectionsAreCapped)
{
    StrangerFixture fixture;
    const size_t cap = Server::kMaxPendingConnections;
    std::vector<int> sockets;
    for (size_t i = 0; i < cap; ++i) {
        // A different address each time, since a second connection from one address would replace
        // the first instead of adding to the count.
        sockets.push_back(fixture.connect("127.0.1." + std::to_string(i + 1)));
        ASSERT_TRUE(eventually([&] { return fixture.server->pendingConnectionCount() == i + 1; }));
    }
    // Beyond the cap a stranger is closed at once; those waiting stay.
    EXPECT_TRUE(waitUntilClosedByServer(fixture.connect("127.0.2.1"), kWaitMs));
    EXPECT_EQ(fixture.server->pendingConnectionCount(), cap);
    // False means that 200 ms passed without a close: the oldest waiting connection was not
    // evicted to make room.
    EXPECT_FALSE(waitUntilClosedByServer(sockets.front(), 200));
}

TEST(UplinkServer, AFrameTricklingInIsCutOffAtTheFrameBound)
{
    ServerFixture fixture;
    // The two limits cover different things. A byte every 100 ms stays well within the 800 ms of
    // silence, so what ends this connection is the 600 ms allowed for one whole frame.
    fixture.server->setSilenceTimeout(800);
    fixture.server->setFrameTimeout(600);
    const int s = connectFrom("127.0.0.1", fixture.port);
    ASSERT_GE(s, 0);
    // The header of a 1000-byte frame, then one byte every 100 ms: never silent for long, but
    // the frame would take 100 s.
    const Bytes header = concat({Bytes{'^', 'l', 'n', 'k'}, rawBytes(uint32_t(11)), rawBytes(uint32_t(1000)),
                                 rawBytes(int32_t(7))});
    ASSERT_EQ(::send(s, header.data(), header.size(), MSG_NOSIGNAL), ssize_t(header.size()));
    auto lastByte = std::chrono::steady_clock::now();
    const bool cut = waitUntilClosedByServer(s, kWaitMs, [&] {
        if (std::chrono::steady_clock::now() - lastByte < 100ms)
            return;
        // Once the server has closed, a send could raise SIGPIPE and end the test process;
        // MSG_NOSIGNAL turns that into an error, which is ignored here.
        const uint8_t byte = 0;
        ::send(s, &byte, 1, MSG_NOSIGNAL);
        lastByte = std::chrono::steady_clock::now();
    });
    ::close(s);
    EXPECT_TRUE(cut);
    ASSERT_TRUE(eventually([&] { return fixture.recorder.sessionsStopped == 1; }));
}

TEST(UplinkServer, ASilentClientIsDroppedAfterTheBound)
{
    ServerFixture fixture;
    fixture.server->setSilenceTimeout(800);
    // The device answers the set-up but sends no keep-alives, so after its reply the line is quiet
    // and the 800 ms run out.
    DeviceSimulator device(fixture.port, DeviceOptions{7, 0, false});
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, kWaitMs));
    // The reply was its last word.
    EXPECT_TRUE(device.waitForClose(kWaitMs));
    ASSERT_TRUE(eventually([&] { return fixture.recorder.sessionsStopped == 1; }));
    EXPECT_FALSE(fixture.server->hasConnectedClient());
}

// A session counting its deletions, for a server without the program's session type.
struct CountingSession : ServerSession
{
    CountingSession(int socket, Server* server, std::atomic<int>* deleted)
        : ServerSession(socket, server), deleted_(deleted)
    {
    }
    // Writes through a pointer into the delegate, which must therefore outlive each session.
    ~CountingSession() override { ++*deleted_; }
    std::atomic<int>* deleted_;
};

struct CountingDelegate : ServerDelegate
{
    ServerSession* createSession(int socket, Server* server) override
    {
        return new CountingSession(socket, server, &deleted);
    }
    void onClientConnected() override { ++connected; }
    std::atomic<int> connected{0};
    std::atomic<int> deleted{0};
};

// An ended session leaves the server's count at once but is deleted later, by a job on the worker.
// This test blocks the worker to hold that gap open and then stops the server inside it.
TEST(UplinkServer, StoppingDeletesEndedSessionsTheWorkerHasNotReached)
{
    const int announcements = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(announcements, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    socklen_t length = sizeof(local);
    getsockname(announcements, reinterpret_cast<sockaddr*>(&local), &length);

    CountingDelegate delegate;
    auto server = std::make_unique<Server>("UplinkTest", 0, &delegate, ntohs(local.sin_port));
    server->setAnnouncementRoutes({AnnouncementRoute{"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(server->startListening("127.0.0.1"));

    // The process-wide worker is kept busy, so the ended session's deletion waits behind it, as
    // it does when the program ends before the worker gets to it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    processWorkerThread().post([released, &holding] {
        holding = true;
        released.wait();
    });
    // From here on the worker is inside the job, so nothing posted later can run before the
    // release.
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    DeviceSimulator device(server->port());
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(eventually([&] { return delegate.connected == 1; }));
    device.disconnect();
    ASSERT_TRUE(eventually([&] { return server->sessionCount() == 0; }));
    // Gone from the count, yet not deleted: the deletion sits in the worker's queue.
    EXPECT_EQ(delegate.deleted, 0);

    server->stop();
    EXPECT_EQ(delegate.deleted, 1);

    // The queued deletion then finds nothing left to delete.
    release.set_value();
    // A marker job: the worker takes jobs in order, so when this one runs, the deletion queued
    // earlier has run too. A second delete would show as a count of 2.
    std::promise<void> drained;
    processWorkerThread().post([&drained] { drained.set_value(); });
    EXPECT_EQ(drained.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(delegate.deleted, 1);
    server.reset();
    ::close(announcements);
}

TEST(UplinkServer, GarbageAndForgedSizesEndOnlyThatConnection)
{
    ServerFixture fixture;
    struct Case { const char* name; Bytes bytes; };
    const Case cases[] = {
        {"garbage", Bytes(64, 0x5A)},
        {"forged payload size", concat({Bytes{'^', 'l', 'n', 'k'}, rawBytes(uint32_t(11)), rawBytes(uint32_t(0xFFFFFFF0u)),
                                        rawBytes(int32_t(7)), Bytes(32, 0)})},
        {"forged fragment size", [] {
             // Unlike the other two cases this is a well-formed frame. What is false is the size
             // claimed for the reassembled message: 0xFFFFFFFF, almost 4 GiB, with 4 bytes of
             // data.
             MessageFragment fragment;
             fragment.fragmentedMessageSize = 0xFFFFFFFFu;
             fragment.fragmentSize = 4;
             fragment.fragmentData = {1, 2, 3, 4};
             fragment.sessionId = 7;
             MessageSerializer serializer;
             Bytes bytes;
             BufferOutputStream stream(bytes);
             serializer.writeMessage(fragment, stream);
             return bytes;
         }()},
    };
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server takes one client at a time, so the previous one must be gone or this device
        // would be refused.
        ASSERT_TRUE(eventually([&] { return !fixture.server->hasConnectedClient(); }));
        DeviceSimulator device(fixture.port);
        ASSERT_TRUE(device.connect());
        ASSERT_TRUE(device.waitForSetups(1, kWaitMs));
        LogCapture log;
        ASSERT_TRUE(device.sendRaw(c.bytes));
        EXPECT_TRUE(device.waitForClose(kWaitMs));
        // Stops add up over the three cases, so the count also shows that each bad input ended
        // exactly one session.
        ++ended;
        ASSERT_TRUE(eventually([&] { return fixture.recorder.sessionsStopped == ended; }));
    }
    // The server still serves.
    DeviceSimulator device(fixture.port);
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, kWaitMs));
}

TEST(UplinkServer, NewSettingsResendTheSetUpOnlyToAConnectedClient)
{
    ServerFixture fixture;
    ntk::UplinkGrabberSettings depthOnly;
    depthOnly.colorMode = 0;
    // No client is connected, so the settings are only stored; the first set-up that the device
    // receives below already carries them.
    fixture.server->setSettings(depthOnly);
    EXPECT_EQ(fixture.server->settings().colorMode, 0);

    DeviceSimulator device(fixture.port);
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, kWaitMs));
    EXPECT_EQ(applied(device.lastSetup()).colorMode.value, ColorMode_None);

    fixture.server->setSettings(depthOnly); // unchanged: nothing sent
    ntk::UplinkGrabberSettings highResolution;
    highResolution.colorMode = 1;
    highResolution.highResolution = true;
    fixture.server->setSettings(highResolution);
    ASSERT_TRUE(device.waitForSetups(2, kWaitMs));
    EXPECT_EQ(applied(device.lastSetup()).colorMode.value, ColorMode_HighResolution);
    fixture.server->setSettings(highResolution, true); // forced
    ASSERT_TRUE(device.waitForSetups(3, kWaitMs));
    // Three is already reached; the pause gives a surplus set-up time to arrive. The three are the
    // one on connecting, the one for the changed settings and the forced one, so the unchanged
    // call added none.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(device.setupCount(), 3);
}

TEST(UplinkSessionSetupOfTheProgram, FollowsTheColourMode)
{
    // Inputs first, then the expected values. High resolution alone moves the colour value from 1
    // to 2 (second and third rows); compared with mode 1, mode 2 adds a capture mode of 1, a
    // sporadicity of 15 and one more action.
    struct Case { int colorMode; bool highResolution; int color, registration, sync, capture, sporadicity, transmission;
                  int droppingMode; size_t actions; };
    const Case cases[] = {
        {0, false, 0, 0, 0, 0, 0, 0, 1, 14},
        {1, false, 1, 2, 1, 0, 0, 0, 1, 15},
        {1, true, 2, 2, 1, 0, 0, 0, 1, 15},
        {2, false, 1, 2, 1, 1, 15, 0, 1, 16},
        {3, true, 2, 2, 1, 2, 0, 1, 1, 16},
        {5, false, 1, 2, 1, 0, 0, 0, 0, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colour mode " << c.colorMode << (c.highResolution ? " high" : ""));
        ntk::UplinkGrabberSettings settings;
        settings.colorMode = c.colorMode;
        settings.highResolution = c.highResolution;
        const ntk::UplinkSessionSetup setup(settings);
        // Counted as well as applied: an action that sets a value equal to its default would leave
        // no trace in the settings.
        EXPECT_EQ(setup.actions.size(), c.actions);
        const SessionSettings s = applied(setup);
        EXPECT_EQ(s.colorMode.value, c.color);
        EXPECT_EQ(s.registrationMode.value, c.registration);
        EXPECT_EQ(s.frameSyncMode.value, c.sync);
        EXPECT_EQ(s.colorCameraCaptureMode.value, c.capture);
        EXPECT_EQ(s.colorSendingSporadicity, c.sporadicity);
        EXPECT_EQ(s.cameraFrameTransmissionMode.value, c.transmission);
        EXPECT_EQ(s.cameraChannelSettings.droppingMode.value, c.droppingMode);
        EXPECT_EQ(s.colorCameraExposureMode.value, 2);
        EXPECT_EQ(s.colorFeedbackCodec.value, ImageCodecId_JPEG);
        EXPECT_GT(serializedSize(const_cast<ntk::UplinkSessionSetup&>(setup)), 0);
    }
}

// The running threads of the protocol (wire, listener, admission and publisher threads), by name.
int uplinkThreadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            FILE* file = std::fopen((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), "r");
            if (!file)
                continue;
            char name[32] = {};
            if (std::fgets(name, sizeof(name), file)) {
                const std::string n(name);
                // Linux keeps at most 15 characters of a thread name, and the longer names appear
                // here by their last 15, so "ervicePublisher" lacks its first letter. rfind with
                // position 0 tests for a prefix, which also tolerates the newline that fgets
                // leaves at the end.
                count += n.rfind("Wire::", 0) == 0 || n.rfind("ervicePublisher", 0) == 0
                    || n.rfind("nectionListener", 0) == 0 || n.rfind("rver::Admission", 0) == 0;
            }
            std::fclose(file);
        }
        closedir(dir);
    }
    return count;
}

TEST(UplinkServerLoad, FourServersEachStreamAVgaSequence)
{
    constexpr int kServers = 4;
    constexpr int kFrames = 45; // a second and a half at the sensor's rate
    // Both thread checks are relative to this count, so protocol threads that already run do not
    // matter as long as they keep running.
    const int threadsBefore = uplinkThreadCount();
    {
        std::vector<std::unique_ptr<ServerFixture>> fixtures;
        std::vector<std::unique_ptr<DeviceSimulator>> devices;
        for (int i = 0; i < kServers; ++i) {
            fixtures.push_back(std::make_unique<ServerFixture>());
            // Distinct session ids, 20 to 23, so a frame that reached the wrong server would be
            // stale there.
            devices.push_back(std::make_unique<DeviceSimulator>(fixtures.back()->port, DeviceOptions{uint32_t(20 + i), 0, true}));
            ASSERT_TRUE(devices.back()->connect());
        }
        // A listener, an admission thread, a publisher and a wire of two threads per server.
        EXPECT_TRUE(eventually([&] { return uplinkThreadCount() == threadsBefore + 5 * kServers; }))
            << uplinkThreadCount() << " threads";
        for (int i = 0; i < kServers; ++i) {
            ASSERT_TRUE(devices[i]->waitForSetups(1, kWaitMs));
            ASSERT_TRUE(eventually([&] { return fixtures[i]->recorder.setupsSucceeded == 1; }));
        }
        const CameraFrame raw = makeCameraFrame(640, 480, true, 5);
        std::vector<std::thread> streams;
        // Failures are counted rather than asserted inside the threads: a gtest ASSERT there would
        // leave only the lambda, not the test.
        std::atomic<int> failures{0};
        for (int i = 0; i < kServers; ++i)
            streams.emplace_back([&, i] {
                if (!devices[i]->streamFrames(kFrames, 30.0, raw))
                    ++failures;
            });
        for (std::thread& t : streams)
            t.join();
        EXPECT_EQ(failures, 0);
        for (int i = 0; i < kServers; ++i) {
            SCOPED_TRACE(i);
            // Received frames are never dropped on this side: every one arrives, decoded.
            EXPECT_TRUE(eventually([&] { return fixtures[i]->recorder.frameCount() == kFrames; }, 60000));
            EXPECT_EQ(fixtures[i]->recorder.motions, kFrames);
        }
    }
    // Servers and devices are gone with their threads. A joined thread can stay listed in
    // /proc/self/task for a moment after its join returns (the kernel releases it after waking the
    // joiner), so the count is awaited rather than read once.
    EXPECT_TRUE(eventually([&] { return uplinkThreadCount() == threadsBefore; }))
        << uplinkThreadCount() << " threads, " << threadsBefore << " before";
}

} // namespace
