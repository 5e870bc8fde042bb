#include "ChipFixture.h"

#include "driver/chip/HostServices.h"

#include <cstring>

namespace {

class HostServicesTest : public ChipFixture
{
protected:
    INUG_serviceH openService(int sid)
    {
        INUG_serviceH handle = nullptr;
        EXPECT_FALSE(ERRG_FAILED(INUG_open(&handle, std::uint32_t(sid))));
        return handle;
    }
};

TEST_F(HostServicesTest, PositionPacketsQueueOnlyWhileStarted)
{
    INUG_serviceH pos = openService(9);
    const std::uint32_t values[4] = {1, 2, 3, 4};
    chip.sendPositionPacket(1, 2, 1000, values, {9, 9, 9, 9});
    ASSERT_TRUE(eventually([&] { return SERVICEG_getService(9)->dataCnt.load() == 1; }));
    EXPECT_EQ(POS_SENSORSG_getCounters().frames, 0u) << "a packet before start is not counted";
    EXPECT_EQ(POS_SENSORSG_queued(), 0u);

    std::uint32_t zero = 0;
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(pos, 0x09000002, &zero)));
    const std::uint32_t sample[4] = {10, 20, 30, 40};
    chip.sendPositionPacket(3, 1, 0x0102030405060708ull, sample, {7, 7, 7, 7, 7});
    ASSERT_TRUE(eventually([] { return POS_SENSORSG_queued() == 1; }));
    std::uint8_t header[32] = {};
    INUG_rcvDescT desc;
    desc.metadata = header;
    ASSERT_EQ(INUG_read(pos, &desc), SERVICE__RET_SUCCESS);
    std::uint16_t sensor = 0;
    std::uint64_t time = 0;
    std::uint32_t got[4] = {};
    std::memcpy(&sensor, header, 2);
    std::memcpy(&time, header + 8, 8);
    std::memcpy(got, header + 16, 16);
    EXPECT_EQ(sensor, 3);
    EXPECT_EQ(time, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<std::uint32_t>(got, got + 4), (std::vector<std::uint32_t>{10, 20, 30, 40}));
    ASSERT_NE(desc.buffer, nullptr);
    EXPECT_EQ(desc.length, 5u);
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(pos, INU_CMDG_FREE_BUF_E, &desc.buffer)));
    EXPECT_EQ(POS_SENSORSG_getCounters().frames, 1u);
    expectPoolsFree();
}

TEST_F(HostServicesTest, FullPositionQueueCountsLossesWithRateLimitedLines)
{
    INUG_serviceH pos = openService(9);
    std::uint32_t zero = 0;
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(pos, 0x09000002, &zero)));
    const std::uint32_t values[4] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 140; ++i)
        chip.sendPositionPacket(1, 1, std::uint64_t(i), values); // no payload: the queue fills first
    ASSERT_TRUE(eventually([] { return POS_SENSORSG_getCounters().frames == 140; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const POS_SENSORSG_countersT counters = POS_SENSORSG_getCounters();
    EXPECT_EQ(counters.lost, 12u);
    EXPECT_EQ(counters.overflows, 12u);
    const int lines = log.count("POS_SENSORSP_hostReceiveFrame: msgQ overflowed - failed to send frame to IAF");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 1 + int(elapsed / std::chrono::milliseconds(100)));
    EXPECT_TRUE(log.contains("[x1]")) << "the first loss is reported at once";
    EXPECT_FALSE(ERRG_FAILED(INUG_close(pos, false)));
    expectPoolsFree();
}

std::vector<std::string> drainLogger(INUG_serviceH logger)
{
    std::vector<std::string> lines;
    INUG_rcvDescT desc;
    SERVICEG_readFuncT read = nullptr;
    INUG_ioctl(logger, INU_CMDG_GET_READ_FUNC_E, &read);
    // Host lines are queued too while the logger runs: read what is there, not forever.
    for (int i = 0; i < 200 && read && read(&desc, 0, 20) == 0x01150000; ++i) {
        lines.emplace_back(reinterpret_cast<const char*>(desc.data), desc.length);
        INUG_ioctl(logger, INU_CMDG_FREE_BUF_E, &desc.buffer);
        desc = INUG_rcvDescT{};
    }
    return lines;
}

int countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line.find(text) != std::string::npos;
    return n;
}

