/*
 * Loads the calibration of one sensor serial from JSON files and serves the two resulting
 * transforms through static getters. tryLoadViveCalibration is the way in: it answers at once for
 * the serial already loaded, otherwise checks the serial, calls load and turns exceptions into a
 * logged false. load prefers the -benchrig file to the -factory one. All results live in the State
 * of the single instance, so the getters return defaults until a load succeeds and the last good
 * calibration after that.
 */
#include <KV/ViveCalibrationManager.h>

#include "xr/engine/SensorSerial.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"

#include <json/Json.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace KV {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kFilePrefix = "[AppDocuments]/sensorsFromLighthouse-";
constexpr const char* kPrimarySuffix = "-benchrig.json";
constexpr const char* kFactorySuffix = "-factory.json";

constexpr const char* kTranslationKey = "translation";
constexpr const char* kRotationKey = "rotation";
constexpr const char* kRawRefKey = "bvRawRefCamFromLighthouseDriverRef";
constexpr const char* kHeadKey = "lighthouseDriverRefFromHead";
constexpr const char* kModelKey = "viveModel";

// Identity translated by t, then rotated by the angles (radians).
Matrix4 rigidTransform(float tx, float ty, float tz, float ax, float ay, float az)
{
    return Matrix4::identity().translated(tx, ty, tz).rotated(Vector3<float>{ax, ay, az});
}

// The first `count` numbers of the member's array, as floats. A missing or null member raises
// the missing-value option error, a member that is not an array of numbers the invalid-value
// one, and too short an array std::out_of_range.
void readNumbers(const kvjson::Json& entry, const char* key, std::size_t count, float* out)
{
    const kvjson::Json& member = entry[key];
    if (member.isNull())
        bv::throwOptionMissingValue(key);
    if (!member.isArray())
        bv::throwOptionInvalidValue(key, member.dump());
    const kvjson::Json::array& items = member.arrayItems();
    // Extra numbers are ignored. A bad item at index 2 throws after out[0] and out[1] were
    // written, so out should be a scratch buffer, as it is in the callers here.
    if (items.size() < count)
        throw std::out_of_range(bv::formatString("%s holds %zu numbers, %zu needed", key,
                                                 items.size(), count));
    for (std::size_t i = 0; i < count; ++i) {
        if (!items[i].isNumber())
            bv::throwOptionInvalidValue(key, items[i].dump());
        out[i] = float(items[i].numberValue());
    }
}

// Six numbers: rotation x, y, z in degrees, then translation x, y, z in metres.
Matrix4 transformFromSixNumbers(const kvjson::Json& entry, const char* key, float (*toRadians)(float))
{
    float v[6];
    readNumbers(entry, key, 6, v);
    // The array holds the rotation first while rigidTransform takes the translation first: {180,
    // 0, 0, 0.1, 0, 0} becomes a shift of 0.1 m along x and a turn of pi about x.
    return rigidTransform(v[3], v[4], v[5], toRadians(v[0]), toRadians(v[1]), toRadians(v[2]));
}

// Case does not matter, so "VivePro" and "vivepro" agree, but the spelling does: "Vive Pro" with a
// blank, like every other unknown name, falls through to the Vive.
ViveCalibrationManager::HmdType modelOfName(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "vivepro")
        return ViveCalibrationManager::HmdTypeVivePro;
    if (name == "index")
        return ViveCalibrationManager::HmdTypeIndex;
    return ViveCalibrationManager::HmdTypeVive;
}

// The parsed file, or null after a logged error.
kvjson::Json readCalibrationFile(const std::string& path)
{
    std::string error;
    kvjson::Json document = bv::readJsonFile(path, error);
    if (!document.isObject()) {
        BV_LOG_ERROR("Invalid sensorsFromLighthouse calibration file %s: %s", path.c_str(),
                     document.isNull() ? error.c_str() : "not a JSON object");
        // Becomes a null Json, which load tests with isNull; a successful result is an object and
        // so is never null.
        return nullptr;
    }
    return document;
}

} // namespace

