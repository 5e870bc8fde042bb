#include "driver/chip/StreamServices.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/Streamer.h"

#include <cstring>
#include <mutex>

namespace {

// What distinguishes the members of the family.
struct StreamKind
{
    int sid;
    int slot;
    const char* name;        // in the ops table and the streamer
    const char* logName;     // in log lines
    const char* stopFailed;  // the stop failure line
    const char* channelWord; // "DPE channel" / "IAE channel"
    std::uint32_t module;
    std::uint32_t headerSize;
    const char* statsTitle;
    // Metadata: runs of header bytes (offset, length) copied to the reader's record in order.
    struct Run
    {
        std::uint32_t offset;
        std::uint32_t length;
    } metadata[3];
};

const StreamKind kDepth = {4, bv::driver::kSlotDepthService, "DEPTH", "DEPTH", "stop DEPTH stream failed\n",
                           "DPE channel", 10, 88, "DEPTH service statistics:\n", {{32, 54}, {0, 0}, {0, 0}}};
const StreamKind kVideo = {3, bv::driver::kSlotVideoService, "VIDEO", "VIDEO", "stop video stream failed\n",
                           "IAE channel", 11, 104, "Video service statistics:\n", {{32, 44}, {92, 8}, {80, 8}}};
const StreamKind kWebcam = {5, bv::driver::kSlotWebcamService, "WEBCAM", "WEBCAM", "stop WEBCAM stream failed\n",
                            "IAE channel", 41, 56, "WEBCAM service statistics:\n", {{32, 18}, {0, 0}, {0, 0}}};

struct StreamState
{
    SERVICEG_serviceT* service = nullptr;
    STREAMERG_handleT streamer = nullptr;
    std::uint32_t storedStatus = 0;
    bool open = false;
    // Guards the streamer's replacement and the frame being reassembled: the receive thread
    // adds fragments while the service thread may be closing the service.
    std::mutex frameLock;
    MEM_POOLG_bufDescH inProgress = nullptr;
    std::uint32_t openTimeSec = 0;
    std::uint32_t statsSec = 0;
    std::uint16_t statsMsec = 0;
};

StreamState* stateOf(const StreamKind& kind)
{
    return bv::driver::moduleRecord<StreamState>(kind.slot);
}

std::uint32_t status(const StreamKind& kind, std::uint32_t error)
{
    return ERRG_hostStatus(kind.module, error);
}

std::uint32_t nowSec()
{
    std::uint32_t s = 0;
    OS_LYRG_getTime(&s, nullptr);
    return s;
}

template <std::uint32_t Size>
void fillHeader(STREAMERG_sinkMsgT* msg, const void* header)
{
    std::memcpy(msg->header, header, Size);
}

std::uint32_t openService(const StreamKind& kind, SERVICEG_handlerFrameT* frame)
{
    StreamState* st = stateOf(kind);
    LOGG_PRINT(LOG_DEBUG_E, 0, "Open %s service\n", kind.logName);
    if (frame->phase == 0) {
        st->openTimeSec = nowSec();
        OS_LYRG_getTime(&st->statsSec, &st->statsMsec);
        st->service = frame->service;
        const std::uint32_t s = STREAMERG_open(frame->service, kind.name, &st->streamer);
        if (ERRG_FAILED(s)) {
            LOGG_PRINT(LOG_ERROR_E, s, "Open %s service failed\n", kind.logName);
            return s;
        }
        st->storedStatus = SERVICE__INCOMPLETE;
    }
    st->open = true;
    return frame->phase == 0 ? st->storedStatus : status(kind, 0);
}

std::uint32_t closeService(const StreamKind& kind, SERVICEG_handlerFrameT* frame)
{
    StreamState* st = stateOf(kind);
    if (!st->open)
        return status(kind, 0);
    LOGG_PRINT(LOG_DEBUG_E, 0, "Close %s service\n", kind.logName);
    std::uint32_t result = st->storedStatus;
    std::lock_guard<std::mutex> lock(st->frameLock);
    if (frame->phase == 0 && st->streamer) {
        const std::uint32_t s = STREAMERG_close(st->streamer);
        st->streamer = nullptr;
        if (ERRG_FAILED(s)) {
            LOGG_PRINT(LOG_ERROR_E, s, "Close %s service failed\n", kind.logName);
            result = s;
        }
    }
    if (st->inProgress) {
        MEM_POOLG_free(st->inProgress);
        st->inProgress = nullptr;
    }
    st->open = false;
    return result;
}

std::uint32_t readFrame(const StreamKind& kind, void* record, std::uint32_t streamId, std::uint32_t timeoutMs)
{
    StreamState* st = stateOf(kind);
    if (!st->streamer)
        return STREAMER__ERR_SINK_REMOVED;
    STREAMERG_sinkMsgT msg;
    const std::uint32_t s = STREAMERG_dequeue(st->streamer, int(streamId), timeoutMs, &msg);
    if (ERRG_FAILED(s))
        return s;
    auto* desc = static_cast<INUG_rcvDescT*>(record);
    desc->buffer = msg.buffer;
    desc->data = msg.data;
    desc->length = msg.length;
    std::memcpy(&desc->field4, msg.header + 4, 2);
    std::memcpy(&desc->field20, msg.header + 20, 4);
    std::memcpy(&desc->field24, msg.header + 24, 8);
    desc->reserved = 0;
    if (desc->metadata) {
        auto* out = static_cast<std::uint8_t*>(desc->metadata);
        for (const StreamKind::Run& run : kind.metadata) {
            std::memcpy(out, msg.header + run.offset, run.length);
            out += run.length;
        }
    }
    return s;
}

std::uint32_t hostIoctl(const StreamKind& kind, SERVICEG_handlerFrameT* frame,
                        SERVICEG_readFuncT readFunc, STREAMERG_fillHookT fill)
{
    StreamState* st = stateOf(kind);
    const std::uint32_t code = frame->code;
    if (code == INU_CMDG_FREE_BUF_E) {
        if (frame->phase == 0) {
            MEM_POOLG_bufDescH buffer = nullptr;
            std::memcpy(&buffer, frame->data, sizeof buffer);
            MEM_POOLG_free(buffer);
        }
        return status(kind, 0);
    }
    if (code == INU_CMDG_GET_READ_FUNC_E) {
        if (frame->phase == 0)
            std::memcpy(frame->data, &readFunc, sizeof readFunc);
        return status(kind, 0);
    }
    const std::uint32_t start = (std::uint32_t(kind.sid) << 24) | 1;
    const std::uint32_t stop = (std::uint32_t(kind.sid) << 24) | 2;
    if (code == start) {
        std::uint32_t words[2];
        std::memcpy(words, frame->data, sizeof words);
        const std::uint32_t dataType = words[0];
        std::uint32_t s = st->storedStatus;
        if (frame->phase == 0) {
            LOGG_PRINT(LOG_DEBUG_E, 0, "start %s stream command. handle downstream cmd. dataType=0x%X (%s=%d)\n",
                       kind.logName, dataType, kind.channelWord, int(dataType & 0xFFFFFF));
            if ((dataType >> 24) != std::uint32_t(kind.sid)) {
                LOGG_PRINT(LOG_ERROR_E, 0, "start %s cmd fail. wrong data type. dataType=0x%X\n", kind.logName,
                           dataType);
                s = status(kind, 20);
            }
        } else {
            LOGG_PRINT(LOG_DEBUG_E, 0,
                       "start %s stream command. handle upstream cmd. dataType=0x%X (%s=%d), streamId=%d\n",
                       kind.logName, dataType, kind.channelWord, int(dataType & 0xFFFFFF), int(words[1]));
            STREAMERG_sinkParamsT params;
            params.queueDepth = kStreamSinkDepth;
            params.fillHook = fill;
            s = STREAMERG_addSink(st->streamer, &params, int(words[1]));
        }
        if (ERRG_FAILED(s) && s != SERVICE__INCOMPLETE) {
            LOGG_PRINT(LOG_ERROR_E, s, "start %s stream failed\n", kind.logName);
            return s;
        }
        return st->storedStatus;
    }
    if (code == stop) {
        std::uint32_t streamId = 0;
        std::memcpy(&streamId, frame->data, sizeof streamId);
        std::uint32_t s = st->storedStatus;
        if (frame->phase == 0) {
            LOGG_PRINT(LOG_INFO_E, 0, "stop %s stream command. handle downstream cmd. streamId=%d\n", kind.logName,
                       int(streamId));
        } else {
            LOGG_PRINT(LOG_INFO_E, 0, "stop %s stream command. handle upstream cmd. streamId=%d\n", kind.logName,
                       int(streamId));
            if (st->streamer)
                s = STREAMERG_remSink(st->streamer, int(streamId));
        }
        if (ERRG_FAILED(s) && s != SERVICE__INCOMPLETE) {
            LOGG_PRINT(LOG_ERROR_E, s, "%s", kind.stopFailed);
            return s;
        }
        return st->storedStatus;
    }
    LOGG_PRINT(LOG_ERROR_E, 0, "unknown IOCTL. ioctlNum = 0x%X\n", code);
    return status(kind, 2);
}

std::uint32_t dataHook(const StreamKind& kind, void* header, MEM_POOLG_bufDescH payload)
{
    StreamState* st = stateOf(kind);
    std::lock_guard<std::mutex> lock(st->frameLock);
    if (STREAMERG_reassembleFrame(header, payload, &st->inProgress) == 1) {
        MEM_POOLG_bufDescH frame = st->inProgress;
        if (!st->streamer || ERRG_FAILED(STREAMERG_receive(st->streamer, header, frame))) {
            LOGG_PRINT(LOG_DEBUG_E, 0, "STREAMERG_receive() failed -- MEM_POOLG_free(%p)\n", static_cast<void*>(frame));
            MEM_POOLG_free(frame);
        }
        st->inProgress = nullptr;
    }
    return status(kind, 0);
}

void showStats(const StreamKind& kind)
{
    StreamState* st = stateOf(kind);
    if (!st->open)
        return;
    std::uint32_t sec = 0;
    std::uint16_t msec = 0;
    OS_LYRG_getTime(&sec, &msec);
    const std::uint32_t periodMs = (sec - st->statsSec) * 1000u + msec - st->statsMsec;
    LOGG_PRINT(LOG_INFO_E, 0, "%s", kind.statsTitle);
    LOGG_PRINT(LOG_INFO_E, 0, "-------------------------\n");
    LOGG_PRINT(LOG_INFO_E, 0, "Service timing: Exist for %u sec, running for %u sec, %u sec from last statistics\n",
               sec - st->openTimeSec, 0u, sec - st->statsSec);
    STREAMERG_printStats(st->streamer, LOG_INFO_E, periodMs);
    st->statsSec = sec;
    st->statsMsec = msec;
}

const StreamKind* kindOfSid(int sid)
{
    return sid == 4 ? &kDepth : sid == 3 ? &kVideo : sid == 5 ? &kWebcam : nullptr;
}

#define KV_STREAM_SERVICE(PREFIX, KIND)                                                                              \
    const char* PREFIX##P_name() { return KIND.name; }                                                               \
    std::uint32_t PREFIX##P_open(SERVICEG_handlerFrameT* f) { return openService(KIND, f); }                         \
    std::uint32_t PREFIX##P_close(SERVICEG_handlerFrameT* f) { return closeService(KIND, f); }                       \
    std::uint32_t PREFIX##P_read(void* r, std::uint32_t id, std::uint32_t t) { return readFrame(KIND, r, id, t); }   \
    std::uint32_t PREFIX##P_hostIoctl(SERVICEG_handlerFrameT* f)                                                     \
    {                                                                                                                \
        return hostIoctl(KIND, f, PREFIX##P_read, fillHeader<KIND##HeaderSize>);                                     \
    }                                                                                                                \
    std::uint32_t PREFIX##P_consume(SERVICEG_serviceT*, std::uint32_t, void*, std::uint8_t*, std::uint32_t,         \
                                    MEM_POOLG_bufDescH*)                                                             \
    {                                                                                                                \
        return KIND##Success;                                                                                        \
    }                                                                                                                \
    std::uint32_t PREFIX##P_hostDataChanHook(SERVICEG_serviceT*, std::uint32_t, void* header, std::uint8_t*,        \
                                             std::uint32_t, MEM_POOLG_bufDescH* link)                                \
    {                                                                                                                \
        return dataHook(KIND, header, link ? *link : nullptr);                                                       \
    }                                                                                                                \
    const SERVICEG_opsT PREFIX##_ops = [] {                                                                          \
        SERVICEG_opsT ops;                                                                                           \
        ops.name = PREFIX##P_name;                                                                                   \
        ops.open = PREFIX##P_open;                                                                                   \
        ops.close = PREFIX##P_close;                                                                                 \
        ops.hostIoctl = PREFIX##P_hostIoctl;                                                                         \
        ops.hostHandleMsg = PREFIX##P_consume;                                                                       \
        ops.dataChanHook = PREFIX##P_hostDataChanHook;                                                               \
        return ops;                                                                                                  \
    }();

