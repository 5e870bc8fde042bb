#include "ChipFixture.h"

#include <cstring>
#include <random>

namespace {

using ConnectionLayerTest = ChipFixture;

bool isPingEcho(const kvtest::ChipPacket& p)
{
    return p.kind() == 3 && p.origin() == kvtest::SimulatedChip::kChipOrigin;
}

// Sends a chip ping and waits for the host's echo: proof that the stream is in step.
void expectInStep(kvtest::SimulatedChip& chip)
{
    const int before = chip.pingEchoes();
    chip.sendPing();
    EXPECT_TRUE(chip.waitFor(isPingEcho, before + 1, std::chrono::milliseconds(5000)));
}

TEST_F(ConnectionLayerTest, ChipPingIsEchoedUnchangedAndHostRepliesNever)
{
    expectInStep(chip);
    const std::vector<kvtest::ChipPacket> received = chip.received();
    for (const kvtest::ChipPacket& p : received) {
        if (!isPingEcho(p))
            continue;
        EXPECT_EQ(p.channel, 0);
        EXPECT_EQ(p.code, 15u);
        EXPECT_EQ(p.length(), 4u);
        EXPECT_TRUE(p.body.empty());
    }
    // The host's own pings come back from the chip and end there: were a reply echoed again, the
    // two sides would bounce it without pause.
    ASSERT_TRUE(eventually([&] { return log.contains("Received ping reply"); }));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const int hostPings = chip.count([](const kvtest::ChipPacket& p) { return p.kind() == 3 && p.origin() == 0; });
    EXPECT_LE(hostPings, 4 + int(elapsed / std::chrono::milliseconds(500)));
    EXPECT_EQ(chip.pingEchoes(), 1);
}

TEST_F(ConnectionLayerTest, ReceiveFaultsKeepTheStreamInStep)
{
    struct Case
    {
        const char* name;
        std::function<void()> send;
        const char* logged;
    };
    const std::vector<std::uint8_t> payload(100, 0x5A);
    std::vector<std::uint8_t> huge;
    {
        // A length above the drain limit: the drain takes 2,560,000 bytes and what follows them
        // is read as the next packet (here a chip ping).
        const std::vector<std::uint8_t> ping = kvtest::SimulatedChip::packet(0, 3, 15, 0, {});
        const std::uint32_t length = kDrainBufferSize + std::uint32_t(ping.size());
        huge = {std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16),
                std::uint8_t((length >> 24) | (19u << 2))};
        huge.resize(4 + kDrainBufferSize, 0);
        huge.insert(huge.end(), ping.begin(), ping.end());
    }
    const Case cases[] = {
        {"channel 19", [&] { chip.sendRaw(1, kvtest::SimulatedChip::packet(19, 2, 0x04000003, 0, payload)); },
         "SVC COM: channelNum (19) out of range [19]."},
        {"channel 63", [&] { chip.sendRaw(1, kvtest::SimulatedChip::packet(63, 2, 1, 0, payload)); },
         "Draining done. left=0"},
        {"above the pool's buffers",
         [&] { chip.sendRaw(1, kvtest::SimulatedChip::packet(0, 2, 1, 0, std::vector<std::uint8_t>(4000))); },
         "alloc for unexpected size 4012+4 expected=3000"},
        {"above the drain", [&] { chip.sendRaw(1, huge); }, "Draining done. left=16"},
    };
    for (const Case& c : cases) {
        log.clear();
        c.send();
        expectInStep(chip);
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
    expectPoolsFree();
}

TEST_F(ConnectionLayerTest, ExhaustedPoolCountsNoMem)
{
    MEM_POOLG_handleT pool = SVC_MNGRG_getPool(6); // channel 12's two buffers
    MEM_POOLG_bufDescH held[2] = {};
    ASSERT_EQ(MEM_POOLG_alloc(pool, 16, &held[0]), MEM_POOL__RET_SUCCESS);
    ASSERT_EQ(MEM_POOLG_alloc(pool, 16, &held[1]), MEM_POOL__RET_SUCCESS);
    chip.send(12, 2, 0x07000006, 0, std::vector<std::uint8_t>(2060));
    expectInStep(chip);
    EXPECT_EQ(CONN_LYRG_getStats(SVC_MNGRG_getConnection(0)).rxNoMem, 1u);
    EXPECT_TRUE(log.contains("alloc error no buffers cnt=1"));
    MEM_POOLG_free(held[0]);
    MEM_POOLG_free(held[1]);
    expectPoolsFree();
}

TEST_F(ConnectionLayerTest, FullTransmitRingAndClosedConnectionRefuseSends)
{
    CONN_LYRG_handleT connection = SVC_MNGRG_getConnection(3); // only the webcam's channels
    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = 64;
    cfg.numBuffers = kTxRingCapacity + 8;
    MEM_POOLG_handleT pool = nullptr;
    ASSERT_EQ(MEM_POOLG_initPool(&pool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg), MEM_POOL__RET_SUCCESS);
    auto take = [&] {
        MEM_POOLG_bufDescH b = nullptr;
        EXPECT_EQ(MEM_POOLG_alloc(pool, 64, &b), MEM_POOL__RET_SUCCESS);
        // A zeroed service header: the chip records it and answers nothing.
        b->dataP += kConnHeaderSize;
        std::memset(b->dataP, 0, kServiceHeaderSize);
        b->dataLen = kServiceHeaderSize;
        return b;
    };
    chip.stallHostWrites(4, true);
    for (std::uint32_t i = 0; i < kTxRingCapacity; ++i)
        ASSERT_EQ(CONN_LYRG_send(connection, 10, take()), CONN_LYR__RET_SUCCESS) << i;
    MEM_POOLG_bufDescH extra = take();
    EXPECT_EQ(CONN_LYRG_send(connection, 10, extra), CONN_LYR__ERR_TX_RING_FULL);
    EXPECT_EQ(CONN_LYRG_getStats(connection).txOverflows, 1u);
    EXPECT_TRUE(log.contains("overflow"));
    MEM_POOLG_free(extra);

    chip.stallHostWrites(4, false);
    EXPECT_TRUE(chip.waitFor([](const kvtest::ChipPacket& p) { return p.interface == 4; }, int(kTxRingCapacity),
                             std::chrono::milliseconds(20000)));
    EXPECT_TRUE(eventually([&] { return MEM_POOLG_getNumFree(pool) == MEM_POOLG_getNumBufs(pool); }));

    CONN_LYRG_handleT fifth = nullptr;
    CONN_LYRG_openParamsT params;
    params.interfaceParams = 4;
    params.binder = chip.binder();
    EXPECT_EQ(CONN_LYRG_open(&fifth, &params), CONN_LYR__ERR_NO_FREE_CONNECTIONS);
    EXPECT_EQ(fifth, nullptr);

    EXPECT_EQ(CONN_LYRG_close(connection), CONN_LYR__RET_SUCCESS);
    MEM_POOLG_bufDescH late = take();
    EXPECT_EQ(CONN_LYRG_send(connection, 10, late), CONN_LYR__ERR_CONNECTION_IS_DOWN);
    EXPECT_TRUE(log.contains("send packet fail. connection is down"));
    MEM_POOLG_free(late);
    MEM_POOLG_closePool(pool);
}

TEST_F(ConnectionLayerTest, RandomAndTruncatedStreamsNeverCrash)
{
    std::mt19937 random(1234);
    auto byte = [&] { return std::uint8_t(random() & 0xFF); };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> bytes;
        const int shape = round % 3;
        int interface = 1 + int(random() % 4);
        if (shape == 0) {
            // A well-framed packet with random header words and a random body.
            const int channel = int(random() % 21);
            std::vector<std::uint8_t> body(random() % 200);
            for (auto& b : body)
                b = byte();
            const std::uint32_t code = std::uint32_t(random() % 12) << 24 | std::uint32_t(random() % 33);
            bytes = kvtest::SimulatedChip::packet(channel, random() % 4, code, std::uint32_t(random()), body,
                                                  random() % 4);
        } else if (shape == 1) {
            // A well-framed packet too short for its service header.
            const std::uint32_t length = random() % 12;
            bytes = {std::uint8_t(length), 0, 0, std::uint8_t((random() % 19) << 2)};
            for (std::uint32_t i = 0; i < length; ++i)
                bytes.push_back(byte());
        } else {
            // Random bytes: the stream loses step, so they go to the camera interfaces only.
            interface = 2 + int(random() % 3);
            bytes.resize(4 + random() % 64);
            for (auto& b : bytes)
                b = byte();
        }
        chip.sendRaw(interface, bytes);
    }
    // The first connection saw only framed packets: it is still in step.
    expectInStep(chip);
    SVC_MNGRG_showStats();
}

} // namespace
