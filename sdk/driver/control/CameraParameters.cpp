/*
 * Checks the firmware version, reports the device's identity, and reads or sets camera parameters
 * through the KelvoraCoreClient calls. The two parameter functions translate a generic feature
 * number and a float array into the typed call for that feature, converting to and from integers
 * and booleans on the way. Both test device readiness before their arguments, so a device that is
 * not ready is reported first. KelvoraCore_GetDeviceInfo ends with the compatibility check, so its
 * result can be a firmware error even though the info was filled.
 */
#include "driver/control/DriverState.h"

#include "driver/DriverLog.h"

namespace {

// Offsets of features 4 and 6 must lie strictly inside (-kMaxOffset, kMaxOffset).
constexpr float kMaxOffset = 10.0f;
constexpr double kMicrosecondsPerSecond = 1000000.0;

// Firmware before 0.9.8 does not speak this driver's protocol.
constexpr std::uint32_t kMinFirmwareMinor = 9;
constexpr std::uint32_t kMinFirmwareRevision = 8;

// Components 1 to 3 are the ones that accept a delay or an offset in
// KelvoraCore_SetMultiParameter; reading does not apply this test.
bool isInfraredComponent(std::int32_t src)
{
    return src >= 1 && src <= 3;
}

// Both bounds are excluded, so 9.9 passes and 10 does not. A NaN fails both comparisons and is
// rejected too.
bool offsetInRange(float value)
{
    return value < kMaxOffset && value > -kMaxOffset;
}

} // namespace

KCStatus KelvoraCore_CheckCompatibility(std::uint32_t fwMajor, std::uint32_t fwMinor,
                                        std::uint32_t fwRevision)
{
    // This only logs. With minor 0 below 9, the next test then returns the obsolete status as
    // well.
    if (fwMajor == 0 && fwMinor == 0)
        LOGG_PRINT(LOG_ERROR_E, 0,
                   "Fail to check FW compatibility - FW version is not set correctly\n");
    // Only major version 0 is tested: 0.9.7 is refused, while 0.9.8, 0.10.0 and 1.0.0 go on. The
    // revision counts only when the minor is exactly 9, otherwise 0.10.0 would fail for its
    // revision 0.
    if (fwMajor == 0 && (fwMinor < kMinFirmwareMinor ||
                         (fwMinor == kMinFirmwareMinor && fwRevision < kMinFirmwareRevision)))
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Firmware (%u.%u.%u) is obsolete -- it's time to update!\n",
                   unsigned(fwMajor), unsigned(fwMinor), unsigned(fwRevision));
        return KCStatus_FirmwareObsolete;
    }
    // Firmware that is new enough still has to be accepted by the client call, which gets this
    // driver's own version and decides the result.
    KCVersionCompatibility versions{};
    versions.driverMajor = kDriverVersionMajor;
    versions.driverMinor = kDriverVersionMinor;
    versions.driverRevision = kDriverVersionRevision;
    versions.driverBuildType = kDriverBuildType;
    return KelvoraCoreClient_CheckCompatibility(&versions);
}

KCStatus KelvoraCore_GetDeviceInfo(KCDeviceInfo* info)
{
    if (!KCInternal_IsDeviceReady(true))
        return KCStatus_DeviceNotReady;
    if (!info)
        return KCStatus_InvalidParameter;
    std::uint32_t variant = 0;
    const KCStatus status = KelvoraCoreClient_GetDeviceInfo(info, &variant);
    if (status != KCStatus_Success)
        return status;
    LOGG_PRINT(LOG_INFO_E, 0, "  HW Version: %s\n", info->hwName);
    // Build type 0 is logged without a build number; other types have the number appended directly
    // to the type name.
    if (info->fwBuildType == 0)
        LOGG_PRINT(LOG_INFO_E, 0, "  FW Version: %u.%u.%u-%s\n", info->fwMajor, info->fwMinor,
                   info->fwRevision, KelvoraCore_BuildTypeName(info->fwBuildType));
    else
        LOGG_PRINT(LOG_INFO_E, 0, "  FW Version: %u.%u.%u-%s%u\n", info->fwMajor, info->fwMinor,
                   info->fwRevision, KelvoraCore_BuildTypeName(info->fwBuildType), info->fwBuild);
    LOGG_PRINT(LOG_INFO_E, 0, "Manufacturer: %s\n", info->manufacturer);
    LOGG_PRINT(LOG_INFO_E, 0, "       Model: %s\n", info->model);
    LOGG_PRINT(LOG_INFO_E, 0, "      Serial: %s\n", info->serial);
    LOGG_PRINT(LOG_INFO_E, 0, "  Attributes: %d, %d, %d\n", int(variant), int(info->hasBattery),
               int(info->ledsDisabled));
    return KelvoraCore_CheckCompatibility(info->fwMajor, info->fwMinor, info->fwRevision);
}

