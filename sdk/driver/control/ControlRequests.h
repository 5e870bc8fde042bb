#pragma once

// The requests of the control client: each builds one request of the control protocol, sends it
// through the client, waits for the answer and converts between the driver's records and the
// protocol's. All return KCStatus numbers.
//
// Driver stream and component types: 0 visible, 1 left infrared, 2 right infrared, 3 both
// infrared, 4 depth. Driver frame formats: 1 ir8, 2 ir10, 3 disparity16, 4 rgb565, 5 rgb888,
// 6 bayerBggr, 7 monochrome8, 8 monochrome10. Driver build types: 0 release, 1 beta, 2 dev, 3 rc.

#include "driver/control/Calibration.h"
#include "driver/Status.h"

#include <cstdint>

struct KCVersionCompatibility
{
    std::uint32_t driverMajor, driverMinor, driverRevision, driverBuild, driverBuildType;
    std::uint32_t fwMajor, fwMinor, fwRevision, fwBuild, fwBuildType; // filled from the answer
};

// The device's identity. The texts point into the client's copy of the last answer and stay valid
// until the next KelvoraCoreClient_GetDeviceInfo of the same context.
struct KCDeviceInfo
{
    std::uint64_t birthday;
    std::uint32_t color; // 1 blue, 2 silver, 3 black, 4 dark grey, else 0
    std::uint8_t usbSpeed;
    std::uint32_t fwMajor, fwMinor, fwRevision, fwBuild, fwBuildType;
    const char* name;
    const char* serial;
    const char* model;
    const char* hwName;
    const char* manufacturer;
    const char* credential;
    std::uint8_t hasBattery;
    std::uint8_t ledsDisabled;
    std::uint16_t laserModel, irCamModel, irCamType, visCamModel, visCamType;
};

// Core temperature, VBus mV, battery %, battery mV, battery mA, host mV, host mA, laser
// temperature; NaN where the firmware sent nothing.
struct KCPowerReport
{
    float values[8];
};

struct KCAutoExposureConfig
{
    std::uint32_t mode; // 0 disabled, 1 one-shot, 2 continuous
    std::uint16_t x, y, width, height;
    float target, lowPass, deadZone, maxChange;
};

struct KCDeviceFeatures
{
    std::uint8_t powerSaving, aggregateInu, capnpPacking, capnpLZ4;
};

// Raw depth-engine register writes a configuration can carry.
inline constexpr std::uint32_t kMaxDpeRegisters = 20;

struct KelvoraCoreClientStreamConfig
{
    std::uint32_t irResolution; // 0 off, 1 to 3 (2 is VGA)
    std::uint32_t irFormat;
    std::uint32_t irSensor;     // 1 left, 2 right, other both
    std::uint32_t depthResolution; // 0 off, 1 full, 2 VGA, 3 QVGA
    std::uint32_t depthFormat;
    std::uint32_t visibleResolution; // 0 off, 1 on
    std::uint32_t visibleFormat;
    std::uint16_t irAeX, irAeY, irAeWidth, irAeHeight;
    float irFps, depthFps, visibleFps;
    std::uint32_t punishment;
    std::uint8_t noDsr, noIb, hybrid, dualDepth;
    std::uint8_t frameChunking;
    std::uint32_t dpeRegisterCount;
    struct
    {
        std::uint32_t address, value;
    } dpeRegisters[kMaxDpeRegisters];
    std::uint32_t dpePreset; // 0 to 7
};

KCStatus KelvoraCoreClient_CheckCompatibility(KCVersionCompatibility* versions);
KCStatus KelvoraCoreClient_GetDeviceInfo(KCDeviceInfo* info, std::uint32_t* variant);
KCStatus KelvoraCoreClient_GetDeviceFeatures(KCDeviceFeatures* features);
KCStatus KelvoraCoreClient_SetDeviceFeatures(const KCDeviceFeatures& features);
KCStatus KelvoraCoreClient_GetCalibration(KCCalibration* calibration);
KCStatus KelvoraCoreClient_GetPowerReport(KCPowerReport* report);
// `count` holds the capacity of `formats` on entry and the number listed on return.
KCStatus KelvoraCoreClient_GetSupportedFormats(std::uint32_t streamType, std::uint32_t* formats,
                                               std::uint32_t* count);
KCStatus KelvoraCoreClient_LoadConfig(const KelvoraCoreClientStreamConfig& config);
KCStatus KelvoraCoreClient_SetAutoExposureConfig(const KCAutoExposureConfig& config);
// 0 off, 2 continuous.
KCStatus KelvoraCoreClient_SetTwistCompensation(std::uint32_t mode);
// 0 normal, 1 warm reboot (not awaited), 2 recovery, 3 low power.
KCStatus KelvoraCoreClient_SetMode(std::uint32_t mode);
KCStatus KelvoraCoreClient_SaveCameraOffsets();
// The laser's power output (1.0 on, 0.0 off).
KCStatus KelvoraCoreClient_SetComponentSetting(float laserPowerOutput);

KCStatus KelvoraCoreClient_GetAnalogGain(std::uint32_t type, float* value);
KCStatus KelvoraCoreClient_SetAnalogGain(std::uint32_t type, float value);
KCStatus KelvoraCoreClient_GetDigitalGain(std::uint32_t type, float* value);
KCStatus KelvoraCoreClient_SetDigitalGain(std::uint32_t type, const std::uint32_t* channels,
                                          const float* values, std::uint32_t count);
KCStatus KelvoraCoreClient_GetExposure(std::uint32_t type, float* value);
KCStatus KelvoraCoreClient_SetExposure(std::uint32_t type, float value);
KCStatus KelvoraCoreClient_SetDelay(std::int32_t microseconds);
KCStatus KelvoraCoreClient_GetXOffset(std::uint32_t type, std::int16_t* value);
KCStatus KelvoraCoreClient_SetXOffset(std::uint32_t type, std::int16_t value);
KCStatus KelvoraCoreClient_GetYOffset(std::uint32_t type, std::int16_t* value);
KCStatus KelvoraCoreClient_SetYOffset(std::uint32_t type, std::int16_t value);
KCStatus KelvoraCoreClient_GetFps(std::uint32_t type, float* value);
KCStatus KelvoraCoreClient_SetFps(std::uint32_t type, float value);
KCStatus KelvoraCoreClient_GetMatchingWindow(std::uint16_t* v1, std::uint16_t* v2);
KCStatus KelvoraCoreClient_SetMatchingWindow(std::uint16_t v1, std::uint16_t v2);
KCStatus KelvoraCoreClient_GetDisparityRange(std::uint16_t* v1, std::uint16_t* v2);
KCStatus KelvoraCoreClient_SetDisparityRange(std::uint16_t v1, std::uint16_t v2);
KCStatus KelvoraCoreClient_GetSubpixYOffset(std::uint32_t type, float* value);
KCStatus KelvoraCoreClient_SetSubpixYOffset(std::uint32_t type, float value);
KCStatus KelvoraCoreClient_GetBlc(std::uint32_t type, bool* value);
KCStatus KelvoraCoreClient_SetBlc(std::uint32_t type, bool value);
KCStatus KelvoraCoreClient_GetGamma(std::uint32_t type, float* value);
KCStatus KelvoraCoreClient_SetGamma(std::uint32_t type, float value);
KCStatus KelvoraCoreClient_ApplyWhiteBalance(std::uint32_t type);
