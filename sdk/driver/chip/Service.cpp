#include "driver/chip/Service.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/Marshal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t kMsgSize = sizeof(SERVICEG_msgT);

struct ServiceTable
{
    SERVICEG_serviceT services[kServices];
    std::mutex linkMutex;        // guards every service's link state and the countdown
    std::int32_t linkCountdown = 0;
};

ServiceTable* serviceTable()
{
    return bv::driver::moduleRecord<ServiceTable>(bv::driver::kSlotServiceTable);
}

const char* nameOf(const SERVICEG_serviceT* svc)
{
    return svc && svc->ops && svc->ops->name ? svc->ops->name() : "Not implemented";
}

std::uint32_t nowSeconds()
{
    std::uint32_t sec = 0;
    OS_LYRG_getTime(&sec, nullptr);
    return sec;
}

bool postMsg(OS_LYRG_msgQueT* fifo, const SERVICEG_msgT& msg)
{
    return OS_LYRG_sendMsg(fifo, &msg, kMsgSize) == 0;
}

void releaseMsg(SERVICEG_msgT& msg)
{
    MEM_POOLG_free(msg.buffer);
    msg.buffer = nullptr;
}

SVC_COMG_handleT pingChannelOf(SERVICEG_serviceT* svc)
{
    return svc->pingChannel == 0 ? svc->ctrlChannel : svc->dataChannel;
}

// A link-control message holding only the header room.
std::uint32_t sendLinkMsg(SVC_COMG_handleT channel, std::uint32_t code)
{
    MEM_POOLG_handleT pool = SVC_COMG_getMemPool(SVC_COMG_getChannelNum(channel));
    MEM_POOLG_bufDescH buffer = nullptr;
    std::uint32_t status = MEM_POOLG_alloc(pool, kHeaderRoom, &buffer);
    if (ERRG_FAILED(status))
        return status;
    buffer->dataP += kHeaderRoom;
    buffer->dataLen = 0;
    SERVICEG_msgHdrT hdr;
    hdr.setKind(SERVICEG_LINK);
    hdr.setLength(MARSHALG_getSize(code));
    hdr.code = code;
    const std::uint32_t words[3] = {hdr.flags, hdr.code, hdr.status};
    status = SVC_COMG_channelSend(channel, words, buffer);
    if (ERRG_FAILED(status))
        MEM_POOLG_free(buffer);
    return status;
}

void timerCb(void* arg)
{
    SERVICEP_linkStateMachineInvoke(static_cast<SERVICEG_serviceT*>(arg), LINK_EVENT_TIMER_EXPIRED);
}

void stopLinkTimer(SERVICEG_serviceT* svc)
{
    std::lock_guard<std::mutex> lock(svc->linkTimerMutex);
    OS_LYRG_cancelTimer(&svc->linkTimer);
}

void startLinkTimer(SERVICEG_serviceT* svc)
{
    std::lock_guard<std::mutex> lock(svc->linkTimerMutex);
    svc->linkTimer.firstExpiry = {0, kLinkPeriodMs * 1000000u};
    svc->linkTimer.interval = {0, kLinkPeriodMs * 1000000u};
    OS_LYRG_setTimer(&svc->linkTimer);
}

// What the state machine does after leaving the link lock.
struct LinkActions
{
    bool ping = false;
    bool startTimer = false;
    bool stopTimer = false;
    int event = -1; // link event callback
};

void runActions(SERVICEG_serviceT* svc, const LinkActions& actions)
{
    // Outside the link lock: cancelling waits for a timer callback that may be waiting for it.
    if (actions.stopTimer)
        stopLinkTimer(svc);
    if (actions.startTimer)
        startLinkTimer(svc);
    if (actions.ping)
        sendLinkMsg(pingChannelOf(svc), kLinkPing);
    if (actions.event >= 0 && svc->linkEventCb)
        svc->linkEventCb(svc->sid, actions.event);
}

// STOP as close and stop apply it; the caller holds the link lock.
void applyStop(SERVICEG_serviceT* svc, LinkActions& actions)
{
    switch (svc->linkState) {
    case LINK_INIT:
        break;
    case LINK_DISCONNECT:
        actions.stopTimer = true;
        svc->linkState = LINK_INIT;
        break;
    case LINK_CONNECT:
    case LINK_DEAD_LINK:
        actions.stopTimer = true;
        svc->linkState = LINK_INIT;
        LOGG_PRINT(LOG_INFO_E, 0, "Service %s Disconnected (stopped)\n", nameOf(svc));
        actions.event = 1;
        break;
    default:
        LOGG_PRINT(LOG_ERROR_E, 0, "unknown state! service %s state %s\n", nameOf(svc), "STOP");
        break;
    }
}

