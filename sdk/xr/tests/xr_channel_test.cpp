// The XR channel's protocol: its tables, the golden bytes of requests and replies, and whole
// calls between a client here and a service in a forked child.

#include "xr/channel/XRIPCChannel.h"
#include "xr/channel/XRIPCObjects.h"
#include "xr/channel/XRIPCProtocol.h"

#include <KV/XRWireFormat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using KV::XRIPCChannel;
using KV::XRIPCRequestId;
using KV::XRIPCReturnTypeId;
using Bytes = std::vector<uint8_t>;

std::string uniqueSuffix(const char* what) { return std::string("_") + what + "_" + std::to_string(getpid()); }

// The process's standard error goes to a file of its own while this lives, so that a test can
// wait until a line has been written (the channel's log is written straight to standard error).
class StderrToFile {
public:
    StderrToFile()
        : m_path(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/xr_channel_stderr_" +
                 std::to_string(getpid()))
    {
        std::fflush(stderr);
        m_saved = dup(2);
        const int fd = open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        if (m_saved >= 0) {
            dup2(m_saved, 2);
            close(m_saved);
        }
        unlink(m_path.c_str());
    }
    bool holds(const std::string& line) const
    {
        std::fflush(stderr);
        std::ifstream in(m_path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(line) != std::string::npos;
    }

private:
    std::string m_path;
    int m_saved = -1;
};

XRIPCChannel::Writer byteArgument(uint8_t value)
{
    return [value](uint8_t*& cursor, uint64_t) -> uint64_t {
        if (cursor)
            *cursor++ = value;
        return 1;
    };
}

XRIPCChannel::Writer stringArgument(const std::string& text)
{
    return [text](uint8_t*& cursor, uint64_t room) { return KV::writeToBufferAndAdvance(text, cursor, room); };
}

TEST(XRIPCProtocol, ChannelKindsBoundsAndBuffers)
{
    const int kinds[24] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 5, 5, 5, 5, 4, 4, 4, 5, 3, 3, 3, 5, 3, 3};
    const uint64_t bounds[24] = {1024, 1024, 1024, 1024, 1024,     1024,     1024,     1024,
                                 1024, 1024, 10485760, 10485760, 10485760, 32768,    2931712, 2931712,
                                 2931712, 1024, 1024, 1024,     1024,     1024,     4096,     1024};
    for (int32_t id = 0; id <= 23; ++id) {
        EXPECT_EQ(KV::xripcChannelKind(id), kinds[id]) << id;
        EXPECT_EQ(KV::xripcMaxMessageSize(id), bounds[id]) << id;
    }
    for (const int32_t id : {24, 100, -1}) {
        EXPECT_EQ(KV::xripcChannelKind(id), 1) << id;
        EXPECT_EQ(KV::xripcMaxMessageSize(id), 0u) << id;
    }
    EXPECT_EQ(KV::xripcRequestBuffer(1), -1);
    EXPECT_EQ(KV::xripcRequestBuffer(5), 6);
    EXPECT_EQ(KV::xripcReplyBuffer(4), 5);
    EXPECT_STREQ(KV::xripcBuffer(5).name, "XRService_f");
    EXPECT_EQ(KV::xripcBuffer(5).size, 2931712u);
    EXPECT_FALSE(KV::xripcBuffer(5).writtenByClient);
    EXPECT_TRUE(KV::xripcBuffer(14).reserved);
    EXPECT_STREQ(KV::xripcBuffer(15).name, "XRClient_p");
    for (int32_t type = -1; type <= 16; ++type)
        EXPECT_EQ(KV::isValid(XRIPCReturnTypeId(type)), type >= 0 && type < 16) << type;

    XRIPCChannel service(XRIPCChannel::Side::Service);
    EXPECT_EQ(service.buffer(0).dataObjectName(), "/kv" + std::to_string(geteuid()) + "_XRService_a_Data");
    EXPECT_EQ(service.buffer(0).semaphoreObjectName(),
              "/kv" + std::to_string(geteuid()) + "_XRService_a_NewDataWrittenSemaphore");

    EXPECT_EQ(KV::channelMutex(1), nullptr);
    EXPECT_EQ(KV::channelMutex(6), nullptr);
    EXPECT_NE(KV::channelMutex(2), nullptr);
    EXPECT_NE(KV::channelMutex(2), KV::channelMutex(5));
    EXPECT_NE(&KV::mutableClientActivity(), &KV::mutableServerActivity());
}

TEST(XRIPCProtocol, AClientFindsNoServiceWithoutOne)
{
    XRIPCChannel client(XRIPCChannel::Side::Client, uniqueSuffix("absent"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.initialize());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("OpenMutexA is returning nullptr."), std::string::npos);
    EXPECT_FALSE(client.sendRequest(int32_t(XRIPCRequestId::IsRunning), nullptr, nullptr));
}

// A service and a client in this process, on buffers of their own.
class XRIPCInProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.initialize());
        ASSERT_TRUE(client.initialize());
    }

    const std::string suffix = uniqueSuffix(testing::UnitTest::GetInstance()->current_test_info()->name());
    XRIPCChannel service{XRIPCChannel::Side::Service, suffix};
    XRIPCChannel client{XRIPCChannel::Side::Client, suffix};
};

