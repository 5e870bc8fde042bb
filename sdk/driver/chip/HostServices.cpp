#include "driver/chip/HostServices.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/SvcMngr.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr int kClosed = 1;
constexpr int kOpen = 2;
constexpr int kStarted = 3;

std::uint32_t nowSec()
{
    std::uint32_t s = 0;
    OS_LYRG_getTime(&s, nullptr);
    return s;
}

void releaseRef(void* data)
{
    MEM_POOLG_bufDescH buffer = nullptr;
    std::memcpy(&buffer, data, sizeof buffer);
    MEM_POOLG_free(buffer);
}

void writeReadFunc(void* data, SERVICEG_readFuncT func)
{
    std::memcpy(data, &func, sizeof func);
}

// Takes one record of `size` bytes from a service queue.
bool takeRecord(OS_LYRG_msgQueT* queue, void* record, std::uint32_t size, std::uint32_t timeoutMs)
{
    std::uint32_t length = size;
    return OS_LYRG_recvMsg(queue, record, &length, timeoutMs) == 0 && length == size;
}

// Releases the payload buffers of every record left in a queue, then deletes it.
void drainAndDelete(OS_LYRG_msgQueT* queue, std::uint32_t size)
{
    std::uint8_t record[2072];
    std::uint32_t length = size;
    while (OS_LYRG_recvMsg(queue, record, &length, 0) == 0) {
        MEM_POOLG_bufDescH buffer = nullptr;
        std::memcpy(&buffer, record, sizeof buffer);
        MEM_POOLG_free(buffer);
        length = size;
    }
    OS_LYRG_deleteMsgQue(queue);
}

// ---- SYSTEM (module 39) ----

constexpr std::uint32_t SYSTEM__RET_SUCCESS = 0x01270000;
constexpr std::uint32_t SYSTEM__ERR_INVALID_ARGS = 0x01270002;

struct SystemState
{
    SERVICEG_serviceT* service = nullptr;
    std::uint32_t openTimeSec = 0;
    std::uint32_t statsSec = 0;
    MEM_POOLG_handleT pool = nullptr;
    bool open = false;
    bool lutAck = false, cevaAck = false, writeAck = false, flashAck = false;
};

SystemState* systemState()
{
    return bv::driver::moduleRecord<SystemState>(bv::driver::kSlotSystemService);
}

const char* SYSTEMP_name()
{
    return "SYSTEM";
}

std::uint32_t SYSTEMP_open(SERVICEG_handlerFrameT* frame)
{
    SystemState* st = systemState();
    if (frame->phase == 0) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "open system service. handle cmd start\n");
        st->openTimeSec = st->statsSec = nowSec();
        st->service = frame->service;
        st->pool = SERVICEG_getMemPool(frame->service);
        st->lutAck = st->cevaAck = st->writeAck = st->flashAck = false;
        st->open = true;
        return SERVICE__INCOMPLETE;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "open system service. handle cmd done\n");
    return SYSTEM__RET_SUCCESS;
}

std::uint32_t SYSTEMP_close(SERVICEG_handlerFrameT* frame)
{
    if (frame->phase == 0) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "close system service. handle cmd start\n");
        systemState()->open = false;
        return SERVICE__INCOMPLETE;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "close system service. handle cmd done\n");
    return SYSTEM__RET_SUCCESS;
}

std::uint32_t SYSTEMP_hostIoctl(SERVICEG_handlerFrameT* frame)
{
    const std::uint32_t code = frame->code;
    if (frame->phase == 1) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Receive new ioctl handle cmd done. ioctl opcode: %s\n", INU_CMDG_getName(code));
        return SERVICE__RET_SUCCESS;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "Receive new ioctl handle cmd start. ioctl opcode: %s\n", INU_CMDG_getName(code));
    if (code == INU_CMDG_GET_READ_FUNC_E) {
        writeReadFunc(frame->data, nullptr);
        return SERVICE__RET_SUCCESS;
    }
    if (code == 0x01000007) {
        SVC_MNGRG_showStats();
        return SERVICE__INCOMPLETE;
    }
    if ((code >= 0x01000001 && code <= 0x01000005) || (code >= 0x01000008 && code <= 0x01000017))
        return SERVICE__INCOMPLETE;
    LOGG_PRINT(LOG_ERROR_E, 0, "unknown ioctl. 0x%X\n", code);
    return SYSTEM__ERR_INVALID_ARGS;
}

