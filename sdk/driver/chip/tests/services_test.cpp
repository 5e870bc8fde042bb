#include "ChipFixture.h"

#include <algorithm>
#include <cstring>

namespace {

// A service of the test's own in row 6: answers the generic codes on the host and sends every
// other request to the chip.
const char* testName()
{
    return "TESTSVC";
}

std::uint32_t testOpen(SERVICEG_handlerFrameT* frame)
{
    return frame->phase == 0 ? SERVICE__INCOMPLETE : 0x01060000;
}

std::uint32_t testIoctl(SERVICEG_handlerFrameT* frame)
{
    if (frame->phase == 1)
        return SERVICE__RET_SUCCESS;
    if (frame->code == INU_CMDG_GET_READ_FUNC_E) {
        std::memset(frame->data, 0, sizeof(SERVICEG_readFuncT));
        return SERVICE__RET_SUCCESS;
    }
    return SERVICE__INCOMPLETE;
}

const SERVICEG_opsT kTestOps = [] {
    SERVICEG_opsT ops;
    ops.name = testName;
    ops.open = testOpen;
    ops.close = testOpen;
    ops.hostIoctl = testIoctl;
    return ops;
}();

constexpr std::uint32_t kPairCode = 0x06000001;  // two words
constexpr std::uint32_t kBlockCode = 0x06000003; // 112 bytes

std::vector<std::uint8_t> words(std::uint32_t a, std::uint32_t b)
{
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : {a, b})
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    return out;
}

class ServicesTest : public ChipFixture
{
protected:
    void prepare() override { SVC_MNGRG_setServiceOps(6, &kTestOps); }

    INUG_serviceH openTestService()
    {
        INUG_serviceH handle = nullptr;
        EXPECT_FALSE(ERRG_FAILED(INUG_open(&handle, 6)));
        return handle;
    }
};

TEST_F(ServicesTest, ScriptedAnswerComesBackThroughTheMarshalling)
{
    INUG_serviceH svc = openTestService();
    ASSERT_NE(svc, nullptr);
    chip.script(kPairCode, {0x02060000, words(0x11223344, 0xA5A5A5A5), {}});
    std::uint32_t pair[2] = {1, 2};
    EXPECT_EQ(INUG_ioctl(svc, kPairCode, pair), 0x02060000u);
    EXPECT_EQ(pair[0], 0x11223344u);
    EXPECT_EQ(pair[1], 0xA5A5A5A5u);
    const kvtest::ChipPacket request = chip.received().back();
    EXPECT_EQ(request.code, kPairCode);
    EXPECT_EQ(request.channel, 3) << "the service's control channel";
    EXPECT_EQ(request.body, words(1, 2));
    EXPECT_EQ(request.length(), 8u);
    expectPoolsFree();
}

TEST_F(ServicesTest, WrongLengthIsRefusedAndSendsNothing)
{
    INUG_serviceH svc = openTestService();
    auto requests = [&] { return chip.count([](const kvtest::ChipPacket& p) { return p.kind() == 0; }); };
    const int before = requests();
    std::uint32_t pair[2] = {};
    EXPECT_EQ(SERVICEG_ioctl(svc, kPairCode, pair, 4), SERVICE__ERR_INVALID_ARGS);
    EXPECT_TRUE(log.contains("Incorrect input length 4 expect 8"));
    EXPECT_EQ(SERVICEG_ioctl(svc, 0x0B000001, pair, 4), SERVICE__ERR_INVALID_ARGS);
    // A request that does go out afterwards is the next thing the chip sees.
    chip.script(kPairCode, {0x02060000, words(0, 0), {}});
    EXPECT_EQ(INUG_ioctl(svc, kPairCode, pair), 0x02060000u);
    EXPECT_EQ(requests(), before + 1);
}