void applyStopUnlocked(SERVICEG_serviceT* svc)
{
    if (!svc->linkSupervision)
        return;
    LinkActions actions;
    {
        std::lock_guard<std::mutex> lock(serviceTable()->linkMutex);
        applyStop(svc, actions);
    }
    runActions(svc, actions);
}

// Sends a message on to the chip: the struct marshalled behind fresh header room, the message's
// payload chained behind it. The message's own buffers are released in every case.
std::uint32_t forwardMsg(SERVICEG_msgT& msg)
{
    const int channelNum = SVC_COMG_getChannelNum(msg.channel);
    MEM_POOLG_handleT pool = SVC_COMG_getMemPool(channelNum);
    // Link messages carry no struct: they go back with their header alone.
    const std::uint32_t marshalSize =
        msg.hdr.kind() == SERVICEG_LINK ? 0 : MARSHALG_getMarshalSize(msg.hdr.code);
    MEM_POOLG_bufDescH payload = msg.buffer ? msg.buffer->nextP : nullptr;
    if (msg.buffer)
        msg.buffer->nextP = nullptr;
    MEM_POOLG_bufDescH out = nullptr;
    std::uint32_t status = MEM_POOLG_alloc(pool, marshalSize + kHeaderRoom, &out);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_ERROR_E, status, "MEM_POOLG_alloc() failed - msgType=%d\n", int(msg.hdr.kind()));
        MEM_POOLG_free(msg.buffer);
        MEM_POOLG_free(payload);
        msg.buffer = nullptr;
        return status;
    }
    out->dataP += kHeaderRoom;
    std::uint32_t packed = 0;
    if (marshalSize > 0 && msg.buffer)
        MARSHALG_convert(MARSHALG_PACK, msg.hdr.code, msg.buffer->dataP, out->dataP, &packed);
    out->dataLen = marshalSize;
    if (payload) {
        MEM_POOLG_chain(out, payload); // the payload's reference now goes with the chain
    }
    MEM_POOLG_free(msg.buffer);
    msg.buffer = nullptr;
    SERVICEG_msgHdrT hdr = msg.hdr;
    if (hdr.kind() != SERVICEG_LINK)
        hdr.setLength(MEM_POOLG_getChainLen(out));
    const std::uint32_t words[3] = {hdr.flags, hdr.code, hdr.status};
    status = SVC_COMG_channelSend(msg.channel, words, out);
    if (ERRG_FAILED(status))
        MEM_POOLG_free(out);
    return status;
}

void replyOrForward(SERVICEG_serviceT* svc, SERVICEG_msgT& msg)
{
    if (msg.hdr.origin() == 0) {
        if (!postMsg(&svc->outFifo, msg))
            releaseMsg(msg);
    } else {
        forwardMsg(msg);
    }
}

// The generic ioctls answered for services without a host ioctl handler.
bool genericIoctl(std::uint32_t code, void* data, std::uint32_t* status)
{
    if (code == INU_CMDG_FREE_BUF_E) {
        MEM_POOLG_bufDescH buffer = nullptr;
        if (data)
            std::memcpy(&buffer, data, sizeof buffer);
        MEM_POOLG_free(buffer);
        *status = SERVICE__RET_SUCCESS;
        return true;
    }
    if (code == INU_CMDG_GET_READ_FUNC_E) {
        if (data)
            std::memset(data, 0, sizeof(SERVICEG_readFuncT));
        *status = SERVICE__RET_SUCCESS;
        return true;
    }
    return false;
}

