// The XR session, its client and the server against the scripted tracking service in a second
// process: every request reaching its handler slot with its arguments, the replies landing in
// the session's outputs, failures of the service and its channel, and a service that dies or
// comes back.

#include "FakeService.h"

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCObjects.h"
#include "xr/channel/XRIPCProtocol.h"
#include "xr/client/XRIPCClient.h"
#include "xr/server/XRIPCServerThat.h"

#include <KV/XRSession.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using KV::XRStatus;
using xrtest::FakeService;

// Each test here builds a scripted service, starts it, drives it through a session, a client or
// hand-written frames, and then checks both ends: the service's own call log and the values that
// came back. A test that needs other service behaviour replaces the service object before starting
// it, because the script's options are fixed at construction. Where a case depends on a call being
// in flight, marker files, pending-write counts or a condition variable order the threads and
// processes. The two-process test runs this same program again and hands it the channel scope
// through the environment, so that both clients meet at one service.
bool exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The framework builds a new fixture object for every test, so no test inherits another's service
// process or call log. The service is constructed but not yet started here, which leaves a test
// free to swap it first.
class XRServiceTest : public testing::Test
{
protected:
    // The service has to be up before the session connects, since a session is refused while none
    // is running. An ASSERT in a helper returns from the helper only, so after a failure the
    // calling test carries on and its own checks fail too.
    void connect(KV::XRSession& session, std::function<void()> callback = [] {})
    {
        ASSERT_TRUE(service->start());
        ASSERT_EQ(session.connectToServer(std::move(callback)), XRStatus::Ok) << session.lastSessionError();
    }

    // Assigning a new service constructs the new object first and then destroys the old one; a
    // test calls start() on the new one only after that.
    std::unique_ptr<FakeService> service = std::make_unique<FakeService>();
};

