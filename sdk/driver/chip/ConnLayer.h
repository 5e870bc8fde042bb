#pragma once

// The connection layer and the service channels between the host and the vision chip.
//
// Up to four connections, each bound to one interface (a USB interface in the product, a byte
// pipe in the tests), with a receive thread, a transmit thread and a transmit ring of at most 1024
// packets. Every packet starts with a 4-byte connection header: the length of what follows in bits
// 0-25 and the channel (0-18) in bits 26-31. On top, 19 service channels, each bound to one
// connection and one buffer pool, put the 12-byte service header in front of outgoing messages and
// hand incoming ones, without headers, to the owning service's callback.
//
// Buffers travel by reference: a sender reserves 16 bytes of header room at the front of each
// buffer and each layer steps the data start back over its header.

#include "driver/OsLayer.h"
#include "driver/chip/MemPool.h"

#include <cstdint>

// Statuses of the connection layer (module CONN_LYR) and the channels (module SVC_COM).
inline constexpr std::uint32_t CONN_LYR__RET_SUCCESS = 0x01060000;
inline constexpr std::uint32_t CONN_LYR__ERR_OUT_OF_RSRCS = 0x01060004;
inline constexpr std::uint32_t CONN_LYR__ERR_OPEN_FAILED = 0x0106000B;
inline constexpr std::uint32_t CONN_LYR__ERR_NO_FREE_CONNECTIONS = 0x0106000C;
inline constexpr std::uint32_t CONN_LYR__ERR_TX_RING_FULL = 0x0106000D;
inline constexpr std::uint32_t CONN_LYR__ERR_CONNECTION_IS_DOWN = 0x0106000E;
inline constexpr std::uint32_t CONN_LYR__ERR_SHORT_READ = 0x0106000F;
inline constexpr std::uint32_t CONN_LYR__ERR_RX_TIMEOUT = 0x01060010;
inline constexpr std::uint32_t CONN_LYR__ERR_RX_QUIET1 = 0x01060011;
inline constexpr std::uint32_t CONN_LYR__ERR_RX_QUIET2 = 0x01060012;
inline constexpr std::uint32_t SVC_COM__RET_SUCCESS = 0x01020000;
inline constexpr std::uint32_t SVC_COM__ERR_OUT_OF_RSRCS = 0x01020004;
inline constexpr std::uint32_t SVC_COM__ERR_SEND = 0x0102000C;
inline constexpr std::uint32_t SVC_COM__ERR_INVALID_CHANNEL = 0x0102000D;

inline constexpr int kConnections = 4;
inline constexpr int kChannels = 19;
inline constexpr std::uint32_t kConnHeaderSize = 4;
inline constexpr std::uint32_t kServiceHeaderSize = 12;
inline constexpr std::uint32_t kHeaderRoom = kConnHeaderSize + kServiceHeaderSize;
inline constexpr std::uint32_t kTxRingCapacity = 1024;
// Longest payload drained from the interface when a packet cannot be received.
inline constexpr std::uint32_t kDrainBufferSize = 2560000;
inline constexpr std::uint32_t kMaxPacketLength = (1u << 26) - 1;

// Interface capability bits.
enum CONN_LYRG_capsE : std::uint32_t
{
    CONN_LYRG_CAP_RX = 1,
    CONN_LYRG_CAP_TX = 2,
    CONN_LYRG_CAP_TX_CHAIN = 4,
    CONN_LYRG_CAP_PEEK = 8,
    CONN_LYRG_CAP_STREAM = 16,
    CONN_LYRG_CAP_RX_TIMEOUT = 32,
};

// The operations of one interface, filled in by its binder. Statuses as chip statuses.
struct CONN_LYRG_interfaceOpsT
{
    std::uint32_t (*open)(void* binderContext, std::uint32_t params, void** handle) = nullptr;
    std::uint32_t (*close)(void* handle) = nullptr;
    std::uint32_t (*caps)(void* handle, std::uint32_t* caps) = nullptr;
    std::uint32_t (*write)(void* handle, const void* data, std::uint32_t length, std::uint32_t* written) = nullptr;
    std::uint32_t (*writeChain)(void* handle, MEM_POOLG_bufDescH chain, std::uint32_t* written) = nullptr;
    std::uint32_t (*read)(void* handle, void* data, std::uint32_t length, std::uint32_t* read) = nullptr;
    std::uint32_t (*readTimeout)(void* handle, void* data, std::uint32_t length, std::uint32_t* read,
                                 std::uint32_t msec) = nullptr;
    std::uint32_t (*peek)(void* handle, void* data, std::uint32_t length, std::uint32_t* read) = nullptr;
};

