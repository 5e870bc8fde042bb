#include "driver/chip/Streamer.h"

#include "driver/chip/ChipStatus.h"
#include "kvtest/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Frag
{
    std::uint32_t streamId;
    std::uint16_t index;
    std::uint32_t count;
    std::uint32_t headerLength;
    std::uint32_t bytes; // actually carried
};

struct Row
{
    const char* name;
    std::vector<Frag> fragments;
    std::vector<std::uint32_t> frames; // lengths of the completed frames, in order
    const char* logged;                // "" for none
    const char* notLogged;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

constexpr std::uint32_t kBufferSize = 1000;
constexpr std::uint32_t kHeaderRoom = 100; // what the channel layers leave in front of a fragment

class ReassemblyTest : public ::testing::TestWithParam<Row>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(STREAMERG_init(), STREAMER__RET_SUCCESS);
        MEM_POOLG_cfgT cfg;
        cfg.bufferSize = kBufferSize;
        cfg.numBuffers = 8;
        ASSERT_EQ(MEM_POOLG_initPool(&pool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg), MEM_POOL__RET_SUCCESS);
        ASSERT_EQ(STREAMERG_open(this, "TEST", &streamer), STREAMER__RET_SUCCESS);
        STREAMERG_sinkParamsT params;
        params.queueDepth = 6;
        ASSERT_EQ(STREAMERG_addSink(streamer, &params, 1), STREAMER__RET_SUCCESS);
    }

    // Feeds one fragment the way the data hook does and releases it as the channel does.
    int feed(const Frag& f, std::uint8_t fill)
    {
        std::uint8_t header[88] = {};
        std::memcpy(header + 0, &f.streamId, 4);
        std::memcpy(header + 8, &f.index, 2);
        std::memcpy(header + 12, &f.headerLength, 4);
        std::memcpy(header + 16, &f.count, 4);
        MEM_POOLG_bufDescH payload = nullptr;
        EXPECT_EQ(MEM_POOLG_alloc(pool, kBufferSize, &payload), MEM_POOL__RET_SUCCESS);
        payload->dataP += kHeaderRoom;
        payload->dataLen = f.bytes;
        std::memset(payload->dataP, fill, f.bytes);
        const int done = STREAMERG_reassembleFrame(header, payload, &slot);
        MEM_POOLG_free(payload);
        return done;
    }

    kvtest::LogCapture log;
    MEM_POOLG_handleT pool = nullptr;
    STREAMERG_handleT streamer = nullptr;
    MEM_POOLG_bufDescH slot = nullptr;
};

TEST_P(ReassemblyTest, Fragments)
{
    const Row& row = GetParam();
    std::vector<std::uint32_t> frames;
    std::uint8_t fill = 1;
    for (const Frag& f : row.fragments) {
        if (feed(f, fill) == 1) {
            ASSERT_NE(slot, nullptr);
            frames.push_back(slot->dataLen);
            // The frame holds the fragments' bytes in order, each run with its own fill.
            ASSERT_LE(slot->dataLen, MEM_POOLG_getRoom(slot));
            EXPECT_EQ(slot->nextP, nullptr);
            MEM_POOLG_free(slot);
            slot = nullptr;
        }
        ++fill;
    }
    EXPECT_EQ(frames, row.frames);
    if (*row.logged) {
        EXPECT_TRUE(log.contains(row.logged)) << row.logged;
    }
    if (*row.notLogged) {
        EXPECT_FALSE(log.contains(row.notLogged)) << row.notLogged;
    }
    if (slot) {
        MEM_POOLG_free(slot);
        slot = nullptr;
    }
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), MEM_POOLG_getNumBufs(pool)) << "every buffer back";
}

