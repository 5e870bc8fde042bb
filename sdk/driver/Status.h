#pragma once

// The driver's status codes and device states, shared by every layer of the sensor driver.

#include <cstdint>

// Result of every driver operation.
enum KCStatus : std::int32_t
{
    KCStatus_Success = 0,
    KCStatus_Error = 1,
    KCStatus_Timeout = 2,
    KCStatus_InvalidParameter = 3,
    KCStatus_ChecksumInvalid = 4,
    KCStatus_DeviceNotReady = 5,
    KCStatus_InvalidConfiguration = 6,
    KCStatus_NotSupported = 7,
    KCStatus_PowerInsufficient = 8,
    KCStatus_DoesNotExist = 9,
    KCStatus_FirmwareObsolete = 10,
    KCStatus_DriverObsolete = 11,
};

// State of the sensor as the application sees it (0 before the first report).
enum KCDeviceState : std::int32_t
{
    KCDeviceState_Booting = 1,
    KCDeviceState_Ready = 2,
    KCDeviceState_Disconnected = 3,
    KCDeviceState_Error = 4,
    KCDeviceState_LowPowerMode = 5,
    KCDeviceState_RecoveryMode = 6,
    KCDeviceState_ProductionDataCorrupt = 7,
    KCDeviceState_FWCorrupt = 8,
};

// "Success" ... "Driver Obsolete"; "Unknown" for other numbers.
const char* KelvoraCore_StatusName(std::int32_t status);
// "Booting" ... "FW Corrupt"; "Unknown" for other numbers.
const char* KelvoraCore_StateName(std::int32_t state);
// Driver build types: 0 "release", 1 "beta", 2 "dev", 3 "rc", other "?".
const char* KelvoraCore_BuildTypeName(std::uint32_t type);
