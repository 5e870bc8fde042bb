#pragma once

// The rigid transforms that tie the sensor to a lighthouse-tracked headset, for the whole
// process: the sensor's raw reference camera from the lighthouse driver's reference, and the
// lighthouse driver's reference from the head. Built-in defaults exist for three headset models;
// calibrated transforms load per sensor serial from JSON files in the documents folder:
//   "[AppDocuments]/sensorsFromLighthouse-<serial>-benchrig.json" (tried first) and
//   "[AppDocuments]/sensorsFromLighthouse-<serial>-factory.json".
// Both are objects keyed by sensor serial; an entry may hold "translation" (metres) with
// "rotation" (degrees), or "bvRawRefCamFromLighthouseDriverRef" (rotation x, y, z in degrees,
// then translation x, y, z in metres), and "lighthouseDriverRefFromHead" (same layout) and
// "viveModel" ("vivepro", "index", anything else the first Vive).
//
// Loads and reads of the stored matrices are not synchronised: load the calibration before the
// matrices are shared with other threads.

#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <cstdint>
#include <memory>
#include <string>

namespace KV {

class KV_EXPORT ViveCalibrationManager
{
public:
    // Headset models.
    enum HmdType : int32_t {
        HmdTypeVive = 0, // also every model name that is not recognised
        HmdTypeVivePro = 1,
        HmdTypeIndex = 2,
    };

    // The model's built-in head transform; all sixteen elements NaN for another value. The flag
    // is not used.
    static Matrix4 defaultLhDriverRefFromHead(HmdType type, bool flip = false);
    // Identity; with `flip`, turned half a turn about z.
    static Matrix4 defaultBvRawRefCamFromLhDriverRef(bool flip);

    // The stored transforms: identity and the first Vive's head transform until a load.
    static const Matrix4& calibratedLhDriverRefFromHead();
    static const Matrix4& calibratedBvRawRefCamFromLhDriverRef();
    static bool sensorFromLighthouseTransformIsCalibrated();

    // Loads the serial's calibration (once: loading the serial last loaded returns true without
    // reading). False, with an error in the log, when the serial is empty or not a plain word
    // (letters, digits, '_' and '-'), no file or entry exists, or an entry is malformed; the
    // previous calibration then stays whole. The second text is not used.
    static bool tryLoadViveCalibration(const std::string& serial,
                                       const std::string& unused = std::string());

    ~ViveCalibrationManager();
    ViveCalibrationManager(const ViveCalibrationManager&) = delete;
    ViveCalibrationManager& operator=(const ViveCalibrationManager&) = delete;

private:
    ViveCalibrationManager();
    static ViveCalibrationManager& instance();
    static float deg2Rad(float degrees);
    bool load(const std::string& serial);

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace KV