constexpr std::uint32_t kDepthHeaderSize = 88;
constexpr std::uint32_t kVideoHeaderSize = 104;
constexpr std::uint32_t kWebcamHeaderSize = 56;
constexpr std::uint32_t kDepthSuccess = 0x010A0000;
constexpr std::uint32_t kVideoSuccess = 0x010B0000;
constexpr std::uint32_t kWebcamSuccess = 0x01290000;

KV_STREAM_SERVICE(DEPTH, kDepth)
KV_STREAM_SERVICE(VIDEO, kVideo)
KV_STREAM_SERVICE(WEBCAM, kWebcam)

#undef KV_STREAM_SERVICE

} // namespace

const SERVICEG_opsT* DEPTHG_getOps()
{
    return &DEPTH_ops;
}

const SERVICEG_opsT* VIDEOG_getOps()
{
    return &VIDEO_ops;
}

const SERVICEG_opsT* WEBCAMG_getOps()
{
    return &WEBCAM_ops;
}

void DEPTHG_showStats()
{
    showStats(kDepth);
}

void VIDEOG_showStats()
{
    showStats(kVideo);
}

void WEBCAMG_showStats()
{
    showStats(kWebcam);
}

bool DEPTHG_isOpen()
{
    return stateOf(kDepth)->open;
}

bool VIDEOG_isOpen()
{
    return stateOf(kVideo)->open;
}

bool WEBCAMG_isOpen()
{
    return stateOf(kWebcam)->open;
}

bool STREAMG_getSinkStats(int sid, int streamId, STREAMERG_sinkStatsT* stats)
{
    const StreamKind* kind = kindOfSid(sid);
    return kind && STREAMERG_getSinkStats(stateOf(*kind)->streamer, streamId, stats);
}
