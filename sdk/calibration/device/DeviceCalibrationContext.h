#pragma once

// The calibration of a connected stereo device: finds "[AppDocuments]/<kind>-<serial>.json",
// checks it belongs to the device, keeps its values for the capture source, reads the black level
// and publishes the IMU extrinsics to the process-wide registry.

#include "calibration/device/CalibrationFile.h"

#include <cstdint>
#include <string>

namespace bv {

// The live capture source's device kinds that carry a calibration file.
enum class StereoDeviceKind : int {
    Standard = 0,    // no calibration file
    MakerDeviceB = 1,
    MakerDeviceA = 2,
};

// The calibration values handed to the driver for a kind-2 device, taken from its third camera.
struct DriverCalibrationBlock {
    double polynomial[9] = {};    // fx, fy, cx, cy, k1, k2, k3, p1, p2
    double fisheye[8] = {};       // fx, fy, cx, cy, k1, k2, k3, k4
    double poses[2][6] = {};      // twice: tx, ty, tz, then the rotation's Euler angles in degrees
    double reserved[2] = {};
    std::int32_t present = 0;     // 1 once the values above are set
};

class DeviceCalibrationContext
{
public:
    // kind and serial are the connected device's (serial "UNKNOWN" when it reports none); with
    // skipLookup the load succeeds without reading anything.
    DeviceCalibrationContext(StereoDeviceKind kind, std::string serial, bool skipLookup = false);

    // True when this device's file was found, read completely, its serial matched and it was
    // applied (or the lookup is skipped). A missing mandatory key throws the option-missing error.
    bool loadCalibrationFile();
    // Reads "blackLevel" from an expanded file path; true when it was set.
    bool readBlackLevel(const std::string& path);

    // The path looked up for this device (smart path, not expanded); empty when the serial may
    // not form a file name.
    std::string calibrationFilePath() const;

    const CameraCalibrationSet& calibration() const { return m_calibration; }
    const Pose3f& imuPose() const { return m_imuPose; }
    const float* gyroScale() const { return m_gyroScale; }
    const float* accelScale() const { return m_accelScale; }
    const double* gyroBias() const { return m_gyroBias; }
    const double* accelBias() const { return m_accelBias; }
    std::int32_t blackLevel() const { return m_blackLevel; }
    float blackLevelGain() const { return m_blackLevelGain; }
    const DriverCalibrationBlock& driverCalibrationBlock() const { return m_driverBlock; }
    bool skipsLookup() const { return m_skipLookup; }

private:
    void fillDriverCalibrationBlock();

    StereoDeviceKind m_kind;
    std::string m_serial;
    CameraCalibrationSet m_calibration;
    Pose3f m_imuPose;
    float m_gyroScale[16];
    float m_accelScale[16];
    double m_gyroBias[3];
    double m_accelBias[3];
    std::int32_t m_blackLevel = 0;
    float m_blackLevelGain = 1.0f;
    DriverCalibrationBlock m_driverBlock;
    bool m_skipLookup;
};

} // namespace bv