std::uint32_t SYSTEMP_hostHandleMsg(SERVICEG_serviceT*, std::uint32_t code, void* data, std::uint8_t*, std::uint32_t,
                                    MEM_POOLG_bufDescH*)
{
    SystemState* st = systemState();
    std::uint32_t chunk[2] = {};
    if (data)
        std::memcpy(chunk, data, sizeof chunk);
    switch (code & 0xFFFFFF) {
    case 8:
        LOGG_PRINT(LOG_INFO_E, 0, "receive ack for new lut.\n");
        st->lutAck = true;
        break;
    case 9:
        LOGG_PRINT(LOG_INFO_E, 0, "receive ack for ceva app.\n");
        st->cevaAck = true;
        break;
    case 10:
        LOGG_PRINT(LOG_INFO_E, 0, "receive ack for write buffer.\n");
        st->writeAck = true;
        break;
    case 13:
        LOGG_PRINT(LOG_INFO_E, 0, "receive ack for write Flash buf.\n");
        st->flashAck = true;
        break;
    case 11:
        LOGG_PRINT(LOG_DEBUG_E, 0, "receive read buffer chunk: Chunk number %d from %d chunks.\n", int(chunk[0] + 1),
                   int(chunk[1]));
        break;
    case 14:
        LOGG_PRINT(LOG_DEBUG_E, 0, "receive read flash chunk: Chunk number %d from %d chunks.\n", int(chunk[0] + 1),
                   int(chunk[1]));
        break;
    default:
        LOGG_PRINT(LOG_ERROR_E, 0, "unknown msgCode. msgCode = %d\n", int(code));
        return SYSTEM__ERR_INVALID_ARGS;
    }
    return SYSTEM__RET_SUCCESS;
}

// ---- ALG (module 8) ----

constexpr std::uint32_t ALG__RET_SUCCESS = 0x01080000;
constexpr std::uint32_t ALG__ERR_QUEUE = 0x01080010;
constexpr std::uint32_t kAlgRecordSize = 2072;
constexpr std::uint32_t kAlgDataBytes = 2060;

struct AlgState
{
    int state = kClosed;
    std::mutex mutex;
    SERVICEG_serviceT* service = nullptr;
    std::uint32_t storedStatus = 0;
    OS_LYRG_msgQueT queue;

    // With the driver context: the queue goes (the pools of its buffers go with the context).
    ~AlgState() { OS_LYRG_deleteMsgQue(&queue); }
};

AlgState* algState()
{
    return bv::driver::moduleRecord<AlgState>(bv::driver::kSlotAlgService);
}

const char* ALGP_name()
{
    return "ALG";
}

// The reader's record: the 2060 data bytes in the descriptor's metadata; the payload buffer,
// which the record no longer needs, goes back to its pool.
std::uint32_t ALGP_read(void* record, std::uint32_t, std::uint32_t timeoutMs)
{
    AlgState* st = algState();
    std::uint8_t queued[kAlgRecordSize];
    if (!st->queue.queue || !takeRecord(&st->queue, queued, kAlgRecordSize, timeoutMs))
        return 0x01150006;
    MEM_POOLG_bufDescH buffer = nullptr;
    std::memcpy(&buffer, queued, sizeof buffer);
    MEM_POOLG_free(buffer);
    auto* desc = static_cast<INUG_rcvDescT*>(record);
    if (desc->metadata)
        std::memcpy(desc->metadata, queued + 8, kAlgDataBytes);
    desc->buffer = nullptr;
    return ALG__RET_SUCCESS;
}

std::uint32_t ALGG_open(SERVICEG_handlerFrameT* frame)
{
    AlgState* st = algState();
    if (frame->phase == 1) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "open ALG service. handle cmd done\n");
        return ALG__RET_SUCCESS;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "open ALG service. handle cmd start\n");
    std::lock_guard<std::mutex> lock(st->mutex);
    st->service = frame->service;
    st->state = kOpen;
    st->queue = OS_LYRG_msgQueT{};
    st->queue.maxMsgs = 128;
    st->queue.msgSize = kAlgRecordSize;
    std::snprintf(st->queue.name, sizeof st->queue.name, "/HostAlgDataQue");
    if (OS_LYRG_createMsgQue(&st->queue) != 0)
        return ALG__ERR_QUEUE;
    st->storedStatus = SERVICE__INCOMPLETE;
    return st->storedStatus;
}

