#pragma once

// Persistent IMU settings: the gyroscope and accelerometer bias estimates of the sparse
// visual-inertial tracker, saved per sensor serial in "[AppDocuments]/PontraEngineSettings_<serial>.txt"
// so that the next run with the same sensor starts from them.
//
// The file is text, one "key=value" line a setting. A written file holds eight lines:
//   date=<local time, %Y-%m-%d_%H-%M-%S>, sensorSerial=<serial>,
//   accelX, accelY, accelZ, gyroX, gyroY, gyroZ (six significant digits; an unset bias as nan).
// The biases are in the units of the tracker's inertial state (radians per second for the
// gyroscope, metres per second squared for the accelerometer).
//
// The engine core owns the three operations; it hands them what they need of its sparse tracker
// as two small functions, so that the file work does not depend on how the core finds it.
// None of them throws: refused serials, unreadable values and failed writes are logged.

#include "xr/engine/EngineHud.h"

#include <array>
#include <functional>
#include <string>

namespace PE {

inline constexpr const char* kImuSettingsPathPattern = "[AppDocuments]/PontraEngineSettings_%s.txt";
inline constexpr const char* kImuSettingsHudKey = "Persistent IMU Settings";

// The bias pair in memory; NaN in a component means unset.
struct ImuBiases {
    std::array<double, 3> gyro;
    std::array<double, 3> accel;

    ImuBiases();
    // All six components set.
    bool complete() const;
};

// The resolved path of the serial's settings file; empty (after a logged error) for a refused
// serial or when the documents folder cannot be determined.
std::string imuSettingsPath(const std::string& serial);

// Fills `biases` from the serial's file (components it does not set stay NaN). False when the
// serial is refused or the file cannot be opened. Unknown keys are logged ("Unknown setting %s
// (value = %s)") and skipped; a bias value that is not a single-precision number is logged and
// leaves its component unset.
bool readImuSettingsFile(const std::string& serial, ImuBiases& biases);

// Writes the eight-line file for the serial (replacing it); false, logged, when it cannot be
// written.
bool writeImuSettingsFile(const std::string& serial, const ImuBiases& biases);

// The tracker's current estimates (all NaN before its inertial state is initialised).
using CurrentImuBiases = std::function<ImuBiases()>;
// Hands the two vectors to the tracker as bias priors (prior mode 0); the tracker takes a vector
// only when none of its components is NaN.
using ApplyImuBiasPriors = std::function<void(const ImuBiases&)>;

// (SparseTrackerImuSettings.h makes the two functions over a sparse tracker.)

// Saving: with no sparse tracker (an empty function) nothing happens. When the serial's file
// already holds all six biases, logs "Not overwritting previously saved values." and keeps it;
// otherwise writes the tracker's estimates. True when a file was written.
bool persistImuSettings(const std::string& serial, const CurrentImuBiases& currentBiases);

// Reloading: false when the serial has no readable file (shows "No IMU settings to reload for
// <serial>." on the engine HUD when visual logging is on); true otherwise. With a sparse tracker
// (a non-empty function) shows "RELOADED for <serial>" and applies the values.
bool reloadImuSettings(const std::string& serial, const ApplyImuBiasPriors& applyPriors);

// Deletes the serial's file; a missing file or a failed deletion is not reported.
void clearImuSettings(const std::string& serial);

} // namespace PE