TEST_F(XRServiceTest, RequestsReachTheirHandlerSlotsAndRepliesLandInTheOutputs)
{
    KV::XRSession session;
    connect(session);

    KV::XRSessionSettings settings;
    settings.trackingMode = 2;
    settings.options = 5;
    KV::XRPose pose, predicted, fast;
    KV::XRPose hint;
    // This time is the hint's recognisable content: the service hands it back in the first value
    // of the low-latency pose, where it is checked as 3.25.
    hint.time = 3.25;
    KV::Mesh points, lines, globalLines, first, second, dense;
    KV::PerformanceMetrics metrics;
    KV::PontraEngineInternalState state;
    KV::OpenVRTrackingStatus openvr;
    KV::ColorFrame colour;
    KV::DepthFrame depth;
    KV::MultiCameraColorFrame stereo;
    float values[16] = {};
    int32_t count = 0;
    const float fifteen[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The calls are stored as functions and not run while the table is built, because each one has
    // to be followed at once by a look at the log's last line. Run up front, they would all be
    // compared with the line of the final call.
    struct Row {
        const char* name;
        std::function<XRStatus()> call;
        XRStatus status;
        const char* handlerCall; // the call log's last line afterwards
    };
    // An expected log line is the slot number, the handler's name and the arguments as they
    // arrived. Pausing and resuming share slot 12 and differ only in the argument, 1 or 0. For a
    // property set the numbers are property, count and values, so exposure 0.5, gain 2 and true
    // become "0 3 0.500000 2.000000 1.000000". The order of the rows matters, because later rows
    // write into outputs that earlier ones also used.
    const Row rows[] = {
        {"start", [&] { return session.startTracking(settings); }, XRStatus::Ok, "0 start 2 5"},
        {"running", [&] { return session.isTrackingRunning() ? XRStatus::Ok : XRStatus::InternalError; }, XRStatus::Ok,
         "2 isRunning"},
        {"pause", [&] { return session.pauseTracking(); }, XRStatus::Ok, "12 setTrackerPaused 1"},
        {"resume", [&] { return session.resumeTracking(); }, XRStatus::Ok, "12 setTrackerPaused 0"},
        {"reset", [&] { return session.resetTracking(); }, XRStatus::Ok, "5 reset"},
        {"planes", [&] { return session.resetPlaneDetection(); }, XRStatus::Ok, "6 resetPlaneDetection"},
        {"last pose", [&] { return session.readLastWorldFromCameraPose(1, pose, 2.5); }, XRStatus::Ok,
         "3 readLastWorldPose 1 2.5"},
        {"nothing newer", [&] { return session.readLastWorldFromCameraPose(0, predicted, -1); }, XRStatus::NoNewerData,
         "3 readLastWorldPose 0 -1"},
        {"pose fails", [&] { return session.readLastWorldFromCameraPose(0, predicted, 99); }, XRStatus(7),
         "3 readLastWorldPose 0 99"},
        {"predict", [&] { return session.predictWorldFromCameraPose(2, 4.5, predicted); }, XRStatus::Ok,
         "4 predictWorldPose 2 4.5 nohint"},
        {"ultra-low latency", [&] { return session.ultraLowLatencyPredictWorldFromCameraPose(0, 6, fast, hint); },
         XRStatus::Ok, "4 predictWorldPose 0 6 hint"},
        {"sparse", [&] { return session.getSparseMap(points, lines); }, XRStatus::Ok, "9 getSparseMap"},
        {"line map", [&] { return session.getGlobalSparseLineMap(globalLines); }, XRStatus::Ok,
         "10 getGlobalSparseLineMap"},
        {"room", [&] { return session.getRoomLayout(first, second); }, XRStatus::Ok, "7 getRoomLayout"},
        {"metrics", [&] { return session.getCurrentMetrics(metrics); }, XRStatus::Ok, "17 getCurrentMetrics"},
        {"state", [&] { return session.getCurrentPontraEngineInternalState(state); }, XRStatus::Ok,
         "19 getCurrentPontraEngineInternalState"},
        {"openvr", [&] { return session.readOpenVRTrackingStatus(openvr, "hmd0"); }, XRStatus::Ok,
         "16 readOpenVRTrackingStatus hmd0"},
        {"colour", [&] { return session.readLastVisibleFrame(colour, 1.5); }, XRStatus::Ok, "13 readLastVisibleFrame 1.5"},
        {"depth", [&] { return session.readLastDepthFrame(depth, 2); }, XRStatus::Ok, "14 readLastDepthFrame 2"},
        {"stereo", [&] { return session.readLastStereoPair(stereo, 3, KV::OwnImage); }, XRStatus::Ok,
         "15 readLastStereoPair 3"},
        {"get property", [&] { return session.getNumericalProperty(4, values, count); }, XRStatus::Ok,
         "21 getNumericalProperty 4"},
        {"property fails", [&] { return session.getNumericalProperty(99, values, count); }, XRStatus(8),
         "21 getNumericalProperty 99"},
        {"hint", [&] { return session.setAppUsageHint(2); }, XRStatus::Ok, "20 setNumericalProperty 1 1 2.000000"},
        {"exposure", [&] { return session.setVisibleExposureAndGain(0.5f, 2, true); }, XRStatus::Ok,
         "20 setNumericalProperty 0 3 0.500000 2.000000 1.000000"},
        {"set fails", [&] { return session.setNumericalProperty(99, true); }, XRStatus(8),
         "20 setNumericalProperty 99 1 1.000000"},
        {"options", [&] { return session.setDynamicOptions("{\"a\": 1}"); }, XRStatus::Ok,
         "18 setDynamicOptions {\"a\": 1}"},
        {"bad options", [&] { return session.setDynamicOptions("bad"); }, XRStatus(9), "18 setDynamicOptions bad"},
        {"stop", [&] { return session.stopTracking(); }, XRStatus::Ok, "1 stop"},
    };
    // The log is compared for failing rows as well, which shows that statuses 7, 8 and 9 came back
    // from the service and that the session did not refuse the call by itself.
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(), row.status) << row.name;
        EXPECT_EQ(service->lastCall(), row.handlerCall) << row.name;
    }

    // The scripted pose echoes its request: matrix element 12 carries the first argument and
    // element 13 the time, so arguments 1 and 2.5 come back as 1 and 2.5. Mixed-up arguments would
    // show here even if the log line were right.
    EXPECT_EQ(pose.time, 2.5);
    EXPECT_EQ(pose.status, 1);
    EXPECT_EQ(pose.matrix.m[12], 1.f);
    EXPECT_EQ(pose.matrix.m[13], 2.5f);
    EXPECT_EQ(predicted.time, 4.5) << "failed reads leave the pose as it was";
    EXPECT_EQ(predicted.matrix.m[12], 2.f);
    EXPECT_EQ(fast.time, 6.0);
    EXPECT_EQ(fast.values[0], 3.25f) << "the hint reached the service";
    ASSERT_EQ(points.numberOfMeshVertices(0), 3);
    // Three vertices of three floats make nine, so index 8 is the last one; a copy that stopped
    // short would fail here.
    EXPECT_EQ(points.meshVertices(0)[8], 9.f);
    EXPECT_EQ(lines.numberOfMeshLines(0), 4) << "two segments, two indices each";
    EXPECT_EQ(globalLines.numberOfMeshLines(0), 6);
    EXPECT_EQ(first.numberOfMeshFaces(0), 12);
    EXPECT_EQ(second.numberOfMeshFaces(0), 24);
    EXPECT_EQ(second.meshFaces(0)[23], 9);
    EXPECT_EQ(metrics.trackingFps, 30.f);
    EXPECT_EQ(metrics.trackerValue, 7);
    // The pattern wraps at a byte: record byte 20 is 260 cut to 4. The whole record is compared,
    // and ASSERT stops at the first wrong byte so that one shift does not print a failure for
    // every byte after it.
    for (size_t i = 0; i < KV::PontraEngineInternalState::kRecordBytes; ++i)
        ASSERT_EQ(state.data()[i], uint8_t(i * 13)) << i;
    EXPECT_EQ(openvr.status, 4);
    EXPECT_EQ(openvr.flags[0], 1);
    ASSERT_TRUE(colour.isValid());
    EXPECT_EQ(colour.width(), 8);
    EXPECT_EQ(colour.yData()[1], uint8_t(3 + 7));
    ASSERT_TRUE(depth.isValid());
    // The two coordinates weigh differently in the expected value, 3 once and 2 ten times, giving
    // 1023. Swapped coordinates would give 1000 + 2 + 30 = 1032, so the check also catches a
    // transposed image.
    EXPECT_EQ(depth(3, 2), 1000.f + 3 + 20);
    ASSERT_EQ(stereo.getNumberOfCameras(), 2);
    EXPECT_EQ(stereo.getColorFrame(1).yData()[0], 2);
    EXPECT_EQ(count, 3) << "a failed read leaves the count";
    EXPECT_EQ(values[0], 4.f);
    EXPECT_EQ(values[1], 4.5f);

    // The one-value forms.
    int32_t asInt = -5;
    // The outputs start at values that differ from the expected answers (-5, 0 and false against
    // 7, 7 and true), so a call that returned Ok without writing would be caught. The first value
    // of an answer is the property number itself, and 3 becomes true because it is not zero.
    float asFloat = 0;
    bool asBool = false;
    EXPECT_EQ(session.getNumericalProperty(7, asInt), XRStatus::Ok);
    EXPECT_EQ(session.getNumericalProperty(7, asFloat), XRStatus::Ok);
    EXPECT_EQ(session.getNumericalProperty(3, asBool), XRStatus::Ok);
    EXPECT_EQ(asInt, 7);
    EXPECT_EQ(asFloat, 7.f);
    EXPECT_TRUE(asBool);

    // Sixteen values are refused before anything is sent; fifteen travel as 68 bytes.
    const size_t callsBefore = service->calls().size();
    const float sixteen[16] = {};
    // The refusal has a status of its own, -1, and the unchanged call count on the next line
    // proves that no request left the session.
    EXPECT_EQ(session.setNumericalProperty(3, sixteen, 16), XRStatus(-1));
    EXPECT_EQ(service->calls().size(), callsBefore);
    // The 68 bytes are two 32-bit numbers, property and count, followed by 15 floats of 4 bytes: 8
    // + 60.
    EXPECT_EQ(session.setNumericalProperty(3, fifteen, 15), XRStatus::Ok);
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix: property, count and first value are checked, and the other fourteen values are left
    // out.
    EXPECT_EQ(service->lastCall().rfind("20 setNumericalProperty 3 15 1.000000", 0), 0u);

    // The dense map is not asked for.
    EXPECT_EQ(session.getDenseMap(dense), XRStatus::NotImplemented);
    EXPECT_EQ(std::string(session.lastSessionError()), "getDenseMap is not implemented yet.");
    // The one added call is the fifteen-value set above; the dense map request contributed none.
    EXPECT_EQ(service->calls().size(), callsBefore + 1);
}

