#pragma once

// The sensor's calibration text: key=value pairs read into a KCCalibration, and written back with
// IMU extrinsics refined at run time.
//
// Two key sets exist, chosen by the text's version: the infrared-stereo layout (below 5000) and
// the dual-visible layout (5000 and above). Missing keys leave their fields at the reset values
// (-1, NaN, empty text); unknown keys are ignored.

#include "driver/control/Calibration.h"
#include "driver/Status.h"

#include <cstddef>
#include <string>

struct Pose3f;

// Keys and values are read into buffers of this size; longer ones are skipped.
inline constexpr std::size_t kCalibrationTokenBytes = 64;

// One entry of the key=value reader.
enum KCCalibrationValueType : int
{
    KCCalibrationValue_Integer = 0, // into std::int32_t
    KCCalibrationValue_Real = 1,    // into double
    KCCalibrationValue_Text = 2,    // into char[kCalibrationTokenBytes]
};

struct KCCalibrationEntry
{
    const char* key;
    KCCalibrationValueType type;
    void* target;
};

// Parses a NUL-terminated text into `record`: 3 for a null record, else 0.
KCStatus KCCalibrationParser_ParseString(const char* text, KCCalibration* record);
// The key=value reader over the given entries. Always 0.
KCStatus KCCalibrationParser_ParseKeyValues(const char* text, const KCCalibrationEntry* entries,
                                            std::size_t count);
KCStatus KCCalibrationParser_ParseInfraredStereoLayout(const char* text, KCCalibration* record,
                                                       char* date);
KCStatus KCCalibrationParser_ParseDualVisibleLayout(const char* text, KCCalibration* record,
                                                    char* date);
// The Euler angles (R = Rz·Ry·Rx) of the inverse rotation.
void KCCalibrationParser_InvertEulerAngles(double rx, double ry, double rz, double* outRx,
                                           double* outRy, double* outRz);

// The calibration text of a record: a version line, a calib_date line and the fields the
// mixed-reality engine reads back, with the IMU extrinsics replaced (see the source).
std::string KCCalibration_formatText(const KCCalibration& calibration, const Pose3f& imuPose,
                                     const std::string& date);

// Reads the device's calibration, replaces its IMU extrinsics by the refined `imuPose` (IMU to
// visible-camera rigid transform) and writes the text to `path` (a smart path): beside it first,
// then renamed over it once whole. False, with nothing written, when the calibration cannot be
// read; false, with the earlier file kept and an error naming the file and errno's reason logged,
// when the file cannot be written whole.
bool writeCalibrationTextWithUpdatedImuExtrinsics(const std::string& path, const Pose3f& imuPose);
