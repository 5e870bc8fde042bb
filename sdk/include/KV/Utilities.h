#pragma once

// Free utility functions of the library: clocks and time texts, paths and folders, a float
// comparison, the log switches and the sensor presence and access checks. Callable from any thread.

#include <KV/Export.h>

#include <string>

namespace KV {

// Seconds of the library's monotonic clock, in whole microseconds. All time stamps of the
// library's samples and monitors use it.
KV_EXPORT double getTimestampNow();

// True when |a - b| is at most the float epsilon (2^-23); false when either is NaN.
KV_EXPORT bool floatEquals(float a, float b);

// The current local time written with a strftime-style format, e.g. "%Y-%m-%d_%H-%M-%S".
KV_EXPORT std::string formattedStringFromLocaltime(const std::string& format);

// Replaces the folder tokens of a path: "[AppDocuments]" becomes the user's documents folder and
// "[Dropbox]" the folder of the user's business Dropbox account. Throws std::exception when a
// folder the path needs cannot be determined.
KV_EXPORT std::string resolveSmartPath(const std::string& path);

// Creates the directory and its missing parents; true when it exists afterwards. Throws
// std::filesystem::filesystem_error when it cannot be created (e.g. a file has that name).
KV_EXPORT bool createDirectories(const std::string& path);

// Switches the copy of the library's log lines into the debug log file
// "<Documents>/bvr/bvdbg-<program>.log" on or off (off at start).
KV_EXPORT void setConsoleLoggingToWriteToFile(bool enabled);

// Sets how chatty the library's console diagnostics are (1 at start; above 1 some components print
// extra lines). Keeps the low 8 bits of the value, as a signed number. Returns true.
KV_EXPORT bool setConsoleLoggingVerbosity(int verbosity);

// True when a sensor is plugged in (its USB interface 1 is present).
KV_EXPORT bool checkForAtLeastOneDeviceConnected();

// True when the system lets the library open the sensor: a udev rule for the sensor's USB vendor
// (0x2959) is installed. Stays true while the sensor is unplugged.
KV_EXPORT bool checkUSBDriverForKelvoraCoreIsInstalled();

} // namespace KV
