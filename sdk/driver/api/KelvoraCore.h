#pragma once

// The driver's plain-function interface: initialisation with an app state callback, the hot-plug
// state machine that brings a sensor up (control channel, chip framework, device state) and the
// cleanup that tears it down. The device state the callback receives is one of KCDeviceState.
//
// The calls that only need the control channel (calibration, device information, parameters)
// are declared in driver/control/DriverState.h.

#include "driver/Status.h"
#include "driver/api/FrameStream.h"
#include "driver/api/ImuStream.h"
#include "driver/control/ControlClient.h"
#include "driver/control/ControlRequests.h"

#include <cstdint>

using KCAppStateCallback = void (*)(std::int32_t state, void* context);
using KCTwistCompDataCallback = void (*)(std::uint32_t kind, const TwistCompensationData* data,
                                         void* context);

// Optional boot source: a boot directory with the chip's boot files (at most 255 characters).
struct KCBootSource
{
    const void* image = nullptr;
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
    const char* bootDirectory = nullptr;
};

// Time a booted device has to come up, from the start of the control client.
inline constexpr double kBootBudgetSec = 8.0;

// 0, or 1 when the boot layer fails. Initialising a non-default context twice throws
// std::runtime_error.
KCStatus KelvoraCore_Init(KCAppStateCallback callback, void* context, const KCBootSource* source);
KCStatus KelvoraCore_InitBootId(KCAppStateCallback callback, void* context, const std::int32_t* bootId,
                                const KCBootSource* source);
// Stops everything on the cleanup thread and returns once it has finished.
KCStatus KelvoraCore_Deinit();
void KelvoraCore_GetApiVersion(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* patch,
                               std::uint32_t* buildType);
KCStatus KelvoraCore_SetTwistCompDataCallback(KCTwistCompDataCallback callback, void* context);
// The boot layer's status callback (events 1 to 5 of the boot layer).
int KelvoraCore_hotplugCallback(std::uint32_t event);
// Starts the IMU at the entries' rates (Ready needed unless the count is 0); stops it.
KCStatus KelvoraCore_StartStreamingImu(const KCImuStreamEntry* entries, std::uint32_t count,
                                       KCImuSampleCallback callback, void* context);
KCStatus KelvoraCore_StopStreamingImu();
// Starts the frame streams a configuration switches on (Ready needed), then applies its camera
// parameter overrides in order; a failing override returns with the streams started.
KCStatus KelvoraCore_StartStreamingFrames(const KCFrameStreamingConfig* config);
KCStatus KelvoraCore_StopStreamingFrames();

// Formats one stream type lists at most.
inline constexpr std::uint32_t kMaxSupportedFormats = 32;

// Needs Ready, Low Power Mode or one of the corrupt states.
KCStatus KelvoraCore_GetPowerReport(KCPowerReport* report);
// Points `formats` at the driver's own list of the stream type's formats (valid until the next call).
KCStatus KelvoraCore_GetSupportedFormats(std::uint32_t streamType, const std::uint32_t** formats,
                                         std::uint32_t* count);
KCStatus KelvoraCore_SetAutoExposureConfig(const KCAutoExposureConfig* config);
KCStatus KelvoraCore_SetTwistCompensation(bool enabled);
KCStatus KelvoraCore_SetLaserEnabled(bool enabled);
// 0 normal (boots the chip again when in Recovery Mode), 1 warm reboot, 2 recovery, 3 low power.
KCStatus KelvoraCore_SetDeviceMode(std::uint32_t mode);
KCStatus KelvoraCore_GetDeviceFeatures(KCDeviceFeatures* features);
KCStatus KelvoraCore_SetDeviceFeatures(const KCDeviceFeatures* features);
KCStatus KelvoraCore_SaveCameraOffsets();
// The driver state for a device state reported by the firmware; logs its line.
std::int32_t KelvoraCore_mapDeviceState(std::uint16_t deviceState, bool multiDevice);
// Text of a system event number ("Unknown" outside the table).
const char* KelvoraCore_SystemEventName(std::uint32_t event);