// On entry *numValues is the room in values, on success the number of values written: 2 for the
// matching window and the disparity range, 1 otherwise. On failure it is left as it was.
KCStatus KelvoraCore_GetMultiParameter(std::int32_t src, std::int32_t feature, float* values,
                                       std::uint64_t* numValues)
{
    if (!KCInternal_IsDeviceReady(false))
        return KCStatus_DeviceNotReady;
    if (!values || !numValues || *numValues == 0)
    {
        LOGG_PRINT(LOG_ERROR_E, 0, "Invalid parameters: src=%d, param=%d, value=%p, numValues=%p\n",
                   int(src), int(feature), static_cast<void*>(values),
                   static_cast<void*>(numValues));
        return KCStatus_InvalidParameter;
    }
    const auto type = static_cast<std::uint32_t>(src);
    KCStatus status = KCStatus_NotSupported;
    std::uint64_t count = 1;
    switch (feature)
    {
    case KCCameraFeature_Exposure: status = KelvoraCoreClient_GetExposure(type, &values[0]); break;
    case KCCameraFeature_AnalogGain: status = KelvoraCoreClient_GetAnalogGain(type, &values[0]); break;
    case KCCameraFeature_DigitalGain: status = KelvoraCoreClient_GetDigitalGain(type, &values[0]); break;
    case KCCameraFeature_YOffset:
    case KCCameraFeature_XOffset: {
        // The client delivers a 16-bit integer, so it goes through a local and is converted only
        // on success; after a failure values[0] is unchanged. A float holds each 16-bit value
        // exactly.
        std::int16_t v = 0;
        status = feature == KCCameraFeature_YOffset ? KelvoraCoreClient_GetYOffset(type, &v)
                                                    : KelvoraCoreClient_GetXOffset(type, &v);
        if (status == KCStatus_Success)
            values[0] = v;
        break;
    }
    case KCCameraFeature_SubpixYOffset:
        status = KelvoraCoreClient_GetSubpixYOffset(type, &values[0]);
        break;
    case KCCameraFeature_Fps: status = KelvoraCoreClient_GetFps(type, &values[0]); break;
    case KCCameraFeature_MatchingWindow:
    case KCCameraFeature_DisparityRange: {
        // Two values are written below, so room for one is refused before the device is asked.
        // More room than two is accepted.
        if (*numValues < 2)
            return KCStatus_InvalidParameter;
        std::uint16_t v1 = 0, v2 = 0;
        status = feature == KCCameraFeature_MatchingWindow
                     ? KelvoraCoreClient_GetMatchingWindow(&v1, &v2)
                     : KelvoraCoreClient_GetDisparityRange(&v1, &v2);
        if (status == KCStatus_Success)
        {
            values[0] = v1;
            values[1] = v2;
        }
        count = 2;
        break;
    }
    case KCCameraFeature_BLC: {
        bool enabled = false;
        status = KelvoraCoreClient_GetBlc(type, &enabled);
        if (status == KCStatus_Success)
            values[0] = enabled ? 1.0f : 0.0f;
        break;
    }
    case KCCameraFeature_Gamma: status = KelvoraCoreClient_GetGamma(type, &values[0]); break;
    // Returns at once, without the warning that a failed client call logs below.
    default: return KCStatus_NotSupported; // delay, white balance and unknown features
    }
    if (status != KCStatus_Success)
    {
        LOGG_PRINT(LOG_WARN_E, 0, "Get parameter (%d) failed: %s\n", int(feature),
                   KelvoraCore_StatusName(status));
        return status;
    }
    *numValues = count;
    return KCStatus_Success;
}

