#include "ChipFixture.h"

#include <cstring>

namespace {

using kvtest::ChipPacket;

using ServiceManagerTest = ChipFixture;

// Index of the first captured line containing `text`, or -1.
int lineIndex(const std::vector<std::string>& lines, const std::string& text)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos)
            return int(i);
    }
    return -1;
}

TEST_F(ServiceManagerTest, StartsUpInOrderAndConnectsOnTheFirstEchoedPing)
{
    const std::vector<std::string> lines = log.lines();
    const char* const order[] = {
        "Host is not an iOS device",
        "SVC_MNGR: alloc mempool type=0(3000Bx128)",
        "SVC_MNGR: alloc mempool type=9(640Bx128)",
        "SVC_MNGR: create connection type=2",
        "SVC_MNGR: channel 0 using",
        "SVC_MNGR: channel 18 using",
        "SVC_MNGR: SVC_MNGR (sid=0) initialized. thrId=1 que=16",
        "(sid=9) initialized. thrId=10 que=16",
        "open svc_mngr service. handle cmd start",
        "open svc_mngr service. handle cmd done",
        "service manager init done",
    };
    int previous = -1;
    for (const char* text : order) {
        const int at = lineIndex(lines, text);
        EXPECT_GT(at, previous) << text;
        previous = std::max(previous, at);
    }
    for (int i = 0; i < kConnections; ++i)
        EXPECT_TRUE(chip.interfaceOpen(i + 1));

    // Pings start with the manager's thread; the chip echoes the first one.
    ASSERT_TRUE(eventually([&] { return log.contains("Service SVC_MNGR Connected"); }));
    EXPECT_TRUE(eventually([] { return !LinkEvents::all().empty(); }));
    EXPECT_EQ(LinkEvents::all().front(), std::make_pair(0, 0));
    EXPECT_EQ(SERVICEG_getLinkState(SERVICEG_getService(0)), LINK_CONNECT);
    const ChipPacket ping = chip.received().front();
    EXPECT_EQ(ping.channel, 0);
    EXPECT_EQ(ping.kind(), 3u);
    EXPECT_EQ(ping.code, 15u);
    EXPECT_EQ(ping.length(), 4u);
    EXPECT_EQ(ping.origin(), 0u);
    EXPECT_TRUE(ping.body.empty());
}

TEST_F(ServiceManagerTest, SecondInitKeepsTheRunningFramework)
{
    EXPECT_EQ(INUG_init(&LinkEvents::record), SERVICE__RET_SUCCESS);
    EXPECT_EQ(log.count("service manager init done"), 1);
    INUG_serviceH handle = nullptr;
    EXPECT_FALSE(ERRG_FAILED(INUG_open(&handle, 3)));
}

TEST_F(ServiceManagerTest, ChannelOneReachesSystemNotTheManager)
{
    SERVICEG_serviceT* manager = SERVICEG_getService(0);
    SERVICEG_serviceT* system = SERVICEG_getService(1);
    chip.send(1, SERVICEG_DATA, 0x01000008, 0, {1, 2, 3, 4});
    ASSERT_TRUE(eventually([&] { return system->ctrlCnt.load() == 1; }));
    EXPECT_EQ(manager->dataCnt.load(), 0u);
    EXPECT_EQ(system->ctrlDrop.load(), 0u) << "a closed service releases without counting a drop";
    expectPoolsFree();
}

TEST_F(ServiceManagerTest, CountsOpensAndSendsOneCloseAtTheEnd)
{
    INUG_serviceH first = nullptr;
    INUG_serviceH second = nullptr;
    ASSERT_EQ(ERRG_FAILED(INUG_open(&first, 3)), false);
    ASSERT_EQ(ERRG_FAILED(INUG_open(&second, 3)), false);
    EXPECT_EQ(first, second);
    EXPECT_EQ(chip.requests(2), 1);
    EXPECT_TRUE(SERVICEG_isOpen(first));

    EXPECT_EQ(INUG_close(first, false), SERVICE__RET_SUCCESS);
    EXPECT_EQ(chip.requests(3), 0);
    EXPECT_FALSE(ERRG_FAILED(INUG_close(first, false)));
    EXPECT_EQ(chip.requests(3), 1);
    const ChipPacket close = chip.received().back();
    EXPECT_EQ(close.channel, 0);
    ASSERT_EQ(close.body.size(), 4u);
    EXPECT_EQ(close.body[0], 3u) << "the request names the service";
    EXPECT_FALSE(SERVICEG_isOpen(first));
}

TEST_F(ServiceManagerTest, ManagerRequestsOnTheHostAndOnTheChip)
{
    INUG_serviceH handle = nullptr;
    EXPECT_EQ(INUG_open(&handle, 10), SVC_MNGR__ERR_INVALID_ARGS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(INUG_open(&handle, 0), SERVICE__ERR_TRY_TO_OPEN_SVC_MNGR);
    EXPECT_EQ(chip.requests(2), 0) << "nothing reached the chip";

    SERVICEG_serviceT* manager = SERVICEG_getService(0);
    EXPECT_EQ(SERVICEG_ioctl(manager, 18, nullptr, 0), 0x02010000u) << "the chip's status";
    EXPECT_EQ(chip.requests(18), 1);
    std::uint32_t word = 7;
    EXPECT_EQ(SERVICEG_ioctl(manager, 5, &word, sizeof word), SVC_MNGR__RET_SUCCESS);
    EXPECT_EQ(chip.requests(5), 0);
    EXPECT_TRUE(log.contains("unknown ioctl... 0x5"));
}

TEST_F(ServiceManagerTest, ReadOfAnOutOfRangeServiceIsRefused)
{
    SERVICEG_serviceT fake;
    fake.sid = 12;
    INUG_rcvDescT descriptor;
    EXPECT_EQ(INUG_read(&fake, &descriptor), 0x1090002u);
    EXPECT_TRUE(log.contains("svcID [12] is out of range [10]"));
    INUG_serviceH handle = nullptr;
    ASSERT_FALSE(ERRG_FAILED(INUG_open(&handle, 8))); // a service without a host half
    EXPECT_EQ(INUG_read(handle, &descriptor), 0x1090002u) << "no read function";
}

TEST_F(ServiceManagerTest, HandlesHeldPastDeinitGetTheFrameworksError)
{
    INUG_serviceH handle = nullptr;
    ASSERT_FALSE(ERRG_FAILED(INUG_open(&handle, 3)));
    INUG_deinit();
    for (int i = 0; i < kConnections; ++i)
        EXPECT_FALSE(chip.interfaceOpen(i + 1));
    std::uint32_t sid = 3;
    EXPECT_EQ(INUG_ioctl(handle, 0x03000002, &sid), SERVICE__ERR_SVC_MNGR_CLOSED);
    INUG_rcvDescT descriptor;
    EXPECT_EQ(INUG_read(handle, &descriptor), 0x1090002u);
    EXPECT_EQ(INUG_open(&handle, 3), SERVICE__ERR_SVC_MNGR_CLOSED);
}

TEST_F(ServiceManagerTest, StatisticsPages)
{
    SVC_MNGRG_showStats();
    EXPECT_TRUE(log.contains("FW HOST statistics:"));
    EXPECT_TRUE(log.contains("sid=0 SVC_MNGR OPEN   : ctrlCnt="));
    EXPECT_TRUE(log.contains("Connection Rx(3): pkt="));
    EXPECT_EQ(log.count(std::string(111, '*')), 2);
}

} // namespace
