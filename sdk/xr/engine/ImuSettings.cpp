/*
 * Saves, reloads and deletes one text file of IMU biases per sensor serial. All operations find
 * the file through imuSettingsPath, where an empty path means stop. NaN marks an unset bias in
 * memory and in the file, and a file with all six biases set blocks further saving until
 * clearImuSettings removes it.
 */
#include "xr/engine/ImuSettings.h"

#include "xr/engine/SensorSerial.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/visual/VisualLogger.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace PE {

namespace {

constexpr const char* kDateFormat = "%Y-%m-%d_%H-%M-%S";

// The keys of the bias components, with the vector and index each one sets.
struct BiasKey {
    const char* key;
    bool gyro;
    int index;
};
// Reader and writer share this table: it gives the accepted keys and the order of the bias lines
// in a written file.
constexpr BiasKey kBiasKeys[] = {
    {"accelX", false, 0}, {"accelY", false, 1}, {"accelZ", false, 2},
    {"gyroX", true, 0},   {"gyroY", true, 1},   {"gyroZ", true, 2},
};

// The single-precision number at the start of the text (leading white space skipped, trailing
// characters ignored); false when the text does not start with one or it is out of range.
bool parseFloatValue(const std::string& text, float& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtof leaves errno alone on success, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    const float parsed = std::strtof(begin, &end);
    // "1.5abc" gives 1.5, "abc" fails because nothing was consumed, and "1e50" fails as too large
    // for a float. "nan" parses, so an unset bias reads back as unset without an error.
    if (end == begin || errno == ERANGE)
        return false;
    value = parsed;
    return true;
}

void showOnHud(const std::string& value)
{
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    if (logger.verbosity() > 0)
        logger.logValue(value, kImuSettingsHudKey, kEngineHudWindow);
}

} // namespace

// Zero is a legitimate bias, so NaN has to stand for unset.
ImuBiases::ImuBiases()
{
    gyro.fill(std::numeric_limits<double>::quiet_NaN());
    accel.fill(std::numeric_limits<double>::quiet_NaN());
}

bool ImuBiases::complete() const
{
    for (int i = 0; i < 3; ++i)
        if (std::isnan(gyro[i]) || std::isnan(accel[i]))
            return false;
    return true;
}

std::string imuSettingsPath(const std::string& serial)
{
    if (!checkSensorSerial(serial, "the IMU settings file"))
        return {};
    try {
        return bv::resolveSmartPath(bv::formatString(kImuSettingsPathPattern, serial.c_str()));
    } catch (const std::exception& e) {
        // A path that cannot be resolved becomes an empty string, which callers treat like a
        // refused serial.
        BV_LOG_ERROR("No IMU settings file for %s: %s", serial.c_str(), e.what());
        return {};
    }
}

bool readImuSettingsFile(const std::string& serial, ImuBiases& biases)
{
    // Reset first, so a failed read leaves all components NaN instead of the caller's old values.
    biases = ImuBiases();
    const std::string path = imuSettingsPath(serial);
    if (path.empty())
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        // Skips lines without '=' or without a value, silently: "accelX=" has '=' at 6 and size 7,
        // so its component stays as it was.
        if (equals == std::string::npos || equals + 1 >= line.size())
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        const BiasKey* bias = nullptr;
        // Keys must match exactly, including case and spaces.
        for (const BiasKey& k : kBiasKeys)
            if (key == k.key)
                bias = &k;
        if (bias) {
            double& component = bias->gyro ? biases.gyro[bias->index] : biases.accel[bias->index];
            float parsed = 0.0f;
            if (parseFloatValue(value, parsed)) {
                component = double(parsed);
            } else {
                // Also discards a value from an earlier line with the same key, so the last line
                // decides.
                component = std::numeric_limits<double>::quiet_NaN();
                BV_LOG_ERROR("IMU setting %s of %s is not a number (value = %s); it stays unset.",
                             key.c_str(), path.c_str(), value.c_str());
            }
        } else if (key != "sensorSerial" && key != "date") {
            BV_LOG_ERROR("Unknown setting %s (value = %s)", key.c_str(), value.c_str());
        }
    }
    return true;
}

bool writeImuSettingsFile(const std::string& serial, const ImuBiases& biases)
{
    const std::string path = imuSettingsPath(serial);
    if (path.empty())
        return false;
    std::ostringstream text;
    // The whole text is built before the old file is truncated. Default stream precision applies,
    // so 0.0123456789 is stored as 0.0123457.
    text << "date=" << bv::formattedStringFromLocaltime(kDateFormat) << '\n'
         << "sensorSerial=" << serial << '\n';
    for (const BiasKey& k : kBiasKeys)
        text << k.key << '=' << (k.gyro ? biases.gyro[k.index] : biases.accel[k.index]) << '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text.str();
    // Closing flushes the buffer, so the check below also catches a write that fails this late.
    out.close();
    if (!out) {
        BV_LOG_ERROR("Could not write the IMU settings file %s.", path.c_str());
        return false;
    }
    return true;
}

bool persistImuSettings(const std::string& serial, const CurrentImuBiases& currentBiases)
{
    if (!currentBiases)
        return false;
    ImuBiases saved;
    // Only a complete file is protected. One with five biases set is replaced in full, and its
    // values are not merged with the new ones.
    if (readImuSettingsFile(serial, saved) && saved.complete()) {
        BV_LOG_ERROR("Not overwritting previously saved values.");
        return false;
    }
    // A refused serial also makes the read above fail, so it gets this far; stopping here avoids
    // asking the tracker for its estimates.
    if (!sensorSerialIsSafe(serial))
        return false;
    return writeImuSettingsFile(serial, currentBiases());
}

bool reloadImuSettings(const std::string& serial, const ApplyImuBiasPriors& applyPriors)
{
    ImuBiases biases;
    if (!readImuSettingsFile(serial, biases)) {
        showOnHud(bv::formatString("No IMU settings to reload for %s.", serial.c_str()));
        return false;
    }
    // With no tracker to receive them, a readable file still counts as success, but nothing is
    // shown or applied.
    if (!applyPriors)
        return true;
    showOnHud(bv::formatString("RELOADED for %s", serial.c_str()));
    // The biases may be incomplete: a file lacking gyroZ is passed on with NaN in that component.
    applyPriors(biases);
    return true;
}

void clearImuSettings(const std::string& serial)
{
    const std::string path = imuSettingsPath(serial);
    if (!path.empty())
        std::remove(path.c_str());
}

} // namespace PE