std::uint32_t ALGG_close(SERVICEG_handlerFrameT* frame)
{
    AlgState* st = algState();
    if (frame->phase == 0) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "close ALG service. handle cmd start\n");
        return st->storedStatus;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "close ALG service. handle cmd done\n");
    std::lock_guard<std::mutex> lock(st->mutex);
    st->state = kClosed;
    drainAndDelete(&st->queue, kAlgRecordSize);
    return st->storedStatus;
}

std::uint32_t ALGG_hostIoctl(SERVICEG_handlerFrameT* frame)
{
    AlgState* st = algState();
    if (frame->phase == 1)
        return ALG__RET_SUCCESS;
    switch (frame->code) {
    case INU_CMDG_FREE_BUF_E:
        releaseRef(frame->data);
        return ALG__RET_SUCCESS;
    case INU_CMDG_GET_READ_FUNC_E:
        writeReadFunc(frame->data, ALGP_read);
        return ALG__RET_SUCCESS;
    case 0x07000001: {
        LOGG_PRINT(LOG_DEBUG_E, 0, "start ALG service. handle cmd start\n");
        std::lock_guard<std::mutex> lock(st->mutex);
        st->state = kStarted;
        return st->storedStatus;
    }
    case 0x07000002: {
        LOGG_PRINT(LOG_DEBUG_E, 0, "stop ALG service. handle cmd start\n");
        std::lock_guard<std::mutex> lock(st->mutex);
        st->state = kOpen;
        return st->storedStatus;
    }
    case 0x07000003: {
        // {word, word, count, pointer to count x 8 bytes}
        std::uint32_t words[3];
        std::memcpy(words, frame->data, sizeof words);
        const void* values = nullptr;
        std::memcpy(&values, static_cast<std::uint8_t*>(frame->data) + 16, sizeof values);
        SERVICEG_peerMsgT msg;
        msg.channelSelect = 1;
        msg.code = 0x07000004;
        msg.data = words;
        msg.payload = values;
        msg.payloadLength = values ? words[2] * 8u : 0u;
        return SERVICEG_sendMsg2Peer(frame->service, &msg);
    }
    default:
        return SERVICE__INCOMPLETE;
    }
}

std::uint32_t ALGP_consume(SERVICEG_serviceT*, std::uint32_t, void*, std::uint8_t*, std::uint32_t,
                           MEM_POOLG_bufDescH*)
{
    return ALG__RET_SUCCESS;
}

std::uint32_t ALGP_dataHook(SERVICEG_serviceT*, std::uint32_t code, void* data, std::uint8_t*, std::uint32_t,
                            MEM_POOLG_bufDescH* link)
{
    AlgState* st = algState();
    if (code != 0x07000006)
        return ALG__RET_SUCCESS;
    std::lock_guard<std::mutex> lock(st->mutex);
    if (st->state != kStarted)
        return ALG__RET_SUCCESS; // the payload goes with the message
    std::uint8_t record[kAlgRecordSize] = {};
    MEM_POOLG_bufDescH payload = link ? *link : nullptr;
    std::memcpy(record, &payload, sizeof payload);
    std::memcpy(record + 8, static_cast<std::uint8_t*>(data) + 8, kAlgDataBytes);
    if (OS_LYRG_sendMsg(&st->queue, record, kAlgRecordSize) == 0 && link)
        *link = nullptr; // the record holds the payload now
    return ALG__RET_SUCCESS;
}

// ---- LOGGER (module 21) ----

constexpr std::uint32_t LOGGER__RET_SUCCESS = 0x01150000;
constexpr std::uint32_t LOGGER__ERR_INVALID_ARGS = 0x01150002;
constexpr std::uint32_t LOGGER__ERR_TIMEOUT = 0x01150006;
constexpr std::uint32_t LOGGER__ERR_CREATE_MSG_Q_FAIL = 0x0115000E;
constexpr std::uint32_t kLoggerMsgSize = 56;
constexpr std::uint32_t kLoggerLineBuffer = 400;

