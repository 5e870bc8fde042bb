#include "driver/chip/SvcMngr.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/HostServices.h"
#include "driver/chip/Marshal.h"
#include "driver/chip/StreamServices.h"
#include "driver/chip/Streamer.h"

#include <cstring>
#include <utility>
#include <mutex>

namespace {

struct PoolRow
{
    std::uint32_t bufferSize;
    std::uint32_t buffers;
};

// Control channels share pool 0; each data channel has a pool sized for its largest packet.
const PoolRow kPools[kMngrPools] = {
    {3000, 128}, {16512, 80}, {4915328, 4}, {4917376, 6}, {2457728, 6},
    {2457728, 6}, {9344, 2},  {592, 512},   {42000, 32},  {640, 128},
};

struct ChannelRow
{
    int pool;
    int connection;
};

const ChannelRow kChannelRows[kChannels] = {
    {0, 0}, {0, 0}, {1, 0}, {0, 0}, {2, 0}, {0, 1}, {3, 1}, {0, 2}, {4, 2}, {0, 3},
    {5, 3}, {0, 0}, {6, 0}, {0, 0}, {7, 0}, {0, 0}, {8, 0}, {0, 0}, {9, 0},
};

struct ServiceRow
{
    int sid;
    const char* name;
    int ctrlChannel;
    int threadNumber;
    std::uint16_t fifoDepth;
    std::uint32_t queueWaitMs;
    bool linkSupervision;
};

const ServiceRow kServiceRows[kServices] = {
    {0, "SVC_MNGR", 0, 1, 16, 200, true},
    {1, "SYSTEM", 1, 2, 80, 200, false},
    {2, "LOGGER", 13, 8, 96, 50, false},
    {3, "VIDEO", 5, 4, 16, 200, false},
    {4, "DEPTH", 7, 6, 16, 200, false},
    {5, "WEBCAM", 9, 5, 16, 200, false},
    {6, "Not implemented", 3, 3, 100, 200, false},
    {7, "ALG", 11, 7, 16, 200, false},
    {8, "Not implemented", 15, 9, 16, 200, false},
    {9, "POS_SENSORS", 17, 10, 16, 200, false},
};

const char* placeholderName()
{
    return "Not implemented";
}

const char* managerName()
{
    return "SVC_MNGR";
}

const SERVICEG_opsT kPlaceholderOps = [] {
    SERVICEG_opsT ops;
    ops.name = placeholderName;
    return ops;
}();

const SERVICEG_opsT kManagerOps = [] {
    SERVICEG_opsT ops;
    ops.name = managerName;
    ops.open = SVC_MNGRG_hostOpen;
    ops.hostIoctl = SVC_MNGRG_hostIoctl;
    return ops;
}();

struct ManagerRecord
{
    std::int32_t hostKind = 0;
    CONN_LYRG_interfaceBinderT binder;
    const SERVICEG_opsT* opsOverride[kServices] = {};
    MEM_POOLG_handleT pools[kMngrPools] = {};
    CONN_LYRG_handleT connections[kConnections] = {};
    SVC_COMG_handleT channels[kChannels] = {};
    SERVICEG_serviceT* services[kServices] = {};
    bool built = false;
};

ManagerRecord* manager()
{
    return bv::driver::moduleRecord<ManagerRecord>(bv::driver::kSlotServiceManager);
}

// The host halves of the services, by row; rows 6 and 8 have none.
const SERVICEG_opsT* builtInOps(int row)
{
    switch (row) {
    case 0:
        return &kManagerOps;
    case 1:
        return SYSTEMG_getOps();
    case 2:
        return LOGGERG_getOps();
    case 3:
        return VIDEOG_getOps();
    case 4:
        return DEPTHG_getOps();
    case 5:
        return WEBCAMG_getOps();
    case 7:
        return ALGG_getOps();
    case 9:
        return POS_SENSORSG_getOps();
    default:
        return &kPlaceholderOps;
    }
}

const SERVICEG_opsT* opsOfRow(const ManagerRecord* m, int row)
{
    if (row == 0)
        return &kManagerOps;
    return m->opsOverride[row] ? m->opsOverride[row] : builtInOps(row);
}

std::uint32_t allocMemPools(ManagerRecord* m)
{
    for (int i = 0; i < kMngrPools; ++i) {
        MEM_POOLG_cfgT cfg;
        cfg.bufferSize = kPools[i].bufferSize;
        cfg.numBuffers = kPools[i].buffers;
        MEM_POOLG_initPool(&m->pools[i], MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg);
        LOGG_PRINT(LOG_DEBUG_E, 0, "SVC_MNGR: alloc mempool type=%d(%dBx%d).handle=%p\n", i,
                   int(cfg.bufferSize), int(cfg.numBuffers), static_cast<void*>(m->pools[i]));
        if (!m->pools[i])
            return SVC_MNGR__ERR_OUT_OF_MEM;
    }
    return SVC_MNGR__RET_SUCCESS;
}

std::uint32_t openConns(ManagerRecord* m)
{
    for (int i = 0; i < kConnections; ++i) {
        CONN_LYRG_openParamsT params;
        params.interfaceParams = std::uint32_t(i + 1);
        params.binder = m->binder;
        params.txDepth = kTxRingCapacity;
        const std::uint32_t status = CONN_LYRG_open(&m->connections[i], &params);
        LOGG_PRINT(LOG_DEBUG_E, 0, "SVC_MNGR: create connection type=%d.handle=%p\n", 2,
                   static_cast<void*>(m->connections[i]));
        if (ERRG_FAILED(status))
            return SVC_MNGR__ERR_CREATE_GP_HOST_CONNECTION_FAIL;
    }
    return SVC_MNGR__RET_SUCCESS;
}

std::uint32_t openChannels(ManagerRecord* m)
{
    for (int c = 0; c < kChannels; ++c) {
        SVC_COMG_openParamsT params;
        params.channelNum = c;
        params.connection = m->connections[kChannelRows[c].connection];
        params.pool = m->pools[kChannelRows[c].pool];
        const std::uint32_t status = SVC_COMG_open(&m->channels[c], &params);
        LOGG_PRINT(LOG_DEBUG_E, 0, "SVC_MNGR: channel %d using conH=%p poolH=%p\n", c,
                   static_cast<void*>(params.connection), static_cast<void*>(params.pool));
        if (ERRG_FAILED(status))
            return status;
    }
    return SVC_MNGR__RET_SUCCESS;
}

std::uint32_t initServices(ManagerRecord* m, SERVICEG_linkEventCb linkEventCb)
{
    for (int row = 0; row < kServices; ++row) {
        const ServiceRow& r = kServiceRows[row];
        SERVICEG_initParamsT params;
        params.tableIndex = row;
        params.sid = r.sid;
        params.threadNumber = r.threadNumber;
        params.inFifoDepth = r.fifoDepth;
        params.ctrlChannel = m->channels[r.ctrlChannel];
        params.dataChannel = m->channels[r.ctrlChannel + 1];
        params.ops = opsOfRow(m, row);
        params.queueWaitMs = r.queueWaitMs;
        params.linkSupervision = r.linkSupervision;
        params.pingChannel = 0;
        params.linkEventCb = linkEventCb;
        const std::uint32_t status = SERVICEG_init(&m->services[row], &params);
        if (ERRG_FAILED(status)) {
            LOGG_PRINT(LOG_ERROR_E, status, "SVC_MNGR: service %s (sid=%d) failed init. thrId=%d que=%d\n",
                       r.name, r.sid, r.threadNumber, int(r.fifoDepth));
            return status;
        }
        LOGG_PRINT(LOG_DEBUG_E, 0, "SVC_MNGR: %-8s (sid=%d) initialized. thrId=%d que=%d channels=[%p,%p]\n",
                   r.name, r.sid, r.threadNumber, int(r.fifoDepth), static_cast<void*>(params.ctrlChannel),
                   static_cast<void*>(params.dataChannel));
    }
    return SVC_MNGR__RET_SUCCESS;
}

} // namespace

