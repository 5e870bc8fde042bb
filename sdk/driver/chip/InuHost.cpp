#include "driver/chip/InuHost.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"
#include "driver/chip/ChipStatus.h"
#include "driver/chip/Marshal.h"
#include "driver/chip/SvcMngr.h"

namespace {

struct HostLibrary
{
    SERVICEG_serviceT* handles[kServices] = {};
    std::int32_t openCounts[kServices] = {};
    SERVICEG_readFuncT readFuncs[kServices] = {};
    std::int32_t initialised = 0;
};

HostLibrary* hostLibrary()
{
    return bv::driver::moduleRecord<HostLibrary>(bv::driver::kSlotHostLibrary);
}

bool managerOpen(const HostLibrary* lib)
{
    return lib->handles[INUG_SERVICE_MNGR_E] != nullptr;
}

} // namespace

std::uint32_t INUG_init(SERVICEG_linkEventCb eventCb)
{
    HostLibrary* lib = hostLibrary();
    lib->initialised = 1;
    LOGG_PRINT(LOG_DEBUG_E, 0, "init host library\n");
    if (managerOpen(lib))
        return SERVICE__RET_SUCCESS;
    const std::uint32_t status = SVC_MNGRG_init(eventCb);
    if (ERRG_FAILED(status)) {
        LOGG_PRINT(LOG_ERROR_E, status, "init host library fail\n");
        return status;
    }
    *lib = HostLibrary{};
    lib->initialised = 1;
    lib->handles[INUG_SERVICE_MNGR_E] = SERVICEG_getService(0);
    return status;
}

std::uint32_t INUG_deinit()
{
    HostLibrary* lib = hostLibrary();
    LOGG_PRINT(LOG_DEBUG_E, 0, "de-init host library\n");
    SVC_MNGRG_deInit();
    // Handles and read functions of the services go with the framework; "initialised" stays, so
    // a call on a handle still held gets the framework's own error.
    for (int i = 0; i < kServices; ++i) {
        lib->handles[i] = nullptr;
        lib->openCounts[i] = 0;
        lib->readFuncs[i] = nullptr;
    }
    return SERVICE__RET_SUCCESS;
}

std::uint32_t INUG_open(INUG_serviceH* handle, std::uint32_t sid)
{
    HostLibrary* lib = hostLibrary();
    if (handle)
        *handle = nullptr;
    if (!managerOpen(lib)) {
        LOGG_PRINT(LOG_ERROR_E, 0, "fail to open sid %d. svc_mngr is closed\n", int(sid));
        return SERVICE__ERR_SVC_MNGR_CLOSED;
    }
    if (sid == INUG_SERVICE_MNGR_E) {
        LOGG_PRINT(LOG_ERROR_E, 0, "forbidden open command. can't open svc_mngr\n");
        return SERVICE__ERR_TRY_TO_OPEN_SVC_MNGR;
    }
    SERVICEG_serviceT* svc = sid < std::uint32_t(kServices) ? lib->handles[sid] : nullptr;
    std::uint32_t status = SERVICE__RET_SUCCESS;
    if (!svc && lib->initialised) {
        std::int32_t request = std::int32_t(sid);
        status = SERVICEG_ioctl(lib->handles[INUG_SERVICE_MNGR_E], kSvcMngrOpenService, &request,
                                sizeof request);
        if (ERRG_SUCCEEDED(status) && sid < std::uint32_t(kServices)) {
            svc = SVC_MNGRG_getService(int(sid));
            SERVICEG_readFuncT readFunc = nullptr;
            if (ERRG_SUCCEEDED(SERVICEG_ioctl(svc, INU_CMDG_GET_READ_FUNC_E, &readFunc, sizeof readFunc))) {
                LOGG_PRINT(LOG_DEBUG_E, 0, "got read func for sid %d\n", int(sid));
                lib->readFuncs[sid] = readFunc;
            }
        }
    }
    if (ERRG_FAILED(status) || !svc || sid >= std::uint32_t(kServices))
        return ERRG_FAILED(status) ? status : SERVICE__ERR_INVALID_ARGS;
    lib->handles[sid] = svc;
    ++lib->openCounts[sid];
    if (handle)
        *handle = svc;
    return status;
}

std::uint32_t INUG_close(INUG_serviceH handle, bool force)
{
    HostLibrary* lib = hostLibrary();
    if (!managerOpen(lib)) {
        LOGG_PRINT(LOG_ERROR_E, 0, "close service failed. svc_mngr is closed\n");
        return SERVICE__ERR_SVC_MNGR_CLOSED;
    }
    if (!handle)
        return SERVICE__ERR_INVALID_ARGS;
    const int sid = handle->sid;
    if (sid == int(INUG_SERVICE_MNGR_E)) {
        LOGG_PRINT(LOG_ERROR_E, 0, "forbidden close command. can't close svc_mngr\n");
        return SERVICE__ERR_TRY_TO_CLOSE_SVC_MNGR;
    }
    if (sid < 0 || sid >= kServices || lib->handles[sid] != handle)
        return SERVICE__ERR_INVALID_ARGS;
    if (--lib->openCounts[sid] > 0)
        return SERVICE__RET_SUCCESS;
    std::uint32_t status;
    if (force) {
        SERVICEG_close(handle, 0);
        SERVICEG_close(handle, 1);
        status = SERVICE__RET_SUCCESS;
    } else {
        std::int32_t request = sid;
        status = SERVICEG_ioctl(lib->handles[INUG_SERVICE_MNGR_E], kSvcMngrCloseService, &request,
                                sizeof request);
    }
    if (force || ERRG_SUCCEEDED(status)) {
        lib->handles[sid] = nullptr;
        lib->readFuncs[sid] = nullptr;
        lib->openCounts[sid] = 0;
    } else {
        ++lib->openCounts[sid]; // still open on the chip
    }
    return status;
}

std::uint32_t INUG_read(INUG_serviceH handle, INUG_rcvDescT* descriptor)
{
    HostLibrary* lib = hostLibrary();
    if (!lib->initialised)
        return SERVICE__ERR_READ_FAIL_COMM_DISCONNECTED;
    if (!handle || !descriptor)
        return SERVICE__ERR_INVALID_ARGS;
    const int sid = handle->sid;
    if (sid < 0 || sid >= kServices) {
        LOGG_PRINT(LOG_ERROR_E, 0, "svcID [%d] is out of range [%d]\n", sid, kServices);
        return SERVICE__ERR_INVALID_ARGS;
    }
    SERVICEG_readFuncT readFunc = lib->readFuncs[sid];
    if (!readFunc)
        return SERVICE__ERR_INVALID_ARGS;
    INUG_rcvDescT received = *descriptor;
    const std::uint32_t status = readFunc(&received, descriptor->streamId, kInuReadTimeoutMs);
    if (ERRG_FAILED(status)) {
        descriptor->buffer = nullptr;
        return (status & 0xFFFF) == ERR_TIMEOUT ? SERVICE__ERR_TIMEOUT : status;
    }
    *descriptor = received;
    return SERVICE__RET_SUCCESS;
}

std::uint32_t INUG_ioctl(INUG_serviceH handle, std::uint32_t code, void* payload)
{
    if (!hostLibrary()->initialised)
        return SERVICE__RET_SUCCESS;
    return SERVICEG_ioctl(handle, code, payload, MARSHALG_getSize(code));
}

int INUG_openCount(std::uint32_t sid)
{
    return sid < std::uint32_t(kServices) ? hostLibrary()->openCounts[sid] : 0;
}