TEST_F(ServicesTest, LateReplyTimesOutAndIsEmptiedByTheNextIoctl)
{
    INUG_serviceH svc = openTestService();
    // Twice the wait: a loaded machine may end the wait late, but not a whole wait late.
    chip.script(kPairCode, {0x02060000, words(7, 7), std::chrono::milliseconds(2 * kIoctlReplyWaitMs)});
    std::uint32_t pair[2] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(INUG_ioctl(svc, kPairCode, pair), SERVICE__ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(log.contains("msg=0x06000001 timeout or err (1500ms)"));

    // Once the late reply is in the reply FIFO, ask again with a prompt answer.
    ASSERT_TRUE(eventually([&] { return OS_LYRG_msgCount(&svc->outFifo) == 1; }));
    chip.script(kPairCode, {0x02060005, words(9, 10), {}});
    EXPECT_EQ(INUG_ioctl(svc, kPairCode, pair), 0x02060005u);
    EXPECT_EQ(pair[0], 9u);
    EXPECT_EQ(pair[1], 10u);
    expectPoolsFree();
}

TEST_F(ServicesTest, ReplyOfAnotherLengthArrivesTruncated)
{
    INUG_serviceH svc = openTestService();
    std::vector<std::uint8_t> longer = words(0x01020304, 0x05060708);
    longer.insert(longer.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    chip.script(kPairCode, {0x02060000, longer, {}});
    std::uint32_t pair[3] = {0, 0, 0xCAFEF00D};
    EXPECT_EQ(INUG_ioctl(svc, kPairCode, pair), 0x02060000u);
    EXPECT_EQ(pair[0], 0x01020304u);
    EXPECT_EQ(pair[1], 0x05060708u);
    EXPECT_EQ(pair[2], 0xCAFEF00Du) << "nothing beyond the request's length";
    EXPECT_TRUE(log.contains("msg 0x06000001 response len. expect=8 got=13"));
    expectPoolsFree();
}

TEST_F(ServicesTest, ShortAndUnknownMessagesAreDroppedAndCounted)
{
    INUG_serviceH svc = openTestService();
    struct Case
    {
        const char* name;
        std::uint32_t code;
        std::vector<std::uint8_t> body;
    };
    const Case cases[] = {
        {"shorter than its struct", kBlockCode, std::vector<std::uint8_t>(50, 1)},
        {"unknown service", 0x0C000001, words(1, 2)},
        {"ioctl number out of bound", 0x06000040, words(1, 2)},
    };
    std::uint32_t drops = 0;
    for (const Case& c : cases) {
        chip.send(3, SERVICEG_DATA, c.code, 0, c.body);
        ++drops;
        EXPECT_TRUE(eventually([&] { return svc->ctrlDrop.load() == drops; })) << c.name;
    }
    EXPECT_EQ(svc->ctrlCnt.load(), drops);
    expectPoolsFree();
}

TEST_F(ServicesTest, MessageForAClosedServiceIsReleasedNotDropped)
{
    SERVICEG_serviceT* svc = SVC_MNGRG_getService(6);
    ASSERT_FALSE(SERVICEG_isOpen(svc));
    chip.send(3, SERVICEG_DATA, kPairCode, 0, words(1, 2));
    chip.send(4, SERVICEG_DATA, kPairCode, 0, words(3, 4));
    ASSERT_TRUE(eventually([&] { return svc->ctrlCnt.load() == 1 && svc->dataCnt.load() == 1; }));
    EXPECT_EQ(svc->ctrlDrop.load(), 0u);
    EXPECT_EQ(svc->dataDrop.load(), 0u);
    EXPECT_TRUE(log.contains("service TESTSVC (sid=6) is closed or not yet opened (svcP->privState=1)"));
    expectPoolsFree();
}

TEST_F(ServicesTest, DataMessageToTheChipCarriesStructAndPayload)
{
    INUG_serviceH svc = openTestService();
    std::uint32_t pair[2] = {5, 6};
    const std::uint8_t bytes[] = {9, 8, 7};
    SERVICEG_peerMsgT msg;
    msg.code = kPairCode;
    msg.data = pair;
    msg.payload = bytes;
    msg.payloadLength = sizeof bytes;
    EXPECT_FALSE(ERRG_FAILED(SERVICEG_sendMsg2Peer(svc, &msg)));
    EXPECT_EQ(msg.payloadLength, 3u);
    ASSERT_TRUE(chip.waitFor([](const kvtest::ChipPacket& p) { return p.kind() == 2 && p.channel == 4; }, 1,
                             std::chrono::milliseconds(5000)));
    const kvtest::ChipPacket sent = chip.received().back();
    std::vector<std::uint8_t> expected = words(5, 6);
    expected.insert(expected.end(), {9, 8, 7});
    EXPECT_EQ(sent.body, expected);
    EXPECT_EQ(sent.length(), 11u);
    expectPoolsFree();
}

} // namespace