void SVC_MNGRG_setInterfaceBinder(const CONN_LYRG_interfaceBinderT& binder)
{
    manager()->binder = binder;
}

bool SVC_MNGRG_hasInterfaceBinder()
{
    return manager()->binder.bind != nullptr;
}

void SVC_MNGRG_setServiceOps(int sid, const SERVICEG_opsT* ops)
{
    const int row = SVC_MNGRP_sid2Idx(sid);
    if (row > 0 && row < kServices)
        manager()->opsOverride[row] = ops;
}

int SVC_MNGRP_sid2Idx(int sid)
{
    for (int row = 0; row < kServices; ++row) {
        if (kServiceRows[row].sid == sid)
            return row;
    }
    return kServices;
}

std::uint32_t SVC_MNGRG_init(SERVICEG_linkEventCb linkEventCb)
{
    ManagerRecord* m = manager();
    MEM_POOLG_initTbl();
    MARSHALP_tblInit();
    m->hostKind = 0;
    LOGG_PRINT(LOG_INFO_E, 0, "Host %s an iOS device\n", "is not");
    LOGG_init();
    ERRG_installLogFormatter();
    for (auto& pool : m->pools)
        pool = nullptr;
    for (auto& connection : m->connections)
        connection = nullptr;
    for (auto& channel : m->channels)
        channel = nullptr;
    for (auto& service : m->services)
        service = nullptr;
    m->built = true;

    CONN_LYRG_init();
    std::uint32_t status = SVC_COMG_init();
    if (ERRG_SUCCEEDED(status))
        status = allocMemPools(m);
    if (ERRG_SUCCEEDED(status))
        status = openConns(m);
    if (ERRG_SUCCEEDED(status))
        status = openChannels(m);
    if (ERRG_SUCCEEDED(status))
        status = initServices(m, linkEventCb);
    if (ERRG_SUCCEEDED(status)) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "Calling SVC_MNGRP_sid2Idx(INUG_SERVICE_MNGR_E=%u) ...\n", 0u);
        const int row = SVC_MNGRP_sid2Idx(0);
        LOGG_PRINT(LOG_DEBUG_E, 0, "Retunred from SVC_MNGRP_sid2Idx(INUG_SERVICE_MNGR_E=%u)\n", 0u);
        status = SERVICEG_open(m->services[row], 0);
        if (ERRG_SUCCEEDED(status))
            status = SERVICEG_open(m->services[row], 1);
    }
    if (ERRG_SUCCEEDED(status)) {
        status = STREAMERG_init();
        if (ERRG_SUCCEEDED(status))
            status = SVC_MNGR__RET_SUCCESS;
    }
    if (ERRG_SUCCEEDED(status)) {
        LOGG_PRINT(LOG_DEBUG_E, 0, "service manager init done\n");
    } else {
        LOGG_PRINT(LOG_ERROR_E, status, "service manager init fail\n");
        SVC_MNGRG_deInit();
    }
    LOGG_PRINT(LOG_DEBUG_E, 0, "Returning from SVC_MNGRG_init()\n");
    return status;
}