TEST_F(XRServiceTest, ErrorRepliesAreLoggedUnlessNothingIsNewer)
{
    KV::XRSession session;
    connect(session);
    KV::DepthFrame depth;
    // Captures cannot be nested, so each one is closed by fetching its text before the next
    // begins. That also keeps the two logs apart: the quiet case must not contain the server
    // message, and the second must.
    testing::internal::CaptureStderr();
    EXPECT_EQ(session.readLastDepthFrame(depth, -1), XRStatus::NoNewerData);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Message from the server"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(session.readLastDepthFrame(depth, 4), XRStatus::InvalidData);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Message from the server: Image was invalid"),
              std::string::npos);
    EXPECT_FALSE(depth.isValid());
}

TEST_F(XRServiceTest, TheBorrowedStereoPairLivesDuringItsCallback)
{
    KV::XRSession session;
    connect(session);
    // The callback can report only through its user pointer, so this record gathers what it saw.
    // The plain values are copied out while the callback runs, because the frame is only borrowed
    // and no pointer to it may be kept.
    struct Seen {
        int calls = 0;
        XRStatus status = XRStatus::Ok;
        bool frame = false;
        int cameras = 0;
        uint8_t luma = 0;
    };
    // The lambda captures nothing, which lets it be passed as a plain function pointer. It tests
    // the frame for null before use, as the same function also serves the call that has no frame
    // to show.
    const auto look = [](XRStatus status, const KV::MultiCameraColorFrame* frame, void* user) {
        auto* seen = static_cast<Seen*>(user);
        ++seen->calls;
        seen->status = status;
        seen->frame = frame != nullptr;
        if (frame) {
            seen->cameras = frame->getNumberOfCameras();
            seen->luma = frame->getColorFrame(0).yData()[2];
        }
    };
    Seen seen;
    session.readLastStereoPairWithoutCopy(2, KV::OwnImage, look, &seen);
    // The count is read straight after the call returns, with no waiting, so the callback must
    // already have run by then, and exactly once.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, XRStatus::Ok);
    EXPECT_TRUE(seen.frame);
    EXPECT_EQ(seen.cameras, 2);
    EXPECT_EQ(seen.luma, uint8_t(1 + 14));
    Seen none;
    // With nothing newer the callback is still owed: it comes once with the status and a null
    // frame. A caller that frees its user data in the callback depends on that.
    session.readLastStereoPairWithoutCopy(-1, KV::OwnImage, look, &none);
    EXPECT_EQ(none.calls, 1);
    EXPECT_EQ(none.status, XRStatus::NoNewerData);
    EXPECT_FALSE(none.frame);
}