// A queued log line.
struct LoggerRecord
{
    MEM_POOLG_bufDescH buffer;
    std::uint8_t* data;
    std::uint32_t length;
    std::uint8_t reserved[36];
};
static_assert(sizeof(LoggerRecord) == kLoggerMsgSize, "a logger record is 56 bytes");

struct LoggerState
{
    std::mutex mutex;
    int state = kClosed;
    std::uint32_t openTimeSec = 0;
    std::uint32_t statsSec = 0;
    SERVICEG_serviceT* service = nullptr;
    bool printGp = false;
    bool sendGp = false;
    std::uint32_t storedStatus = 0;
    OS_LYRG_msgQueT queue;
    MEM_POOLG_handleT pool = nullptr;
    std::uint32_t kb = 0, kbLast = 0, packets = 0, discont = 0, oom = 0, overflows = 0;

    // With the driver context: the queue goes (the pools of its buffers go with the context).
    ~LoggerState() { OS_LYRG_deleteMsgQue(&queue); }
};

LoggerState* loggerState()
{
    return bv::driver::moduleRecord<LoggerState>(bv::driver::kSlotLoggerService);
}

const char* LOGGERP_name()
{
    return "LOGGER";
}

// Posts a line (`length` characters) to the logger's queue in a pool buffer.
bool postLine(LoggerState* st, const char* line, std::uint32_t length, std::uint32_t bufferSize)
{
    MEM_POOLG_bufDescH buffer = nullptr;
    if (ERRG_FAILED(MEM_POOLG_alloc(st->pool, bufferSize, &buffer)))
        return false;
    const std::uint32_t copied = std::min(length, bufferSize - 1);
    std::memcpy(buffer->dataP, line, copied);
    buffer->dataP[copied] = '\0';
    buffer->dataLen = copied;
    LoggerRecord record{};
    record.buffer = buffer;
    record.data = buffer->dataP;
    record.length = copied;
    if (OS_LYRG_sendMsg(&st->queue, &record, sizeof record) != 0) {
        MEM_POOLG_free(buffer);
        return false;
    }
    return true;
}

// The driver log's forward target while the logger is started.
bool forwardHostLine(void* target, const char* line, std::uint32_t length)
{
    auto* st = static_cast<LoggerState*>(target);
    return postLine(st, line, length, kLoggForwardMax);
}

std::uint32_t LOGGERP_read(void* record, std::uint32_t, std::uint32_t timeoutMs)
{
    LoggerState* st = loggerState();
    LoggerRecord queued;
    if (!st->queue.queue || !takeRecord(&st->queue, &queued, sizeof queued, timeoutMs))
        return LOGGER__ERR_TIMEOUT;
    auto* desc = static_cast<INUG_rcvDescT*>(record);
    desc->buffer = queued.buffer;
    desc->data = queued.data;
    desc->length = queued.length;
    return LOGGER__RET_SUCCESS;
}

std::uint32_t LOGGERG_open(SERVICEG_handlerFrameT* frame)
{
    LoggerState* st = loggerState();
    if (frame->phase == 1) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "open Logger service. handle cmd done\n");
        return LOGGER__RET_SUCCESS;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "open Logger service. handle cmd start\n");
    std::lock_guard<std::mutex> lock(st->mutex);
    st->kb = st->kbLast = st->packets = st->discont = st->oom = st->overflows = 0;
    st->openTimeSec = st->statsSec = nowSec();
    st->service = frame->service;
    st->storedStatus = SERVICE__INCOMPLETE;
    st->queue = OS_LYRG_msgQueT{};
    st->queue.maxMsgs = 50;
    st->queue.msgSize = kLoggerMsgSize;
    std::snprintf(st->queue.name, sizeof st->queue.name, "/HostLoggerDataQue");
    if (OS_LYRG_createMsgQue(&st->queue) != 0)
        return LOGGER__ERR_CREATE_MSG_Q_FAIL;
    if (st->pool)
        MEM_POOLG_closePool(st->pool);
    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = 432;
    cfg.numBuffers = 50;
    MEM_POOLG_initPool(&st->pool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg);
    st->state = kOpen;
    return st->storedStatus;
}