void handleMsg(SERVICEG_serviceT* svc, SERVICEG_msgT& msg)
{
    void* data = msg.buffer ? msg.buffer->dataP : nullptr;
    SERVICEG_handlerFrameT frame{svc, 0, msg.hdr.code, data};
    switch (msg.hdr.kind()) {
    case SERVICEG_REQUEST: {
        std::uint32_t status = SERVICE__INCOMPLETE;
        if (svc->ops && svc->ops->hostIoctl)
            status = svc->ops->hostIoctl(&frame);
        else
            genericIoctl(msg.hdr.code, data, &status);
        if (status == SERVICE__INCOMPLETE) {
            forwardMsg(msg);
            return;
        }
        msg.hdr.status = status;
        msg.hdr.setKind(SERVICEG_RESPONSE);
        replyOrForward(svc, msg);
        return;
    }
    case SERVICEG_RESPONSE:
        frame.phase = 1;
        if (svc->ops && svc->ops->hostIoctl)
            svc->ops->hostIoctl(&frame);
        replyOrForward(svc, msg);
        return;
    case SERVICEG_DATA: {
        MEM_POOLG_bufDescH payload = msg.buffer ? msg.buffer->nextP : nullptr;
        std::uint32_t status = SERVICE__INCOMPLETE;
        if (svc->ops && svc->ops->hostHandleMsg) {
            MEM_POOLG_bufDescH* link = msg.buffer ? &msg.buffer->nextP : nullptr;
            status = svc->ops->hostHandleMsg(svc, msg.hdr.code, data, payload ? payload->dataP : nullptr,
                                             payload ? payload->dataLen : 0, link);
        }
        if (status == SERVICE__INCOMPLETE)
            forwardMsg(msg);
        else
            releaseMsg(msg);
        return;
    }
    default: { // link control
        if (msg.hdr.code == kLinkTimerStart && svc->linkSupervision) {
            LOGG_PRINT(LOG_INFO_E, 0, "Calling SERVICEP_linkTimerStart()\n");
            startLinkTimer(svc);
        } else if (msg.hdr.code == kLinkTimerStop && svc->linkSupervision) {
            LOGG_PRINT(LOG_INFO_E, 0, "Calling SERVICEP_linkTimerStop()\n");
            stopLinkTimer(svc);
        }
        if (msg.hdr.origin() == 0) {
            LOGG_PRINT(LOG_DEBUG_E, 0, "Received ping reply. procId = %d, myProcId=%d (msgCode=%d)\n",
                       int(msg.hdr.origin()), 0, int(msg.hdr.code));
            if (svc->linkSupervision)
                SERVICEP_linkStateMachineInvoke(svc, LINK_EVENT_RX);
            releaseMsg(msg);
        } else {
            LOGG_PRINT(LOG_DEBUG_E, 0, "ping received. Sending reply procId = %d, myProcId=%d (msgCode=%d)\n",
                       int(msg.hdr.origin()), 0, int(msg.hdr.code));
            forwardMsg(msg);
        }
        return;
    }
    }
}

int serviceThread(void* arg)
{
    auto* svc = static_cast<SERVICEG_serviceT*>(arg);
    if (svc->linkSupervision) {
        {
            std::lock_guard<std::mutex> lock(svc->linkTimerMutex);
            svc->linkTimer.funcCb = timerCb;
            svc->linkTimer.argP = svc;
        }
        SERVICEP_linkStateMachineInvoke(svc, LINK_EVENT_START);
    }
    while (true) {
        int privState;
        {
            std::lock_guard<std::mutex> lock(svc->stateMutex);
            privState = svc->privState;
        }
        if (privState != 0) {
            OS_LYRG_usleep(svc->queueWaitMs * 1000);
        } else {
            SERVICEG_msgT msg;
            std::uint32_t length = kMsgSize;
            if (OS_LYRG_recvMsg(&svc->inFifo, &msg, &length, svc->queueWaitMs) == 0 && length == kMsgSize)
                handleMsg(svc, msg);
        }
        if (svc->ops && svc->ops->tick)
            svc->ops->tick(svc);
        std::lock_guard<std::mutex> lock(svc->stateMutex);
        if (svc->exitRequest)
            break;
    }
    if (svc->linkSupervision)
        stopLinkTimer(svc);
    return 0;
}