// Fills in the operations of an interface; `context` goes to its open operation.
struct CONN_LYRG_interfaceBinderT
{
    void (*bind)(CONN_LYRG_interfaceOpsT* ops, void* context) = nullptr;
    void* context = nullptr;
};

struct CONN_LYRG_openParamsT
{
    std::uint32_t interfaceParams = 0; // the interface index
    CONN_LYRG_interfaceBinderT binder;
    std::uint32_t txDepth = kTxRingCapacity;
    MEM_POOLG_handleT rxPool = nullptr;
    MEM_POOLG_cfgT rxPoolCfg;
};

struct CONN_LYRG_entryT;
using CONN_LYRG_handleT = CONN_LYRG_entryT*;

// Receive callback of a channel: (user data, buffer whose data starts behind the connection header).
using CONN_LYRG_rxCbT = void (*)(void* userData, MEM_POOLG_bufDescH buffer);
// Send-complete callback: (user data, chain, data starting behind the connection header).
using CONN_LYRG_txDoneCbT = void (*)(void* userData, MEM_POOLG_bufDescH chain);

struct CONN_LYRG_statsT
{
    std::uint32_t txBytes, txPackets, rxBytes, rxPackets, rxOverflows, txOverflows, rxNoMem, txErrors;
};

std::uint32_t CONN_LYRG_init();
std::uint32_t CONN_LYRG_open(CONN_LYRG_handleT* connection, const CONN_LYRG_openParamsT* params);
std::uint32_t CONN_LYRG_setChannelCb(CONN_LYRG_handleT connection, int channel, CONN_LYRG_rxCbT rxCb,
                                     CONN_LYRG_txDoneCbT txDoneCb, void* userData);
// Queues a chain on the transmit ring; the caller keeps (and releases) the chain on failure.
std::uint32_t CONN_LYRG_send(CONN_LYRG_handleT connection, int channel, MEM_POOLG_bufDescH chain);
std::uint32_t CONN_LYRG_close(CONN_LYRG_handleT connection);
std::uint32_t CONN_LYRG_deInit();
void CONN_LYRG_showStats(CONN_LYRG_handleT connection, int which);
CONN_LYRG_statsT CONN_LYRG_getStats(CONN_LYRG_handleT connection);

// ---- Service channels ----

struct SVC_COMG_channelT;
using SVC_COMG_handleT = SVC_COMG_channelT*;

// Receive callback of a service: (user data, the three header words, buffer at the struct).
using SVC_COMG_rxCbT = void (*)(void* userData, const std::uint32_t header[3], MEM_POOLG_bufDescH buffer);

struct SVC_COMG_openParamsT
{
    int channelNum = -1;
    CONN_LYRG_handleT connection = nullptr;
    MEM_POOLG_handleT pool = nullptr;
    SVC_COMG_rxCbT rxCb = nullptr;
    void* userData = nullptr;
};

std::uint32_t SVC_COMG_init();
std::uint32_t SVC_COMG_open(SVC_COMG_handleT* channel, const SVC_COMG_openParamsT* params);
std::uint32_t SVC_COMG_setRxCb(SVC_COMG_handleT channel, SVC_COMG_rxCbT rxCb, void* userData);
// Steps the data start back over the service header, writes the header words (when given) and
// queues the chain on the channel's connection. On failure the caller releases the chain.
std::uint32_t SVC_COMG_channelSend(SVC_COMG_handleT channel, const std::uint32_t* header,
                                   MEM_POOLG_bufDescH chain);
MEM_POOLG_handleT SVC_COMG_getMemPool(int channelNum);
std::uint32_t SVC_COMG_close(SVC_COMG_handleT channel);
std::uint32_t SVC_COMG_deInit();
int SVC_COMG_getChannelNum(SVC_COMG_handleT channel);
