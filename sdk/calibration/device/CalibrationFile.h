#pragma once

// The device calibration file: a JSON text describing one multi-camera device (per camera a
// fisheye and a polynomial lens model, image size and rigid extrinsics; the IMU's extrinsics,
// scale matrices and biases; the device serial). Read leniently: comments and one trailing comma
// are accepted.

#include "base/geometry/Pose3.h"

#include <KV/Extrinsics.h>
#include <KV/Intrinsics.h>

#include <json/Json.h>

#include <string>
#include <vector>

namespace bv {

enum class CalibrationDeviceType : int {
    MakerDeviceA = 0,
    MakerDeviceB = 1,
    OpenVR = 2,
    OpenVRStereo = 3,
    MakerDeviceC = 4,
    Unspecified = 5,
};

// The names of the three maker device kinds ("device_type" values; followed by "-" they mark
// calibration file names). Kept here only.
inline constexpr const char* kMakerDeviceAName = "kestrel";
inline constexpr const char* kMakerDeviceBName = "heron";
inline constexpr const char* kMakerDeviceCName = "osprey";

// Per-camera lens models and extrinsics, camera 1 at index 0.
struct CameraCalibrationSet {
    std::vector<KV::Intrinsics> polynomial;
    std::vector<KV::KBIntrinsics> fisheye;
    std::vector<KV::Extrinsics> extrinsics;

    // Entries compare as "both invalid" or "both valid and close" (|a - b| <= 1e-7 or both NaN).
    bool operator==(const CameraCalibrationSet& other) const;
    bool operator!=(const CameraCalibrationSet& other) const { return !(*this == other); }
};

// Reads a calibration file. The path may start with a smart-path token. The arrays are resized
// to the camera count; `serial` and `polynomial` are optional. Scale matrices are 16 doubles,
// biases 3. True when the text is an object, every camera and the IMU block were read
// completely; outputs hold what was read even when false, and are untouched when the file cannot
// be read or is not an object. A missing mandatory key throws the option-missing error, a
// malformed value the option-invalid one.
bool parseCalibrationFile(const std::string& path, std::vector<KV::KBIntrinsics>& fisheye,
                          std::vector<KV::Extrinsics>& extrinsics, Pose3f& imuPose,
                          double gyroScale[16], double accelScale[16], double gyroBias[3],
                          double accelBias[3], std::string* serial,
                          std::vector<KV::Intrinsics>* polynomial);

// Rotation from rows 1-3, columns 1-3, translation from column 4 of a 4x4 matrix written row by
// row (16 numbers; the fourth row is not read).
Pose3f poseFromRowMajorArray(const kvjson::Json::array& values);

// The device kind named by a path's parts ("<maker kind>-", "openvr-", "stereo-"), lower-cased.
CalibrationDeviceType deviceTypeFromFileName(const std::string& path);

// True when the object holds `key` with a value that is not null.
bool jsonHasValue(const kvjson::Json& object, const std::string& key);

} // namespace bv