std::uint32_t LOGGERG_close(SERVICEG_handlerFrameT* frame)
{
    LoggerState* st = loggerState();
    if (frame->phase == 0) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "close Logger service. handle cmd start\n");
        std::lock_guard<std::mutex> lock(st->mutex);
        st->kb = st->kbLast = st->packets = st->discont = st->oom = st->overflows = 0;
        st->statsSec = nowSec();
        return st->storedStatus;
    }
    LOGG_clearForwardTarget();
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        drainAndDelete(&st->queue, kLoggerMsgSize);
        MEM_POOLG_closePool(st->pool);
        st->pool = nullptr;
        st->state = kClosed;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "close Logger service. handle cmd done\n");
    return st->storedStatus;
}

std::uint32_t LOGGERG_hostIoctl(SERVICEG_handlerFrameT* frame)
{
    LoggerState* st = loggerState();
    const std::uint32_t code = frame->code;
    if (frame->phase == 1) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Logger service ioctl handle cmd done. ioctl opcode: %s\n", INU_CMDG_getName(code));
        return SERVICE__RET_SUCCESS;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "Logger service ioctl handle cmd start. ioctl opcode: %s\n", INU_CMDG_getName(code));
    switch (code) {
    case INU_CMDG_FREE_BUF_E:
        releaseRef(frame->data);
        return LOGGER__RET_SUCCESS;
    case INU_CMDG_GET_READ_FUNC_E:
        writeReadFunc(frame->data, LOGGERP_read);
        return LOGGER__RET_SUCCESS;
    case 0x02000001: {
        LOGGERG_paramsT params;
        std::memcpy(&params, frame->data, sizeof params);
        LOGG_PRINT(LOG_DEBUG_E, 0, "Logger params: severity=%d, print=%d, print GP=%d, send GP=%d\n",
                   int(params.severity), int(params.print), int(params.printGp), int(params.sendGp));
        LOGG_setLevel(params.severity);
        LOGG_setConsoleOutput(params.print != 0);
        std::lock_guard<std::mutex> lock(st->mutex);
        st->printGp = params.printGp == 1;
        st->sendGp = params.sendGp == 1;
        return SERVICE__INCOMPLETE;
    }
    case 0x02000002:
        return SERVICE__INCOMPLETE;
    case 0x02000003: {
        LOGG_setForwardTarget(forwardHostLine, st);
        std::lock_guard<std::mutex> lock(st->mutex);
        st->state = kStarted;
        st->statsSec = nowSec();
        LOGG_PRINT(LOG_DEBUG_E, 0, "start Logger service. handle cmd start\n");
        return st->storedStatus;
    }
    case 0x02000004:
        LOGG_PRINT(LOG_INFO_E, 0, "stop Logger service. handle cmd start\n");
        return st->storedStatus;
    default:
        LOGG_PRINT(LOG_ERROR_E, 0, "unknown IOCTL \n");
        return LOGGER__ERR_INVALID_ARGS;
    }
}

std::uint32_t LOGGERP_hostReceiveMessage(SERVICEG_serviceT*, std::uint32_t, void*, std::uint8_t* payload,
                                         std::uint32_t length, MEM_POOLG_bufDescH*)
{
    LoggerState* st = loggerState();
    bool printGp;
    bool sendGp;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->state != kStarted)
            return LOGGER__RET_SUCCESS;
        printGp = st->printGp;
        sendGp = st->sendGp;
    }
    // The chip's line, cut at its length and terminated; never a format.
    char line[kLoggerLineBuffer];
    const std::uint32_t n = payload ? std::min<std::uint32_t>(length, kLoggerLineBuffer - 1) : 0;
    if (n > 0)
        std::memcpy(line, payload, n);
    line[n] = '\0';
    if (printGp) {
        // The chip's own line is not handed back to the chip's logger.
        const int mode = LOGG_getForwardMode();
        LOGG_setForwardMode(0);
        LOGG_PRINT(LOG_INFO_E, 0, "%s", line);
        LOGG_setForwardMode(mode);
    }
    if (sendGp) {
        // The line without its last character, as the chip sends it with a line feed.
        const std::uint32_t keep = n > 0 ? n - 1 : 0;
        MEM_POOLG_bufDescH buffer = nullptr;
        if (ERRG_FAILED(MEM_POOLG_alloc(st->pool, kLoggerLineBuffer, &buffer)))
            return LOGGER__RET_SUCCESS;
        std::memcpy(buffer->dataP, line, keep);
        buffer->dataP[keep] = '\0';
        buffer->dataLen = keep;
        LoggerRecord record{};
        record.buffer = buffer;
        record.data = buffer->dataP;
        record.length = keep;
        if (OS_LYRG_sendMsg(&st->queue, &record, sizeof record) != 0) {
            LOGG_PRINT(LOG_ERROR_E, 0, "msgQ fifo overflow\n");
            MEM_POOLG_free(buffer);
        }
    }
    return LOGGER__RET_SUCCESS;
}