// Sets one feature from values. The checks that return from inside the switch do so silently; a
// status that reaches the end is logged if it is not success.
KCStatus KelvoraCore_SetMultiParameter(std::int32_t src, std::int32_t feature, const float* values,
                                       std::uint64_t numValues)
{
    if (!KCInternal_IsDeviceReady(false))
        return KCStatus_DeviceNotReady;
    // Applying white balance takes no value, so it alone may come with a null pointer or a count
    // of 0. The other cases read values[0] and rely on this test.
    if (feature != KCCameraFeature_ApplyWb && (!values || numValues == 0))
        return KCStatus_InvalidParameter;
    const auto type = static_cast<std::uint32_t>(src);
    KCStatus status = KCStatus_Success;
    switch (feature)
    {
    case KCCameraFeature_Exposure: status = KelvoraCoreClient_SetExposure(type, values[0]); break;
    case KCCameraFeature_AnalogGain: status = KelvoraCoreClient_SetAnalogGain(type, values[0]); break;
    case KCCameraFeature_DigitalGain:
        // One value goes to channel 0, three values go to channels 1, 2 and 3 in that order. Other
        // counts are refused.
        if (numValues == 1)
        {
            const std::uint32_t channel = 0;
            status = KelvoraCoreClient_SetDigitalGain(type, &channel, values, 1);
        }
        else if (numValues == 3)
        {
            const std::uint32_t channels[3] = {1, 2, 3};
            status = KelvoraCoreClient_SetDigitalGain(type, channels, values, 3);
        }
        else
        {
            status = KCStatus_InvalidParameter;
        }
        break;
    case KCCameraFeature_Delay:
        if (!isInfraredComponent(src))
            return KCStatus_NotSupported;
        // The caller's value is multiplied by a million in double and then cut to a whole number,
        // so 0.5 becomes 500000. The component serves only for the check above and is not passed
        // on.
        status = KelvoraCoreClient_SetDelay(
            static_cast<std::int32_t>(static_cast<double>(values[0]) * kMicrosecondsPerSecond));
        break;
    case KCCameraFeature_YOffset:
        // A value out of range gives the same status as a wrong component. The conversion to an
        // integer drops the fraction, so -9.9 is sent as -9.
        if (!isInfraredComponent(src) || !offsetInRange(values[0]))
            return KCStatus_NotSupported;
        status = KelvoraCoreClient_SetYOffset(type, static_cast<std::int16_t>(values[0]));
        break;
    case KCCameraFeature_XOffset:
        if (!isInfraredComponent(src))
            return KCStatus_NotSupported;
        status = KelvoraCoreClient_SetXOffset(type, static_cast<std::int16_t>(values[0]));
        break;
    case KCCameraFeature_SubpixYOffset:
        if (!isInfraredComponent(src) || !offsetInRange(values[0]))
            return KCStatus_NotSupported;
        status = KelvoraCoreClient_SetSubpixYOffset(type, values[0]);
        break;
    case KCCameraFeature_Fps: status = KelvoraCoreClient_SetFps(type, values[0]); break;
    case KCCameraFeature_MatchingWindow:
    case KCCameraFeature_DisparityRange: {
        // Setting needs exactly two values, whereas reading accepts room for more.
        if (numValues != 2)
            return KCStatus_InvalidParameter;
        // Going through a 32-bit integer gives a defined result where a direct conversion of a
        // negative float would not: 7.9 becomes 7, and -1 wraps to 65535.
        const auto v1 = static_cast<std::uint16_t>(static_cast<std::int32_t>(values[0]));
        const auto v2 = static_cast<std::uint16_t>(static_cast<std::int32_t>(values[1]));
        status = feature == KCCameraFeature_MatchingWindow
                     ? KelvoraCoreClient_SetMatchingWindow(v1, v2)
                     : KelvoraCoreClient_SetDisparityRange(v1, v2);
        break;
    }
    case KCCameraFeature_BLC: {
        // Any value other than zero switches the feature on; reading it back gives 1 or 0.
        const bool enabled = values[0] != 0.0f;
        status = KelvoraCoreClient_SetBlc(type, enabled);
        LOGG_PRINT(LOG_INFO_E, 0, "KCCameraFeature_BLC: enabled=%d, *value=%f (rtn=%d)\n",
                   int(enabled), double(values[0]), int(status));
        break;
    }
    case KCCameraFeature_ApplyWb: status = KelvoraCoreClient_ApplyWhiteBalance(type); break;
    case KCCameraFeature_Gamma: status = KelvoraCoreClient_SetGamma(type, values[0]); break;
    default: return KCStatus_NotSupported;
    }
    if (status != KCStatus_Success)
        LOGG_PRINT(LOG_WARN_E, 0, "Set parameter (%d) failed: %s\n", int(feature),
                   KelvoraCore_StatusName(status));
    return status;
}
