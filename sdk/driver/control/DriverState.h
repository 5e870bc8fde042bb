#pragma once

// The driver's per-device state as the control channel's callers read it: the device state the
// application sees and the cleanup flag, with the readiness rule every driver call applies, and
// the driver calls that only need the control channel (calibration, device information, camera
// parameters).

#include "driver/control/Calibration.h"
#include "driver/control/ControlRequests.h"
#include "driver/Status.h"

#include <cstdint>

// Camera parameters, each one member of the protocol's component setting.
enum KCCameraFeature : std::int32_t
{
    KCCameraFeature_Exposure = 0,
    KCCameraFeature_AnalogGain = 1,
    KCCameraFeature_DigitalGain = 2,
    KCCameraFeature_Delay = 3,
    KCCameraFeature_YOffset = 4,
    KCCameraFeature_XOffset = 5,
    KCCameraFeature_SubpixYOffset = 6,
    KCCameraFeature_Fps = 7,
    KCCameraFeature_MatchingWindow = 8,
    KCCameraFeature_DisparityRange = 9,
    KCCameraFeature_BLC = 10,
    KCCameraFeature_ApplyWb = 11,
    KCCameraFeature_Gamma = 12,
};

// The driver's version, sent to the firmware's compatibility check.
inline constexpr std::uint32_t kDriverVersionMajor = 1;
inline constexpr std::uint32_t kDriverVersionMinor = 0;
inline constexpr std::uint32_t kDriverVersionRevision = 1;
inline constexpr std::uint32_t kDriverBuildType = 1; // beta

// Device state of the current context (0 before the first report). Written by the hot-plug,
// link, control and cleanup threads; read by every call.
std::int32_t KCInternal_DeviceState();
void KCInternal_SetDeviceState(std::int32_t state);
// Marks a cleanup in progress (every readiness check then fails).
void KCInternal_SetCleanupInProgress(bool inProgress);
bool KCInternal_IsCleanupInProgress();

// Ready, Production Data Corrupt and FW Corrupt are ready; Low Power Mode only when allowed.
bool KCInternal_IsDeviceReady(bool allowLowPower);

KCStatus KelvoraCore_GetCalibration(KCCalibration* calibration);
KCStatus KelvoraCore_GetDeviceInfo(KCDeviceInfo* info);
KCStatus KelvoraCore_GetMultiParameter(std::int32_t src, std::int32_t feature, float* values,
                                       std::uint64_t* numValues);
KCStatus KelvoraCore_SetMultiParameter(std::int32_t src, std::int32_t feature, const float* values,
                                       std::uint64_t numValues);
// Decides whether the firmware is recent enough and asks the device about the driver.
KCStatus KelvoraCore_CheckCompatibility(std::uint32_t fwMajor, std::uint32_t fwMinor,
                                        std::uint32_t fwRevision);
