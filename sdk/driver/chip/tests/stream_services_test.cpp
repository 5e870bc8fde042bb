#include "ChipFixture.h"

#include "driver/chip/Marshal.h"
#include "driver/chip/StreamServices.h"
#include "driver/chip/Streamer.h"

#include <atomic>
#include <cstring>
#include <random>

namespace {

using Fragment = kvtest::SimulatedChip::Fragment;

class StreamServicesTest : public ChipFixture
{
protected:
    INUG_serviceH openService(int sid)
    {
        INUG_serviceH handle = nullptr;
        EXPECT_FALSE(ERRG_FAILED(INUG_open(&handle, std::uint32_t(sid))));
        return handle;
    }

    // Starts a stream; returns the chip's stream id.
    std::uint32_t start(INUG_serviceH svc, int sid, std::uint32_t channel = 7)
    {
        std::uint32_t request[2] = {(std::uint32_t(sid) << 24) | channel, 0};
        const std::uint32_t status = INUG_ioctl(svc, (std::uint32_t(sid) << 24) | 1, request);
        EXPECT_FALSE(ERRG_FAILED(status)) << std::hex << status;
        return request[1];
    }

    SERVICEG_readFuncT readFunction(INUG_serviceH svc)
    {
        SERVICEG_readFuncT read = nullptr;
        EXPECT_FALSE(ERRG_FAILED(INUG_ioctl(svc, INU_CMDG_GET_READ_FUNC_E, &read)));
        return read;
    }

    void giveBack(INUG_serviceH svc, MEM_POOLG_bufDescH buffer)
    {
        EXPECT_FALSE(ERRG_FAILED(INUG_ioctl(svc, INU_CMDG_FREE_BUF_E, &buffer)));
    }