TEST_F(XRServiceTest, DisconnectingTwiceAnswersNotConnected)
{
    KV::XRSession session;
    connect(session);
    EXPECT_TRUE(session.isConnectedToServer());
    EXPECT_EQ(session.disconnectFromServer(), XRStatus::Ok);
    EXPECT_EQ(session.disconnectFromServer(), XRStatus::NotConnected);
    // Fetching the text also resets it to "none", so it is read once, directly after the call it
    // belongs to.
    EXPECT_EQ(std::string(session.lastSessionError()), "Client is not connected!");
    EXPECT_FALSE(session.isConnectedToServer());
}

TEST_F(XRServiceTest, OneSessionEndingLeavesTheOtherServed)
{
    // The first session is held by pointer so that it can be destroyed in mid-test while the
    // second is still connected and tracking.
    auto first = std::make_unique<KV::XRSession>();
    KV::XRSession second;
    connect(*first);
    ASSERT_EQ(second.connectToServer([] {}), XRStatus::Ok);
    ASSERT_EQ(second.startTracking(KV::XRSessionSettings()), XRStatus::Ok);
    first.reset();
    // This is asked after the first session has gone, so the remaining one alone must keep the
    // answer true.
    EXPECT_TRUE(KV::XRSession::isThereASessionRunningInAnyProcess());
    EXPECT_TRUE(second.isTrackingRunning());
    EXPECT_EQ(service->lastCall(), "2 isRunning");
}

TEST_F(XRServiceTest, ARefusedStartLeavesTheChannelServed)
{
    // The replacement has to come before connect(), which starts whichever service the fixture
    // holds at that moment.
    service = std::make_unique<FakeService>(std::vector<std::string>{"--refuse-start"});
    KV::XRSession session;
    connect(session);
    EXPECT_EQ(session.startTracking(KV::XRSessionSettings()), XRStatus::SessionError);
    EXPECT_EQ(std::string(session.lastSessionError()), "The XR service could not start the session!");
    EXPECT_FALSE(session.isTrackingRunning());
    // An unconnected session also answers false to the question above. The log line tells the two
    // apart: this false came from the service, so the channel survived the refused start.
    EXPECT_EQ(service->lastCall(), "2 isRunning");
}

