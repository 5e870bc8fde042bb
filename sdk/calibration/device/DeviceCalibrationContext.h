#pragma once

// The calibration of a connected stereo device: finds "[AppDocuments]/<kind>-<serial>.json",
// checks it belongs to the device, keeps its values for the capture source, reads the black level
// and publishes the IMU extrinsics to the process-wide registry.

#include "calibration/device/CalibrationFile.h"
#include "calibration/live/FrameInputs.h"

#include <cstdint>
#include <memory>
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

class FrameCreator;
class MultiCameraColorFrame;

// One driver frame of the stereo stream as the context sees it: the device's timestamp and the
// driver's own frame record, which only the capture source reads.
struct StereoDriverFrame {
    uint64_t deviceTimeNs = 0;
    const void* record = nullptr;
};

// The capture source's frame-parameter step: fills the stereo input of frame creation from the
// driver frame (pixels, size, exposure, gain, image type, tone-curve switch and, for kind-1
// devices, the per-camera calibration from the driver calibration block). Implemented by the
// live capture source; called on the thread that delivers the driver frames.
class StereoFrameParameterStep
{
public:
    virtual ~StereoFrameParameterStep() = default;
    // frameTime in seconds; kindOne tells whether the device is of kind 1.
    virtual void fillStereoFrameInput(double frameTime, float blackLevelGain,
                                      std::int32_t blackLevel, std::int32_t cameraCount,
                                      const StereoDriverFrame& frame,
                                      const DriverCalibrationBlock& block, bool kindOne,
                                      StereoFrameInput& input) = 0;
};

// Owned by the live capture source, one per connected kind 1 or 2 device; it owns the creator of
// the device's stereo frames. loadCalibrationFile runs once on the connection thread; afterwards
// the values are only read, and makeStereoFrame runs on the thread that delivers driver frames.
class DeviceCalibrationContext
{
public:
    // kind and serial are the connected device's (serial "UNKNOWN" when it reports none); with
    // skipLookup the load succeeds without reading anything.
    DeviceCalibrationContext(StereoDeviceKind kind, std::string serial, bool skipLookup = false);
    ~DeviceCalibrationContext();
    DeviceCalibrationContext(const DeviceCalibrationContext&) = delete;
    DeviceCalibrationContext& operator=(const DeviceCalibrationContext&) = delete;

    // The capture source's frame-parameter step (not owned); without one no stereo frame is made.
    void setFrameParameterStep(StereoFrameParameterStep* step) { m_parameterStep = step; }

    // True when this device's file was found, read completely, its serial matched and it was
    // applied (or the lookup is skipped). A missing mandatory key throws the option-missing error.
    bool loadCalibrationFile();
    // Reads "blackLevel" from an expanded file path; true when it was set.
    bool readBlackLevel(const std::string& path);

    // The multi-camera frame of one driver frame holding cameraCount images side by side, with
    // this device's calibration (at most four cameras); false, and out null, when no frame is
    // made: the calibration lacks polynomial intrinsics, fisheye intrinsics or extrinsics (unless
    // the lookup is skipped), there is no frame-parameter step, or the input is unusable.
    bool makeStereoFrame(std::shared_ptr<MultiCameraColorFrame>& out, std::int32_t cameraCount,
                         const StereoDriverFrame& frame, const DriverCalibrationBlock& block);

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
    std::unique_ptr<FrameCreator> m_creator;
    StereoFrameParameterStep* m_parameterStep = nullptr;
};

// The name under which the live capture source keeps the stereo device's calibration file.
using StereoVisibleCalibrationFile = DeviceCalibrationContext;

} // namespace bv