    // Waits until the sink of a stream has received `n` frames.
    bool received(int sid, std::uint32_t streamId, std::uint32_t n)
    {
        return eventually([&] {
            STREAMERG_sinkStatsT stats{};
            return STREAMG_getSinkStats(sid, int(streamId), &stats) && stats.received + stats.dropped >= n;
        });
    }
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = std::uint8_t(seed + i * 7 + (i >> 11));
    return bytes;
}

TEST_F(StreamServicesTest, DepthFramesInFourFragmentsReachTheReader)
{
    INUG_serviceH depth = openService(4);
    chip.setFirstStreamId(2);
    const std::uint32_t streamId = start(depth, 4);
    EXPECT_EQ(streamId, 2u);
    EXPECT_TRUE(log.contains("start DEPTH stream command. handle upstream cmd. dataType=0x4000007 (DPE channel=7), streamId=2"));
    STREAMERG_sinkStatsT stats{};
    EXPECT_TRUE(STREAMG_getSinkStats(4, 2, &stats));

    // A start whose data type names another service never reaches the chip.
    std::uint32_t wrong[2] = {0x03000007, 0};
    EXPECT_EQ(INUG_ioctl(depth, 0x04000001, wrong), 0x010A0014u);
    EXPECT_EQ(chip.requests(0x04000001), 1);
    EXPECT_TRUE(log.contains("start DEPTH cmd fail. wrong data type. dataType=0x3000007"));

    constexpr std::size_t kFrameBytes = 1280 * 960 * 2;
    Fragment header;
    header.streamId = streamId;
    header.field4 = 0xABCD;
    header.field20 = 0x01020304;
    header.field24 = 0x1122334455667788ull;
    header.metadata = pattern(kvtest::SimulatedChip::fragmentMetadataSize(4), 40);
    const std::vector<std::uint8_t> first = pattern(kFrameBytes, 1);
    const std::vector<std::uint8_t> second = pattern(kFrameBytes, 2);
    chip.sendFrame(4, header, first, 4);
    chip.sendFrame(4, header, second, 4);
    ASSERT_TRUE(received(4, streamId, 2));

    for (const std::vector<std::uint8_t>* expected : {&first, &second}) {
        std::uint8_t metadata[54] = {};
        INUG_rcvDescT desc;
        desc.streamId = streamId;
        desc.metadata = metadata;
        ASSERT_EQ(INUG_read(depth, &desc), SERVICE__RET_SUCCESS);
        ASSERT_EQ(desc.length, kFrameBytes);
        EXPECT_EQ(std::memcmp(desc.data, expected->data(), kFrameBytes), 0);
        EXPECT_EQ(desc.field4, 0xABCD);
        EXPECT_EQ(desc.field20, 0x01020304u);
        EXPECT_EQ(desc.field24, 0x1122334455667788ull);
        EXPECT_EQ(std::vector<std::uint8_t>(metadata, metadata + 54), header.metadata);
        giveBack(depth, desc.buffer);
    }
    expectPoolsFree();
}

TEST_F(StreamServicesTest, FullSinkHoldsEveryDepthBufferAndCloseReleasesThem)
{
    INUG_serviceH depth = openService(4);
    const std::uint32_t streamId = start(depth, 4);
    Fragment header;
    header.streamId = streamId;
    // The sink's six frames hold the depth channel's six buffers: a seventh frame finds no
    // buffer and is drained by the connection (the sink's own drop count is the streamer's test).
    for (int i = 0; i < 7; ++i)
        chip.sendFrame(4, header, pattern(1000, std::uint8_t(i)), 1);
    ASSERT_TRUE(received(4, streamId, 6));
    CONN_LYRG_handleT connection = SVC_MNGRG_getConnection(2);
    EXPECT_TRUE(eventually([&] { return CONN_LYRG_getStats(connection).rxNoMem == 1; }));
    STREAMERG_sinkStatsT stats{};
    ASSERT_TRUE(STREAMG_getSinkStats(4, int(streamId), &stats));
    EXPECT_EQ(stats.received, 6u);
    EXPECT_EQ(MEM_POOLG_getNumFree(SVC_MNGRG_getPool(4)), 0u);
    // Closing the service releases the six queued frames.
    EXPECT_FALSE(ERRG_FAILED(INUG_close(depth, false)));
    expectPoolsFree();
}

TEST_F(StreamServicesTest, ReaderTimesOutThenSeesTheSinkGo)
{
    INUG_serviceH depth = openService(4);
    const std::uint32_t streamId = start(depth, 4);
    SERVICEG_readFuncT read = readFunction(depth);
    ASSERT_NE(read, nullptr);
    INUG_rcvDescT desc;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(read(&desc, streamId, 100), 0x01300006u);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));

    std::atomic<std::uint32_t> result{0};
    std::atomic<bool> done{false};
    KCContextHandle* context = log.copyContext();
    std::thread reader([&] {
        KCContext_makeCurrent(context);
        INUG_rcvDescT d;
        result = read(&d, streamId, 60000);
        done = true;
        KCContext_makeCurrent(nullptr);
    });
    // The stop comes while the reader waits in the sink's queue, and gets through at once.
    ASSERT_TRUE(eventually([&] {
        STREAMERG_sinkStatsT stats{};
        return STREAMG_getSinkStats(4, int(streamId), &stats) && stats.readers == 1;
    }));
    std::uint32_t stop = streamId;
    EXPECT_FALSE(ERRG_FAILED(INUG_ioctl(depth, 0x04000002, &stop)));
    begin = std::chrono::steady_clock::now();
    reader.join();
    EXPECT_EQ(result.load(), 0x0130000Fu);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(30000));

    // A stop without a sink still goes to the chip; its answer then fails on the host.
    const int stops = chip.requests(0x04000002);
    EXPECT_EQ(INUG_ioctl(depth, 0x04000002, &stop), 0x02040000u) << "the chip's status";
    EXPECT_EQ(chip.requests(0x04000002), stops + 1);
    EXPECT_TRUE(eventually([&] { return log.contains("stop DEPTH stream failed"); }));
}