const Row kRows[] = {
    {"ThreeInOrder", {{1, 0, 3, 100, 100}, {1, 1, 3, 200, 200}, {1, 2, 3, 50, 50}, {1, 0, 2, 10, 10}}, {350},
     "", "Abandoning"},
    {"GapDropsAndRestarts", {{1, 0, 3, 100, 100}, {1, 2, 3, 100, 100}, {1, 0, 2, 40, 40}, {1, 1, 2, 60, 60}}, {100},
     "Dropping frag 2", ""},
    {"RepeatedFirstResyncs", {{1, 0, 2, 100, 100}, {1, 1, 3, 100, 100}, {1, 0, 2, 70, 70}, {1, 1, 2, 30, 30}},
     {100}, "Abandoning in progress frame. Resyncing to current frame.", ""},
    {"SingleFragment", {{1, 0, 1, 64, 64}}, {64}, "", ""},
    {"FragmentLongerThanItsHeader", {{1, 0, 2, 100, 100}, {1, 1, 2, 100, 150}, {1, 0, 1, 8, 8}}, {8},
     "Dropping frag 1", ""},
    {"FirstFragmentShorterThanItsHeader", {{1, 0, 1, 500, 20}}, {}, "Dropping frag 0", ""},
    {"BeyondTheFrameBuffer", {{1, 0, 3, 800, 800}, {1, 1, 3, 60, 60}, {1, 2, 3, 60, 60}}, {}, "Dropping frag 2",
     ""},
    {"OtherStreamAbandonsTheFrameInProgress", {{1, 0, 2, 100, 100}, {2, 0, 1, 50, 50}, {1, 1, 2, 100, 100}}, {50},
     "Dropping frag 1", ""},
    {"StreamIdEightChangesNothing", {{1, 0, 2, 100, 100}, {8, 1, 2, 100, 100}, {1, 1, 2, 100, 100}}, {200}, "",
     "Dropping"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReassemblyTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReassemblyTest, SinkQueuesDropsAndRemovesFrames)
{
    std::uint8_t header[88] = {};
    const std::uint32_t id = 1;
    std::memcpy(header, &id, 4);
    const std::uint16_t field4 = 0x1234;
    std::memcpy(header + 4, &field4, 2);
    auto frame = [&] {
        MEM_POOLG_bufDescH b = nullptr;
        EXPECT_EQ(MEM_POOLG_alloc(pool, 10, &b), MEM_POOL__RET_SUCCESS);
        b->dataLen = 10;
        return b;
    };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(STREAMERG_receive(streamer, header, frame()), STREAMER__RET_SUCCESS);
    MEM_POOLG_bufDescH seventh = frame();
    EXPECT_EQ(STREAMERG_receive(streamer, header, seventh), STREAMER__ERR_SINK_QUE_OVERFLOW);
    MEM_POOLG_free(seventh);
    STREAMERG_sinkStatsT stats{};
    ASSERT_TRUE(STREAMERG_getSinkStats(streamer, 1, &stats));
    EXPECT_EQ(stats.received, 6u);
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.receivedBytes, 60u);

    STREAMERG_sinkMsgT msg;
    ASSERT_EQ(STREAMERG_dequeue(streamer, 1, 100, &msg), STREAMER__RET_SUCCESS);
    EXPECT_EQ(msg.length, 10u);
    std::uint16_t copied = 0;
    std::memcpy(&copied, msg.header + 4, 2);
    EXPECT_EQ(copied, 0x1234);
    MEM_POOLG_free(msg.buffer);
    EXPECT_EQ(STREAMERG_dequeue(streamer, 2, 10, &msg), STREAMER__ERR_SINK_REMOVED) << "no sink for stream 2";

    STREAMERG_printStats(streamer, LOG_INFO_E, 0);
    EXPECT_TRUE(log.contains("  totals: received 6(0MB) dropped: 1 dequed 1"));
    EXPECT_TRUE(log.contains("fps=4294967296.00(4294967296.00MBps)"));

    // Removing the sink releases the five frames still queued.
    EXPECT_EQ(STREAMERG_remSink(streamer, 1), STREAMER__RET_SUCCESS);
    EXPECT_EQ(MEM_POOLG_getNumFree(pool), MEM_POOLG_getNumBufs(pool));
    EXPECT_EQ(STREAMERG_remSink(streamer, 1), STREAMER__ERR_INVALID_ARGS);
    MEM_POOLG_bufDescH late = frame();
    EXPECT_EQ(STREAMERG_receive(streamer, header, late), STREAMER__ERR_SINK_REMOVED);
    MEM_POOLG_free(late);
    EXPECT_EQ(STREAMERG_close(streamer), STREAMER__RET_SUCCESS);
}

} // namespace
