/*
 * Screens the serials that become part of file names and logs a printable refusal for those that
 * fail.
 */
#include "xr/engine/SensorSerial.h"

#include "base/Log.h"

#include <cstdio>

namespace PE {

bool sensorSerialIsSafe(const std::string& serial)
{
    if (serial.empty() || serial.size() > kMaxSensorSerialLength)
        return false;
    for (char c : serial) {
        // Explicit ranges make the answer independent of the locale, and no byte above 0x7f
        // matches.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

bool checkSensorSerial(const std::string& serial, const char* purpose)
{
    if (sensorSerialIsSafe(serial))
        return true;
    // The refused text is shown, but never with its control characters, and never all of a
    // very long one.
    std::string shown;
    for (char c : serial.substr(0, 2 * kMaxSensorSerialLength)) {
        // Where char is signed, a byte such as 0xe9 would be negative, count as below 0x20 and be
        // escaped; as unsigned it passes through unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", u);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    BV_LOG_ERROR("Refused sensor serial \"%s\" for %s: only letters, digits, '_' and '-' (1 to "
                 "64) are allowed.",
                 shown.c_str(), purpose);
    return false;
}

} // namespace PE