void SVC_MNGRG_deInit()
{
    ManagerRecord* m = manager();
    if (!m->built)
        return;
    for (SERVICEG_serviceT* svc : m->services) {
        if (svc)
            SERVICEG_stop(svc);
    }
    for (SERVICEG_serviceT*& svc : m->services) {
        if (svc)
            SERVICEG_deInit(svc);
        svc = nullptr;
    }
    for (SVC_COMG_handleT& channel : m->channels) {
        if (channel)
            SVC_COMG_close(channel);
        channel = nullptr;
    }
    for (CONN_LYRG_handleT& connection : m->connections) {
        if (connection)
            CONN_LYRG_close(connection);
        connection = nullptr;
    }
    for (MEM_POOLG_handleT& pool : m->pools) {
        if (pool)
            MEM_POOLG_closePool(pool);
        pool = nullptr;
    }
    SVC_COMG_deInit();
    CONN_LYRG_deInit();
    m->built = false;
    LOGG_PRINT(LOG_DEBUG_E, 0, "deinit done\n");
}

SERVICEG_serviceT* SVC_MNGRG_getService(int sid)
{
    const int row = SVC_MNGRP_sid2Idx(sid);
    return row < kServices ? manager()->services[row] : nullptr;
}

std::uint32_t SVC_MNGRG_hostOpen(SERVICEG_handlerFrameT* frame)
{
    if (frame->phase == 0)
        LOGG_PRINT(LOG_DEBUG_E, 0, "open svc_mngr service. handle cmd start\n");
    else
        LOGG_PRINT(LOG_DEBUG_E, 0, "open svc_mngr service. handle cmd done\n");
    return SVC_MNGR__RET_SUCCESS;
}

