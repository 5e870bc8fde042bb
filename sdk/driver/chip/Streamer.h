#pragma once

// The frame streamer: turns the fragments that the chip's stream services send on their data
// channels into whole frames and queues them for the host's readers.
//
// A stream service owns one streamer; each stream the chip starts for it gets a sink (stream ids
// 0-7): a bounded queue of 128-byte frame records plus that stream's reassembly state. The buffer
// of a frame's first fragment becomes the frame buffer; later fragments are copied behind it, so a
// frame is copied at most once. Reassembly and queuing run on the connection receive thread;
// dequeuing runs on the reader's thread. Removing a sink takes both of its locks, so no frame is
// queued into or read from a sink that is going.

#include "driver/chip/MemPool.h"

#include <cstdint>

inline constexpr std::uint32_t STREAMER__RET_SUCCESS = 0x01300000;
inline constexpr std::uint32_t STREAMER__ERR_UNEXPECTED = 0x01300001;
inline constexpr std::uint32_t STREAMER__ERR_INVALID_ARGS = 0x01300002;
inline constexpr std::uint32_t STREAMER__ERR_OUT_OF_RSRCS = 0x01300004;
inline constexpr std::uint32_t STREAMER__ERR_TIMEOUT = 0x01300006;
inline constexpr std::uint32_t STREAMER__ERR_RCV_WRONG_STREAM_ID = 0x0130000B;
inline constexpr std::uint32_t STREAMER__ERR_DQUEUE_WRONG_STREAM_ID = 0x0130000C;
inline constexpr std::uint32_t STREAMER__ERR_SINK_QUE_OVERFLOW = 0x0130000E;
inline constexpr std::uint32_t STREAMER__ERR_SINK_REMOVED = 0x0130000F;

inline constexpr int kStreamerCount = 5;
inline constexpr int kStreamIds = 8;
inline constexpr std::uint32_t kSinkMsgSize = 128;
inline constexpr std::uint32_t kMaxFragmentHeader = 104;
inline constexpr std::uint32_t kDequeueSliceMs = 2;

// The fields of a fragment header the streamer reads (offsets in the unpacked struct).
struct STREAMERG_fragHeaderView
{
    std::uint32_t streamId;
    std::uint16_t field4;
    std::uint16_t field6;
    std::uint16_t fragIndex;
    std::uint32_t fragLength;
    std::uint32_t fragCount;
    std::uint32_t field20;
    std::uint64_t field24;
};
// Reads the view from an unpacked fragment header (at least 32 bytes).
STREAMERG_fragHeaderView STREAMERG_readHeader(const void* header);

// One completed frame as queued in a sink.
struct STREAMERG_sinkMsgT
{
    MEM_POOLG_bufDescH buffer;
    std::uint8_t* data;
    std::uint32_t length;
    std::uint8_t header[kMaxFragmentHeader];
};
static_assert(sizeof(STREAMERG_sinkMsgT) == kSinkMsgSize, "a sink message is 128 bytes");

// Copies the fragment header into a sink message.
using STREAMERG_fillHookT = void (*)(STREAMERG_sinkMsgT* msg, const void* header);

struct STREAMERG_sinkParamsT
{
    std::uint16_t queueDepth = 0;
    std::uint32_t msgSize = kSinkMsgSize;
    STREAMERG_fillHookT fillHook = nullptr;
};

struct STREAMERG_streamerT;
using STREAMERG_handleT = STREAMERG_streamerT*;

struct STREAMERG_sinkStatsT
{
    std::uint32_t received;
    std::uint64_t receivedBytes;
    std::uint32_t dropped;
    std::uint32_t dequeued;
    std::uint32_t readers; // threads waiting in STREAMERG_dequeue
};

std::uint32_t STREAMERG_init();
// `ownerName` names the service in log lines; `owner` identifies it.
std::uint32_t STREAMERG_open(const void* owner, const char* ownerName, STREAMERG_handleT* streamer);
std::uint32_t STREAMERG_close(STREAMERG_handleT streamer);
std::uint32_t STREAMERG_addSink(STREAMERG_handleT streamer, const STREAMERG_sinkParamsT* params, int streamId);
std::uint32_t STREAMERG_remSink(STREAMERG_handleT streamer, int streamId);
// Feeds one fragment (unpacked header, payload buffer). Returns 1 when the fragment completes a
// frame, which is then in `*inProgress` with its length set; else 0. A fragment out of order, or
// whose data does not match its header or would not fit the frame buffer, drops the frame.
int STREAMERG_reassembleFrame(const void* header, MEM_POOLG_bufDescH payload, MEM_POOLG_bufDescH* inProgress);
// Queues a completed frame; on failure the caller releases it.
std::uint32_t STREAMERG_receive(STREAMERG_handleT streamer, const void* header, MEM_POOLG_bufDescH frame);
std::uint32_t STREAMERG_dequeue(STREAMERG_handleT streamer, int streamId, std::uint32_t timeoutMs,
                                STREAMERG_sinkMsgT* msg);
void STREAMERG_printStats(STREAMERG_handleT streamer, int level, std::uint32_t periodMs);
bool STREAMERG_getSinkStats(STREAMERG_handleT streamer, int streamId, STREAMERG_sinkStatsT* stats);