// The common body of the channel callbacks; a failure counts as a drop.
std::uint32_t channelCb(SERVICEG_serviceT* svc, int channelIndex, const std::uint32_t header[3],
                        MEM_POOLG_bufDescH received)
{
    {
        std::lock_guard<std::mutex> lock(svc->stateMutex);
        if (svc->privState != 0) {
            LOGG_PRINT(LOG_INFO_E, 0, "service %s (sid=%d) is closed or not yet opened (svcP->privState=%d)\n",
                       nameOf(svc), svc->sid, svc->privState);
            MEM_POOLG_free(received);
            return SERVICE__RET_SUCCESS;
        }
    }
    SERVICEG_msgT msg;
    msg.hdr.flags = header[0];
    msg.hdr.code = header[1];
    msg.hdr.status = header[2];
    const bool link = msg.hdr.kind() == SERVICEG_LINK;
    // Never unmarshal a code the table does not know, or past the bytes received.
    if (!MARSHALG_isKnownCode(msg.hdr.code) ||
        (!link && received->dataLen < MARSHALG_getMarshalSize(msg.hdr.code))) {
        LOGG_PRINT(LOG_ERROR_E, 0, "bad message code=0x%x len=%u dropped\n", msg.hdr.code, received->dataLen);
        MEM_POOLG_free(received);
        return SERVICE__ERR_INVALID_ARGS;
    }
    const std::uint32_t rawSize = MARSHALG_getSize(msg.hdr.code);
    MEM_POOLG_bufDescH buffer = nullptr;
    std::uint32_t status = MEM_POOLG_alloc(svc->pool, rawSize, &buffer);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_ERROR_E, status, "out of mem msgcode=0x%x size=%d pool size=%d num bufs=%d\n",
                   msg.hdr.code, int(rawSize), int(MEM_POOLG_getBufSize(svc->pool)),
                   int(MEM_POOLG_getNumBufs(svc->pool)));
        MEM_POOLG_free(received);
        return SERVICE__ERR_OUT_OF_MEM;
    }
    std::memset(buffer->dataP, 0, rawSize);
    buffer->dataLen = rawSize;
    const std::uint32_t marshalSize = link ? 0 : MARSHALG_getMarshalSize(msg.hdr.code);
    if (!link)
        MARSHALG_convert(MARSHALG_UNPACK, msg.hdr.code, buffer->dataP, received->dataP, nullptr);
    if (received->dataLen > marshalSize) {
        received->dataP += marshalSize;
        received->dataLen -= marshalSize;
        MEM_POOLG_chain(buffer, received); // its reference now goes with the chain
    } else {
        MEM_POOLG_free(received);
    }
    if (msg.hdr.kind() == SERVICEG_DATA && svc->ops) {
        SERVICEG_msgHandlerT hook = channelIndex == 0 ? svc->ops->ctrlChanHook : svc->ops->dataChanHook;
        if (hook) {
            MEM_POOLG_bufDescH payload = buffer->nextP;
            status = hook(svc, msg.hdr.code, buffer->dataP, payload ? payload->dataP : nullptr,
                          payload ? payload->dataLen : 0, &buffer->nextP);
            if (ERRG_SUCCEEDED(status)) {
                MEM_POOLG_free(buffer);
                return SERVICE__RET_SUCCESS;
            }
        }
    }
    msg.hdr.setLength(MEM_POOLG_getChainLen(buffer));
    msg.buffer = buffer;
    msg.channel = channelIndex == 0 ? svc->ctrlChannel : svc->dataChannel;
    if (!postMsg(&svc->inFifo, msg)) {
        MEM_POOLG_free(buffer);
        return SERVICE__ERR_OUT_OF_RSRCS;
    }
    return SERVICE__RET_SUCCESS;
}

void ctrlChannelCb(void* userData, const std::uint32_t header[3], MEM_POOLG_bufDescH buffer)
{
    auto* svc = static_cast<SERVICEG_serviceT*>(userData);
    ++svc->ctrlCnt;
    if (ERRG_FAILED(channelCb(svc, 0, header, buffer)))
        ++svc->ctrlDrop;
}

void dataChannelCb(void* userData, const std::uint32_t header[3], MEM_POOLG_bufDescH buffer)
{
    auto* svc = static_cast<SERVICEG_serviceT*>(userData);
    ++svc->dataCnt;
    const std::uint32_t status = channelCb(svc, 1, header, buffer);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_ERROR_E, status, "pkt drop\n");
        ++svc->dataDrop;
    }
}

void fifoName(char (&out)[32], const char* prefix, const char* name)
{
    std::snprintf(out, sizeof out, "%s%s", prefix, name);
}

} // namespace

const char* SERVICEG_linkStateName(int state)
{
    static const char* const names[] = {"INIT", "DISCONNECT", "CONNECT", "DEAD_LINK"};
    return state >= 0 && state <= 3 ? names[state] : "UNKNOWN";
}

const char* SERVICEG_linkEventName(int event)
{
    static const char* const names[] = {"START", "TIMER EXPIRED", "RX", "STOP"};
    return event >= 0 && event <= 3 ? names[event] : "UNKNOWN";
}