// The frames the service receives and the replies it writes, byte for byte.
TEST_F(XRIPCInProcess, FramesHaveTheirGoldenBytes)
{

    const int32_t pause = int32_t(XRIPCRequestId::SetTrackerPaused);
    ASSERT_TRUE(client.sendRequest(pause, byteArgument(1), nullptr));
    Bytes frame;
    ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
    EXPECT_EQ(frame, (Bytes{4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));

    Bytes reply;
    const auto keep = [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t payload) {
        reply.assign(data - KV::kXRIPCHeaderBytes, data + payload);
    };
    ASSERT_TRUE(service.sendReply(pause, XRIPCReturnTypeId::NoPayload, KV::noPayload()));
    ASSERT_EQ(client.awaitReply(pause, nullptr, keep), XRIPCChannel::Reply::Read);
    EXPECT_EQ(reply, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const int32_t isRunning = int32_t(XRIPCRequestId::IsRunning);
    ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true)));
    ASSERT_EQ(client.awaitReply(isRunning, nullptr, keep), XRIPCChannel::Reply::Read);
    EXPECT_EQ(reply, (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));

    const int32_t readPose = int32_t(XRIPCRequestId::ReadLastWorldPose);
    ASSERT_TRUE(service.sendReply(readPose, XRIPCReturnTypeId::DataNotWritten,
                                  KV::dataNotWrittenPayload(5, "No pose is more recent")));
    int32_t status = 0;
    std::string text;
    ASSERT_EQ(client.awaitReply(readPose, nullptr,
                                [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t payload) {
                                    EXPECT_EQ(type, XRIPCReturnTypeId::DataNotWritten);
                                    EXPECT_EQ(payload, 12u + 22u);
                                    EXPECT_TRUE(KV::readDataNotWritten(data, payload, status, text));
                                }),
              XRIPCChannel::Reply::Read);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(text, "No pose is more recent");

    const int32_t property = int32_t(XRIPCRequestId::GetNumericalProperty);
    ASSERT_TRUE(service.sendReply(property, XRIPCReturnTypeId::FloatArray, KV::floatArrayPayload({1.5f, -2.f})));
    ASSERT_EQ(client.awaitReply(property, nullptr, keep), XRIPCChannel::Reply::Read);
    ASSERT_EQ(reply.size(), 12u + 12u);
    EXPECT_EQ(reply[12], 2);
    float second;
    std::memcpy(&second, &reply[20], 4);
    EXPECT_EQ(second, -2.f);
}