// ---- POS_SENSORS (module 47) ----

constexpr std::uint32_t POS__RET_SUCCESS = 0x012F0000;
constexpr std::uint32_t POS__ERR_INVALID_ARGS = 0x012F0002;
constexpr std::uint32_t POS__ERR_NOT_SUPPORTED = 0x012F0008;
constexpr std::uint32_t POS__ERR_CREATE_MSG_Q_FAIL = 0x012F000C;
constexpr std::uint32_t POS__ERR_DELETE_MSG_Q_FAIL = 0x012F000D;
constexpr int kPosRatelimitMs = 100;

struct PosState
{
    int state = kClosed;
    std::mutex mutex;
    POS_SENSORSG_countersT counters{};
    std::uint32_t storedStatus = 0;
    std::uint32_t openTimeSec = 0;
    std::uint32_t startTimeSec = 0;
    OS_LYRG_msgQueT queue;
    LOGG_ratelimitT overflowLog;

    // With the driver context: the queue goes (the pools of its buffers go with the context).
    ~PosState() { OS_LYRG_deleteMsgQue(&queue); }
};

PosState* posState()
{
    return bv::driver::moduleRecord<PosState>(bv::driver::kSlotPosSensorsService);
}

const char* POS_SENSORSP_name()
{
    return "POS_SENSORS";
}

std::uint32_t POS_SENSORSP_read(void* record, std::uint32_t, std::uint32_t timeoutMs)
{
    PosState* st = posState();
    POS_SENSORSG_recordT queued;
    if (!st->queue.queue || !takeRecord(&st->queue, &queued, sizeof queued, timeoutMs))
        return 0x01150006;
    auto* desc = static_cast<INUG_rcvDescT*>(record);
    desc->buffer = queued.buffer;
    desc->data = queued.buffer ? queued.buffer->dataP : nullptr;
    desc->length = queued.buffer ? queued.buffer->dataLen : 0;
    if (desc->metadata)
        std::memcpy(desc->metadata, queued.header, sizeof queued.header);
    return POS__RET_SUCCESS;
}

std::uint32_t POS_SENSORSG_open(SERVICEG_handlerFrameT* frame)
{
    PosState* st = posState();
    if (frame->phase == 1) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "open POS_SENSORS service. handle cmd done\n");
        return POS__RET_SUCCESS;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "open POS_SENSORS service. handle cmd start\n");
    std::lock_guard<std::mutex> lock(st->mutex);
    st->counters = POS_SENSORSG_countersT{};
    st->openTimeSec = nowSec();
    st->state = kOpen;
    st->storedStatus = SERVICE__INCOMPLETE;
    st->overflowLog = LOGG_ratelimitT{};
    st->queue = OS_LYRG_msgQueT{};
    st->queue.maxMsgs = 128;
    st->queue.msgSize = sizeof(POS_SENSORSG_recordT);
    std::snprintf(st->queue.name, sizeof st->queue.name, "/HostPos_sensorsDataQue");
    if (OS_LYRG_createMsgQue(&st->queue) != 0)
        return POS__ERR_CREATE_MSG_Q_FAIL;
    return st->storedStatus;
}

