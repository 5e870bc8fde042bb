#pragma once

// The chip service framework on the host.
//
// Each of the chip's numbered services (system, logger, video, depth, webcam, algorithm, position
// sensors and the service manager) has a host service: a record, a thread that alone runs its
// handlers, an inbound FIFO of 32-byte messages, a one-slot reply FIFO, an internal buffer pool and
// a control and a data channel to the chip. A host caller asks a service for something with a
// synchronous host ioctl; the service's host handler answers it on the host or the request goes on
// to the chip and the chip's response comes back. The service manager also supervises the link
// with a ping every 500 ms and a four-state link state machine.
//
// Channel callbacks run on the connection receive threads and only post into the inbound FIFO;
// the link timer runs on its own thread. Every function returns a chip status.

#include "driver/OsLayer.h"
#include "driver/chip/ConnLayer.h"
#include "driver/chip/MemPool.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// Statuses of the framework (processor HOST, module SERVICE).
inline constexpr std::uint32_t SERVICE__RET_SUCCESS = 0x01090000;
inline constexpr std::uint32_t SERVICE__ERR_INVALID_ARGS = 0x01090002;
inline constexpr std::uint32_t SERVICE__ERR_OUT_OF_MEM = 0x01090003;
inline constexpr std::uint32_t SERVICE__ERR_OUT_OF_RSRCS = 0x01090004;
inline constexpr std::uint32_t SERVICE__ERR_TIMEOUT = 0x01090006;
inline constexpr std::uint32_t SERVICE__ERR_ILLEGAL_STATE = 0x01090009;
inline constexpr std::uint32_t SERVICE__INCOMPLETE = 0x0109000B;
inline constexpr std::uint32_t SERVICE__ERR_SVC_MNGR_CLOSED = 0x0109000E;
inline constexpr std::uint32_t SERVICE__ERR_TRY_TO_CLOSE_SVC_MNGR = 0x0109000F;
inline constexpr std::uint32_t SERVICE__ERR_TRY_TO_OPEN_SVC_MNGR = 0x01090010;
inline constexpr std::uint32_t SERVICE__ERR_READ_FAIL_COMM_DISCONNECTED = 0x01090011;

inline constexpr int kServices = 10;
inline constexpr std::uint32_t kIoctlReplyWaitMs = 1500;
inline constexpr std::uint32_t kLinkPeriodMs = 500;
inline constexpr std::int32_t kLinkCountdown = 10;

// Generic ioctls understood by every service.
inline constexpr std::uint32_t INU_CMDG_FREE_BUF_E = 0x00000001;
inline constexpr std::uint32_t INU_CMDG_GET_READ_FUNC_E = 0x0000000C;
// Link-control codes.
inline constexpr std::uint32_t kLinkPing = 15;
inline constexpr std::uint32_t kLinkTimerStart = 16;
inline constexpr std::uint32_t kLinkTimerStop = 17;

enum SERVICEG_msgKindE : std::uint32_t
{
    SERVICEG_REQUEST = 0,
    SERVICEG_RESPONSE = 1,
    SERVICEG_DATA = 2,
    SERVICEG_LINK = 3,
};

// The 12-byte service header: word 0 = kind (bits 0-1) | payload length (bits 2-27) |
// origin (bits 28-29; 0 = this host) | carried bits (30-31); word 1 = message code; word 2 = status.
struct SERVICEG_msgHdrT
{
    std::uint32_t flags = 0;
    std::uint32_t code = 0;
    std::uint32_t status = 0;

    std::uint32_t kind() const { return flags & 3; }
    std::uint32_t length() const { return (flags >> 2) & 0x3FFFFFF; }
    std::uint32_t origin() const { return (flags >> 28) & 3; }
    void setKind(std::uint32_t k) { flags = (flags & ~3u) | (k & 3); }
    void setLength(std::uint32_t n) { flags = (flags & ~(0x3FFFFFFu << 2)) | ((n & 0x3FFFFFF) << 2); }
};

// The unit of every service FIFO.
struct SERVICEG_msgT
{
    SERVICEG_msgHdrT hdr;
    std::uint32_t spare = 0;
    MEM_POOLG_bufDescH buffer = nullptr; // the unmarshalled struct, payload chained behind
    SVC_COMG_handleT channel = nullptr;
};
static_assert(sizeof(SERVICEG_msgT) == 32, "a service message is 32 bytes");

struct SERVICEG_serviceT;

// What a handler gets: phase 0 while a request goes out, 1 when the chip's answer is back.
struct SERVICEG_handlerFrameT
{
    SERVICEG_serviceT* service;
    int phase;
    std::uint32_t code;
    void* data;
};

using SERVICEG_handlerT = std::uint32_t (*)(SERVICEG_handlerFrameT* frame);
// Message handler and channel hooks: (service, code, struct, payload or null, payload length,
// the chain link holding the payload; a hook that keeps the payload clears the link).
using SERVICEG_msgHandlerT = std::uint32_t (*)(SERVICEG_serviceT* service, std::uint32_t code,
                                               void* data, std::uint8_t* payload,
                                               std::uint32_t payloadLength,
                                               MEM_POOLG_bufDescH* chainLink);