TEST_F(XRIPCInProcess, FramesBeyondTheirBoundsAreRefused)
{

    // An options text of 4,077 bytes would make the frame 4,097 bytes long.
    const int32_t options = int32_t(XRIPCRequestId::SetDynamicOptions);
    EXPECT_FALSE(client.sendRequest(options, stringArgument(std::string(4077, 'o')), nullptr));
    ASSERT_TRUE(client.sendRequest(options, stringArgument(std::string(4076, 'o')), nullptr));
    Bytes frame;
    ASSERT_TRUE(service.awaitRequest(5, nullptr, frame));
    EXPECT_EQ(frame.size(), 4096u);
    EXPECT_FALSE(client.sendRequest(24, nullptr, nullptr)) << "no channel for an invalid identifier";

    // A room layout of more than 32,756 bytes with the 8 its size field counts besides.
    const int32_t layout = int32_t(XRIPCRequestId::GetRoomLayout);
    const auto bytesOf = [](uint64_t size) {
        return [size](uint8_t*& cursor, uint64_t room) -> uint64_t {
            if (!cursor)
                return size;
            if (room < size)
                return 0;
            std::memset(cursor, 0, size);
            cursor += size;
            return size;
        };
    };
    EXPECT_FALSE(service.sendReply(layout, XRIPCReturnTypeId::MeshPair, bytesOf(32749), 8));
    ASSERT_TRUE(service.sendReply(layout, XRIPCReturnTypeId::MeshPair, bytesOf(32748), 8));
    uint64_t announced = 0;
    ASSERT_EQ(client.awaitReply(layout, nullptr,
                                [&](XRIPCReturnTypeId, const uint8_t*, uint64_t payload) { announced = payload; }),
              XRIPCChannel::Reply::Read);
    EXPECT_EQ(announced, 32756u);

    // A reply whose type or size no client takes: refused, the reader not called.
    const int32_t metrics = int32_t(XRIPCRequestId::GetCurrentMetrics);
    for (const Bytes& header : {Bytes{16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{14, 0, 0, 0, 0xF5, 3, 0, 0, 0, 0, 0, 0}}) {
        KV::SharedMemoryBuffer& reply = service.buffer(KV::xripcReplyBuffer(3));
        ASSERT_EQ(reply.writeData(header.data(), header.size(), 100), header.size());
        bool called = false;
        EXPECT_EQ(client.awaitReply(metrics, nullptr, [&](XRIPCReturnTypeId, const uint8_t*, uint64_t) { called = true; }),
                  XRIPCChannel::Reply::Refused);
        EXPECT_FALSE(called);
    }
    // A request announcing more than 4,084 bytes of arguments is refused by the service.
    const Bytes oversized = {3, 0, 0, 0, 0xF5, 0x0F, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(client.buffer(2).writeData(oversized.data(), oversized.size(), 100), oversized.size());
    EXPECT_FALSE(service.awaitRequest(3, nullptr, frame));
    // Waits end when asked to.
    EXPECT_EQ(client.awaitReply(metrics, [] { return true; }, nullptr), XRIPCChannel::Reply::Stopped);
}

// A reply to a request the client gave up on arrives after the client's next request: the
// client drops it and reads the reply that echoes its own request.
TEST_F(XRIPCInProcess, ALateReplyIsNotTakenForTheNextOne)
{
    const int32_t isRunning = int32_t(XRIPCRequestId::IsRunning);
    KV::SharedMemoryBuffer& replies = service.buffer(KV::xripcReplyBuffer(3));
    const auto await = [&](std::atomic<int>& answer) {
        return std::thread([this, &answer, isRunning] {
            const auto reply = client.awaitReply(isRunning, nullptr, [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t) {
                answer = data[0];
            });
            if (reply != XRIPCChannel::Reply::Read)
                answer = -2;
        });
    };
    // Until the waiting client has taken the reply written last (or has given its answer).
    const auto consumed = [&](const std::atomic<int>& answer) {
        while (replies.pendingWrites() > 0 && answer == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    // An exchange whose reply echoes the request: the client learns the service echoes.
    Bytes frame;
    ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
    ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
    EXPECT_EQ(frame, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << "the tag is not part of the frame";
    ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true)));
    std::atomic<int> answer{-1};
    await(answer).join();
    EXPECT_EQ(answer, 1);

    // The client gives up on a request the service has taken, then asks again.
    ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
    ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
    EXPECT_EQ(client.awaitReply(isRunning, [] { return true; }, nullptr), XRIPCChannel::Reply::Stopped);
    ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
    answer = -1;
    const char* const droppedLine = "A reply to an earlier request on channel 3 was dropped.";
    std::thread waiter;
    {
        const StderrToFile log;
        waiter = await(answer);
        // The late reply to the abandoned request, then the service's answer to the new one. The
        // reply buffer holds one reply: the answer is written only once the client has read and
        // dropped the late one (a client that has taken the late reply's count but not yet its
        // bytes would otherwise read the answer in its place).
        ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(false)));
        while (!log.holds(droppedLine) && answer == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
        ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true)));
        waiter.join();
        EXPECT_TRUE(log.holds(droppedLine));
    }
    EXPECT_EQ(answer, 1) << "the late reply was taken for the new request's";

    // A reply without an echo, from this service that echoes, answers no request of this client.
    ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
    ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
    answer = -1;
    waiter = await(answer);
    Bytes unechoed = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    unechoed.resize(unechoed.size() + KV::kXRIPCTagBytes, 0);
    ASSERT_EQ(replies.writeData(unechoed.data(), unechoed.size(), 100), unechoed.size());
    consumed(answer);
    ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true)));
    waiter.join();
    EXPECT_EQ(answer, 1);
}

// A service that echoes no tag (its replies end where their size fields say) is answered as
// before: its replies are read.
TEST_F(XRIPCInProcess, AServiceThatEchoesNoTagIsRead)
{
    const int32_t isRunning = int32_t(XRIPCRequestId::IsRunning);
    for (const uint8_t value : {1, 0}) {
        ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
        Bytes reply = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, value};
        reply.resize(reply.size() + KV::kXRIPCTagBytes, 0);
        ASSERT_EQ(service.buffer(KV::xripcReplyBuffer(3)).writeData(reply.data(), reply.size(), 100), reply.size());
        int answer = -1;
        ASSERT_EQ(client.awaitReply(isRunning, nullptr,
                                    [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t) { answer = data[0]; }),
                  XRIPCChannel::Reply::Read);
        EXPECT_EQ(answer, value);
    }
}