std::uint32_t POS_SENSORSG_close(SERVICEG_handlerFrameT* frame)
{
    PosState* st = posState();
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->state < kOpen)
            return POS__RET_SUCCESS;
    }
    if (frame->phase == 0) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "close POS_SENSORS service. handle cmd start\n");
        std::lock_guard<std::mutex> lock(st->mutex);
        st->counters = POS_SENSORSG_countersT{};
        return st->storedStatus;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "close POS_SENSORS service. handle cmd done\n");
    std::lock_guard<std::mutex> lock(st->mutex);
    st->state = kClosed;
    LOGG_PRINT(LOG_DEBUG_E, 0, "delete message queue\n");
    drainAndDelete(&st->queue, sizeof(POS_SENSORSG_recordT));
    if (st->queue.queue)
        return POS__ERR_DELETE_MSG_Q_FAIL;
    return st->storedStatus;
}

std::uint32_t POS_SENSORSG_hostIoctl(SERVICEG_handlerFrameT* frame)
{
    PosState* st = posState();
    const std::uint32_t code = frame->code;
    if (frame->phase == 1) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "POS_SENSORS service ioctl handle cmd done. ioctl opcode: %s\n",
                   INU_CMDG_getName(code));
        return SERVICE__RET_SUCCESS;
    }
    switch (code) {
    case INU_CMDG_FREE_BUF_E:
        releaseRef(frame->data);
        return POS__RET_SUCCESS;
    case INU_CMDG_GET_READ_FUNC_E:
        writeReadFunc(frame->data, POS_SENSORSP_read);
        return POS__RET_SUCCESS;
    case 0x09000002: {
        LOGG_PRINT(LOG_DEBUG_E, 0, "start POS_SENSORS service. handle cmd start\n");
        std::lock_guard<std::mutex> lock(st->mutex);
        st->startTimeSec = nowSec();
        st->state = kStarted;
        return st->storedStatus;
    }
    case 0x09000003: {
        LOGG_PRINT(LOG_DEBUG_E, 0, "stop POS_SENSORS servic. handle cmd start\n");
        std::lock_guard<std::mutex> lock(st->mutex);
        st->state = kOpen;
        return st->storedStatus;
    }
    case 0x09000006:
        return st->storedStatus;
    case 0x09000001:
    case 0x09000007:
        return SERVICE__INCOMPLETE;
    default:
        LOGG_PRINT(LOG_ERROR_E, 0, "unknown IOCTL. ioctlNum = 0x%X\n", code);
        return POS__ERR_INVALID_ARGS;
    }
}

std::uint32_t POS_SENSORSP_reject(SERVICEG_serviceT*, std::uint32_t, void*, std::uint8_t*, std::uint32_t,
                                  MEM_POOLG_bufDescH*)
{
    return POS__ERR_NOT_SUPPORTED;
}

std::uint32_t POS_SENSORSP_hostReceiveFrame(SERVICEG_serviceT*, std::uint32_t code, void* data, std::uint8_t*,
                                            std::uint32_t, MEM_POOLG_bufDescH* link)
{
    PosState* st = posState();
    if (code != 0x09000005)
        return POS__RET_SUCCESS;
    std::lock_guard<std::mutex> lock(st->mutex);
    if (st->state != kStarted)
        return POS__RET_SUCCESS; // released with the message, not counted
    ++st->counters.frames;
    POS_SENSORSG_recordT record{};
    record.buffer = link ? *link : nullptr;
    std::memcpy(record.header, data, sizeof record.header);
    if (OS_LYRG_sendMsg(&st->queue, &record, sizeof record) != 0) {
        ++st->counters.lost;
        ++st->counters.overflows;
        ++st->overflowLog.count;
        std::snprintf(st->overflowLog.text, sizeof st->overflowLog.text,
                      "msgQ overflowed - failed to send frame to IAF: cnt=%d lost =%d (OVF=%d, TO=%d)\n",
                      int(st->counters.frames), int(st->counters.lost), int(st->counters.overflows),
                      int(st->counters.timeouts));
        LOGG_ratelimit(LOG_ERROR_E, "POS_SENSORSP_hostReceiveFrame", &st->overflowLog, kPosRatelimitMs);
        return POS__RET_SUCCESS;
    }
    if (link)
        *link = nullptr; // the record holds the payload now
    if (st->overflowLog.count > 0)
        LOGG_ratelimit(LOG_ERROR_E, "POS_SENSORSP_hostReceiveFrame", &st->overflowLog, kPosRatelimitMs);
    return POS__RET_SUCCESS;
}

template <typename Build>
SERVICEG_opsT makeOps(Build build)
{
    SERVICEG_opsT ops;
    build(ops);
    return ops;
}