std::uint32_t SVC_MNGRG_hostIoctl(SERVICEG_handlerFrameT* frame)
{
    LOGG_PRINT(LOG_DEBUG_E, 0, "ioctl=0x%x service=0x%x\n", frame->code, frame->code >> 24);
    if (frame->code == kSvcMngrOpenService || frame->code == kSvcMngrCloseService) {
        std::int32_t sid = -1;
        if (frame->data)
            std::memcpy(&sid, frame->data, sizeof sid);
        const int row = SVC_MNGRP_sid2Idx(sid);
        SERVICEG_serviceT* svc = row < kServices ? manager()->services[row] : nullptr;
        if (!svc) {
            LOGG_PRINT(LOG_ERROR_E, 0, "sid = %d invalid idx = %d\n", int(sid), row);
            return SVC_MNGR__ERR_INVALID_ARGS;
        }
        const bool open = frame->code == kSvcMngrOpenService;
        LOGG_PRINT(LOG_DEBUG_E, 0, open ? "open service %s(%d) %s\n" : "close service %s(%d) %s\n",
                   SERVICEG_getName(svc), int(sid), frame->phase == 0 ? "start " : "done");
        return open ? SERVICEG_open(svc, frame->phase) : SERVICEG_close(svc, frame->phase);
    }
    if (frame->code == kSvcMngrChipRequest)
        return SERVICE__INCOMPLETE;
    if (frame->phase == 0)
        LOGG_PRINT(LOG_ERROR_E, 0, "unknown ioctl... 0x%X\n", frame->code);
    return SVC_MNGR__RET_SUCCESS;
}

void SVC_MNGRG_showStats()
{
    ManagerRecord* m = manager();
    if (!m->services[0])
        return;
    static const char kStars[] =
        "***************************************************************************************************************";
    LOGG_PRINT(LOG_INFO_E, 0, "FW HOST statistics:\n");
    LOGG_PRINT(LOG_INFO_E, 0, "-------------------\n\n");
    LOGG_PRINT(LOG_INFO_E, 0, "Local Service manager table:\n");
    LOGG_PRINT(LOG_INFO_E, 0, "----------------------------\n");
    for (int row = 0; row < kServices; ++row) {
        if (m->services[row])
            SERVICEG_showStats(m->services[row]);
        else
            LOGG_PRINT(LOG_INFO_E, 0, "sid=%d is closed (%s service)\n", kServiceRows[row].sid,
                       kServiceRows[row].name);
    }
    LOGG_PRINT(LOG_INFO_E, 0, "%s\n\n", kStars);
    const std::pair<bool (*)(), void (*)()> pages[] = {{SYSTEMG_isOpen, SYSTEMG_showStats},
                                                       {LOGGERG_isOpen, LOGGERG_showStats},
                                                       {VIDEOG_isOpen, VIDEOG_showStats},
                                                       {DEPTHG_isOpen, DEPTHG_showStats},
                                                       {WEBCAMG_isOpen, WEBCAMG_showStats}};
    for (const auto& [isOpen, show] : pages) {
        if (isOpen()) {
            show();
            LOGG_PRINT(LOG_INFO_E, 0, "%s\n\n", kStars);
        }
    }
    LOGG_PRINT(LOG_INFO_E, 0, "Connections table:\n");
    LOGG_PRINT(LOG_INFO_E, 0, "------------------\n");
    for (CONN_LYRG_handleT connection : m->connections)
        CONN_LYRG_showStats(connection, 3);
    LOGG_PRINT(LOG_INFO_E, 0, "%s\n\n", kStars);
}

CONN_LYRG_handleT SVC_MNGRG_getConnection(int index)
{
    return index >= 0 && index < kConnections ? manager()->connections[index] : nullptr;
}

MEM_POOLG_handleT SVC_MNGRG_getPool(int index)
{
    return index >= 0 && index < kMngrPools ? manager()->pools[index] : nullptr;
}