// Raw frames on the control channel: what the server answers to requests a client never sends.
TEST_F(XRServiceTest, MalformedRequestsAreAnsweredAndTheLoopServesOn)
{
    ASSERT_TRUE(service->start());
    // No client object exists here to register itself, so the test takes the client activity by
    // hand before opening the raw channel and gives it back at the end.
    ASSERT_TRUE(KV::acquireClientActivity());
    KV::XRIPCChannel channel(KV::XRIPCChannel::Side::Client, xrtest::channelScope());
    ASSERT_TRUE(channel.initialize());
    const int32_t isRunning = int32_t(KV::XRIPCRequestId::IsRunning);
    // Every reply is awaited under the IsRunning id, although the malformed frames carry other
    // ids, since all of them go through the control channel. The status starts at -100, a value no
    // check expects, so a reply that was never read cannot pass for an answer.
    const auto replyStatus = [&]() {
        int32_t status = -100;
        std::string text;
        EXPECT_EQ(channel.awaitReply(isRunning, nullptr,
                                     [&](KV::XRIPCReturnTypeId type, const uint8_t* data, uint64_t size) {
                                         EXPECT_EQ(type, KV::XRIPCReturnTypeId::DataNotWritten);
                                         KV::readDataNotWritten(data, size, status, text);
                                     }),
                  KV::XRIPCChannel::Reply::Read);
        return status;
    };
    using Bytes = std::vector<uint8_t>;
    // A frame is a 32-bit request id, a 64-bit argument size and then the arguments, lowest byte
    // first, which makes a header of 12 bytes. The third row is request 7 with 12 argument bytes:
    // the number 3 and an 8-byte zero. In the last row F5 0F reads as 4085, which with the header
    // comes to 4097 bytes, while only the 12 header bytes are really written.
    const Bytes malformed[] = {
        {24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},            // no such request
        {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},             // never sent
        {7, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, // frame of reference 3
         0, 0, 0, 0, 0, 0, 0, 0},
        {18, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0}, // 17 values announced
        {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                           // pause without its byte
        {3, 0, 0, 0, 0xF5, 0x0F, 0, 0, 0, 0, 0, 0},                     // arguments beyond the frame
    };
    for (const Bytes& frame : malformed) {
        // The bytes go straight into the request buffer, because sendRequest would build a
        // well-formed header. One reply is taken for each frame before the next is written, so a
        // reply can never be counted for the wrong row.
        ASSERT_EQ(channel.buffer(2).writeData(frame.data(), frame.size(), 1000), frame.size());
        EXPECT_EQ(replyStatus(), 6) << int(frame[0]);
    }
    // After six bad frames a proper request must still get its normal answer, a Bool of one byte.
    // This is what shows that the loop survived and did not merely send errors.
    ASSERT_TRUE(channel.sendRequest(isRunning, nullptr, nullptr));
    bool answered = false;
    EXPECT_EQ(channel.awaitReply(isRunning, nullptr,
                                 [&](KV::XRIPCReturnTypeId type, const uint8_t*, uint64_t size) {
                                     answered = type == KV::XRIPCReturnTypeId::Bool && size == 1;
                                 }),
              KV::XRIPCChannel::Reply::Read);
    EXPECT_TRUE(answered);

    // Stopped and started again, the server serves again.
    ASSERT_TRUE(service->restartServer());
    // The channel object is the one from before the restart and is not initialized again, so the
    // restarted server has to serve through the buffers this client already holds.
    ASSERT_TRUE(channel.sendRequest(isRunning, nullptr, nullptr));
    // The flag is cleared so that the answer from before the restart cannot satisfy the last
    // check.
    answered = false;
    EXPECT_EQ(channel.awaitReply(isRunning, nullptr,
                                 [&](KV::XRIPCReturnTypeId type, const uint8_t*, uint64_t) {
                                     answered = type == KV::XRIPCReturnTypeId::Bool;
                                 }),
              KV::XRIPCChannel::Reply::Read);
    EXPECT_TRUE(answered);
    KV::releaseClientActivity();
}

// A service that lives but never answers. A client call fails with status 6 once its time-out
// passes; a session call waiting for it is let go by a disconnect from another thread (which
// does not wait for the call), and the session then ends.
TEST_F(XRServiceTest, ASilentServiceFailsCallsAndLetsTheSessionGo)
{
    service = std::make_unique<FakeService>(std::vector<std::string>{"--silent"});
    ASSERT_TRUE(service->start());
    // The control channel's request buffer, to see a request arrive that nobody takes.
    const KV::XRIPCBufferSpec& spec = KV::xripcBuffer(KV::xripcRequestBuffer(3));
    // The name is put together from the buffer's own name and the test's channel scope, so this
    // opens the very buffer the client writes to. Read-only access is enough to count what is
    // pending there.
    KV::SharedMemoryBuffer requests(KV::SharedMemoryBuffer::InitializationMode::Open,
                                    KV::SharedMemoryBuffer::AccessType::ReadOnly,
                                    KV::SharedMemoryBuffer::SynchronizationMode::WaitForNewData,
                                    std::string("Local\\") + spec.name + KV::xrChannelScope(), spec.size);
    ASSERT_TRUE(requests.initialize());
    // The wait is bounded at 100000 sleeps of at least a millisecond, so a request that never
    // arrives becomes a failed check after a minute or two and not a hang.
    const auto requestWaiting = [&requests] {
        for (int i = 0; i < 100000 && requests.pendingWrites() <= 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return requests.pendingWrites() > 0;
    };
    // The silent service leaves requests lying in the buffer. They are removed before the session
    // part, because requestWaiting would otherwise see an old one and let the disconnect run
    // before the new call had been sent. The loop ends when an acquire that does not wait returns
    // null.
    const auto drain = [&requests] {
        while (const uint8_t* view = requests.acquireInputBuffer(0))
            requests.releaseInputBuffer(view);
    };
    {
        KV::XRIPCClient client;
        ASSERT_TRUE(client.initialize());
        // The short time-out belongs to this client alone and keeps both failing calls quick. The
        // session further down keeps its own, so that its call is still waiting when the
        // disconnect comes.
        client.setReplyTimeout(std::chrono::milliseconds(200));
        testing::internal::CaptureStderr();
        int32_t status = 0;
        // The two calls report the failure differently: this one returns false and puts 6 in the
        // output, while the pose read returns 6 directly.
        EXPECT_FALSE(client.call_IsRunning(&status));
        EXPECT_EQ(status, 6);
        KV::XRPose pose;
        EXPECT_EQ(client.call_ReadLastWorldPose(0, pose, 1.0), 6);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("The service did not answer request 3 within 200 ms."), std::string::npos) << log;
        EXPECT_NE(log.find("The service did not answer request 7 within 200 ms."), std::string::npos) << log;
        drain();
    }

    auto session = std::make_unique<KV::XRSession>();
    ASSERT_EQ(session->connectToServer([] {}), XRStatus::Ok) << session->lastSessionError();
    // The value -1 means that the call has not returned yet, which keeps "never answered" apart
    // from the expected 0.
    std::atomic<int> running{-1};
    testing::internal::CaptureStderr();
    std::thread caller([&] { running = session->isTrackingRunning() ? 1 : 0; });
    // The disconnect may come only once the request is in the buffer. If it came earlier, the call
    // would find the session unconnected and the wait that is to be interrupted would never take
    // place.
    ASSERT_TRUE(requestWaiting()) << "the call's request never arrived";
    EXPECT_EQ(session->disconnectFromServer(), XRStatus::Ok);
    // The caller is joined before the captured text is fetched, so whatever it logged on its way
    // out is included.
    caller.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(running, 0);
    // The call ended because of the disconnect, not because its own time-out passed.
    EXPECT_NE(log.find("!ret_buf"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not answer"), std::string::npos) << log;
    EXPECT_FALSE(session->isConnectedToServer());
    session.reset();
}

// A service killed in a map call: the call fails with 6 once the watcher sees it gone; a new
// service brings the reconnect callback, and calls work again.
TEST_F(XRServiceTest, ADeadServiceIsDetachedAndARestartedOneReattached)
{
    // The killer thread waits for this file to appear, so the kill lands while the map call is
    // being handled and not before it was sent.
    const std::string marker = xrtest::scratch("map_call");
    service = std::make_unique<FakeService>(std::vector<std::string>{"--block-maps", marker});
    // The mutex, condition variable and counter are declared before the session because its
    // callback refers to them. Locals are destroyed in reverse order, so they outlive the session.
    std::mutex mutex;
    std::condition_variable changed;
    int reconnections = 0;
    KV::XRSession session;
    connect(session, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++reconnections;
        changed.notify_all();
    });

    std::thread killer([&] {
        while (!exists(marker))
            std::this_thread::yield();
        service->kill9();
    });
    KV::Mesh points, lines;
    testing::internal::CaptureStderr();
    // The call has to return by itself even though its service is gone; until it does, the test
    // cannot go on to join the killer.
    EXPECT_EQ(session.getSparseMap(points, lines), XRStatus::InternalError);
    const std::string log = testing::internal::GetCapturedStderr();
    killer.join();
    EXPECT_NE(log.find("!ret_buf"), std::string::npos) << log;
    EXPECT_EQ(points.numberOfMeshes(), 0);
    // The session still counts as connected after losing its service, which is why connectToServer
    // is not called again below: the reattachment is the session's own work.
    EXPECT_TRUE(session.isConnectedToServer());

    // The new service gets no blocking option, so later calls are answered. The object of the
    // killed one is destroyed by this assignment, before the new process starts.
    service = std::make_unique<FakeService>();
    ASSERT_TRUE(service->start());
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before the first sleep, so a reconnect that happened before this
        // line is not missed.
        changed.wait(lock, [&] { return reconnections > 0; });
    }
    EXPECT_EQ(session.startTracking(KV::XRSessionSettings()), XRStatus::Ok);
    EXPECT_TRUE(session.isTrackingRunning());
}

// Reads property `property` `rounds` times; false at the first answer that is not its own.
bool readOwnProperty(KV::XRSession& session, int32_t property, int rounds)
{
    // An answer names its owner: property 50 must bring 50 and 50.5, and property 51 brings 51 and
    // 51.5. A reply meant for another client is therefore recognised by its values even though its
    // status and count are right. The outputs are new in every round, so an earlier answer cannot
    // hide a missing one.
    for (int i = 0; i < rounds; ++i) {
        float values[16] = {};
        int32_t count = 0;
        if (session.getNumericalProperty(property, values, count) != XRStatus::Ok || count != 3 ||
            values[0] != float(property) || values[1] != float(property) + 0.5f)
            return false;
    }
    return true;
}

// A peer of this user that cuts the control channel's reply mutex object to nothing and grows
// it back, over and over, for ten seconds (the bound is this test's point: the fault it guards
// against came within 0.2 s) while one client calls and others connect and call: the service
// and every client live; the connected client's calls all answer, and a client connecting
// meanwhile either connects and is served or is refused with a status. Once the peer stops, new
// clients connect again.
TEST_F(XRServiceTest, APeerCuttingAReplyMutexObjectFaultsNeitherTheServiceNorAClient)
{
    KV::XRSession session;
    connect(session);
    const int kind = KV::xripcChannelKind(int32_t(KV::XRIPCRequestId::IsRunning));
    // This buffer is never initialized and has size 0; it serves only to work out the name of the
    // mutex object that belongs to the reply buffer.
    const KV::SharedMemoryBuffer named(KV::SharedMemoryBuffer::InitializationMode::Open,
                                       KV::SharedMemoryBuffer::AccessType::ReadOnly,
                                       KV::SharedMemoryBuffer::SynchronizationMode::None,
                                       std::string("Local\\") + KV::xripcBuffer(KV::xripcReplyBuffer(kind)).name +
                                           xrtest::channelScope(),
                                       0);
    const std::string object = named.mutexObjectName();
    const int probe = shm_open(object.c_str(), O_RDONLY, 0);
    ASSERT_GE(probe, 0) << object;
    struct stat info {};
    ASSERT_EQ(fstat(probe, &info), 0);
    close(probe);
    // The size is needed to grow the object back to what it was, and an object that was already
    // empty would make the cutting pointless.
    ASSERT_GT(info.st_size, 0);

    const pid_t cutter = fork();
    ASSERT_GE(cutter, 0);
    if (cutter == 0) {
        // The child loops for ever and is normally killed below. This setting makes the kernel
        // kill it if the parent dies first, so that it does not go on cutting the object.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = shm_open(object.c_str(), O_RDWR, 0);
        for (;;) {
            (void)!ftruncate(fd, 0);
            (void)!ftruncate(fd, info.st_size);
        }
    }

    std::atomic<bool> done{false};
    std::atomic<int> connected{0}, refused{0}, wrongAnswers{0};
    // A new session is made in every round so that connecting itself keeps meeting the object in
    // its cut state. A refusal is allowed and merely counted; once connected, the answer has to be
    // right. Property 52 keeps these answers apart from the main thread's 50.
    std::thread joiner([&] {
        while (!done) {
            KV::XRSession late;
            if (late.connectToServer([] {}) != XRStatus::Ok) {
                ++refused;
                continue;
            }
            ++connected;
            wrongAnswers += !readOwnProperty(late, 52, 1);
            // This request uses the very channel whose reply mutex is being cut. Its result is
            // ignored, because what matters is that the call returns and the process lives.
            late.isTrackingRunning();
        }
    });
    int calls = 0, failed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        session.isTrackingRunning();
        failed += !readOwnProperty(session, 50, 1);
        ++calls;
    }
    done = true;
    // The joiner is finished before the cutter is killed, so its last connections also happen
    // under cutting. The wait after the kill collects the child and leaves no zombie.
    joiner.join();
    kill(cutter, SIGKILL);
    waitpid(cutter, nullptr, 0);

    EXPECT_GT(calls, 0);
    EXPECT_EQ(failed, 0) << "of " << calls << " calls";
    EXPECT_EQ(wrongAnswers, 0) << "of " << connected << " connected clients";
    EXPECT_GT(connected + refused, 0);
    // The service still serves.
    EXPECT_TRUE(readOwnProperty(session, 50, 3));

    // The peer left the object cut (or grown back as zeros); the service's upkeep between
    // requests makes it name the mutex again, and a client connecting now is served. Waited for,
    // within a bound far above the upkeep's tenth of a second.
    KV::XRSession after;
    bool joined = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The assignment inside the condition keeps the result of the last attempt: the loop ends at
    // the first success or, after a failure, once the deadline has passed. The same session object
    // is used for every attempt, so a refusal must leave it able to try again.
    while (!(joined = after.connectToServer([] {}) == XRStatus::Ok) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(joined) << "a client connecting after the cuts is still refused";
    EXPECT_TRUE(readOwnProperty(after, 52, 3));
    EXPECT_EQ(after.disconnectFromServer(), XRStatus::Ok);
    EXPECT_EQ(session.disconnectFromServer(), XRStatus::Ok);
}

// The second client process of the test below (this program again); skipped on its own.
// A server built around a record whose buffers already exist serves through that record.
TEST(XRIPCServerRecord, AServerBuiltAroundARecordKeepsIt)
{
    xrtest::channelScope();
    // The record's channel is initialized before any server exists, so the server below meets
    // buffers that are already there.
    auto* record = new KV::XRIPCServer::That;
    ASSERT_TRUE(record->channel.initialize());
    {
        KV::XRIPCServer server(record);
        EXPECT_EQ(server.that(), record);
        // No handler has been set, and initialize() still has to succeed further down.
        EXPECT_EQ(server.handler, nullptr);
        EXPECT_EQ(record->owner, &server) << "the loops reach this server's handler";
        // The four loops serve consecutive kinds starting at 2, so the loop at index i has kind i
        // + 2; the first and the last are checked.
        EXPECT_EQ(record->loops[0].kind, 2);
        EXPECT_EQ(record->loops[3].kind, 5);
        EXPECT_TRUE(server.initialize());
        EXPECT_TRUE(KV::XRSession::isTheServiceProcessCurrentlyRunning());
        // Stopping is what makes the service count as not running, even though the server object
        // and its buffers still exist. The two are deliberately checked apart.
        server.stop();
        EXPECT_FALSE(KV::XRSession::isTheServiceProcessCurrentlyRunning());
        EXPECT_TRUE(record->channel.isInitialized()) << "the buffers stay until the server goes";
    }
    // Given no record, the server makes one and enters itself as the owner, but the channel stays
    // uninitialized because initialize() has not been called.
    KV::XRIPCServer fresh(nullptr);
    ASSERT_NE(fresh.that(), nullptr);
    EXPECT_EQ(fresh.that()->owner, &fresh);
    EXPECT_FALSE(fresh.that()->channel.isInitialized());
}

TEST(XRClientProcess, ReadsItsOwnPropertyWhileAnotherProcessReadsAnother)
{
    // The variable does two jobs: its presence says that the parent test started this process, and
    // its value is the path of the file that gives the signal to go.
    if (!std::getenv("KV_XR_CLIENT_PROCESS"))
        GTEST_SKIP() << "started by TwoClientProcessesNeverInterleave only";
    xrtest::channelScope();
    KV::XRSession session;
    ASSERT_EQ(session.connectToServer([] {}), XRStatus::Ok);
    // Both processes start reading together.
    const std::string go = std::getenv("KV_XR_CLIENT_PROCESS");
    // The empty file tells the parent that this client is connected. It is created only after the
    // connection succeeded, so the parent never starts the race against a client that is not there
    // yet.
    std::fclose(std::fopen((go + ".connected").c_str(), "w"));
    while (!exists(go))
        std::this_thread::yield();
    // This process reads property 50 while the parent reads 51, so one crossed reply in 300 rounds
    // makes the test, and with it the exit status, fail.
    EXPECT_TRUE(readOwnProperty(session, 50, 300));
}

TEST_F(XRServiceTest, TwoClientProcessesNeverInterleave)
{
    KV::XRSession session;
    connect(session);
    // The strings are not const because argv takes pointers to writable characters. The link leads
    // to the running program itself, and the filter limits the child to the client test, so it
    // does not start this test again.
    std::string program = "/proc/self/exe", filter = "--gtest_filter=XRClientProcess.*";
    char* argv[] = {&program[0], &filter[0], nullptr};
    const std::string go = xrtest::scratch("xr_clients_go");
    std::vector<std::string> variables = {"KV_XR_CLIENT_PROCESS=" + go, "KV_XR_TEST_SCOPE=" + xrtest::channelScope()};
    std::vector<char*> environment;
    // The child gets the whole present environment and the two variables on top. The added entries
    // point into the strings of `variables`, which therefore must not change before the spawn, and
    // the list has to end with a null pointer.
    for (char** e = environ; *e; ++e)
        environment.push_back(*e);
    for (auto& v : variables)
        environment.push_back(&v[0]);
    environment.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environment.data()), 0);
    // The other process connects, then waits to be told to go.
    while (!exists(go + ".connected"))
        std::this_thread::yield();
    std::fclose(std::fopen(go.c_str(), "w"));
    EXPECT_TRUE(readOwnProperty(session, 51, 300));
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::remove(go.c_str());
    std::remove((go + ".connected").c_str());
    // The child's checks are visible here only through its exit status, which is 0 when none of
    // them failed; a child killed by a signal fails the first half of the condition.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