const SERVICEG_opsT kSystemOps = makeOps([](SERVICEG_opsT& o) {
    o.name = SYSTEMP_name;
    o.open = SYSTEMP_open;
    o.close = SYSTEMP_close;
    o.hostIoctl = SYSTEMP_hostIoctl;
    o.hostHandleMsg = SYSTEMP_hostHandleMsg;
});
const SERVICEG_opsT kAlgOps = makeOps([](SERVICEG_opsT& o) {
    o.name = ALGP_name;
    o.open = ALGG_open;
    o.close = ALGG_close;
    o.hostIoctl = ALGG_hostIoctl;
    o.hostHandleMsg = ALGP_consume;
    o.dataChanHook = ALGP_dataHook;
});
const SERVICEG_opsT kLoggerOps = makeOps([](SERVICEG_opsT& o) {
    o.name = LOGGERP_name;
    o.open = LOGGERG_open;
    o.close = LOGGERG_close;
    o.hostIoctl = LOGGERG_hostIoctl;
    o.hostHandleMsg = LOGGERP_hostReceiveMessage;
});
const SERVICEG_opsT kPosOps = makeOps([](SERVICEG_opsT& o) {
    o.name = POS_SENSORSP_name;
    o.open = POS_SENSORSG_open;
    o.close = POS_SENSORSG_close;
    o.hostIoctl = POS_SENSORSG_hostIoctl;
    o.hostHandleMsg = POS_SENSORSP_reject;
    o.dataChanHook = POS_SENSORSP_hostReceiveFrame;
});

} // namespace

const SERVICEG_opsT* SYSTEMG_getOps()
{
    return &kSystemOps;
}

const SERVICEG_opsT* ALGG_getOps()
{
    return &kAlgOps;
}

const SERVICEG_opsT* LOGGERG_getOps()
{
    return &kLoggerOps;
}

const SERVICEG_opsT* POS_SENSORSG_getOps()
{
    return &kPosOps;
}

void SYSTEMG_showStats()
{
    SystemState* st = systemState();
    const std::uint32_t now = nowSec();
    LOGG_PRINT(LOG_INFO_E, 0, "System service statistics:\n");
    LOGG_PRINT(LOG_INFO_E, 0, "--------------------------\n");
    LOGG_PRINT(LOG_INFO_E, 0, "Service timing: Exist for %u sec, %u sec from last statistics\n\n",
               now - st->openTimeSec, now - st->statsSec);
    st->statsSec = now;
}

void LOGGERG_showStats()
{
    LoggerState* st = loggerState();
    std::lock_guard<std::mutex> lock(st->mutex);
    const std::uint32_t now = nowSec();
    LOGG_PRINT(LOG_INFO_E, 0, "Logger service statistics:\n");
    LOGG_PRINT(LOG_INFO_E, 0, "--------------------------\n");
    LOGG_PRINT(LOG_INFO_E, 0, "Service timing: Exist for %u sec, %u sec from last statistics\n",
               now - st->openTimeSec, now - st->statsSec);
    LOGG_PRINT(LOG_INFO_E, 0, "Params: msgSize=%d\n", int(kLoggerLineBuffer));
    LOGG_PRINT(LOG_INFO_E, 0, "Data  : KB=%u(%u) pkts=%u discont=%u (OOM=%u OVF=%u)\n", st->kb, st->kb - st->kbLast,
               st->packets, st->discont, st->oom, st->overflows);
    st->kbLast = st->kb;
    st->statsSec = now;
}

bool SYSTEMG_isOpen()
{
    return systemState()->open;
}

bool LOGGERG_isOpen()
{
    LoggerState* st = loggerState();
    std::lock_guard<std::mutex> lock(st->mutex);
    return st->state != kClosed;
}

POS_SENSORSG_countersT POS_SENSORSG_getCounters()
{
    PosState* st = posState();
    std::lock_guard<std::mutex> lock(st->mutex);
    return st->counters;
}

std::uint32_t LOGGERG_queued()
{
    return OS_LYRG_msgCount(&loggerState()->queue);
}

std::uint32_t POS_SENSORSG_queued()
{
    return OS_LYRG_msgCount(&posState()->queue);
}