std::uint32_t SERVICEP_linkStateMachineInvoke(SERVICEG_serviceT* svc, int event)
{
    if (!svc)
        return SERVICE__ERR_INVALID_ARGS;
    ServiceTable* table = serviceTable();
    LinkActions actions;
    std::uint32_t status = SERVICE__RET_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(table->linkMutex);
        std::int32_t& countdown = table->linkCountdown;
        const char* name = nameOf(svc);
        switch (svc->linkState) {
        case LINK_INIT:
            if (event != LINK_EVENT_START)
                return SERVICE__ERR_ILLEGAL_STATE;
            actions.startTimer = true;
            svc->linkState = LINK_DISCONNECT;
            break;
        case LINK_DISCONNECT:
        case LINK_CONNECT:
        case LINK_DEAD_LINK:
            if (event == LINK_EVENT_START) {
                LOGG_PRINT(LOG_ERROR_E, 0, "Link state machine: service %s event %s, state %s\n", name,
                           SERVICEG_linkEventName(event), SERVICEG_linkStateName(svc->linkState));
                return SERVICE__ERR_ILLEGAL_STATE;
            }
            if (event == LINK_EVENT_STOP) {
                applyStop(svc, actions);
                break;
            }
            if (event == LINK_EVENT_RX) {
                if (svc->linkState == LINK_DISCONNECT) {
                    LOGG_PRINT(LOG_INFO_E, 0, "Service %s Connected\n", name);
                    actions.event = 0;
                }
                countdown = kLinkCountdown;
                svc->linkState = LINK_CONNECT;
                break;
            }
            if (event != LINK_EVENT_TIMER_EXPIRED) {
                status = SERVICE__ERR_ILLEGAL_STATE;
                break;
            }
            actions.ping = true;
            if (svc->linkState == LINK_DISCONNECT) {
                if (countdown > 0 && --countdown == 0) {
                    LOGG_PRINT(LOG_WARN_E, 0, "Service %s disconnected (timeout)\n", name);
                    actions.event = 1;
                }
            } else if (svc->linkState == LINK_CONNECT) {
                if (countdown > 0 && --countdown == 0) {
                    LOGG_PRINT(LOG_WARN_E, 0, "Service %s disconnect pending (timeout)\n", name);
                    svc->linkState = LINK_DEAD_LINK;
                }
            } else {
                LOGG_PRINT(LOG_WARN_E, 0, "Service %s disconnecting (timeout)\n", name);
                actions.event = 2;
                countdown = kLinkCountdown;
                svc->linkState = LINK_DISCONNECT;
            }
            break;
        default:
            LOGG_PRINT(LOG_ERROR_E, 0, "unknown state! service %s state %s\n", name,
                       SERVICEG_linkEventName(event));
            return SERVICE__ERR_ILLEGAL_STATE;
        }
    }
    runActions(svc, actions);
    return status;
}

int SERVICEG_getLinkState(SERVICEG_serviceT* svc)
{
    std::lock_guard<std::mutex> lock(serviceTable()->linkMutex);
    return svc ? svc->linkState : LINK_INIT;
}