// Sets the length of the shared-memory object behind `buffer`, as another process of this user
// may do to it.
void resizeObject(const KV::SharedMemoryBuffer& buffer, off_t length)
{
    const int fd = shm_open(buffer.dataObjectName().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << buffer.dataObjectName();
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
}

// A reply buffer smaller than its nominal size (a service made it so) whose size field claims
// more than the object holds: the client reads only the bytes the object backs, and refuses the
// reply instead of reading past its mapping (the echo tag sits behind the claimed payload).
TEST_F(XRIPCInProcess, ARepliesSizeIsBoundedByTheBytesTheObjectHolds)
{
    struct Case {
        int32_t request;
        uint64_t claim;
    };
    const Case cases[] = {
        {int32_t(XRIPCRequestId::ReadLastVisibleFrame), 2u << 20},
        {int32_t(XRIPCRequestId::GetSparseMap), 8u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const int kind = KV::xripcChannelKind(c.request);
        KV::SharedMemoryBuffer& serviceSide = service.buffer(KV::xripcReplyBuffer(kind));
        client.release();
        resizeObject(serviceSide, 4096);
        ASSERT_TRUE(client.initialize());
        EXPECT_EQ(client.buffer(KV::xripcReplyBuffer(kind)).mappedSize(), 4096u);
        EXPECT_GT(client.buffer(KV::xripcReplyBuffer(kind)).size(), c.claim);

        ASSERT_TRUE(client.sendRequest(c.request, nullptr, nullptr));
        Bytes frame;
        ASSERT_TRUE(service.awaitRequest(kind, nullptr, frame));
        Bytes header(12, 0);
        const int32_t type = int32_t(kind == 4 ? XRIPCReturnTypeId::ColorFrame : XRIPCReturnTypeId::SparseMesh);
        std::memcpy(header.data(), &type, 4);
        std::memcpy(header.data() + 4, &c.claim, 8);
        ASSERT_EQ(serviceSide.writeData(header.data(), header.size(), 100), header.size());
        bool called = false;
        EXPECT_EQ(client.awaitReply(c.request, nullptr, [&](XRIPCReturnTypeId, const uint8_t*, uint64_t) { called = true; }),
                  XRIPCChannel::Reply::Refused);
        EXPECT_FALSE(called);
        // The service's own writes stay within the object too.
        EXPECT_FALSE(service.sendReply(c.request, XRIPCReturnTypeId::NoPayload, KV::noPayload()));
    }
}

// A client that cuts the request buffer short after posting a request (to nothing, then to less
// than a frame header): the service refuses the request and goes on; once the object is whole
// again requests flow as before. Writers refuse a cut object instead of faulting on it, and a
// cut mutex object is not taken.
TEST_F(XRIPCInProcess, APeerThatShrinksAnObjectIsSurvived)
{
    const int32_t isRunning = int32_t(XRIPCRequestId::IsRunning);
    KV::SharedMemoryBuffer& requests = client.buffer(KV::xripcRequestBuffer(3));
    for (const off_t cut : {off_t(0), off_t(8)}) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
        resizeObject(requests, cut);
        EXPECT_EQ(requests.mappedSize(), uint64_t(cut));
        Bytes frame;
        EXPECT_FALSE(service.awaitRequest(3, nullptr, frame));
        int attempts = 0;
        EXPECT_FALSE(client.sendRequest(isRunning, nullptr, [&attempts] { return ++attempts > 3; }));
        resizeObject(requests, 4096);
        ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
        ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
        EXPECT_EQ(frame, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }

    // The reply buffer's mutex object cut to nothing under a posted reply: the mutex lies where
    // no cut reaches, so both ends go on using it; an end that opens the buffer afterwards is
    // refused (the object no longer says which mutex to attach) until the service repairs it.
    KV::SharedMemoryBuffer& replies = service.buffer(KV::xripcReplyBuffer(3));
    ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true)));
    const std::string mutexName = replies.mutexObjectName();
    const int fd = shm_open(mutexName.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << mutexName;
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    int answer = -1;
    EXPECT_EQ(client.awaitReply(isRunning, nullptr, [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t) { answer = data[0]; }),
              XRIPCChannel::Reply::Read);
    EXPECT_EQ(answer, 1);
    ASSERT_EQ(ftruncate(fd, info.st_size), 0);
    close(fd);
    ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
    Bytes frame;
    ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
    ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(false)));
    EXPECT_EQ(client.awaitReply(isRunning, nullptr, [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t) { answer = data[0]; }),
              XRIPCChannel::Reply::Read);
    EXPECT_EQ(answer, 0);
    XRIPCChannel late{XRIPCChannel::Side::Client, suffix};
    EXPECT_FALSE(late.initialize());
    // The service's next wait that runs out without a request repairs the object: the late end
    // then opens every buffer and shares the mutex the others use.
    int waits = 0;
    EXPECT_FALSE(service.awaitRequest(3, [&waits] { return ++waits > 1; }, frame));
    ASSERT_TRUE(late.initialize());
    ASSERT_TRUE(late.sendRequest(isRunning, nullptr, nullptr));
    ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
    ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true)));
    EXPECT_EQ(late.awaitReply(isRunning, nullptr, [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t) { answer = data[0]; }),
              XRIPCChannel::Reply::Read);
    EXPECT_EQ(answer, 1);
}

// Sets the length of the file behind a buffer's semaphore.
void resizeSemaphore(const KV::SharedMemoryBuffer& buffer, off_t length)
{
    const std::string file = "/dev/shm/sem." + buffer.semaphoreObjectName().substr(1);
    ASSERT_EQ(truncate(file.c_str(), length), 0) << file;
}