// The initial values are usable transforms, not markers; isCalibrated tells loaded ones from them,
// and loadedSerial has a meaning only while it is true.
struct ViveCalibrationManager::State {
    std::string loadedSerial;
    bool isCalibrated = false;
    Matrix4 calibratedBvRawRefCamFromLhDriverRef = Matrix4::identity();
    Matrix4 calibratedLhDriverRefFromHead = defaultLhDriverRefFromHead(HmdTypeVive);
};

ViveCalibrationManager::ViveCalibrationManager() : m_state(std::make_unique<State>()) {}

ViveCalibrationManager::~ViveCalibrationManager() = default;

ViveCalibrationManager& ViveCalibrationManager::instance()
{
    // Built on the first call; the language guarantees a single construction even when several
    // threads arrive together.
    static ViveCalibrationManager manager;
    return manager;
}

float ViveCalibrationManager::deg2Rad(float degrees)
{
    // The factor is pi / 180 in double and rounding to float comes after the product, so 180 gives
    // float(pi).
    return float(degrees * 0.017453292519943295);
}

// All three models share a half turn about x and differ in the turn about z (0, pi and -pi/2) and
// in the offset. The unnamed bool has no effect.
Matrix4 ViveCalibrationManager::defaultLhDriverRefFromHead(HmdType type, bool)
{
    const float pi = float(kPi);
    switch (type) {
    case HmdTypeVive: return rigidTransform(-0.0085f, -0.005f, -0.0715f, pi, 0.0f, 0.0f);
    case HmdTypeVivePro: return rigidTransform(-0.0135f, -0.019f, -0.0667f, pi, 0.0f, pi);
    case HmdTypeIndex: return rigidTransform(0.037f, 0.0533f, -0.053f, pi, 0.0f, -pi / 2.0f);
    }
    // Reached only by a value that matches no case; NaN cannot pass for a real pose.
    return Matrix4::nan();
}

// With flip, a half turn about z: x and y change sign and z stays.
Matrix4 ViveCalibrationManager::defaultBvRawRefCamFromLhDriverRef(bool flip)
{
    if (!flip)
        return Matrix4::identity();
    return Matrix4::identity().rotated(Vector3<float>{0.0f, 0.0f, float(kPi)});
}

// The reference points into the shared state, so a later successful load changes what it shows;
// copy the matrix to keep a value.
const Matrix4& ViveCalibrationManager::calibratedLhDriverRefFromHead()
{
    return instance().m_state->calibratedLhDriverRefFromHead;
}

const Matrix4& ViveCalibrationManager::calibratedBvRawRefCamFromLhDriverRef()
{
    return instance().m_state->calibratedBvRawRefCamFromLhDriverRef;
}

// Stays true once a load has succeeded, even if a later load for another serial fails. The result
// of tryLoadViveCalibration tells whether the wanted serial is in effect.
bool ViveCalibrationManager::sensorFromLighthouseTransformIsCalibrated()
{
    return instance().m_state->isCalibrated;
}

bool ViveCalibrationManager::tryLoadViveCalibration(const std::string& serial, const std::string&)
{
    if (serial.empty())
        return false;
    ViveCalibrationManager& manager = instance();
    // A repeated call for the loaded serial touches no file, so edits to its file go unnoticed
    // until another serial has been loaded in between.
    if (manager.m_state->isCalibrated && manager.m_state->loadedSerial == serial)
        return true;
    // Has to come before load, which pastes the serial into two paths.
    if (!PE::checkSensorSerial(serial, "the headset calibration"))
        return false;
    try {
        return manager.load(serial);
    } catch (const std::exception& e) {
        // Malformed entries (null, wrong kinds, too short arrays) and paths that cannot be
        // resolved end here: the previous calibration is untouched.
        BV_LOG_ERROR("Invalid sensorsFromLighthouse calibration for sensor serial %s: %s",
                     serial.c_str(), e.what());
        return false;
    }
}