std::uint32_t SERVICEG_init(SERVICEG_serviceT** serviceOut, const SERVICEG_initParamsT* params)
{
    if (serviceOut)
        *serviceOut = nullptr;
    if (!serviceOut || !params || params->sid < 0 || params->sid > 9 || params->tableIndex < 0 ||
        params->tableIndex >= kServices)
        return SERVICE__ERR_INVALID_ARGS;
    SERVICEG_serviceT* svc = &serviceTable()->services[params->tableIndex];
    {
        std::lock_guard<std::mutex> lock(svc->stateMutex);
        svc->sid = params->sid;
        svc->privState = 1;
        svc->exitRequest = 0;
    }
    svc->created = false;
    svc->ops = params->ops;
    svc->queueWaitMs = params->queueWaitMs;
    svc->ctrlChannel = params->ctrlChannel;
    svc->dataChannel = params->dataChannel;
    svc->threadNumber = params->threadNumber;
    svc->ctrlCnt = svc->dataCnt = svc->ctrlDrop = svc->dataDrop = 0;
    svc->linkState = LINK_INIT;
    svc->linkTimer = OS_LYRG_timerT{};

    const char* name = nameOf(svc);
    svc->inFifo = OS_LYRG_msgQueT{};
    svc->inFifo.maxMsgs = params->inFifoDepth;
    svc->inFifo.msgSize = kMsgSize;
    fifoName(svc->inFifo.name, "/InFifo", name);
    svc->outFifo = OS_LYRG_msgQueT{};
    svc->outFifo.maxMsgs = 1;
    svc->outFifo.msgSize = kMsgSize;
    fifoName(svc->outFifo.name, "/OutFifo", name);
    if (OS_LYRG_createMsgQue(&svc->inFifo) != 0)
        return SERVICE__ERR_OUT_OF_RSRCS;
    if (OS_LYRG_createMsgQue(&svc->outFifo) != 0) {
        OS_LYRG_deleteMsgQue(&svc->inFifo);
        return SERVICE__ERR_OUT_OF_RSRCS;
    }

    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = MARSHALG_getMaxSize(std::uint32_t(params->sid));
    cfg.numBuffers = std::max(
        MEM_POOLG_getNumBufs(SVC_COMG_getMemPool(SVC_COMG_getChannelNum(params->ctrlChannel))),
        MEM_POOLG_getNumBufs(SVC_COMG_getMemPool(SVC_COMG_getChannelNum(params->dataChannel))));
    if (ERRG_FAILED(MEM_POOLG_initPool(&svc->pool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg))) {
        OS_LYRG_deleteMsgQue(&svc->inFifo);
        OS_LYRG_deleteMsgQue(&svc->outFifo);
        return SERVICE__ERR_OUT_OF_RSRCS;
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "%s service init internal mempool %p (%dB x %d)\n", name,
               static_cast<void*>(svc->pool), int(cfg.bufferSize), int(cfg.numBuffers));
    svc->created = true;

    SVC_COMG_setRxCb(svc->ctrlChannel, ctrlChannelCb, svc);
    SVC_COMG_setRxCb(svc->dataChannel, dataChannelCb, svc);

    svc->linkSupervision = params->linkSupervision;
    svc->pingChannel = params->pingChannel;
    svc->linkEventCb = params->linkEventCb;
    OS_LYRG_threadParams thread;
    thread.func = serviceThread;
    thread.param = svc;
    thread.name = name;
    thread.id = params->threadNumber;
    try {
        svc->thread = OS_LYRG_createThread(&thread);
    } catch (...) {
        svc->thread = nullptr;
    }
    if (!svc->thread) {
        LOGG_PRINT(LOG_ERROR_E, 0, "%s thread launch timeout/err %d msec \n", name, 1500);
        return SERVICE__ERR_OUT_OF_RSRCS;
    }
    *serviceOut = svc;
    return SERVICE__RET_SUCCESS;
}

std::uint32_t SERVICEG_open(SERVICEG_serviceT* svc, int phase)
{
    if (!svc)
        return SERVICE__ERR_INVALID_ARGS;
    SERVICEG_handlerFrameT frame{svc, phase, 0, nullptr};
    std::uint32_t status = phase == 0 ? SERVICE__INCOMPLETE : SERVICE__RET_SUCCESS;
    if (svc->ops && svc->ops->open)
        status = svc->ops->open(&frame);
    if ((ERRG_FAILED(status) && status != SERVICE__INCOMPLETE) || phase == 1)
        return status;
    svc->ctrlCnt = svc->dataCnt = svc->ctrlDrop = svc->dataDrop = 0;
    svc->openTimeSec = nowSeconds();
    std::lock_guard<std::mutex> lock(svc->stateMutex);
    svc->privState = 0;
    return status;
}

std::uint32_t SERVICEG_close(SERVICEG_serviceT* svc, int phase)
{
    if (!svc)
        return SERVICE__ERR_INVALID_ARGS;
    SERVICEG_handlerFrameT frame{svc, phase, 0, nullptr};
    std::uint32_t status = phase == 0 ? SERVICE__INCOMPLETE : SERVICE__RET_SUCCESS;
    if (svc->ops && svc->ops->close)
        status = svc->ops->close(&frame);
    if ((ERRG_FAILED(status) && status != SERVICE__INCOMPLETE) || phase == 1)
        return status;
    {
        std::lock_guard<std::mutex> lock(svc->stateMutex);
        svc->privState = 1;
    }
    applyStopUnlocked(svc);
    return status;
}

