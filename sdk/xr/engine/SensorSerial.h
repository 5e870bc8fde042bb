#pragma once

// Sensor serial numbers as parts of file names. A serial comes from the application (and, behind
// it, from a device or a user), so it names a file of ours only when it is a plain word: letters,
// digits, '_' and '-', 1 to 64 of them. Anything else ("../x", "a/b", an empty text) could reach
// outside the documents folder, or delete a file there, and is refused.

#include <cstddef>
#include <string>

namespace PE {

inline constexpr std::size_t kMaxSensorSerialLength = 64;

// True when the serial matches [A-Za-z0-9_-]{1,64}.
bool sensorSerialIsSafe(const std::string& serial);

// True for a safe serial; otherwise logs the error "Refused sensor serial \"<serial>\" for
// <purpose>: only letters, digits, '_' and '-' (1 to 64) are allowed." (control characters
// escaped) and returns false.
bool checkSensorSerial(const std::string& serial, const char* purpose);

} // namespace PE