TEST_F(StreamServicesTest, VideoAndWebcamDifferences)
{
    struct Case
    {
        int sid;
        std::uint32_t wrongTypeStatus;
        std::uint32_t headerSize;
        const char* startLog;
        const char* stopFailed;
        const char* title;
    };
    const Case cases[] = {
        {3, 0x010B0014, 104, "handle upstream cmd. dataType=0x3000007 (IAE channel=7)", "stop video stream failed",
         "Video service statistics:"},
        {5, 0x01290014, 56, "handle upstream cmd. dataType=0x5000007 (IAE channel=7)", "stop WEBCAM stream failed",
         "WEBCAM service statistics:"},
        {4, 0x010A0014, 88, "handle upstream cmd. dataType=0x4000007 (DPE channel=7)", "stop DEPTH stream failed",
         "DEPTH service statistics:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid);
        EXPECT_EQ(MARSHALG_getSize((std::uint32_t(c.sid) << 24) | 3), c.headerSize);
        INUG_serviceH svc = openService(c.sid);
        std::uint32_t wrong[2] = {0x07000007, 0};
        EXPECT_EQ(INUG_ioctl(svc, (std::uint32_t(c.sid) << 24) | 1, wrong), c.wrongTypeStatus);
        const std::uint32_t streamId = start(svc, c.sid);
        EXPECT_TRUE(log.contains(c.startLog));

        // Metadata: the service's own header fields, in the order the reader's record has them.
        Fragment header;
        header.streamId = streamId;
        header.metadata = pattern(kvtest::SimulatedChip::fragmentMetadataSize(c.sid), 90);
        const std::vector<std::uint8_t>& w = header.metadata; // packed, starting at wire offset 30
        std::vector<std::uint8_t> expected;
        if (c.sid == 3) {
            // Host offsets 32-51, 52-59 and 60-75 are packed at 46, 82 and 66; 92-99 at 30 and
            // 80-87 at 38.
            auto take = [&](std::size_t wire, std::size_t n) {
                expected.insert(expected.end(), w.begin() + std::ptrdiff_t(wire - 30),
                                w.begin() + std::ptrdiff_t(wire - 30 + n));
            };
            take(46, 20);
            take(82, 8);
            take(66, 16);
            take(30, 8);
            take(38, 8);
        } else {
            const std::size_t n = c.sid == 5 ? 18 : 54;
            expected.assign(w.begin(), w.begin() + std::ptrdiff_t(n));
        }
        chip.sendFrame(c.sid, header, pattern(3000, 5), 3);
        ASSERT_TRUE(received(c.sid, streamId, 1));
        std::uint8_t metadata[64] = {};
        INUG_rcvDescT desc;
        desc.streamId = streamId;
        desc.metadata = metadata;
        ASSERT_EQ(INUG_read(svc, &desc), SERVICE__RET_SUCCESS);
        EXPECT_EQ(desc.length, 3000u);
        EXPECT_EQ(std::vector<std::uint8_t>(metadata, metadata + expected.size()), expected);
        giveBack(svc, desc.buffer);

        SVC_MNGRG_showStats();
        EXPECT_TRUE(log.contains(c.title));
        std::uint32_t stop = streamId;
        EXPECT_FALSE(ERRG_FAILED(INUG_ioctl(svc, (std::uint32_t(c.sid) << 24) | 2, &stop)));
        EXPECT_FALSE(log.contains(c.stopFailed));
        INUG_ioctl(svc, (std::uint32_t(c.sid) << 24) | 2, &stop);
        EXPECT_TRUE(eventually([&] { return log.contains(c.stopFailed); }));
        EXPECT_FALSE(ERRG_FAILED(INUG_close(svc, false)));
    }
    expectPoolsFree();
}

TEST_F(StreamServicesTest, RandomFragmentsNeverCrashOrLeak)
{
    INUG_serviceH depth = openService(4);
    const std::uint32_t streamId = start(depth, 4);
    std::mt19937 random(99);
    for (int i = 0; i < 400; ++i) {
        Fragment f;
        f.streamId = random() % 3 == 0 ? random() % 10 : streamId;
        f.index = std::uint16_t(random() % 4);
        f.count = random() % 5;
        f.data = pattern(random() % 5000, std::uint8_t(i));
        const int lie = int(random() % 4);
        f.headerLength = lie == 0 ? std::uint32_t(random() % 3000000) : std::uint32_t(f.data.size());
        chip.sendFragment(4, f);
    }
    // Frames that did complete are read and given back; then the service closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    INUG_rcvDescT desc;
    desc.streamId = streamId;
    while (INUG_read(depth, &desc) == SERVICE__RET_SUCCESS) {
        EXPECT_LE(desc.length, MEM_POOLG_getRoom(desc.buffer));
        giveBack(depth, desc.buffer);
        desc = INUG_rcvDescT{};
        desc.streamId = streamId;
    }
    EXPECT_FALSE(ERRG_FAILED(INUG_close(depth, false)));
    expectPoolsFree();
}

} // namespace
