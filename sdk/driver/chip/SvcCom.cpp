#include "driver/chip/ConnLayer.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"

#include <cstring>
#include <mutex>

struct SVC_COMG_channelT
{
    int channelNum = -1;
    CONN_LYRG_handleT connection = nullptr;
    MEM_POOLG_handleT pool = nullptr;
    SVC_COMG_rxCbT rxCb = nullptr; // guarded by mutex
    void* userData = nullptr;      // guarded by mutex
    std::mutex mutex;
};

namespace {

struct ChannelModule
{
    std::mutex tableLock; // guards binding and unbinding of channel records
    SVC_COMG_channelT channels[kChannels];
};

ChannelModule* channelModule()
{
    return bv::driver::moduleRecord<ChannelModule>(bv::driver::kSlotServiceChannels);
}

void resetRecord(SVC_COMG_channelT& channel)
{
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.channelNum = -1;
    channel.connection = nullptr;
    channel.pool = nullptr;
    channel.rxCb = nullptr;
    channel.userData = nullptr;
}

std::uint32_t readWord(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void writeWord(std::uint8_t* bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = std::uint8_t(value >> (8 * i));
}

// Receive callback of the connection layer for one channel.
void SVC_COMP_recv(void* userData, MEM_POOLG_bufDescH buffer)
{
    auto* channel = static_cast<SVC_COMG_channelT*>(userData);
    if (buffer->dataLen < kServiceHeaderSize) {
        // Too short for a service header: nothing in it can be trusted.
        LOGG_PRINT(LOG_ERROR_E, 0, "SVC COM: short packet (%u bytes) on channel %d dropped\n",
                   buffer->dataLen, channel->channelNum);
        MEM_POOLG_free(buffer);
        return;
    }
    std::uint32_t header[3];
    for (int i = 0; i < 3; ++i)
        header[i] = readWord(buffer->dataP + 4 * i);
    buffer->dataP += kServiceHeaderSize;
    buffer->dataLen -= kServiceHeaderSize;
    std::lock_guard<std::mutex> lock(channel->mutex);
    if (channel->rxCb)
        channel->rxCb(channel->userData, header, buffer);
    else
        MEM_POOLG_free(buffer);
}

} // namespace

std::uint32_t SVC_COMG_init()
{
    ChannelModule* module = channelModule();
    std::lock_guard<std::mutex> lock(module->tableLock);
    for (SVC_COMG_channelT& channel : module->channels)
        resetRecord(channel);
    return SVC_COM__RET_SUCCESS;
}

std::uint32_t SVC_COMG_open(SVC_COMG_handleT* channelOut, const SVC_COMG_openParamsT* params)
{
    if (channelOut)
        *channelOut = nullptr;
    if (!channelOut || !params || params->channelNum < 0 || params->channelNum >= kChannels)
        return SVC_COM__ERR_INVALID_CHANNEL;
    ChannelModule* module = channelModule();
    SVC_COMG_channelT& channel = module->channels[params->channelNum];
    {
        std::lock_guard<std::mutex> tableLock(module->tableLock);
        std::lock_guard<std::mutex> lock(channel.mutex);
        channel.channelNum = params->channelNum;
        channel.connection = params->connection;
        channel.pool = params->pool;
        channel.rxCb = params->rxCb;
        channel.userData = params->userData;
    }
    CONN_LYRG_setChannelCb(params->connection, params->channelNum, SVC_COMP_recv, nullptr, &channel);
    *channelOut = &channel;
    return SVC_COM__RET_SUCCESS;
}

std::uint32_t SVC_COMG_setRxCb(SVC_COMG_handleT channel, SVC_COMG_rxCbT rxCb, void* userData)
{
    if (!channel)
        return SVC_COM__ERR_INVALID_CHANNEL;
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->rxCb = rxCb;
    channel->userData = userData;
    return SVC_COM__RET_SUCCESS;
}

std::uint32_t SVC_COMG_channelSend(SVC_COMG_handleT channel, const std::uint32_t* header,
                                   MEM_POOLG_bufDescH chain)
{
    if (!channel || !chain || channel->channelNum < 0)
        return SVC_COM__ERR_SEND;
    chain->dataP -= kServiceHeaderSize;
    chain->dataLen += kServiceHeaderSize;
    if (header) {
        for (int i = 0; i < 3; ++i)
            writeWord(chain->dataP + 4 * i, header[i]);
    }
    const std::uint32_t status = CONN_LYRG_send(channel->connection, channel->channelNum, chain);
    if ((status & 0xFFFF) != 0) {
        LOGG_PRINT(LOG_ERROR_E, status, "SVC COM: failed to send packet.\n");
        return SVC_COM__ERR_SEND;
    }
    return SVC_COM__RET_SUCCESS;
}

MEM_POOLG_handleT SVC_COMG_getMemPool(int channelNum)
{
    if (channelNum < 0 || channelNum >= kChannels) {
        LOGG_PRINT(LOG_ERROR_E, 0, "SVC COM: channelNum (%d) out of range [%d].\n", channelNum, kChannels);
        return nullptr;
    }
    ChannelModule* module = channelModule();
    std::lock_guard<std::mutex> tableLock(module->tableLock);
    return module->channels[channelNum].pool;
}

std::uint32_t SVC_COMG_close(SVC_COMG_handleT channel)
{
    if (!channel)
        return SVC_COM__RET_SUCCESS;
    if (channel->connection && channel->channelNum >= 0)
        CONN_LYRG_setChannelCb(channel->connection, channel->channelNum, nullptr, nullptr, nullptr);
    ChannelModule* module = channelModule();
    std::lock_guard<std::mutex> tableLock(module->tableLock);
    resetRecord(*channel);
    return SVC_COM__RET_SUCCESS;
}

std::uint32_t SVC_COMG_deInit()
{
    return SVC_COMG_init();
}

int SVC_COMG_getChannelNum(SVC_COMG_handleT channel)
{
    return channel ? channel->channelNum : -1;
}