// A service's read function: (reader's record, stream id, time-out in ms).
using SERVICEG_readFuncT = std::uint32_t (*)(void* record, std::uint32_t streamId, std::uint32_t timeoutMs);
// Link events reported to the driver: 0 connected, 1 disconnected, 2 disconnecting.
using SERVICEG_linkEventCb = void (*)(int sid, int event);

struct SERVICEG_opsT
{
    const char* (*name)() = nullptr;
    SERVICEG_handlerT open = nullptr;
    SERVICEG_handlerT close = nullptr;
    SERVICEG_handlerT hostIoctl = nullptr;
    SERVICEG_msgHandlerT hostHandleMsg = nullptr;
    void (*tick)(SERVICEG_serviceT* service) = nullptr;
    SERVICEG_msgHandlerT ctrlChanHook = nullptr;
    SERVICEG_msgHandlerT dataChanHook = nullptr;
};

enum SERVICEG_linkStateE : int
{
    LINK_INIT = 0,
    LINK_DISCONNECT = 1,
    LINK_CONNECT = 2,
    LINK_DEAD_LINK = 3,
};

enum SERVICEG_linkEventE : int
{
    LINK_EVENT_START = 0,
    LINK_EVENT_TIMER_EXPIRED = 1,
    LINK_EVENT_RX = 2,
    LINK_EVENT_STOP = 3,
};

struct SERVICEG_serviceT
{
    int sid = 0;
    int privState = 1;   // 0 open, 1 closed; under stateMutex
    int exitRequest = 0; // under stateMutex
    std::mutex stateMutex;
    bool created = false; // FIFOs, mutexes and pool exist
    const SERVICEG_opsT* ops = nullptr;
    SVC_COMG_handleT ctrlChannel = nullptr;
    SVC_COMG_handleT dataChannel = nullptr;
    MEM_POOLG_handleT pool = nullptr;
    OS_LYRG_threadT* thread = nullptr;
    int threadNumber = 0;
    std::mutex ioctlMutex;
    OS_LYRG_msgQueT inFifo;
    OS_LYRG_msgQueT outFifo;
    std::atomic<std::uint32_t> ctrlCnt{0}, dataCnt{0}, ctrlDrop{0}, dataDrop{0};
    std::uint32_t openTimeSec = 0;
    std::uint32_t queueWaitMs = 200;
    int linkState = LINK_INIT; // under the table's link mutex
    OS_LYRG_timerT linkTimer;
    std::mutex linkTimerMutex; // serialises starting and stopping the link timer
    bool linkSupervision = false;
    int pingChannel = 0; // 0 control, 1 data
    SERVICEG_linkEventCb linkEventCb = nullptr;
};

struct SERVICEG_initParamsT
{
    int tableIndex = 0;
    int sid = 0;
    int threadNumber = 0;
    std::uint16_t inFifoDepth = 16;
    SVC_COMG_handleT ctrlChannel = nullptr;
    SVC_COMG_handleT dataChannel = nullptr;
    const SERVICEG_opsT* ops = nullptr;
    std::uint32_t queueWaitMs = 200;
    bool linkSupervision = false;
    int pingChannel = 0;
    SERVICEG_linkEventCb linkEventCb = nullptr;
};

// A one-way data message: struct plus a payload given as plain bytes or as a buffer chain.
struct SERVICEG_peerMsgT
{
    int channelSelect = 1; // 0 control, 1 data
    std::uint32_t code = 0;
    void* data = nullptr;
    const void* payload = nullptr;
    std::uint32_t payloadLength = 0; // replaced by the total payload length sent
    MEM_POOLG_bufDescH payloadChain = nullptr;
};

std::uint32_t SERVICEG_init(SERVICEG_serviceT** service, const SERVICEG_initParamsT* params);
std::uint32_t SERVICEG_open(SERVICEG_serviceT* service, int phase);
std::uint32_t SERVICEG_close(SERVICEG_serviceT* service, int phase);
// Synchronous host ioctl; `length` must equal the raw struct size of the code. The reply's
// struct is copied back into `data`.
std::uint32_t SERVICEG_ioctl(SERVICEG_serviceT* service, std::uint32_t code, void* data, std::uint32_t length);
std::uint32_t SERVICEG_sendMsg2Peer(SERVICEG_serviceT* service, SERVICEG_peerMsgT* msg);
std::uint32_t SERVICEG_stop(SERVICEG_serviceT* service);
std::uint32_t SERVICEG_deInit(SERVICEG_serviceT* service);
void SERVICEG_showStats(SERVICEG_serviceT* service);
bool SERVICEG_isOpen(SERVICEG_serviceT* service);
const char* SERVICEG_getName(SERVICEG_serviceT* service);
SERVICEG_serviceT* SERVICEG_getService(int index);
MEM_POOLG_handleT SERVICEG_getMemPool(SERVICEG_serviceT* service);
// Sends a link-control message with `code` on the service manager's control channel.
std::uint32_t SERVICEG_sendLinkCode(std::uint32_t code);
// Feeds one event to the link state machine of a supervised service.
std::uint32_t SERVICEP_linkStateMachineInvoke(SERVICEG_serviceT* service, int event);
int SERVICEG_getLinkState(SERVICEG_serviceT* service);
const char* SERVICEG_linkStateName(int state);
const char* SERVICEG_linkEventName(int event);