// Everything is built into locals and stored only once the whole load has succeeded, so a load
// that fails part-way never mixes the transforms of two sensors.
bool ViveCalibrationManager::load(const std::string& serial)
{
    const std::string primaryPath = bv::resolveSmartPath(kFilePrefix + serial + kPrimarySuffix);
    const std::string factoryPath = bv::resolveSmartPath(kFilePrefix + serial + kFactorySuffix);
    const bool primaryUsed = bv::fileIsReadable(primaryPath);
    // With neither file readable this is the factory path, and that is the one the error names.
    const std::string& path = primaryUsed ? primaryPath : factoryPath;
    if (!bv::fileIsReadable(path)) {
        BV_LOG_ERROR("Unable to load sensorsFromLighthouse calibration - file not found: %s",
                     path.c_str());
        return false;
    }
    const kvjson::Json document = readCalibrationFile(path);
    if (document.isNull())
        return false;
    if (!document.hasMember(serial)) {
        BV_LOG_ERROR("Invalid calibration file, no calibration found for sensor serial: %s",
                     serial.c_str());
        return false;
    }
    const kvjson::Json& entry = document[serial];
    if (entry.isNull())
        bv::throwOptionMissingValue(serial);

    Matrix4 rawRefFromDriver;
    // Two layouts are accepted. The translation/rotation pair is stored in the opposite direction
    // and is inverted: {0.1, 0, 0} without rotation gives a shift of -0.1 along x. Once
    // translation is present, rotation is required too. The six-number form is used as it stands.
    if (entry.hasMember(kTranslationKey)) {
        float t[3], r[3];
        readNumbers(entry, kTranslationKey, 3, t);
        readNumbers(entry, kRotationKey, 3, r);
        rawRefFromDriver =
            rigidTransform(t[0], t[1], t[2], deg2Rad(r[0]), deg2Rad(r[1]), deg2Rad(r[2])).inversed();
    } else {
        rawRefFromDriver = transformFromSixNumbers(entry, kRawRefKey, &deg2Rad);
    }

    // The model is required even when the entry brings its own head transform and the model's
    // default goes unused.
    if (!entry.hasMember(kModelKey)) {
        BV_LOG_ERROR("Invalid calibration file, no %s for sensor serial: %s", kModelKey,
                     serial.c_str());
        return false;
    }
    const kvjson::Json& modelName = entry[kModelKey];
    if (!modelName.isString())
        bv::throwOptionInvalidValue(kModelKey, modelName.dump());
    const HmdType model = modelOfName(modelName.stringValue());

    // The model's default is the last resort: the entry's own head transform wins, then the one in
    // the factory file.
    Matrix4 driverFromHead = defaultLhDriverRefFromHead(model);
    if (entry.hasMember(kHeadKey)) {
        driverFromHead = transformFromSixNumbers(entry, kHeadKey, &deg2Rad);
    } else if (primaryUsed && bv::fileIsReadable(factoryPath)) {
        // Looked up only when the main entry came from the other file. A factory file that is
        // unreadable as JSON or lacks this serial fails the whole load, while one that merely
        // lacks the head key leaves the default in place.
        const kvjson::Json factory = readCalibrationFile(factoryPath);
        if (factory.isNull())
            return false;
        if (!factory.hasMember(serial)) {
            BV_LOG_ERROR("Invalid factory calibration file, no calibration found for sensor "
                         "serial: %s (in file %s)",
                         serial.c_str(), factoryPath.c_str());
            return false;
        }
        if (factory[serial].hasMember(kHeadKey))
            driverFromHead = transformFromSixNumbers(factory[serial], kHeadKey, &deg2Rad);
    }

    State& state = *m_state;
    state.calibratedBvRawRefCamFromLhDriverRef = rawRefFromDriver;
    state.calibratedLhDriverRefFromHead = driverFromHead;
    state.loadedSerial = serial;
    state.isCalibrated = true;
    return true;
}

} // namespace KV