// A peer that cuts a buffer's semaphore short (to nothing, to part of one), on the request side
// and on the reply side: the writer's signal is lost without ending the process, the reader's
// wait fails instead of faulting on the missing bytes, and once the semaphore is whole again
// (a count of 0) frames flow as before.
TEST_F(XRIPCInProcess, APeerThatShrinksASemaphoreIsSurvived)
{
    const int32_t isRunning = int32_t(XRIPCRequestId::IsRunning);
    KV::SharedMemoryBuffer& requests = client.buffer(KV::xripcRequestBuffer(3));
    KV::SharedMemoryBuffer& replies = service.buffer(KV::xripcReplyBuffer(3));
    for (const off_t cut : {off_t(0), off_t(8)}) {
        SCOPED_TRACE(cut);
        const auto threeAttempts = [] {
            return [attempts = 0]() mutable { return ++attempts > 3; };
        };
        // Cut under a posted request, then a request written into the cut one.
        ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
        resizeSemaphore(requests, cut);
        EXPECT_EQ(requests.pendingWrites(), -1);
        Bytes frame;
        EXPECT_FALSE(service.awaitRequest(3, threeAttempts(), frame));
        client.sendRequest(isRunning, nullptr, threeAttempts());
        EXPECT_FALSE(service.awaitRequest(3, threeAttempts(), frame));

        // The same on the reply side.
        ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true)));
        resizeSemaphore(replies, cut);
        EXPECT_EQ(client.awaitReply(isRunning, threeAttempts(), nullptr), XRIPCChannel::Reply::Stopped);
        service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true));
        EXPECT_EQ(replies.pendingWrites(), -1);
        EXPECT_EQ(client.awaitReply(isRunning, threeAttempts(), nullptr), XRIPCChannel::Reply::Stopped);

        // Grown back, the semaphore keeps the count its remaining bytes hold: the request
        // posted before the cut when the first 8 bytes stayed.
        resizeSemaphore(requests, off_t(sizeof(sem_t)));
        resizeSemaphore(replies, off_t(sizeof(sem_t)));
        EXPECT_EQ(requests.pendingWrites(), cut == 0 ? 0 : 1);
        ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
        ASSERT_TRUE(service.awaitRequest(3, nullptr, frame));
        EXPECT_EQ(frame, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(false)));
        bool running = true;
        EXPECT_EQ(client.awaitReply(isRunning, threeAttempts(),
                                    [&](XRIPCReturnTypeId type, const uint8_t* payload, uint64_t size) {
                                        EXPECT_EQ(type, XRIPCReturnTypeId::Bool);
                                        ASSERT_EQ(size, 1u);
                                        running = payload[0] != 0;
                                    }),
                  XRIPCChannel::Reply::Read);
        EXPECT_FALSE(running);
    }
}

// The number of sleepers registered in a buffer's semaphore (the high half of its word).
uint64_t semaphoreSleepers(const KV::SharedMemoryBuffer& buffer)
{
    const std::string file = "/dev/shm/sem." + buffer.semaphoreObjectName().substr(1);
    const int fd = open(file.c_str(), O_RDONLY);
    uint64_t word = 0;
    const bool read = fd >= 0 && pread(fd, &word, sizeof(word), 0) == ssize_t(sizeof(word));
    if (fd >= 0)
        close(fd);
    return read ? word >> 32 : 0;
}