std::uint32_t SERVICEG_ioctl(SERVICEG_serviceT* svc, std::uint32_t code, void* data, std::uint32_t length)
{
    if (!svc)
        return SERVICE__ERR_INVALID_ARGS;
    const std::uint32_t expected = MARSHALG_getSize(code);
    if (length != expected) {
        LOGG_PRINT(LOG_ERROR_E, 0, "Incorrect input length %d expect %d\n", int(length), int(expected));
        return SERVICE__ERR_INVALID_ARGS;
    }
    std::lock_guard<std::mutex> ioctlLock(svc->ioctlMutex);
    // A handle kept past the framework's tear-down reaches no destroyed FIFO.
    if (!svc->created)
        return SERVICE__ERR_SVC_MNGR_CLOSED;
    SERVICEG_msgT stale;
    std::uint32_t staleLength = kMsgSize;
    while (OS_LYRG_recvMsg(&svc->outFifo, &stale, &staleLength, 0) == 0) {
        MEM_POOLG_free(stale.buffer);
        staleLength = kMsgSize;
    }
    SERVICEG_msgT request;
    request.hdr.setKind(SERVICEG_REQUEST);
    request.hdr.setLength(length);
    request.hdr.code = code;
    std::uint32_t status = MEM_POOLG_alloc(svc->pool, length, &request.buffer);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_ERROR_E, status, "Alloc failed for%dB\n", int(length));
        return SERVICE__ERR_OUT_OF_MEM;
    }
    // A command without an argument may come with no payload at all: it is sent as zeros.
    if (length > 0 && data)
        std::memcpy(request.buffer->dataP, data, length);
    else if (length > 0)
        std::memset(request.buffer->dataP, 0, length);
    request.buffer->dataLen = length;
    request.channel = svc->ctrlChannel;
    if (!postMsg(&svc->inFifo, request)) {
        LOGG_PRINT(LOG_ERROR_E, 0, "Send failed\n");
        MEM_POOLG_free(request.buffer);
        return SERVICE__ERR_OUT_OF_RSRCS;
    }
    SERVICEG_msgT reply;
    std::uint32_t replyLength = kMsgSize;
    const int waited = OS_LYRG_recvMsg(&svc->outFifo, &reply, &replyLength, kIoctlReplyWaitMs);
    if (waited != 0 || replyLength != kMsgSize) {
        LOGG_PRINT(LOG_ERROR_E, 0, "msg=0x%08x timeout or err (%dms), status=%d\n", code,
                   int(kIoctlReplyWaitMs), waited);
        return SERVICE__ERR_TIMEOUT;
    }
    if (reply.hdr.length() != length)
        LOGG_PRINT(LOG_ERROR_E, 0, "msg 0x%08x response len. expect=%d got=%d\n", code, int(length),
                   int(reply.hdr.length()));
    const std::uint32_t copy = std::min({length, reply.hdr.length(), reply.buffer ? reply.buffer->dataLen : 0u});
    if (copy > 0 && data)
        std::memcpy(data, reply.buffer->dataP, copy);
    MEM_POOLG_free(reply.buffer);
    return reply.hdr.status;
}

std::uint32_t SERVICEG_sendMsg2Peer(SERVICEG_serviceT* svc, SERVICEG_peerMsgT* msg)
{
    if (!svc || !msg)
        return SERVICE__ERR_INVALID_ARGS;
    SVC_COMG_handleT channel = msg->channelSelect == 0 ? svc->ctrlChannel : svc->dataChannel;
    const int channelNum = SVC_COMG_getChannelNum(channel);
    const std::uint32_t marshalSize = MARSHALG_getMarshalSize(msg->code);
    std::uint32_t size = marshalSize + kHeaderRoom;
    const bool plain = msg->payload && msg->payloadLength > 0 && !msg->payloadChain;
    if (plain)
        size += msg->payloadLength;
    MEM_POOLG_bufDescH out = nullptr;
    std::uint32_t status = MEM_POOLG_alloc(SVC_COMG_getMemPool(channelNum), size, &out);
    if (ERRG_FAILED(status)) {
        // This line must not ask the logger for another buffer.
        const int mode = LOGG_getForwardMode();
        LOGG_setForwardMode(0);
        LOGG_PRINT(LOG_DEBUG_E, status, "Alloc failed for %d B on chan %d\n", int(size), channelNum);
        LOGG_setForwardMode(mode);
        return status;
    }
    out->dataP += kHeaderRoom;
    MARSHALG_convert(MARSHALG_PACK, msg->code, msg->data, out->dataP, nullptr);
    out->dataLen = marshalSize;
    if (msg->payloadChain) {
        MEM_POOLG_chain(out, msg->payloadChain);
    } else if (plain) {
        std::memcpy(out->dataP + marshalSize, msg->payload, msg->payloadLength);
        out->dataLen += msg->payloadLength;
    }
    SERVICEG_msgHdrT hdr;
    hdr.setKind(SERVICEG_DATA);
    hdr.code = msg->code;
    const std::uint32_t total = MEM_POOLG_getChainLen(out);
    hdr.setLength(total);
    msg->payloadLength = total - marshalSize;
    const std::uint32_t words[3] = {hdr.flags, hdr.code, hdr.status};
    status = SVC_COMG_channelSend(channel, words, out);
    if (ERRG_FAILED(status))
        MEM_POOLG_free(out);
    return status;
}

