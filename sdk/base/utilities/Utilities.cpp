/*
 * Exposes the library's internal time, path, logging and USB helpers as public functions, nearly
 * all of which forward their arguments directly.
 */
#include <KV/Utilities.h>

#include "base/Log.h"
#include "base/Paths.h"
#include "base/profiling/SteadyClock.h"
#include "base/utilities/UsbSensorProbe.h"

#include <cfloat>
#include <cmath>

namespace KV {

double getTimestampNow() { return bv::timestampNowSeconds(); }

// The tolerance is absolute, not relative: from 2 upwards neighbouring floats lie further apart
// than FLT_EPSILON, so only identical values pass there. A NaN equals nothing.
bool floatEquals(float a, float b) { return std::fabs(a - b) <= FLT_EPSILON; }

std::string formattedStringFromLocaltime(const std::string& format) { return bv::formattedStringFromLocaltime(format); }

std::string resolveSmartPath(const std::string& path) { return bv::resolveSmartPath(path); }

bool createDirectories(const std::string& path) { return bv::createDirectoryTree(path); }

void setConsoleLoggingToWriteToFile(bool enabled) { bv::setLogToFile(enabled); }

// The result is true for every verbosity, as the value is passed on unchecked.
bool setConsoleLoggingVerbosity(int verbosity)
{
    bv::setConsoleVerbosity(verbosity);
    return true;
}

bool checkForAtLeastOneDeviceConnected()
{
    return bv::usbInterfacePresent(bv::kSysfsUsbDevicesFolder, bv::kSensorUsbVendorId, bv::kSensorUsbProductId,
                                   bv::kSensorUsbInterface);
}

// Looks only at the rule files, so the sensor need not be plugged in.
bool checkUSBDriverForKelvoraCoreIsInstalled()
{
    return bv::udevRuleForVendorInstalled(bv::standardUdevRuleFolders(), bv::kSensorUsbVendorId);
}

} // namespace KV