// A peer that cuts a buffer's semaphore short while the other end sleeps on it (the service
// waiting for a request, the client for a reply), to part of one or to nothing, and grows it
// back: the sleeper survives its wait's end on the cut semaphore and sleeps again on the one
// grown back, registered once (the count of sleepers does not wrap); the next frame reaches it
// whole.
TEST_F(XRIPCInProcess, ASemaphoreCutWhileTheOtherEndSleepsOnItIsSurvived)
{
    const int32_t isRunning = int32_t(XRIPCRequestId::IsRunning);
    const auto until = [](const std::function<bool()>& condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        return condition();
    };
    for (const bool replySide : {false, true}) {
        for (const off_t cut : {off_t(8), off_t(0)}) {
            SCOPED_TRACE(std::string(replySide ? "reply" : "request") + " side, cut to " + std::to_string(cut));
            KV::SharedMemoryBuffer& buffer =
                replySide ? service.buffer(KV::xripcReplyBuffer(3)) : client.buffer(KV::xripcRequestBuffer(3));
            if (replySide) {
                // The reply answers a request the service took.
                ASSERT_TRUE(client.sendRequest(isRunning, nullptr, nullptr));
                Bytes taken;
                ASSERT_TRUE(service.awaitRequest(3, nullptr, taken));
            }
            std::atomic<bool> stop{false};
            std::atomic<bool> done{false};
            bool got = false, running = false;
            Bytes frame;
            std::thread sleeper([&] {
                const auto stopped = [&stop] { return stop.load(); };
                if (replySide)
                    got = client.awaitReply(isRunning, stopped,
                                            [&](XRIPCReturnTypeId type, const uint8_t* payload, uint64_t size) {
                                                running = type == XRIPCReturnTypeId::Bool && size == 1 &&
                                                          payload[0] == 1;
                                            }) == XRIPCChannel::Reply::Read;
                else
                    got = service.awaitRequest(3, stopped, frame);
                done = true;
            });
            EXPECT_TRUE(until([&] { return semaphoreSleepers(buffer) == 1; })) << "the other end never slept";
            resizeSemaphore(buffer, cut);
            // Part of the word left: the sleeper's wait ends and it leaves the word, waiting on
            // without sleeping on the cut semaphore.
            if (cut > 0) {
                EXPECT_TRUE(until([&] { return semaphoreSleepers(buffer) == 0; }));
            }
            resizeSemaphore(buffer, off_t(sizeof(sem_t)));
            EXPECT_TRUE(until([&] { return semaphoreSleepers(buffer) == 1; })) << "no sleep on the grown semaphore";
            EXPECT_FALSE(done.load());
            const bool sent = replySide ? service.sendReply(isRunning, XRIPCReturnTypeId::Bool, KV::boolPayload(true))
                                        : client.sendRequest(isRunning, nullptr, nullptr);
            EXPECT_TRUE(sent);
            const bool arrived = until([&] { return done.load(); });
            stop = true;
            sleeper.join();
            EXPECT_TRUE(arrived);
            EXPECT_TRUE(got);
            if (replySide) {
                EXPECT_TRUE(running);
            } else {
                EXPECT_EQ(frame, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            }
            EXPECT_EQ(semaphoreSleepers(buffer), 0u);
        }
    }
}

// A payload writer of `size` bytes, byte i holding `i * 7 + seed`.
XRIPCChannel::Writer patternPayload(uint64_t size, uint8_t seed)
{
    return [size, seed](uint8_t*& cursor, uint64_t room) -> uint64_t {
        if (!cursor)
            return size;
        if (room < size)
            return 0;
        for (uint64_t i = 0; i < size; ++i)
            *cursor++ = uint8_t(i * 7 + seed);
        return size;
    };
}

// The first byte of a payload that differs from patternPayload's, or `size` when none does.
uint64_t firstOffPattern(const uint8_t* data, uint64_t size, uint8_t seed)
{
    for (uint64_t i = 0; i < size; ++i)
        if (data[i] != uint8_t(i * 7 + seed))
            return i;
    return size;
}

off_t objectLength(const KV::SharedMemoryBuffer& buffer)
{
    const int fd = shm_open(buffer.dataObjectName().c_str(), O_RDONLY, 0);
    struct stat info {};
    const bool read = fd >= 0 && fstat(fd, &info) == 0;
    if (fd >= 0)
        close(fd);
    return read ? info.st_size : -1;
}

// A service that cuts its reply buffer (the frame channel's and the map channel's) short after
// posting a reply, at several points of the frame: the client, whose view still spans the whole
// buffer, refuses the reply instead of reading past what the object backs. A cut once the reply
// is copied out costs nothing: the reader reads this end's copy, whole. Once the object is whole
// again a reply reads as before.
TEST_F(XRIPCInProcess, AReplyBufferCutShortAtAnyPointFailsTheCallAndNotTheClient)
{
    struct Case {
        int32_t request;
        XRIPCReturnTypeId type;
        uint64_t payload;
    };
    const Case cases[] = {
        {int32_t(XRIPCRequestId::ReadLastVisibleFrame), XRIPCReturnTypeId::ColorFrame, 2u << 20},
        {int32_t(XRIPCRequestId::GetDenseMap), XRIPCReturnTypeId::DenseMesh, 8u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const int kind = KV::xripcChannelKind(c.request);
        KV::SharedMemoryBuffer& serviceSide = service.buffer(KV::xripcReplyBuffer(kind));
        const off_t whole = objectLength(serviceSide);
        ASSERT_GT(uint64_t(whole), c.payload + KV::kXRIPCHeaderBytes);
        const uint64_t frame = KV::kXRIPCHeaderBytes + c.payload;
        // Nothing, part of the header, the header alone, a page, half the payload, all but its
        // last byte: refused. All but the echo tag's last byte: the payload is all there, and a
        // tag that no longer fits is not asked for.
        const struct {
            uint64_t cut;
            bool read;
        } cuts[] = {{0, false},         {5, false},         {KV::kXRIPCHeaderBytes, false},
                    {4096, false},      {frame / 2, false}, {frame - 1, false},
                    {frame + KV::kXRIPCTagBytes - 1, true}};
        for (const auto& cut : cuts) {
            SCOPED_TRACE(cut.cut);
            ASSERT_TRUE(client.sendRequest(c.request, nullptr, nullptr));
            Bytes taken;
            ASSERT_TRUE(service.awaitRequest(kind, nullptr, taken));
            ASSERT_TRUE(service.sendReply(c.request, c.type, patternPayload(c.payload, 3)));
            resizeObject(serviceSide, off_t(cut.cut));
            uint64_t size = 0, off = 0;
            bool called = false;
            EXPECT_EQ(client.awaitReply(c.request, nullptr,
                                        [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t payload) {
                                            called = true;
                                            size = payload;
                                            off = firstOffPattern(data, payload, 3);
                                        }),
                      cut.read ? XRIPCChannel::Reply::Read : XRIPCChannel::Reply::Refused);
            EXPECT_EQ(called, cut.read);
            if (cut.read) {
                EXPECT_EQ(size, c.payload);
                EXPECT_EQ(off, c.payload);
            }
            resizeObject(serviceSide, whole);
        }

        // Cut to nothing while the reader runs, after the copy: it reads every byte as written.
        ASSERT_TRUE(client.sendRequest(c.request, nullptr, nullptr));
        Bytes taken;
        ASSERT_TRUE(service.awaitRequest(kind, nullptr, taken));
        ASSERT_TRUE(service.sendReply(c.request, c.type, patternPayload(c.payload, 5)));
        uint64_t size = 0, off = 0;
        EXPECT_EQ(client.awaitReply(c.request, nullptr,
                                    [&](XRIPCReturnTypeId type, const uint8_t* data, uint64_t payload) {
                                        EXPECT_EQ(type, c.type);
                                        resizeObject(serviceSide, 0);
                                        size = payload;
                                        off = firstOffPattern(data, payload, 5);
                                    }),
                  XRIPCChannel::Reply::Read);
        EXPECT_EQ(size, c.payload);
        EXPECT_EQ(off, c.payload);
        resizeObject(serviceSide, whole);

        // Whole again: a reply reads as the service wrote it, header included.
        ASSERT_TRUE(client.sendRequest(c.request, nullptr, nullptr));
        ASSERT_TRUE(service.awaitRequest(kind, nullptr, taken));
        ASSERT_TRUE(service.sendReply(c.request, c.type, patternPayload(c.payload, 9)));
        Bytes head;
        EXPECT_EQ(client.awaitReply(c.request, nullptr,
                                    [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t payload) {
                                        head.assign(data - KV::kXRIPCHeaderBytes, data);
                                        size = payload;
                                        off = firstOffPattern(data, payload, 9);
                                    }),
                  XRIPCChannel::Reply::Read);
        Bytes expected(KV::kXRIPCHeaderBytes, 0);
        const int32_t type = int32_t(c.type);
        std::memcpy(expected.data(), &type, 4);
        std::memcpy(expected.data() + 4, &c.payload, 8);
        EXPECT_EQ(head, expected);
        EXPECT_EQ(size, c.payload);
        EXPECT_EQ(off, c.payload);
    }
}

// A forked peer that, between start() and stop(), cuts a shared-memory object to nothing and
// grows it back to `whole` bytes over and over; stop() returns once the object is whole again.
class Flicker
{
public:
    Flicker(const std::string& object, off_t whole)
    {
        if (pipe(m_commands) != 0 || pipe(m_answers) != 0)
            return;
        m_pid = fork();
        if (m_pid != 0)
            return;
        // Gone with the test process, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(m_commands[1]);
        close(m_answers[0]);
        const int fd = shm_open(object.c_str(), O_RDWR, 0);
        for (char command = 0;;) {
            if (read(m_commands[0], &command, 1) != 1)
                _exit(0);
            fcntl(m_commands[0], F_SETFL, O_NONBLOCK);
            for (ssize_t got = 0; (got = read(m_commands[0], &command, 1)) != 1;) {
                if (got == 0)
                    _exit(0);
                (void)!ftruncate(fd, 0);
                (void)!ftruncate(fd, whole);
            }
            fcntl(m_commands[0], F_SETFL, 0);
            (void)!ftruncate(fd, whole);
            (void)!write(m_answers[1], "w", 1);
        }
    }
    ~Flicker()
    {
        close(m_commands[1]);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool started() const { return m_pid > 0; }
    bool start() { return write(m_commands[1], "c", 1) == 1; }
    bool stop()
    {
        char answer = 0;
        return write(m_commands[1], "s", 1) == 1 && read(m_answers[0], &answer, 1) == 1;
    }

private:
    int m_commands[2] = {-1, -1};
    int m_answers[2] = {-1, -1};
    pid_t m_pid = -1;
};

// A peer that cuts the map channel's reply buffer to nothing and grows it back, over and over,
// while a 10 MiB reply is copied: a cut that lands inside the service's copy in fails that reply
// (and says so) and one inside the client's copy out fails the call with a status, instead of
// ending either process. Reply after reply, until a cut has met each copy.
TEST_F(XRIPCInProcess, AReplyBufferCutWhileItIsCopiedFailsTheReplyAndNotAProcess)
{
    const int32_t request = int32_t(XRIPCRequestId::GetDenseMap);
    const int kind = KV::xripcChannelKind(request);
    const uint64_t payload = KV::xripcMaxMessageSize(request) - KV::kXRIPCHeaderBytes - KV::kXRIPCTagBytes;
    KV::SharedMemoryBuffer& serviceSide = service.buffer(KV::xripcReplyBuffer(kind));
    const off_t whole = objectLength(serviceSide);
    ASSERT_GT(whole, 0);
    Flicker peer(serviceSide.dataObjectName(), whole);
    ASSERT_TRUE(peer.started());

    StderrToFile log;
    const std::string readLine = "The reply buffer of channel 5 was cut short while it was read.";
    const std::string writeLine = "The reply buffer of channel 5 was cut short while it was written.";
    constexpr int kMostReplies = 500;
    int replies = 0, refused = 0, unwritten = 0;
    for (; replies < kMostReplies && !(log.holds(readLine) && log.holds(writeLine)); ++replies) {
        ASSERT_TRUE(client.sendRequest(request, nullptr, nullptr));
        Bytes taken;
        ASSERT_TRUE(service.awaitRequest(kind, nullptr, taken));
        // Every other reply is cut while the service writes it, the others while the client
        // reads them.
        const bool cutWrite = replies % 2 == 1;
        if (cutWrite) {
            ASSERT_TRUE(peer.start());
        }
        const bool sent = service.sendReply(request, XRIPCReturnTypeId::DenseMesh, patternPayload(payload, 1));
        if (cutWrite) {
            ASSERT_TRUE(peer.stop());
        }
        unwritten += !sent;
        if (!sent || cutWrite) {
            // Nothing (or a torn frame) to read: the client is not left waiting on it.
            while (const uint8_t* view = client.buffer(KV::xripcReplyBuffer(kind)).acquireInputBuffer(0))
                client.buffer(KV::xripcReplyBuffer(kind)).releaseInputBuffer(view);
            continue;
        }
        ASSERT_TRUE(peer.start());
        volatile uint32_t sum = 0;
        uint64_t handed = 0;
        const XRIPCChannel::Reply reply =
            client.awaitReply(request, nullptr, [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t size) {
                handed = size;
                for (uint64_t i = 0; i < size; i += 64)
                    sum = sum + data[i];
            });
        ASSERT_TRUE(peer.stop());
        if (reply == XRIPCChannel::Reply::Refused)
            ++refused;
        else
            EXPECT_LE(handed, payload);
    }
    EXPECT_TRUE(log.holds(readLine)) << "no cut met the client's copy in " << replies << " replies";
    EXPECT_TRUE(log.holds(writeLine)) << "no cut met the service's copy in " << replies << " replies";
    EXPECT_GE(refused, 1);
    EXPECT_GE(unwritten, 1);

    // The peer idle, a reply reads whole.
    ASSERT_TRUE(client.sendRequest(request, nullptr, nullptr));
    Bytes taken;
    ASSERT_TRUE(service.awaitRequest(kind, nullptr, taken));
    ASSERT_TRUE(service.sendReply(request, XRIPCReturnTypeId::DenseMesh, patternPayload(payload, 2)));
    uint64_t off = 0;
    EXPECT_EQ(client.awaitReply(request, nullptr,
                                [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t size) {
                                    EXPECT_EQ(size, payload);
                                    off = firstOffPattern(data, size, 2);
                                }),
              XRIPCChannel::Reply::Read);
    EXPECT_EQ(off, payload);
}

// The service in a forked child: it answers IsRunning, pause requests and an unknown pose, and
// ends after ResetPlaneDetection.
void serve(const std::string& suffix, int readyFd)
{
    XRIPCChannel service(XRIPCChannel::Side::Service, suffix);
    const char ok = service.initialize() ? 1 : 0;
    (void)!write(readyFd, &ok, 1);
    bool paused = false;
    for (;;) {
        Bytes frame;
        if (!service.awaitRequest(3, nullptr, frame)) {
            service.release();
            _exit(2);
        }
        int32_t id;
        std::memcpy(&id, frame.data(), 4);
        switch (XRIPCRequestId(id)) {
        case XRIPCRequestId::IsRunning:
            service.sendReply(id, XRIPCReturnTypeId::Bool, KV::boolPayload(!paused));
            break;
        case XRIPCRequestId::SetTrackerPaused:
            paused = frame.size() == 13 && frame[12] == 1;
            service.sendReply(id, XRIPCReturnTypeId::NoPayload, KV::noPayload());
            break;
        case XRIPCRequestId::ReadLastWorldPose:
            service.sendReply(id, XRIPCReturnTypeId::DataNotWritten, KV::dataNotWrittenPayload(5, "No pose is more recent"));
            break;
        case XRIPCRequestId::ResetPlaneDetection:
            service.sendReply(id, XRIPCReturnTypeId::NoPayload, KV::noPayload());
            // The reply stays readable after the names go.
            service.release();
            _exit(0);
        default:
            service.signalUnwrittenReply(id);
            service.release();
            _exit(3);
        }
    }
}

TEST(XRIPCProtocol, CallsBetweenTwoProcesses)
{
    const std::string suffix = uniqueSuffix("processes");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0)
        serve(suffix, ready[1]);
    // A failed check must not leave the child waiting for requests.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper()
        {
            if (!reaped) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child};
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(ok, 1);

    XRIPCChannel client(XRIPCChannel::Side::Client, suffix);
    ASSERT_TRUE(client.initialize());
    const auto call = [&](XRIPCRequestId id, const XRIPCChannel::Writer& arguments) {
        Bytes reply;
        EXPECT_TRUE(client.sendRequest(int32_t(id), arguments, nullptr));
        EXPECT_EQ(client.awaitReply(int32_t(id), nullptr,
                                    [&](XRIPCReturnTypeId, const uint8_t* data, uint64_t payload) {
                                        reply.assign(data - KV::kXRIPCHeaderBytes, data + payload);
                                    }),
                  XRIPCChannel::Reply::Read);
        return reply;
    };
    EXPECT_EQ(call(XRIPCRequestId::IsRunning, nullptr), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(call(XRIPCRequestId::SetTrackerPaused, byteArgument(1)), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(call(XRIPCRequestId::IsRunning, nullptr), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes pose = call(XRIPCRequestId::ReadLastWorldPose, nullptr);
    ASSERT_EQ(pose.size(), 12u + 12u + 22u);
    EXPECT_EQ(pose[0], 0);
    EXPECT_EQ(call(XRIPCRequestId::ResetPlaneDetection, nullptr), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reaper.reaped = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
