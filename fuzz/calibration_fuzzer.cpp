// Kelvora's calibration readers over arbitrary bytes: the device's calibration text (key=value
// lines in either layout) and the JSON calibration file of a camera rig. The first byte picks the
// reader.

#include "fuzz_common.h"

#include "base/Exception.h"
#include "calibration/device/CalibrationFile.h"
#include "driver/control/CalibrationText.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0) {
        // The text is read as a C string, as it comes from the device.
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        KCCalibration record;
        KCCalibrationParser_ParseString(text.c_str(), &record);
        return 0;
    }
    const std::string path =
        fuzz::writeInput(fuzz::freshFolder(), "calibration.json", data + 1, size - 1).toStdString();
    std::vector<KV::KBIntrinsics> fisheye;
    std::vector<KV::Extrinsics> extrinsics;
    std::vector<KV::Intrinsics> polynomial;
    Pose3f imuPose;
    double gyroScale[16], accelScale[16], gyroBias[3], accelBias[3];
    std::string serial;
    try {
        bv::parseCalibrationFile(path, fisheye, extrinsics, imuPose, gyroScale, accelScale, gyroBias,
                                 accelBias, &serial, &polynomial);
    } catch (const bv::exception&) {
        // The option errors of a missing or malformed entry.
    }
    return 0;
}