TEST_F(HostServicesTest, LoggerPrintsOrQueuesChipLines)
{
    INUG_serviceH logger = openService(2);
    LOGGERG_paramsT params{};
    params.severity = LOG_INFO_E;
    params.printGp = 1;
    params.sendGp = 0;
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(logger, 0x02000001, &params)));
    EXPECT_EQ(chip.requests(0x02000001), 1) << "the parameters go on to the chip";
    std::uint32_t zero = 0;
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(logger, 0x02000003, &zero)));

    // Print GP on, send GP off: in the host log (as text, never as a format), nothing queued.
    chip.sendLogLine("GP says %s%n 100%\n");
    ASSERT_TRUE(eventually([&] { return log.contains("GP says %s%n 100%"); }));
    EXPECT_EQ(countContaining(drainLogger(logger), "GP says"), 0);

    params.printGp = 0;
    params.sendGp = 1;
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(logger, 0x02000001, &params)));
    chip.sendLogLine("queued line\n");
    std::vector<std::string> queued;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& line : drainLogger(logger))
            queued.push_back(line);
        return countContaining(queued, "queued line") == 1;
    }));
    for (const std::string& line : queued) {
        if (line.find("queued line") != std::string::npos) {
            EXPECT_EQ(line, "queued line") << "the length is the bytes copied";
        }
    }
    EXPECT_EQ(log.count("queued line"), 0);

    // Lines keep coming with nobody reading: the queue (and the pool of the same size behind
    // it) fills, and the lines beyond are dropped without harm.
    for (int i = 0; i < 60; ++i)
        chip.sendLogLine("flood line\n");
    ASSERT_TRUE(eventually([&] { return SERVICEG_getService(2)->dataCnt.load() >= 62; }));
    EXPECT_LE(LOGGERG_queued(), 50u);
    const int flood = countContaining(drainLogger(logger), "flood line");
    EXPECT_GT(flood, 0);
    EXPECT_LT(flood, 60);
    LOGGERG_showStats();
    EXPECT_TRUE(log.contains("Params: msgSize=400"));
    EXPECT_FALSE(ERRG_FAILED(INUG_close(logger, false)));
    expectPoolsFree();
}

TEST_F(HostServicesTest, SystemForwardsRequestsAndLogsAcknowledgements)
{
    INUG_serviceH system = openService(1);
    std::uint32_t word = 0;
    EXPECT_FALSE(ERRG_FAILED(INUG_ioctl(system, 0x01000005, &word)));
    EXPECT_EQ(chip.requests(0x01000005), 1);
    EXPECT_TRUE(log.contains("Receive new ioctl handle cmd start. ioctl opcode: SYSTEM_KEEP_ALIVE_E"));

    struct Ack
    {
        std::uint32_t code;
        std::vector<std::uint8_t> body;
        const char* line;
    };
    const Ack acks[] = {
        {0x01000008, {0, 0, 0, 0}, "receive ack for new lut."},
        {0x0100000D, {0, 0, 0, 0}, "receive ack for write Flash buf."},
        {0x0100000B, {2, 0, 0, 0, 5, 0, 0, 0}, "receive read buffer chunk: Chunk number 3 from 5 chunks."},
        {0x01000001, {0, 0, 0, 0}, "unknown msgCode. msgCode = 16777217"},
    };
    for (const Ack& ack : acks) {
        chip.send(2, SERVICEG_DATA, ack.code, 0, ack.body);
        EXPECT_TRUE(eventually([&] { return log.contains(ack.line); })) << ack.line;
    }
    SVC_MNGRG_showStats();
    EXPECT_TRUE(log.contains("System service statistics:"));
    expectPoolsFree();
}

TEST_F(HostServicesTest, AlgorithmRecordsWhileStarted)
{
    INUG_serviceH alg = openService(7);
    std::vector<std::uint8_t> data(2060);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 3);
    chip.send(12, SERVICEG_DATA, 0x07000006, 0, data); // before start: released
    ASSERT_TRUE(eventually([] { return SERVICEG_getService(7)->dataCnt.load() == 1; }));
    std::uint32_t startRequest[2] = {0, 0};
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(alg, 0x07000001, startRequest)));
    chip.send(12, SERVICEG_DATA, 0x07000006, 0, data);
    std::uint8_t record[2060] = {};
    INUG_rcvDescT desc;
    desc.metadata = record;
    ASSERT_TRUE(eventually([&] { return INUG_read(alg, &desc) == SERVICE__RET_SUCCESS; }));
    // The packed fields 12/4 16/4 8/4 land at host offsets 12, 16 and 8 (record offsets 4, 8, 0).
    EXPECT_EQ(std::memcmp(record + 4, data.data(), 4), 0);
    EXPECT_EQ(std::memcmp(record + 8, data.data() + 4, 4), 0);
    EXPECT_EQ(std::memcmp(record + 0, data.data() + 8, 4), 0);
    EXPECT_EQ(std::memcmp(record + 12, data.data() + 12, 2048), 0);
    EXPECT_EQ(desc.buffer, nullptr);
    EXPECT_NE(INUG_read(alg, &desc), SERVICE__RET_SUCCESS) << "one record only";
    EXPECT_FALSE(ERRG_FAILED(INUG_close(alg, false)));
    expectPoolsFree();
}

} // namespace

TEST_F(HostServicesTest, CommandsWithoutAnArgumentTakeANullPayload)
{
    INUG_serviceH logger = openService(2);
    LOGGERG_paramsT params{};
    params.severity = LOG_INFO_E;
    params.printGp = 1;
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(logger, 0x02000001, &params)));
    // The start command carries one word; with no payload it goes out as zeros.
    ASSERT_FALSE(ERRG_FAILED(INUG_ioctl(logger, 0x02000003, nullptr)));
    chip.sendLogLine("started without a payload\n");
    ASSERT_TRUE(eventually([&] { return log.contains("started without a payload"); }));
    EXPECT_FALSE(ERRG_FAILED(INUG_ioctl(logger, 0x02000004, nullptr)));
    EXPECT_FALSE(ERRG_FAILED(INUG_close(logger, false)));
    expectPoolsFree();
}