std::uint32_t SERVICEG_stop(SERVICEG_serviceT* svc)
{
    if (!svc)
        return SERVICE__ERR_INVALID_ARGS;
    applyStopUnlocked(svc);
    if (svc->thread) {
        std::lock_guard<std::mutex> lock(svc->stateMutex);
        svc->exitRequest = 1;
    }
    return SERVICE__RET_SUCCESS;
}

std::uint32_t SERVICEG_deInit(SERVICEG_serviceT* svc)
{
    if (!svc)
        return SERVICE__ERR_INVALID_ARGS;
    if (svc->thread) {
        {
            std::lock_guard<std::mutex> lock(svc->stateMutex);
            svc->exitRequest = 1;
        }
        if (OS_LYRG_waitForThread(svc->thread) != 0)
            LOGG_PRINT(LOG_ERROR_E, 0, "OS_LYRG_waitForThread failed\n");
        svc->thread = nullptr;
    }
    stopLinkTimer(svc);
    SVC_COMG_setRxCb(svc->ctrlChannel, nullptr, nullptr);
    SVC_COMG_setRxCb(svc->dataChannel, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> ioctlLock(svc->ioctlMutex);
        svc->created = false;
        // Messages still queued hold pool buffers.
        for (OS_LYRG_msgQueT* fifo : {&svc->inFifo, &svc->outFifo}) {
            SERVICEG_msgT msg;
            std::uint32_t length = kMsgSize;
            while (OS_LYRG_recvMsg(fifo, &msg, &length, 0) == 0) {
                MEM_POOLG_free(msg.buffer);
                length = kMsgSize;
            }
            if (OS_LYRG_deleteMsgQue(fifo) != 0)
                LOGG_PRINT(LOG_WARN_E, 0, "warning OS_LYRG_deleteMsgQue failed\n");
        }
    }
    MEM_POOLG_closePool(svc->pool);
    svc->pool = nullptr;
    std::lock_guard<std::mutex> lock(svc->stateMutex);
    svc->privState = 1;
    svc->ops = nullptr;
    return SERVICE__RET_SUCCESS;
}

void SERVICEG_showStats(SERVICEG_serviceT* svc)
{
    if (!svc)
        return;
    int state;
    {
        std::lock_guard<std::mutex> lock(svc->stateMutex);
        state = svc->privState;
    }
    const char* text = state == 0 ? "OPEN" : state == 1 ? "CLOSED" : "INVALID_STATE";
    LOGG_PRINT(LOG_INFO_E, 0, "sid=%d %-8s %-6s : ctrlCnt=%d dataCnt=%d  (ctrtDrop=%d, dataDtrp=%d)\n", svc->sid,
               nameOf(svc), text, int(svc->ctrlCnt.load()), int(svc->dataCnt.load()),
               int(svc->ctrlDrop.load()), int(svc->dataDrop.load()));
}

bool SERVICEG_isOpen(SERVICEG_serviceT* svc)
{
    if (!svc)
        return false;
    std::lock_guard<std::mutex> lock(svc->stateMutex);
    return svc->privState == 0;
}

const char* SERVICEG_getName(SERVICEG_serviceT* svc)
{
    return nameOf(svc);
}

SERVICEG_serviceT* SERVICEG_getService(int index)
{
    return index >= 0 && index < kServices ? &serviceTable()->services[index] : nullptr;
}

MEM_POOLG_handleT SERVICEG_getMemPool(SERVICEG_serviceT* svc)
{
    return svc ? SVC_COMG_getMemPool(SVC_COMG_getChannelNum(svc->ctrlChannel)) : nullptr;
}

std::uint32_t SERVICEG_sendLinkCode(std::uint32_t code)
{
    SERVICEG_serviceT* manager = SERVICEG_getService(0);
    if (!manager || !manager->created)
        return SERVICE__ERR_SVC_MNGR_CLOSED;
    return sendLinkMsg(manager->ctrlChannel, code);
}
