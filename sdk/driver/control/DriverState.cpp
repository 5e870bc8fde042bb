#include "driver/control/DriverState.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"

#include <atomic>

namespace {

struct DriverStateRecord
{
    std::atomic<std::int32_t> deviceState{0};
    std::atomic<bool> cleanupInProgress{false};
};

DriverStateRecord& state()
{
    return *bv::driver::moduleRecord<DriverStateRecord>(bv::driver::kSlotDriverState);
}

bool isStateReady(std::int32_t s, bool allowLowPower)
{
    switch (s)
    {
    case KCDeviceState_Ready:
    case KCDeviceState_ProductionDataCorrupt:
    case KCDeviceState_FWCorrupt: return true;
    case KCDeviceState_LowPowerMode: return allowLowPower;
    default: return false;
    }
}

// Steps 1 and 2 of the readiness rule: a reported state and no cleanup in progress.
bool reportedAndNotCleaning()
{
    auto& s = state();
    if (s.deviceState == 0)
        return false;
    if (s.cleanupInProgress)
    {
        LOGG_PRINT(LOG_DEBUG_E, 0, "In cleanup.  NOT READY\n");
        return false;
    }
    return true;
}

} // namespace

std::int32_t KCInternal_DeviceState()
{
    return state().deviceState;
}

void KCInternal_SetDeviceState(std::int32_t s)
{
    state().deviceState = s;
}

void KCInternal_SetCleanupInProgress(bool inProgress)
{
    state().cleanupInProgress = inProgress;
}

bool KCInternal_IsCleanupInProgress()
{
    return state().cleanupInProgress;
}

bool KCInternal_IsDeviceReady(bool allowLowPower)
{
    return reportedAndNotCleaning() && isStateReady(state().deviceState, allowLowPower);
}

KCStatus KelvoraCore_GetCalibration(KCCalibration* calibration)
{
    if (!reportedAndNotCleaning() || !isStateReady(state().deviceState, false))
        return KCStatus_DeviceNotReady;
    if (!calibration)
        return KCStatus_InvalidParameter;
    return KelvoraCoreClient_GetCalibration(calibration);
}
