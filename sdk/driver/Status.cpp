#include "driver/Status.h"

#include <array>

const char* KelvoraCore_StatusName(std::int32_t status)
{
    static constexpr std::array<const char*, 12> kNames = {
        "Success",           "Error",          "Timeout",
        "Invalid Parameter", "Checksum Invalid", "Device Not Ready",
        "Invalid Configuration", "Not Supported", "Power Insufficient",
        "Does Not Exist",    "Firmware Obsolete", "Driver Obsolete"};
    if (status < 0 || status >= static_cast<std::int32_t>(kNames.size()))
        return "Unknown";
    return kNames[static_cast<std::size_t>(status)];
}

const char* KelvoraCore_StateName(std::int32_t state)
{
    static constexpr std::array<const char*, 8> kNames = {
        "Booting",        "Ready",         "Disconnected",            "Error",
        "Low Power Mode", "Recovery Mode", "Production Data Corrupt", "FW Corrupt"};
    if (state < 1 || state > static_cast<std::int32_t>(kNames.size()))
        return "Unknown";
    return kNames[static_cast<std::size_t>(state - 1)];
}

const char* KelvoraCore_BuildTypeName(std::uint32_t type)
{
    static constexpr std::array<const char*, 4> kNames = {"release", "beta", "dev", "rc"};
    return type < kNames.size() ? kNames[type] : "?";
}
